// SPIFFE ID templates: the path of a SPIFFE ID with attribute tags in place
// of the parts known only at issuance, such as
// "/users/{{email.domain}}/{{email.username}}".
//
// A tag is "{{", an optional "!", then a name of letters, digits, ".", "_",
// "/" and "-" (plain), or a prefix without "/" followed by "[key]"
// (subscript), then "}}". A strict tag (no "!") renders to exactly one path
// segment; a raw tag ("!") inserts its value unchanged and may add segments.
// Anything else, a tag with blanks or single braces included, is literal path
// text.
//
//   std::unique_ptr<spiffeidtmpl::Template> t;
//   if (auto err = spiffeidtmpl::NewWithOptions("/{{cluster.name}}/{{kubernetes.pod.name}}",
//                                               {spiffeidtmpl::WithRequiredPrefix("cluster.name")}, &t)) ...;
//   spiffe::ID id;
//   if (auto err = t->RenderID(td, attrs, &id)) ...;
//
// Templates and the package values are read-only once built and may be used
// from any number of threads.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/attribute/attribute.h"
#include "agent/internal/spiffeidtmpl/attributes.h"
#include "common/spiffe/id.h"
#include "common/xerrors/errors.h"

namespace re2 {
class RE2;
}

namespace kelto::spiffeidtmpl {

// Decides whether a template may use a tag name.
using CompFunc = std::function<bool(std::string_view)>;

struct TemplateOptions {
  // The tag name the template must begin with, as "/{{name}}".
  std::string required_prefix;
  // A tag name is allowed when one of these accepts it; none means any.
  std::vector<CompFunc> allowed_tags;
  // Tag names the template must use.
  std::vector<std::string> required_tags;
};

// Applied in the order given to a construction.
using TemplateOption = std::function<void(TemplateOptions&)>;

// Sets the required first tag; a later one replaces an earlier one.
TemplateOption WithRequiredPrefix(std::string name);
// Adds to the allowed predicates.
TemplateOption WithAllowedTags(std::vector<CompFunc> predicates);
// Adds to the required tag names.
TemplateOption WithRequiredTags(std::vector<std::string> names);

class Template {
 public:
  const std::string& PathTemplate() const { return path_template_; }
  // The template's own attribute set: empty after construction.
  const Attributes& OwnAttributes() const { return attributes_; }

  // The SPIFFE ID of this template in the trust domain with the attributes.
  xerrors::Error RenderID(const spiffe::TrustDomain& td, const Attributes& attrs, spiffe::ID* out) const;

 private:
  friend xerrors::Error NewWithOptions(std::string_view, std::vector<TemplateOption>, std::unique_ptr<Template>*);
  explicit Template(std::string text) : path_template_(std::move(text)) {}
  std::string path_template_;
  Attributes attributes_;
};

// Checks the template and makes it; a failure reads "invalid template
// \"<text>\": <check's error>" and leaves out unchanged.
xerrors::Error NewWithOptions(std::string_view text, std::vector<TemplateOption> options,
                              std::unique_ptr<Template>* out);
inline xerrors::Error New(std::string_view text, std::unique_ptr<Template>* out) {
  return NewWithOptions(text, {}, out);
}
// As New; a failure writes the error as one line to standard error and ends
// the process with status 1.
std::unique_ptr<Template> Require(std::string_view text);

// Set when values are missing: the tag names without a value, in template
// order, repeated when their tag is.
struct MissingAttributesError final : xerrors::Detail {
  std::vector<std::string> missing;
};

// Replaces every tag in one left-to-right pass. Tags without a value stay
// and their names go to *missing; a strict tag whose value is not one valid
// path segment stays and adds "<value> (attribute <name>) is not a valid
// segment value: <rule>" to the returned error (several joined by line
// feeds).
xerrors::Error Render(std::string_view text, const Attributes& attrs, std::string* out,
                      std::vector<std::string>* missing);

// The rendered text as the path of a SPIFFE ID in the trust domain. Fails
// with "trustDomain must be non-zero", the segment errors of Render, a
// MissingAttributesError ("missing value(s) for attribute(s): [a b]"), or
// "building SPIFFE ID from path: <rule>".
xerrors::Error RenderID(const spiffe::TrustDomain& td, std::string_view text, const Attributes& attrs, spiffe::ID* out);

// ---- tag names ----

// One tag found in a text: where it stands and how long it is.
struct TagSpan {
  size_t pos = 0;
  size_t size = 0;
};
// The tags of a text, left to right without overlap.
std::vector<TagSpan> FindTags(std::string_view text);
// The tag without its braces ("!a.b" for "{{!a.b}}").
std::string_view AttributeExpressionFromTag(std::string_view tag);
// The expression without "!".
std::string AttributeName(std::string_view expression);
std::string AttributeNameFromTag(std::string_view tag);
// A raw tag's expression begins with "!".
inline bool UnsafeExpression(std::string_view expression) {
  return !expression.empty() && expression.front() == '!';
}

// ---- predicates ----

// Exactly that name.
CompFunc EqualTagName(std::string name);
// A name that begins with the prefix, or, for a non-empty prefix, with the
// prefix less its last character followed by "[": "kubernetes.pod.label."
// accepts kubernetes.pod.label.app and kubernetes.pod.label[app].
CompFunc StartsWithTagName(std::string prefix);
// A name that parses as a dotted attribute name and passes the test;
// subscript names never parse.
CompFunc ProducedByCatalog(std::function<bool(const attribute::Name&)> test);

// ---- package values, built on first use ----

// The tag pattern, and the same anchored to the whole text.
const re2::RE2& TagPattern();
const re2::RE2& WholeTagPattern();
// The trust domain "validation", in which the checks render a template.
const spiffe::TrustDomain& ValidationTrustDomain();
// The names that may stand only in raw tags: their values can hold "/".
const std::vector<std::string>& UnsafeAttributes();
// The attribute names that agent attestors produce.
const CompFunc& AgentAttributeTag();
// Predicates for the attributes of one kind of workload.
const std::vector<CompFunc>& ClusterTags();
const std::vector<CompFunc>& NodeGroupTags();
const std::vector<CompFunc>& SystemdTags();

}  // namespace kelto::spiffeidtmpl

/*
 * Checks and renders SPIFFE ID path templates, in which tags such as {{cluster.name}} stand for
 * attribute values. A plain tag must render to one valid path segment; a tag with "!" may bring in
 * slashes, and its value is judged only as part of the finished path. Making a template applies
 * the options, checks the tags and then does a trial rendering through the same RenderID that real
 * attributes go through. One scanner finds the tags for both the checks and the rendering.
 * Patterns and tag lists are built on first use and live until the process ends.
 */
#include "agent/internal/spiffeidtmpl/template.h"

#include <re2/re2.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "agent/internal/attributes/attributes.h"
#include "common/core/format.h"

namespace kelto::spiffeidtmpl {
namespace {

// Letters and digits are the ASCII ranges, whatever the locale.
constexpr std::string_view kTagPattern = R"(\{\{!?[._a-zA-Z0-9/-]+\}\}|\{\{!?[._a-zA-Z0-9-]+\[[._a-zA-Z0-9/-]+\]\}\})";

// Every tag of a template renders as this value in the checks, so that they
// test the literal text around the tags.
constexpr std::string_view kProbeValue = "a";

const re2::RE2& CompileOrDie(const std::string& pattern) {
  // Leaked on purpose: package values live until the process ends, and a
  // destructor at exit could run while another thread still matches.
  auto* re = new re2::RE2(pattern, re2::RE2::Quiet);
  // Quiet keeps RE2 from logging the error itself, so the line written here is the one report.
  if (!re->ok()) {
    std::string line = core::Sprintf("compiling %q: %s\n", pattern, re->error());
    (void)!::write(2, line.data(), line.size());
    ::_exit(1);
  }
  return *re;
}

[[noreturn]] void DieWith(const xerrors::Error& err) {
  std::string line = err.Message();
  // Keeps the report on one line even when the error text has several.
  std::replace(line.begin(), line.end(), '\n', ' ');
  line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  // A write may take just part of the line, so the loop carries on from where it stopped. An
  // interrupted call is repeated; any other error ends the loop, since there is nowhere left to
  // report it.
  while (left > 0) {
    const ssize_t n = ::write(2, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // No exit(): nothing registered with atexit or static destructors should
  // run for a process that never started.
  ::_exit(1);
}

bool IsSegmentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

// One value as a single path segment, by the path rules of SPIFFE IDs.
xerrors::Error CheckSegment(std::string_view value) {
  if (value.empty()) return xerrors::New("path cannot contain empty segments");
  if (value == "." || value == "..") return xerrors::New("path cannot contain dot segments");
  // A slash is not a segment character, so a value such as "p/q" fails here. This is what stops a
  // plain tag from adding path levels.
  if (!std::all_of(value.begin(), value.end(), IsSegmentChar)) {
    return xerrors::New("path segment characters are limited to letters, numbers, dots, dashes, and underscores");
  }
  return {};
}

// Calls fn(pos, size) for each tag, left to right without overlap. Every tag
// begins with "{{", so the pattern is tried anchored at each "{{" in turn,
// which finds the same tags as an unanchored search from the left.
template <class Fn>
void ForEachTag(std::string_view text, Fn&& fn) {
  const re2::RE2& re = TagPattern();
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  size_t pos = text.find("{{");
  while (pos != std::string_view::npos) {
    if (re.Match(input, pos, text.size(), re2::RE2::ANCHOR_START, &match, 1)) {
      fn(pos, match.size());
      // A tag is never empty, so the scan always moves on.
      pos += match.size();
    } else {
      // Moves on by one character, not two: in "{{{a}}" the attempt at 0 fails and the one at 1
      // finds {{a}}.
      ++pos;
    }
    pos = text.find("{{", pos);
  }
}

// The tag name of an expression the tag pattern found: it holds at most a
// leading "!", so the name is a view into the text.
std::string_view NameOf(std::string_view expression) {
  return UnsafeExpression(expression) ? expression.substr(1) : expression;
}

bool AllowEverything(std::string_view) {
  return true;
}

bool Contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Checks the tags from left to right, then the required prefix, then the required names, and last
// the literal text. The first failure is the one returned, so the order decides which message a
// template with several problems gets.
xerrors::Error ValidateTemplate(std::string_view text, const TemplateOptions& opts) {
  if (text.empty()) return xerrors::New("path template cannot be empty");

  // Runs parallel to required_tags: entry i tells whether name i has been found.
  std::vector<bool> seen(opts.required_tags.size(), false);
  Attributes probe;
  std::string value;
  xerrors::Error failed;
  ForEachTag(text, [&](size_t pos, size_t size) {
    // The scanner cannot be stopped early, so once a tag has failed the rest are passed over and
    // the first error is kept.
    if (failed) return;
    const std::string_view expr = AttributeExpressionFromTag(text.substr(pos, size));
    const std::string_view name = NameOf(expr);
    // Predicates are given the name without its "!", so one entry covers both forms of a tag.
    const bool allowed =
        std::any_of(opts.allowed_tags.begin(), opts.allowed_tags.end(), [&](const CompFunc& f) { return f(name); });
    if (!allowed) {
      failed = xerrors::Newf("invalid attribute tag name %s", name);
      return;
    }
    // Names on this list are refused up front unless marked with "!". Any other plain tag is
    // judged by its value when it is rendered.
    if (!UnsafeExpression(expr) && Contains(UnsafeAttributes(), name)) {
      failed = xerrors::Newf(
          "attribute %q could include characters that are not SPIFFE ID compliant or add additional path segments. "
          "Add '!' before the attribute name to use this attribute. SVID issuance will fail if the rendered SPIFFE "
          "ID is malformed",
          name);
      return;
    }
    // A tag may occur twice and Add refuses a name it already holds, so a probe is added only when
    // lookup finds none. With a.k already present, a[k] resolves through its dotted form and needs
    // no entry of its own.
    if (!probe.Get(name, &value)) {
      if (auto err = probe.Add({{std::string(name), std::string(kProbeValue)}})) {
        failed = err;
        return;
      }
    }
    // Goes through the whole list without stopping, so a name required twice is marked at both
    // places.
    for (size_t i = 0; i < opts.required_tags.size(); ++i) {
      if (opts.required_tags[i] == name) seen[i] = true;
    }
  });
  if (failed) return failed;

  if (!opts.required_prefix.empty()) {
    // For cluster.name the text has to begin with "/{{cluster.name}}"; the form with "!" does not
    // match.
    const std::string want = "/{{" + opts.required_prefix + "}}";
    if (!text.starts_with(want)) return xerrors::Newf("template must start with %q", want);
  }

  // Listed in the order of the required names, so the message is stable.
  std::vector<std::string> unseen;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (!seen[i]) unseen.push_back(opts.required_tags[i]);
  }
  if (!unseen.empty()) return xerrors::Newf("template missing required attributes: %v", unseen);

  spiffe::ID id;
  // The probe value is a valid segment, so a failure here points to the literal text. For example,
  // "/x//{{b}}" renders to "/x//a", which has an empty segment. The resulting ID is thrown away.
  return RenderID(ValidationTrustDomain(), text, probe, &id);
}

}  // namespace

// ---- options ----

TemplateOption WithRequiredPrefix(std::string name) {
  // Assigns, so the last such option wins, whereas the two tag options below append and add up.
  return [name = std::move(name)](TemplateOptions& o) { o.required_prefix = name; };
}

TemplateOption WithAllowedTags(std::vector<CompFunc> predicates) {
  return [predicates = std::move(predicates)](TemplateOptions& o) {
    o.allowed_tags.insert(o.allowed_tags.end(), predicates.begin(), predicates.end());
  };
}

TemplateOption WithRequiredTags(std::vector<std::string> names) {
  return [names = std::move(names)](TemplateOptions& o) {
    o.required_tags.insert(o.required_tags.end(), names.begin(), names.end());
  };
}

// ---- construction ----

xerrors::Error NewWithOptions(std::string_view text, std::vector<TemplateOption> options,
                              std::unique_ptr<Template>* out) {
  TemplateOptions opts;
  for (const TemplateOption& apply : options) {
    // Skips an empty function, since calling one would throw.
    if (apply) apply(opts);
  }
  // Everything is allowed only when no predicate was given. A required prefix alone therefore does
  // not narrow the other tags.
  if (opts.allowed_tags.empty()) {
    opts.allowed_tags.push_back(AllowEverything);
  } else if (!opts.required_prefix.empty()) {
    // The required first tag is always allowed.
    opts.allowed_tags.push_back(EqualTagName(opts.required_prefix));
  }
  // The output is assigned after this check, so a refused template leaves the caller's pointer as
  // it was.
  if (auto err = ValidateTemplate(text, opts)) return xerrors::Wrapf(err, "invalid template %q", text);
  *out = std::unique_ptr<Template>(new Template(std::string(text)));
  return {};
}

// Meant for template texts fixed in the code: a text that fails the checks ends the process
// instead of returning an error.
std::unique_ptr<Template> Require(std::string_view text) {
  std::unique_ptr<Template> t;
  if (auto err = New(text, &t)) DieWith(err);
  return t;
}

xerrors::Error Template::RenderID(const spiffe::TrustDomain& td, const Attributes& attrs, spiffe::ID* out) const {
  // The namespace has to be written out, because inside the class the plain name finds this member
  // and hides the free function.
  return spiffeidtmpl::RenderID(td, path_template_, attrs, out);
}

// ---- rendering ----

std::vector<TagSpan> FindTags(std::string_view text) {
  std::vector<TagSpan> tags;
  ForEachTag(text, [&](size_t pos, size_t size) { tags.push_back({pos, size}); });
  return tags;
}

std::string_view AttributeExpressionFromTag(std::string_view tag) {
  // Anything shorter than the four braces has no expression, and size() - 4 would wrap around.
  // "{{!a.b}}" has 8 characters and yields the 4 of "!a.b".
  if (tag.size() < 4) return {};
  return tag.substr(2, tag.size() - 4);
}

std::string AttributeName(std::string_view expression) {
  std::string name;
  name.reserve(expression.size());
  for (char c : expression) {
    // Drops each "!", wherever it stands. In an expression from a matched tag there is at most a
    // leading one, so the result agrees with NameOf.
    if (c != '!') name.push_back(c);
  }
  return name;
}

std::string AttributeNameFromTag(std::string_view tag) {
  return AttributeName(AttributeExpressionFromTag(tag));
}

// Goes through the whole text and collects every problem instead of stopping at the first. Names
// without a value are appended to missing, and values that are not one segment go into the
// returned error. Either kind of tag stays in the output as written: "/x/{{a}}/{{b}}" with only a
// = 1 gives "/x/1/{{b}}" and b in missing.
xerrors::Error Render(std::string_view text, const Attributes& attrs, std::string* out,
                      std::vector<std::string>* missing) {
  std::string result;
  result.reserve(text.size() + 32);
  std::vector<xerrors::Error> errs;
  std::string value;
  size_t last = 0;
  ForEachTag(text, [&](size_t pos, size_t size) {
    const std::string_view whole = text.substr(pos, size);
    const std::string_view expr = AttributeExpressionFromTag(whole);
    const std::string_view name = NameOf(expr);
    // Copies the literal text since the previous tag. In "/x/{{a}}/y" the tag starts at 3 with
    // size 5, so "/x/" is copied, last becomes 8, and "/y" follows after the scan.
    result.append(text.substr(last, pos - last));
    last = pos + size;
    if (!attrs.Get(name, &value)) {
      result.append(whole);
      missing->emplace_back(name);
      return;
    }
    // A value behind "!" goes in unchecked here, slashes included; RenderID checks the whole path
    // later.
    if (!UnsafeExpression(expr)) {
      if (auto err = CheckSegment(value)) {
        errs.push_back(xerrors::Wrapf(err, "%s (attribute %s) is not a valid segment value", value, name));
        result.append(whole);
        return;
      }
    }
    result.append(value);
  });
  // The text reaches *out even when a value was refused, so a caller must look at the returned
  // error before using it.
  result.append(text.substr(last));
  *out = std::move(result);
  return xerrors::JoinList(std::move(errs));
}

xerrors::Error RenderID(const spiffe::TrustDomain& td, std::string_view text, const Attributes& attrs,
                        spiffe::ID* out) {
  if (td.IsZero()) return xerrors::New("trustDomain must be non-zero");
  std::string path;
  std::vector<std::string> missing;
  // Bad values take precedence: when some values are invalid and others absent, just the invalid
  // ones are reported.
  if (auto err = Render(text, attrs, &path, &missing)) return err;
  if (!missing.empty()) {
    // Attached as typed detail, so that a caller can read the names without parsing the message.
    auto detail = std::make_shared<MissingAttributesError>();
    detail->missing = missing;
    return xerrors::Builder::Make(core::Sprintf("missing value(s) for attribute(s): %v", missing), {}, false, true,
                                  std::source_location::current(), std::move(detail));
  }
  // The final check on the joined path. A "!" value of "a//b" gets through Render and is refused
  // here for its empty segment.
  if (auto err = spiffe::IDFromPath(td, path, out)) return xerrors::Wrap(err, "building SPIFFE ID from path");
  return {};
}

// ---- predicates ----

CompFunc EqualTagName(std::string name) {
  return [name = std::move(name)](std::string_view n) { return n == name; };
}

CompFunc StartsWithTagName(std::string prefix) {
  // Every name starts with the empty prefix, and size() - 1 below would wrap around.
  if (prefix.empty()) return AllowEverything;
  // The last character is swapped for a bracket, so "kubernetes.pod.label." accepts both
  // kubernetes.pod.label.app and kubernetes.pod.label[app].
  std::string subscript = prefix.substr(0, prefix.size() - 1) + "[";
  return [prefix = std::move(prefix), subscript = std::move(subscript)](std::string_view n) {
    return n.starts_with(prefix) || n.starts_with(subscript);
  };
}

CompFunc ProducedByCatalog(std::function<bool(const attribute::Name&)> test) {
  return [test = std::move(test)](std::string_view n) {
    attribute::Name name;
    // A name that does not parse is simply not allowed; the parse error itself is dropped.
    if (attribute::ParseName(n, &name)) return false;
    return test(name);
  };
}

// ---- package values ----

const re2::RE2& TagPattern() {
  // A function-local static is initialised once even when several threads make the first call
  // together.
  static const re2::RE2& re = CompileOrDie(std::string(kTagPattern));
  return re;
}

const re2::RE2& WholeTagPattern() {
  // The group makes both anchors apply to the whole pattern. Without it "^" would bind to the
  // first alternative and "$" to the second.
  static const re2::RE2& re = CompileOrDie("^(?:" + std::string(kTagPattern) + ")$");
  return re;
}

const spiffe::TrustDomain& ValidationTrustDomain() {
  static const spiffe::TrustDomain* td = [] {
    auto* t = new spiffe::TrustDomain();
    // Used for trial rendering, where a trust domain is needed but its name does not matter to the
    // path. Failing to build it ends the process.
    if (auto err = spiffe::TrustDomainFromString("validation", t)) DieWith(err);
    return t;
  }();
  return *td;
}

const std::vector<std::string>& UnsafeAttributes() {
  static const auto* list = [] {
    // Takes the first segment from the attribute builder, so that these names follow it if it
    // changes.
    const std::string claim_prefix = std::string(attributes::BuildJWTBuilder::kFirstSegment) + ".claim.";
    return new std::vector<std::string>{
        core::Sprintf("%sproject_path", claim_prefix),
        core::Sprintf("%srepository", claim_prefix),
    };
  }();
  return *list;
}

const CompFunc& AgentAttributeTag() {
  static const auto* f = new CompFunc(ProducedByCatalog(attributes::IsValidAgentAttribute));
  return *f;
}

// Fits WithAllowedTags: a tag passes when any one entry accepts it, so the order of entries does
// not matter. Names outside the list are refused when the template is made, not when it is
// rendered.
const std::vector<CompFunc>& ClusterTags() {
  static const auto* list = new std::vector<CompFunc>{
      EqualTagName("cluster.name"),
      EqualTagName("kubernetes.pod.namespace"),
      EqualTagName("kubernetes.pod.name"),
      EqualTagName("kubernetes.pod.uid"),
      EqualTagName("kubernetes.pod.service_account"),
      EqualTagName("kubernetes.pod.node.name"),
      EqualTagName("kubernetes.container.image.id"),
      EqualTagName("kubernetes.container.image.name"),
      EqualTagName("kubernetes.container.name"),
      StartsWithTagName("kubernetes.pod.label."),
      StartsWithTagName("kubernetes.pod.annotation."),
      EqualTagName("kubernetes.namespace.name"),
      EqualTagName("kubernetes.namespace.uid"),
      StartsWithTagName("kubernetes.namespace.label."),
      StartsWithTagName("kubernetes.namespace.annotation."),
  };
  return *list;
}

// Label and environment names are open-ended, so those two entries match by prefix while the
// others need the exact name.
const std::vector<CompFunc>& NodeGroupTags() {
  static const auto* list = new std::vector<CompFunc>{
      EqualTagName("node_group.name"),
      EqualTagName("linux.user.name"),
      EqualTagName("linux.user.id"),
      EqualTagName("linux.group.id"),
      EqualTagName("linux.group.name"),
      EqualTagName("linux.supp_group.id"),
      EqualTagName("linux.supp_group.name"),
      EqualTagName("linux.binary.path"),
      EqualTagName("linux.binary.sha256"),
      EqualTagName("docker.container.image"),
      EqualTagName("docker.container.image_config_digest"),
      StartsWithTagName("docker.container.label."),
      StartsWithTagName("docker.container.env."),
  };
  return *list;
}

// Exact names throughout, so a subscript such as systemd.id[x] is not accepted.
const std::vector<CompFunc>& SystemdTags() {
  static const auto* list = new std::vector<CompFunc>{
      EqualTagName("systemd.id"),
      EqualTagName("systemd.fragment_path"),
      EqualTagName("systemd.control_group"),
      EqualTagName("systemd.invocation_id"),
  };
  return *list;
}

}  // namespace kelto::spiffeidtmpl

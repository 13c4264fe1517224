// Attribute name patterns and the allow-list redactor. A pattern is a dotted
// attribute name whose segments may hold the wildcards '*' (any run of
// characters) and '?' (one character); neither matches a line feed, and a
// pattern never matches across a segment boundary.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/attribute/attribute.h"
#include "agent/internal/attribute/redaction.h"
#include "common/xerrors/errors.h"
#include "common/xlog/field.h"

namespace kelto::attribute {
namespace internal {

// The compiled form of one pattern segment: literals, wildcards and line
// feeds in order.
class SegmentMatcher {
 public:
  enum class Op : uint8_t {
    kLiteral,  // the bytes lits[off, off+len)
    kAnyRun,   // '*'
    kAnyOne,   // '?'
    kNewline,  // a literal line feed, which no wildcard crosses
  };
  struct Token {
    Op op;
    bool valid_utf8 = true;  // of a literal: compared byte-wise when true
    uint32_t off = 0, len = 0;
  };

  void AddLiteral(std::string_view text);
  void AddAnyRun();
  void AddAnyOne();

  bool Matches(std::string_view segment) const;

 private:
  bool MatchChunk(size_t first, size_t last, std::string_view text) const;
  bool MatchLiteral(const Token& t, std::string_view text, size_t at) const;

  std::string lits_;
  std::vector<Token> tokens_;
  size_t newlines_ = 0;
  bool only_literals_ = true;
};

}  // namespace internal

// A parsed pattern: the text as given and one matcher per segment.
class Filter {
 public:
  Filter() = default;

  const std::string& pattern() const { return pattern_; }
  // True when the name has as many segments as the pattern and each segment
  // matches the pattern segment at its position.
  bool Matches(const Name& name) const;
  // Logs {"pattern": <the pattern text>}.
  xerrors::Error MarshalLogObject(xlog::ObjectEncoder& enc) const;

 private:
  friend xerrors::Error ParseFilter(std::string_view pattern, Filter* out);
  std::string pattern_;
  std::vector<internal::SegmentMatcher> matchers_;
};

// Errors read "malformed attribute filter: pos N: ...".
xerrors::Error ParseFilter(std::string_view pattern, Filter* out);
// The filters in order, or the first failure wrapped "pattern %d".
xerrors::Error ParseFilters(const std::vector<std::string>& patterns, std::vector<Filter>* out);

// What a redactor keeps and the names of what it removed, both in input order.
struct Redaction {
  Attributes kept;
  Names redacted;
};

// Filters attested attributes before they leave the agent. Immutable once
// built; shared by concurrent calls.
class Redactor {
 public:
  virtual ~Redactor() = default;
  virtual Redaction RedactAttributes(Attributes attrs) const = 0;
  // Writes the redactor's settings into a log object.
  virtual xerrors::Error MarshalLogObject(xlog::ObjectEncoder& enc) const = 0;
};

// The allow-list redactor over the filters, in order: it keeps the
// attributes whose name some filter matches and reports the names of the
// others. Without filters it removes everything. It logs itself as
// {"allowList": {"filters": [{"pattern": ...}, ...]}}.
std::shared_ptr<const Redactor> AllowList(std::vector<Filter> filters);
// ParseFilters followed by AllowList; the error of ParseFilters unchanged.
xerrors::Error ParseAllowList(const std::vector<std::string>& patterns, std::shared_ptr<const Redactor>* out);

// The redactor of a configuration's attribute redaction record (nullptr
// when absent): "attribute redaction is nil" without a record, "policy
// unknown or unset " without an allow list, else the allow list's parse
// error wrapped "allow list".
xerrors::Error AttributeRedactorFromConf(const AttributeRedaction* conf, std::shared_ptr<const Redactor>* out);
inline xerrors::Error AttributeRedactorFromConf(const std::optional<AttributeRedaction>& conf,
                                                std::shared_ptr<const Redactor>* out) {
  return AttributeRedactorFromConf(conf ? &*conf : nullptr, out);
}

}  // namespace kelto::attribute

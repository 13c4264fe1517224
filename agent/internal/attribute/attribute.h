// The attribute model: facts about a caller or an agent, each an origin (the
// producer), a dotted name and a text value; the set that keeps them unique by
// name; their text form for logs; and the parser of dotted names.
#pragma once

#include <compare>
#include <cstddef>
#include <initializer_list>
#include <iosfwd>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/xerrors/errors.h"
#include "common/xlog/field.h"

namespace kelto::attribute {

struct Attribute;
class Attributes;

// An attribute name: an ordered list of segments. A segment may hold any
// text, dots, blanks and the empty text included. No segments is the zero
// name.
class Name : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
  Name() = default;
  explicit Name(std::vector<std::string> segments) : std::vector<std::string>(std::move(segments)) {}

  // The dotted text form: segments joined with ".", each written as a TOML
  // key (plain when made only of A-Z, a-z, 0-9, '_' and '-', else quoted).
  std::string String() const;
  void AppendText(std::string& out) const;

  // Segment by segment, each byte-wise; a prefix sorts first.
  int Compare(const Name& other) const;
  bool Equal(const Name& other) const { return *this == other; }
  bool IsZero() const { return empty(); }
  Name Clone() const { return *this; }

  friend bool operator==(const Name& a, const Name& b) {
    return static_cast<const std::vector<std::string>&>(a) == static_cast<const std::vector<std::string>&>(b);
  }
  friend std::strong_ordering operator<=>(const Name& a, const Name& b) { return a.Compare(b) <=> 0; }
};

// The producer of an attribute ("linux", "kubernetes", ...), compared
// byte-wise.
class Origin {
 public:
  Origin() = default;
  explicit Origin(std::string text) : text_(std::move(text)) {}
  explicit Origin(std::string_view text) : text_(text) {}
  explicit Origin(const char* text) : text_(text) {}

  Attribute MakeAttribute(Name name, std::string value) const;
  int Compare(const Origin& other) const;
  const std::string& String() const { return text_; }
  bool empty() const { return text_.empty(); }

  friend bool operator==(const Origin& a, const Origin& b) = default;
  friend std::strong_ordering operator<=>(const Origin& a, const Origin& b) { return a.Compare(b) <=> 0; }

 private:
  std::string text_;
};

// One fact: who produced it, its name and its value.
struct Attribute {
  Origin origin;
  Name name;
  std::string value;

  // origin:name="value", the value quoted with escapes; empty for the zero
  // attribute.
  std::string String() const;
  void AppendText(std::string& out) const;
  // By origin, then name, then value.
  int Compare(const Attribute& other) const;
  bool Equal(const Attribute& other) const { return Compare(other) == 0; }
  // No origin or no name segments.
  bool IsZero() const { return origin.empty() || name.empty(); }
  Attribute Clone() const { return *this; }

  friend bool operator==(const Attribute& a, const Attribute& b) { return a.Compare(b) == 0; }
  friend std::strong_ordering operator<=>(const Attribute& a, const Attribute& b) { return a.Compare(b) <=> 0; }
};

// The names of attributes, for example those a redactor removed.
class Names : public std::vector<Name> {
 public:
  using std::vector<Name>::vector;
  Names() = default;
  explicit Names(std::vector<Name> names) : std::vector<Name>(std::move(names)) {}

  Names Clone() const { return *this; }
  // Same length and pairwise equal names.
  bool Equal(const Names& other) const { return *this == other; }
  // Logs each name's dotted text form as one string element; never fails.
  xerrors::Error MarshalLogArray(xlog::ArrayEncoder& enc) const;

  friend bool operator==(const Names& a, const Names& b) {
    return static_cast<const std::vector<Name>&>(a) == static_cast<const std::vector<Name>&>(b);
  }
};

// An ordered list of attributes.
class Attributes : public std::vector<Attribute> {
 public:
  using std::vector<Attribute>::vector;
  Attributes() = default;
  explicit Attributes(std::vector<Attribute> attrs) : std::vector<Attribute>(std::move(attrs)) {}

  Attributes Clone() const { return *this; }
  // The names in list order.
  ::kelto::attribute::Names Names() const;
  // Same length and pairwise equal at each position (order matters).
  bool Equal(const Attributes& other) const { return *this == other; }
  // Logs each attribute's text form as one string element; never fails.
  xerrors::Error MarshalLogArray(xlog::ArrayEncoder& enc) const;

  // The attributes nested by name segments: every segment but the last names
  // an object member, the last one's member holds the value as a string.
  // An attribute whose path runs into a member that holds a value is
  // dropped; a later attribute of the same name replaces the earlier value
  // (or object); origins are left out.
  nlohmann::json NestedMap() const;

  friend bool operator==(const Attributes& a, const Attributes& b) {
    return static_cast<const std::vector<Attribute>&>(a) == static_cast<const std::vector<Attribute>&>(b);
  }
};

// Attributes kept sorted by name, at most one per name; merging an attribute
// whose name is present replaces the present one whole, origin included.
// Owned by one user at a time.
class Set {
 public:
  Set() = default;

  void Merge(std::span<const Attribute> attrs);
  void Merge(Attributes&& attrs);
  void Merge(std::initializer_list<Attribute> attrs) { Merge(std::span(attrs.begin(), attrs.size())); }
  void Merge(const Attribute& attr) { Merge(std::span(&attr, 1)); }

  bool Empty() const { return attrs_.empty(); }
  size_t Len() const { return attrs_.size(); }
  // The attributes in name order; the set is left empty.
  Attributes Take() { return std::exchange(attrs_, Attributes()); }
  Set Copy() const { return *this; }
  // Logs the attributes in name order as Attributes does.
  xerrors::Error MarshalLogArray(xlog::ArrayEncoder& enc) const { return attrs_.MarshalLogArray(enc); }

 private:
  Attributes attrs_;
};

Set NewSet(std::span<const Attribute> attrs);
Set NewSet(Attributes&& attrs);
inline Set NewSet(std::initializer_list<Attribute> attrs) {
  return NewSet(std::span(attrs.begin(), attrs.size()));
}

// Parses a dotted attribute name: bare segments (A-Z, a-z, 0-9, '_', '-'),
// "basic" segments with \uXXXX, \UXXXXXXXX and backslash-escaped control
// characters, quotes and backslashes, and 'literal' segments taken as they
// stand. Errors read "malformed attribute name: pos N: ...", N counting
// characters.
xerrors::Error ParseName(std::string_view text, Name* out);

std::ostream& operator<<(std::ostream& os, const Name& n);
std::ostream& operator<<(std::ostream& os, const Origin& o);
std::ostream& operator<<(std::ostream& os, const Attribute& a);

}  // namespace kelto::attribute

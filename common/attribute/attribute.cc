/*
 * Gives attributes their text form and ordering, parses names, and keeps a set of attributes
 * unique by name. A set's vector stays sorted by name with no name twice; both merge paths rely on
 * that order and restore it, with an incoming attribute replacing a stored one of the same name.
 * Printing goes through the AppendText methods, which append to the caller's string so that an
 * attribute can build its line from its parts.
 */
#include "common/attribute/attribute.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <ostream>

#include <nlohmann/json.hpp>

#include "common/attribute/keyparse.h"
#include "common/attribute/unicode.h"

namespace kelto::attribute {
namespace {

// Reduces a string compare result, whose magnitude is unspecified, to -1, 0 or 1.
int Sign(int c) { return (c > 0) - (c < 0); }

// Builds a name segment from the parser's pieces: runs unchanged, escapes in
// UTF-8.
class NameEmitter {
 public:
  using Segment = std::string;
  void Start() { seg_.clear(); }
  void WriteLiteral(std::string_view s) { seg_.append(s); }
  void WriteUnescaped(std::string_view s) { seg_.append(s); }
  void WriteEscape(char32_t c) { internal::AppendUTF8(seg_, c); }
  // Leaves the buffer in an unspecified state, so Start must clear it before the next segment.
  Segment Finalize() { return std::move(seg_); }

 private:
  std::string seg_;
};

constexpr internal::KeyTables kNameTables{
    .bare = internal::kBareNameChars,
    .special = internal::kSpecialNameChars,
    .escapable = internal::kSpecialNameChars,
};

// Batches up to this size are inserted one by one; larger ones are sorted and
// merged in one pass, which gives the same result.
constexpr size_t kSmallBatch = 8;

// Needs a vector sorted by name without duplicates. An equal name is overwritten whole, origin
// included.
void InsertOne(Attributes& sorted, Attribute&& a) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), a.name,
                             [](const Attribute& x, const Name& n) { return x.name.Compare(n) < 0; });
  if (it != sorted.end() && it->name == a.name) {
    *it = std::move(a);
  } else {
    sorted.insert(it, std::move(a));
  }
}

}  // namespace

// ---- Name ----

void Name::AppendText(std::string& out) const {
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0) out.push_back('.');
    internal::AppendKeySegment(out, (*this)[i]);
  }
}

std::string Name::String() const {
  std::string out;
  AppendText(out);
  return out;
}

// Compares segment by segment; when one name is a prefix of the other, the shorter sorts first:
// {a} against {a, b} gives 0 - 1 = -1.
int Name::Compare(const Name& other) const {
  const size_t n = std::min(size(), other.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = (*this)[i].compare(other[i]); c != 0) return Sign(c);
  }
  return (size() > n) - (other.size() > n);
}

xerrors::Error ParseName(std::string_view text, Name* out) {
  NameEmitter em;
  std::vector<std::string> segs;
  // On failure the caller's name is left untouched.
  if (auto err = internal::ParseKey(text, kNameTables, em, segs)) {
    return xerrors::Wrap(err, "malformed attribute name");
  }
  *out = Name(std::move(segs));
  return {};
}

// ---- Origin ----

Attribute Origin::MakeAttribute(Name name, std::string value) const {
  return Attribute{*this, std::move(name), std::move(value)};
}

int Origin::Compare(const Origin& other) const { return Sign(text_.compare(other.text_)); }

// ---- Attribute ----

void Attribute::AppendText(std::string& out) const {
  if (IsZero()) return;
  out.append(origin.String());
  out.push_back(':');
  name.AppendText(out);
  out.push_back('=');
  internal::AppendQuoted(out, value);
}

std::string Attribute::String() const {
  std::string out;
  AppendText(out);
  return out;
}

// A full order over origin, name and value, unlike a set's order, which looks at the name alone.
int Attribute::Compare(const Attribute& other) const {
  if (int c = origin.Compare(other.origin); c != 0) return c;
  if (int c = name.Compare(other.name); c != 0) return c;
  return Sign(value.compare(other.value));
}

// ---- Names and Attributes ----

std::vector<std::string> Names::Strings() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (const Name& n : *this) out.push_back(n.String());
  return out;
}

Names Attributes::Names() const {
  ::kelto::attribute::Names out;
  out.reserve(size());
  for (const Attribute& a : *this) out.push_back(a.name);
  return out;
}

std::vector<std::string> Attributes::Strings() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (const Attribute& a : *this) out.push_back(a.String());
  return out;
}

// Where names collide, the outcome depends on order: a=1 then a.b=2 keeps a=1, while a.b=2 then
// a=1 replaces the whole object under a.
nlohmann::json Attributes::NestedMap() const {
  nlohmann::json root = nlohmann::json::object();
  for (const Attribute& a : *this) {
    // An empty name has no last segment to store under.
    if (a.name.empty()) continue;
    nlohmann::json* cur = &root;
    bool dropped = false;
    for (size_t i = 0; i + 1 < a.name.size(); ++i) {
      auto it = cur->find(a.name[i]);
      if (it == cur->end()) {
        cur = &((*cur)[a.name[i]] = nlohmann::json::object());
      } else if (it->is_object()) {
        cur = &*it;
      } else {
        // A plain value already sits on the path, so this attribute is left out.
        dropped = true;
        break;
      }
    }
    if (!dropped) (*cur)[a.name.back()] = a.value;
  }
  return root;
}

// ---- Set ----

void Set::Merge(std::span<const Attribute> attrs) {
  Merge(Attributes(attrs.begin(), attrs.end()));
}

void Set::Merge(Attributes&& in) {
  if (in.empty()) return;
  if (in.size() <= kSmallBatch) {
    // Makes room once, so that the inserts below shift elements but never reallocate.
    attrs_.reserve(attrs_.size() + in.size());
    for (Attribute& a : in) InsertOne(attrs_, std::move(a));
    return;
  }
  // Order the batch by name, keeping batch order among equal names, and let
  // the last of each name win, as one-by-one merging would.
  std::vector<uint32_t> order(in.size());
  std::iota(order.begin(), order.end(), 0u);
  // Sorts indices rather than attributes; stability keeps the last duplicate at the end of its
  // run.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t x, uint32_t y) { return in[x].name.Compare(in[y].name) < 0; });
  size_t unique = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    // Skips all but the last of a run: names b, a, b sort to indices 1, 0, 2 and shrink to 1, 2.
    if (k + 1 < order.size() && in[order[k]].name == in[order[k + 1]].name) continue;
    order[unique++] = order[k];
  }
  order.resize(unique);

  Attributes merged;
  merged.reserve(attrs_.size() + unique);
  size_t i = 0;
  for (uint32_t k : order) {
    Attribute& a = in[k];
    int c = -1;
    // Moves over stored names below the incoming one: stored a, c with incoming b, c yields a, b
    // and the new c.
    while (i < attrs_.size() && (c = attrs_[i].name.Compare(a.name)) < 0) {
      merged.push_back(std::move(attrs_[i++]));
    }
    if (i < attrs_.size() && c == 0) ++i;  // replaced by the incoming one
    merged.push_back(std::move(a));
  }
  for (; i < attrs_.size(); ++i) merged.push_back(std::move(attrs_[i]));
  attrs_ = std::move(merged);
}

Set NewSet(std::span<const Attribute> attrs) {
  Set s;
  s.Merge(attrs);
  return s;
}

Set NewSet(Attributes&& attrs) {
  Set s;
  s.Merge(std::move(attrs));
  return s;
}

// ---- printing ----

std::ostream& operator<<(std::ostream& os, const Name& n) { return os << n.String(); }
std::ostream& operator<<(std::ostream& os, const Origin& o) { return os << o.String(); }
std::ostream& operator<<(std::ostream& os, const Attribute& a) {
  // The text form of a zero attribute is empty, so streams get a visible placeholder.
  if (a.IsZero()) return os << "<zero attribute>";
  return os << a.String();
}

}  // namespace kelto::attribute

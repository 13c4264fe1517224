#include "agent/internal/attribute/attribute.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <numeric>
#include <ostream>

#include "agent/internal/attribute/keyparse.h"
#include "agent/internal/attribute/unicode.h"

namespace kelto::attribute {
namespace {

int Sign(int c) {
  return (c > 0) - (c < 0);
}

// Byte-wise order of two equally long byte runs, eight bytes at a time: names
// are mostly short segments, for which a call to memcmp costs more than the
// comparison.
inline int CompareBytes(const char* a, const char* b, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
      }
      return x < y ? -1 : 1;
    }
  }
  for (; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Segment by segment, each byte-wise; a prefix sorts first. Inlined into the
// sorting loops.
inline int CompareNames(const Name& a, const Name& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string& x = a[i];
    const std::string& y = b[i];
    if (int c = CompareBytes(x.data(), y.data(), std::min(x.size(), y.size())); c != 0) return c;
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  }
  return (a.size() > n) - (b.size() > n);
}

// Builds a name segment from the parser's pieces: runs unchanged, escapes in
// UTF-8.
class NameEmitter {
 public:
  using Segment = std::string;
  void Start() { seg_.clear(); }
  void WriteLiteral(std::string_view s) { seg_.append(s); }
  void WriteUnescaped(std::string_view s) { seg_.append(s); }
  void WriteEscape(char32_t c) { internal::AppendUTF8(seg_, c); }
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

// The segment at depth d, or nullptr when the name is shorter; a missing
// segment sorts before any segment.
inline const std::string* SegmentAt(const Attributes& in, uint32_t i, size_t d) {
  const Name& n = in[i].name;
  return d < n.size() ? &n[d] : nullptr;
}

inline int CompareSegment(const std::string* x, const std::string* y) {
  if (x == nullptr || y == nullptr) return (x != nullptr) - (y != nullptr);
  if (int c = CompareBytes(x->data(), y->data(), std::min(x->size(), y->size())); c != 0) return c;
  return (x->size() > y->size()) - (x->size() < y->size());
}

// Orders idx by the names of `in` from segment depth d on, equal names by
// index, so that the last of equal names ends last. A three-way radix
// quicksort over segments: names of one caller share long prefixes
// ("kubernetes", "pod", "label"), which it compares once per level instead
// of once per comparison.
void SortByName(const Attributes& in, uint32_t* idx, size_t n, size_t d) {
  while (n > 1) {
    if (n <= 10) {
      std::sort(idx, idx + n, [&](uint32_t x, uint32_t y) {
        for (size_t k = d;; ++k) {
          const std::string* a = SegmentAt(in, x, k);
          const std::string* b = SegmentAt(in, y, k);
          if (int c = CompareSegment(a, b); c != 0) return c < 0;
          if (a == nullptr) return x < y;  // equal names
        }
      });
      return;
    }
    // Median of three as the pivot segment.
    const std::string* p[3] = {SegmentAt(in, idx[0], d), SegmentAt(in, idx[n / 2], d), SegmentAt(in, idx[n - 1], d)};
    if (CompareSegment(p[0], p[1]) > 0) std::swap(p[0], p[1]);
    if (CompareSegment(p[1], p[2]) > 0) std::swap(p[1], p[2]);
    if (CompareSegment(p[0], p[1]) > 0) std::swap(p[0], p[1]);
    const std::string* pivot = p[1];
    size_t lt = 0, i = 0, gt = n;
    while (i < gt) {
      const int c = CompareSegment(SegmentAt(in, idx[i], d), pivot);
      if (c < 0)
        std::swap(idx[lt++], idx[i++]);
      else if (c > 0)
        std::swap(idx[i], idx[--gt]);
      else
        ++i;
    }
    SortByName(in, idx, lt, d);
    SortByName(in, idx + gt, n - gt, d);
    idx += lt;
    n = gt - lt;
    if (pivot == nullptr) {  // the names ended here: all equal
      std::sort(idx, idx + n);
      return;
    }
    ++d;
  }
}

// Room for `need` attributes, growing geometrically so that merging one
// attribute at a time does not move the whole set every time.
void Reserve(Attributes& v, size_t need) {
  if (v.capacity() < need) v.reserve(std::max(need, 2 * v.capacity()));
}

void InsertOne(Attributes& sorted, Attribute&& a) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), a.name,
                             [](const Attribute& x, const Name& n) { return CompareNames(x.name, n) < 0; });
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

int Name::Compare(const Name& other) const {
  return Sign(CompareNames(*this, other));
}

xerrors::Error ParseName(std::string_view text, Name* out) {
  NameEmitter em;
  std::vector<std::string> segs;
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

int Origin::Compare(const Origin& other) const {
  return Sign(text_.compare(other.text_));
}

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

int Attribute::Compare(const Attribute& other) const {
  if (int c = origin.Compare(other.origin); c != 0) return c;
  if (int c = name.Compare(other.name); c != 0) return c;
  return Sign(value.compare(other.value));
}

// ---- Names and Attributes ----

xerrors::Error Names::MarshalLogArray(xlog::ArrayEncoder& enc) const {
  std::string buf;
  for (const Name& n : *this) {
    buf.clear();
    n.AppendText(buf);
    enc.AppendString(buf);
  }
  return {};
}

Names Attributes::Names() const {
  ::kelto::attribute::Names out;
  out.reserve(size());
  for (const Attribute& a : *this) out.push_back(a.name);
  return out;
}

xerrors::Error Attributes::MarshalLogArray(xlog::ArrayEncoder& enc) const {
  std::string buf;
  for (const Attribute& a : *this) {
    buf.clear();
    a.AppendText(buf);
    enc.AppendString(buf);
  }
  return {};
}

nlohmann::json Attributes::NestedMap() const {
  nlohmann::json root = nlohmann::json::object();
  for (const Attribute& a : *this) {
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
  if (attrs.size() == 1) {
    Reserve(attrs_, attrs_.size() + 1);
    InsertOne(attrs_, Attribute(attrs[0]));
    return;
  }
  Merge(Attributes(attrs.begin(), attrs.end()));
}

void Set::Merge(Attributes&& in) {
  if (in.empty()) return;
  if (in.size() <= kSmallBatch) {
    Reserve(attrs_, attrs_.size() + in.size());
    for (Attribute& a : in) InsertOne(attrs_, std::move(a));
    return;
  }
  // Order the batch by name, keeping batch order among equal names, and let
  // the last of each name win, as one-by-one merging would.
  std::vector<uint32_t> order(in.size());
  std::iota(order.begin(), order.end(), 0u);
  SortByName(in, order.data(), order.size(), 0);
  size_t unique = 0;
  for (size_t k = 0; k < order.size(); ++k) {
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
    while (i < attrs_.size() && (c = CompareNames(attrs_[i].name, a.name)) < 0) {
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

std::ostream& operator<<(std::ostream& os, const Name& n) {
  return os << n.String();
}
std::ostream& operator<<(std::ostream& os, const Origin& o) {
  return os << o.String();
}
std::ostream& operator<<(std::ostream& os, const Attribute& a) {
  if (a.IsZero()) return os << "<zero attribute>";
  return os << a.String();
}

}  // namespace kelto::attribute

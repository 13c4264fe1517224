// A small CBOR (RFC 8949) writer and reader for the resource formats. The
// writer produces the core deterministic encoding (definite lengths,
// shortest heads, map keys in the bytewise order of their encodings); the
// reader accepts any well-formed encoding, including indefinite lengths and
// longer-than-needed heads, skips tags, and refuses repeated map keys. It
// bounds nesting depth, and never reserves memory for a length the input
// cannot hold, so its memory stays proportional to the input.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/xerrors/errors.h"

namespace kelto::resource {

class CborWriter {
 public:
  // Keeps everything in buffer().
  CborWriter() = default;
  // Hands the output to sink in pieces of about flush_at bytes; once the
  // sink answers false, the rest of the output is dropped.
  explicit CborWriter(std::function<bool(std::string_view)> sink, size_t flush_at = 64 * 1024)
      : sink_(std::move(sink)), flush_at_(flush_at) {}

  void Head(uint8_t major, uint64_t v);
  void UInt(uint64_t v) { Head(0, v); }
  void Text(std::string_view s);
  void Bytes(std::string_view b);
  void Bool(bool b) { Raw(b ? std::string_view("\xf5", 1) : std::string_view("\xf4", 1)); }
  void Array(uint64_t n) { Head(4, n); }
  void Map(uint64_t n) { Head(5, n); }
  void Raw(std::string_view encoded);

  // Sends what is buffered to the sink; false once the sink refused.
  bool Flush();
  std::string& buffer() { return buf_; }

 private:
  void MaybeFlush() {
    if (sink_ && buf_.size() >= flush_at_) Flush();
  }
  std::string buf_;
  std::function<bool(std::string_view)> sink_;
  size_t flush_at_ = 0;
  bool refused_ = false;
};

// A map whose entries are encoded apart and written in deterministic key
// order; for records, where fields are added only when set.
class CborMapBuilder {
 public:
  // value is the encoded value.
  void Add(uint64_t key, std::string value);
  void AddText(std::string_view key, std::string value);
  bool empty() const { return entries_.empty(); }
  void WriteTo(CborWriter& w);
  std::string Encoded();

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Orders encoded map keys as the deterministic encoding does: a shorter
// text key first, then bytewise.
inline bool TextKeyLess(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

class CborReader {
 public:
  enum class Type { kUInt, kNInt, kBytes, kText, kArray, kMap, kBool, kNull, kOther, kEnd };

  static constexpr int kMaxDepth = 64;

  explicit CborReader(std::string_view in) : in_(in) {}

  // The type of the next item (tags skipped); kEnd when no input is left.
  xerrors::Error Peek(Type* t);
  // Consumes a null or undefined; false (nothing consumed) otherwise.
  bool ReadNull();

  xerrors::Error ReadUInt(uint64_t* v);
  xerrors::Error ReadText(std::string* s);
  xerrors::Error ReadBytes(std::string* b);
  xerrors::Error ReadBool(bool* b);
  // Skips one whole item.
  xerrors::Error Skip();

  // Iteration over an array or a map. Next reports whether another element
  // (for a map: another key) follows, consuming the end marker when not.
  struct Seq {
    bool indefinite = false;
    uint64_t remaining = 0;
    bool map = false;
    std::unordered_set<std::string> keys;  // normalised keys seen, for maps
  };
  xerrors::Error EnterArray(Seq* s);
  xerrors::Error EnterMap(Seq* s);
  xerrors::Error Next(Seq* s, bool* more);
  // Reads a map key. Integer keys come back in *num (with *is_num true),
  // text keys in *text; a key seen before in this map is refused.
  xerrors::Error ReadKey(Seq* s, bool* is_num, uint64_t* num, std::string* text);

  // The loops every map and array reader would write again: each calls fn
  // once per entry, after the key (maps) and before the value, which fn
  // reads; the first error ends the walk. A map with text keys refuses any
  // other key as a mismatch against `what`.
  xerrors::Error ForEachMapEntry(const std::function<xerrors::Error(bool is_num, uint64_t num, std::string& text)>& fn);
  xerrors::Error ForEachTextKey(std::string_view what, const std::function<xerrors::Error(std::string& key)>& fn);
  xerrors::Error ForEachElement(const std::function<xerrors::Error()>& fn);

  size_t offset() const { return pos_; }
  // The type's name as error texts use it.
  static std::string_view TypeName(Type t);
  // "cbor: cannot unmarshal <type> into <what>".
  xerrors::Error Mismatch(Type got, std::string_view what) const;

 private:
  xerrors::Error Head(uint8_t* major, uint8_t* info, uint64_t* arg);
  xerrors::Error SkipTags();
  xerrors::Error ReadString(uint8_t want_major, std::string* out);
  xerrors::Error SkipItem(int depth);
  xerrors::Error Enter(uint8_t major, Seq* s);

  std::string_view in_;
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace kelto::resource

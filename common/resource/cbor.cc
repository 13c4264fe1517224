/*
 * Encodes and decodes CBOR items over a flat byte buffer. On the write side, item heads go through
 * one function and output gathers in a buffer, which a writer with a sink hands over and empties
 * at a size threshold; the map builder holds entries already encoded and sorts them when written.
 * On the read side, one position moves forward: a peek classifies the next item, then a typed read
 * consumes it. Containers are walked by entering and then asking for the next element until there
 * is none, which also gives back the nesting level. After an error, position and depth are not
 * rolled back.
 */
#include "common/resource/cbor.h"

#include <algorithm>
#include <cstring>

#include "common/core/format.h"
#include "common/core/utf8.h"

namespace kelto::resource {
namespace {

const xerrors::Error& ErrEOF() {
  static const xerrors::Error e = xerrors::Sentinel("cbor: unexpected EOF");
  return e;
}

std::string Hex(std::string_view b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (unsigned char c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// The local writer has no sink, so its buffer is never flushed away and holds the whole head when
// it is moved out.
std::string EncodeHead(uint8_t major, uint64_t v) {
  CborWriter w;
  w.Head(major, v);
  return std::move(w.buffer());
}

}  // namespace

// ---- writer ----

void CborWriter::Head(uint8_t major, uint64_t v) {
  char b[9];
  const char m = static_cast<char>(major << 5);
  size_t n;
  // The first range that fits is taken, which gives the shortest head. For major 0 and v = 500
  // (0x01f4), that is the two-byte form: 0x19 0x01 0xf4.
  if (v < 24) {
    b[0] = static_cast<char>(m | static_cast<char>(v));
    n = 1;
  } else if (v <= 0xff) {
    b[0] = static_cast<char>(m | 24);
    b[1] = static_cast<char>(v);
    n = 2;
  } else if (v <= 0xffff) {
    b[0] = static_cast<char>(m | 25);
    n = 3;
  } else if (v <= 0xffffffffULL) {
    b[0] = static_cast<char>(m | 26);
    n = 5;
  } else {
    b[0] = static_cast<char>(m | 27);
    n = 9;
  }
  if (n > 2) {
    // The argument is big-endian: with n = 3, k = 1 shifts by 8 for the high byte and k = 2 shifts
    // by 0 for the low one.
    for (size_t k = 1; k < n; ++k) b[k] = static_cast<char>(v >> (8 * (n - 1 - k)));
  }
  buf_.append(b, n);
  MaybeFlush();
}

void CborWriter::Text(std::string_view s) {
  Head(3, s.size());
  Raw(s);
}

void CborWriter::Bytes(std::string_view b) {
  Head(2, b.size());
  Raw(b);
}

// The bytes are not checked, so callers must pass whole encoded items that match the counts they
// announced. Everything is appended before the threshold test, so one piece can exceed flush_at_
// by the length of a payload.
void CborWriter::Raw(std::string_view encoded) {
  buf_.append(encoded);
  MaybeFlush();
}

// Automatic flushing happens only at the threshold, so a caller with a sink must call this at the
// end to send the tail. After a refusal the sink is not called again, but the buffer is still
// cleared so that it does not grow.
bool CborWriter::Flush() {
  if (!sink_) return true;
  if (!refused_ && !buf_.empty()) refused_ = !sink_(buf_);
  buf_.clear();
  return !refused_;
}

// Each key should be added once: equal keys are not merged, and CborReader refuses a map that
// repeats one.
void CborMapBuilder::Add(uint64_t key, std::string value) {
  entries_.emplace_back(EncodeHead(0, key), std::move(value));
}

void CborMapBuilder::AddText(std::string_view key, std::string value) {
  CborWriter w;
  w.Text(key);
  entries_.emplace_back(std::move(w.buffer()), std::move(value));
}

void CborMapBuilder::WriteTo(CborWriter& w) {
  // Comparing encoded keys gives the deterministic order directly: 10 is 0x0a, 100 is 0x18 0x64
  // and the text "a" is 0x61 0x61, so they sort in that order. std::string compares its bytes as
  // unsigned.
  std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  w.Map(entries_.size());
  for (const auto& [k, v] : entries_) {
    w.Raw(k);
    w.Raw(v);
  }
}

std::string CborMapBuilder::Encoded() {
  CborWriter w;
  WriteTo(w);
  return std::move(w.buffer());
}

// ---- reader ----

std::string_view CborReader::TypeName(Type t) {
  switch (t) {
    case Type::kUInt:
      return "positive integer";
    case Type::kNInt:
      return "negative integer";
    case Type::kBytes:
      return "byte string";
    case Type::kText:
      return "UTF-8 text string";
    case Type::kArray:
      return "array";
    case Type::kMap:
      return "map";
    case Type::kBool:
      return "boolean";
    case Type::kNull:
      return "null";
    case Type::kOther:
      return "primitive";
    case Type::kEnd:
      return "end of input";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "?";
}

xerrors::Error CborReader::Mismatch(Type got, std::string_view what) const {
  return xerrors::Newf("cbor: cannot unmarshal %s into %s", TypeName(got), what);
}

// Splits the first byte into three bits of major type and five of info, then reads the argument.
// pos_ moves only once the whole head is accepted, so a failed call can be repeated with the same
// result.
xerrors::Error CborReader::Head(uint8_t* major, uint8_t* info, uint64_t* arg) {
  if (pos_ >= in_.size()) return ErrEOF();
  const auto b = static_cast<uint8_t>(in_[pos_]);
  *major = b >> 5;
  *info = b & 31;
  size_t extra = 0;
  if (*info < 24) {
    *arg = *info;
  } else if (*info <= 27) {
    // Info 24 to 27 stands for 1, 2, 4 or 8 argument bytes.
    extra = size_t{1} << (*info - 24);
  } else if (*info == 31) {
    // Info 31 means indefinite length, which integers and tags do not have. With major 7 it is the
    // break code 0xff, which passes here and has to be told apart by the callers.
    if (*major == 0 || *major == 1 || *major == 6) {
      return xerrors::Newf("cbor: invalid additional information %d for type %d", *info, *major);
    }
    *arg = 0;
  } else {
    return xerrors::Newf("cbor: invalid additional information %d for type %d", *info, *major);
  }
  // pos_ is below the size here, so the subtraction cannot wrap.
  if (in_.size() - pos_ - 1 < extra) return ErrEOF();
  if (extra) {
    uint64_t v = 0;
    for (size_t k = 0; k < extra; ++k) v = (v << 8) | static_cast<uint8_t>(in_[pos_ + 1 + k]);
    *arg = v;
  }
  // Small simple values have a one-byte form only; 0xf8 0x14 would be a second spelling of false
  // (0xf4).
  if (*major == 7 && *info == 24 && *arg < 32) {
    return xerrors::Newf("cbor: invalid simple value %d for type primitives", *arg);
  }
  pos_ += 1 + extra;
  return {};
}

// Loops instead of recursing, so a long run of tags costs no stack. Tag numbers are dropped, and a
// tag with nothing after it leaves the position at the end of input.
xerrors::Error CborReader::SkipTags() {
  while (pos_ < in_.size() && (static_cast<uint8_t>(in_[pos_]) >> 5) == 6) {
    uint8_t major, info;
    uint64_t arg;
    if (xerrors::Error err = Head(&major, &info, &arg)) return err;
  }
  return {};
}

// Leaves pos_ on the first byte of the item itself, which ReadNull and ReadBool rely on when they
// step over a single byte.
xerrors::Error CborReader::Peek(Type* t) {
  if (xerrors::Error err = SkipTags()) return err;
  if (pos_ >= in_.size()) {
    *t = Type::kEnd;
    return {};
  }
  const auto b = static_cast<uint8_t>(in_[pos_]);
  switch (b >> 5) {
    case 0:
      *t = Type::kUInt;
      break;
    case 1:
      *t = Type::kNInt;
      break;
    case 2:
      *t = Type::kBytes;
      break;
    case 3:
      *t = Type::kText;
      break;
    case 4:
      *t = Type::kArray;
      break;
    case 5:
      *t = Type::kMap;
      break;
    default:
      // Major 6 was consumed as tags, so only major 7 arrives here. Floats, other simple values
      // and the break code all become kOther.
      if (b == 0xf4 || b == 0xf5)
        *t = Type::kBool;
      else if (b == 0xf6 || b == 0xf7)
        *t = Type::kNull;
      else
        *t = Type::kOther;
  }
  return {};
}

bool CborReader::ReadNull() {
  Type t;
  // A Peek error also answers false; it is not lost, because the caller's next read meets the same
  // bad head and returns it.
  if (Peek(&t) || t != Type::kNull) return false;
  ++pos_;
  return true;
}

xerrors::Error CborReader::ReadUInt(uint64_t* v) {
  Type t;
  if (xerrors::Error err = Peek(&t)) return err;
  // Running out of input is reported as EOF and not as a type mismatch, here and in the other
  // typed reads.
  if (t != Type::kUInt) return t == Type::kEnd ? ErrEOF() : Mismatch(t, "unsigned integer");
  uint8_t major, info;
  return Head(&major, &info, v);
}

xerrors::Error CborReader::ReadBool(bool* b) {
  Type t;
  if (xerrors::Error err = Peek(&t)) return err;
  if (t != Type::kBool) return t == Type::kEnd ? ErrEOF() : Mismatch(t, "boolean");
  *b = in_[pos_] == '\xf5';
  ++pos_;
  return {};
}

// want is the major type, 2 for bytes or 3 for text. Indefinite strings are joined from their
// chunks: 0x7f 0x62 "ab" 0x61 "c" 0xff gives "abc". *out is set only on success.
xerrors::Error CborReader::ReadString(uint8_t want, std::string* out) {
  Type t;
  if (xerrors::Error err = Peek(&t)) return err;
  const Type want_t = want == 2 ? Type::kBytes : Type::kText;
  if (t != want_t) return t == Type::kEnd ? ErrEOF() : Mismatch(t, want == 2 ? "byte string" : "text string");
  uint8_t major, info;
  uint64_t len;
  if (xerrors::Error err = Head(&major, &info, &len)) return err;
  std::string s;
  if (info != 31) {
    // Checked before copying, and written as a subtraction because pos_ + len could wrap for a
    // huge len.
    if (len > in_.size() - pos_) return ErrEOF();
    s.assign(in_.data() + pos_, len);
    pos_ += len;
  } else {
    for (;;) {
      if (pos_ >= in_.size()) return ErrEOF();
      // The break has to be tested before Head, which would accept it as an item of major 7 and so
      // fail the chunk check below.
      if (static_cast<uint8_t>(in_[pos_]) == 0xff) {
        ++pos_;
        break;
      }
      uint8_t m2, i2;
      uint64_t l2;
      if (xerrors::Error err = Head(&m2, &i2, &l2)) return err;
      if (m2 != want || i2 == 31) {
        return xerrors::Newf("cbor: wrong element type %d for indefinite-length %s", m2,
                             want == 2 ? "byte string" : "UTF-8 text string");
      }
      if (l2 > in_.size() - pos_) return ErrEOF();
      s.append(in_.data() + pos_, l2);
      pos_ += l2;
    }
  }
  if (want == 3 && !core::ValidUTF8(s)) return xerrors::New("cbor: invalid UTF-8 string");
  *out = std::move(s);
  return {};
}

xerrors::Error CborReader::ReadText(std::string* s) {
  return ReadString(3, s);
}
xerrors::Error CborReader::ReadBytes(std::string* b) {
  return ReadString(2, b);
}

xerrors::Error CborReader::Enter(uint8_t want, Seq* s) {
  Type t;
  if (xerrors::Error err = Peek(&t)) return err;
  const Type want_t = want == 4 ? Type::kArray : Type::kMap;
  if (t != want_t) return t == Type::kEnd ? ErrEOF() : Mismatch(t, want == 4 ? "array" : "map");
  // depth_ is shared by manual walks and SkipItem, so this one test bounds recursion in both. Each
  // successful Enter must be followed by Next until it reports no more, or the level stays
  // counted.
  if (depth_ >= kMaxDepth) return xerrors::Newf("cbor: exceeded max nested level %d", kMaxDepth);
  uint8_t major, info;
  uint64_t n;
  if (xerrors::Error err = Head(&major, &info, &n)) return err;
  *s = Seq{};
  s->map = want == 5;
  s->indefinite = info == 31;
  if (!s->indefinite) {
    // Every element takes at least one byte, every map entry two.
    const uint64_t room = in_.size() - pos_;
    // Dividing room keeps n * 2 below from overflowing. With 3 bytes left, a map of 2 entries
    // fails because 2 > 3 / 2.
    if (n > room || (s->map && n > room / 2)) return ErrEOF();
    s->remaining = s->map ? n * 2 : n;
  }
  ++depth_;
  return {};
}

xerrors::Error CborReader::EnterArray(Seq* s) {
  return Enter(4, s);
}
xerrors::Error CborReader::EnterMap(Seq* s) {
  return Enter(5, s);
}

// Does not move over the element: between two calls the caller must consume exactly one item, or a
// key and its value. It must not be called again after reporting no more, since depth_ would drop
// twice.
xerrors::Error CborReader::Next(Seq* s, bool* more) {
  if (s->indefinite) {
    if (pos_ >= in_.size()) return ErrEOF();
    if (static_cast<uint8_t>(in_[pos_]) == 0xff) {
      ++pos_;
      --depth_;
      *more = false;
      return {};
    }
    *more = true;
    return {};
  }
  if (s->remaining == 0) {
    --depth_;
    *more = false;
    return {};
  }
  // A map entry counts twice: its key is taken here, its value by the caller.
  s->remaining -= s->map ? 2 : 1;
  *more = true;
  return {};
}

// Keys that are neither unsigned integers nor text arrive as is_num false with an empty text. fn
// must consume exactly the value.
xerrors::Error CborReader::ForEachMapEntry(
    const std::function<xerrors::Error(bool is_num, uint64_t num, std::string& text)>& fn) {
  Seq s;
  if (xerrors::Error err = EnterMap(&s)) return err;
  for (;;) {
    bool more = false, is_num = false;
    uint64_t num = 0;
    std::string text;
    if (xerrors::Error err = Next(&s, &more)) return err;
    if (!more) return {};
    if (xerrors::Error err = ReadKey(&s, &is_num, &num, &text)) return err;
    if (xerrors::Error err = fn(is_num, num, text)) return err;
  }
}

xerrors::Error CborReader::ForEachTextKey(std::string_view what,
                                          const std::function<xerrors::Error(std::string& key)>& fn) {
  Seq s;
  if (xerrors::Error err = EnterMap(&s)) return err;
  for (;;) {
    bool more = false, is_num = false;
    uint64_t unused = 0;
    std::string key;
    if (xerrors::Error err = Next(&s, &more)) return err;
    if (!more) return {};
    Type kt;
    if (xerrors::Error err = Peek(&kt)) return err;
    if (kt != Type::kText) return Mismatch(kt, what);
    if (xerrors::Error err = ReadKey(&s, &is_num, &unused, &key)) return err;
    if (xerrors::Error err = fn(key)) return err;
  }
}

xerrors::Error CborReader::ForEachElement(const std::function<xerrors::Error()>& fn) {
  Seq s;
  if (xerrors::Error err = EnterArray(&s)) return err;
  for (;;) {
    bool more = false;
    if (xerrors::Error err = Next(&s, &more)) return err;
    if (!more) return {};
    if (xerrors::Error err = fn()) return err;
  }
}

// Each key is recorded in normalised form with a letter for its kind, so the integer 1 ("u1") and
// the text "1" ("t1") do not collide. Since integers are compared by value, 0x01 and 0x18 0x01
// count as the same key.
xerrors::Error CborReader::ReadKey(Seq* s, bool* is_num, uint64_t* num, std::string* text) {
  Type t;
  if (xerrors::Error err = Peek(&t)) return err;
  *is_num = false;
  text->clear();
  std::string norm;
  std::string shown;
  if (t == Type::kUInt) {
    if (xerrors::Error err = ReadUInt(num)) return err;
    *is_num = true;
    shown = std::to_string(*num);
    norm.assign(1, 'u').append(shown);
  } else if (t == Type::kText) {
    if (xerrors::Error err = ReadText(text)) return err;
    norm.assign(1, 't').append(*text);
    shown = core::Quote(*text);
  } else if (t == Type::kBytes) {
    std::string b;
    if (xerrors::Error err = ReadBytes(&b)) return err;
    shown.assign("h'").append(Hex(b)).append(1, '\'');
    norm.assign(1, 'b').append(b);
  } else if (t == Type::kEnd) {
    return ErrEOF();
  } else {
    // Other keys are compared by their raw bytes without leading tags, as Peek has already passed
    // those: -1 is stored as "r" plus 0x20 and shown as 0x20.
    const size_t start = pos_;
    if (xerrors::Error err = SkipItem(0)) return err;
    const std::string_view raw = in_.substr(start, pos_ - start);
    norm.assign(1, 'r').append(raw);
    shown.assign("0x").append(Hex(raw));
  }
  if (!s->keys.insert(std::move(norm)).second) return xerrors::Newf("cbor: found duplicate map key %s", shown);
  return {};
}

xerrors::Error CborReader::Skip() {
  return SkipItem(0);
}

// Skipped content is checked as strictly as content that is read: text must be valid UTF-8, and
// maps go through ReadKey so repeated keys are refused. Enter limits the recursion.
xerrors::Error CborReader::SkipItem(int) {
  Type t;
  if (xerrors::Error err = Peek(&t)) return err;
  switch (t) {
    case Type::kEnd:
      return ErrEOF();
    case Type::kBytes:
    case Type::kText: {
      std::string ignored;
      return ReadString(t == Type::kBytes ? 2 : 3, &ignored);
    }
    case Type::kArray:
    case Type::kMap: {
      Seq s;
      if (xerrors::Error err = Enter(t == Type::kArray ? 4 : 5, &s)) return err;
      for (;;) {
        bool more = false;
        if (xerrors::Error err = Next(&s, &more)) return err;
        if (!more) return {};
        if (s.map) {
          bool is_num;
          uint64_t num;
          std::string text;
          if (xerrors::Error err = ReadKey(&s, &is_num, &num, &text)) return err;
        }
        if (xerrors::Error err = SkipItem(0)) return err;
      }
    }
    default: {
      // Needed because Head accepts 0xff. For the remaining types the head is the whole item; a
      // double is 0xfb plus 8 argument bytes.
      if (static_cast<uint8_t>(in_[pos_]) == 0xff) return xerrors::New("cbor: unexpected \"break\" code");
      uint8_t major, info;
      uint64_t arg;
      return Head(&major, &info, &arg);
    }
  }
}

}  // namespace kelto::resource

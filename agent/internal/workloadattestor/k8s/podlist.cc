/*
 * Decodes a Kubernetes pod list that may arrive in chunks, without keeping the whole body in
 * memory. Feed appends a chunk and repeats Step, a state machine over the list's outer object;
 * Step asks ScanValue where the next key or value ends and consumes it only once it is complete.
 * The complete slice goes to a Reader, which checks it and, for a pod, pulls out the needed
 * fields. Pods that have finished are dropped as they are read. The first error is kept in err_
 * and returned by later calls, and Finish must follow the last chunk to get the pods.
 */
#include "agent/internal/workloadattestor/k8s/podlist.h"

#include <array>
#include <cstring>

#include "common/core/format.h"

namespace kelto::k8s {
namespace {

using core::Sprintf;

// Just the four blanks JSON allows; std::isspace would also take \v and \f and depends on the
// locale.
inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A reader over one complete JSON value that pulls out the fields it is asked
// for and skips everything else without building it.
class Reader {
 public:
  // Keeps pointers into s, so the bytes must outlive the reader.
  explicit Reader(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  xerrors::Error err;

  void Ws() {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
  }
  // Skips blanks first. The end of input reads as '\0', which matches no character the callers
  // look for, so it ends up in their error branches.
  char Peek() {
    Ws();
    return p_ < end_ ? *p_ : '\0';
  }
  // Keeps the first message, which is the closest to the cause, and returns false so that callers
  // can fail in one statement.
  bool Fail(std::string msg) {
    if (!err) err = xerrors::New(msg);
    return false;
  }
  bool Expect(char c) {
    if (Peek() != c) return Fail(Sprintf("invalid character %q, want %q", std::string(1, Peek()), std::string(1, c)));
    ++p_;
    return true;
  }
  bool AtEnd() {
    Ws();
    return p_ == end_;
  }
  // "null" when it is next: consumed, true.
  bool Null() {
    // Only the four letters are compared. In "nullx" the x stays unread and fails the caller's
    // check for a comma or a closing bracket.
    if (Peek() == 'n' && end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
      p_ += 4;
      return true;
    }
    return false;
  }

  // For example 0x20AC takes the three-byte branch and becomes E2 82 AC. String replaces
  // surrogates before calling, so none are encoded here.
  static void AppendUTF8(uint32_t cp, std::string* out) {
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xC0 | (cp >> 6));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out += static_cast<char>(0xE0 | (cp >> 12));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (cp >> 18));
      *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // Reads exactly four digits in either case and moves past them: "00e9" gives 0xE9.
  bool Hex4(uint32_t* v) {
    if (end_ - p_ < 4) return Fail("unexpected end of string escape");
    *v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      *v <<= 4;
      if (c >= '0' && c <= '9')
        *v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        *v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        *v |= c - 'A' + 10;
      else
        return Fail("invalid character in \\u escape");
    }
    return true;
  }
  // A string; out may be null to skip it.
  bool String(std::string* out) {
    // Text is appended to out, so a caller that reuses a string must clear it first.
    if (!Expect('"')) return false;
    while (true) {
      // Copies a run of ordinary bytes in one append. The unsigned cast in the loop keeps UTF-8
      // bytes from 0x80 up from looking like control characters where char is signed.
      const char* q = p_;
      while (q < end_ && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) ++q;
      if (out) out->append(p_, q);
      p_ = q;
      if (p_ == end_) return Fail("unexpected end of JSON input");
      const char c = *p_++;
      if (c == '"') return true;
      if (c != '\\') return Fail("invalid control character in string literal");
      if (p_ == end_) return Fail("unexpected end of JSON input");
      const char e = *p_++;
      char plain = 0;
      switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          uint32_t cp;
          if (!Hex4(&cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const char* save = p_;
            p_ += 2;
            uint32_t lo;
            if (!Hex4(&lo)) return false;
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              p_ = save;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xD800 && cp < 0xE000) {
            // A half without its partner has no UTF-8 form and becomes the replacement character.
            cp = 0xFFFD;
          }
          if (out) AppendUTF8(cp, out);
          // Goes back to the outer loop, past the append of plain, since the character has already
          // been written.
          continue;
        }
        default:
          return Fail("invalid escape in string literal");
      }
      if (out) *out += plain;
    }
  }
  // Skips any value, checking its form.
  bool Skip(int depth = 0) {
    // Skip calls itself for each nested level, so the limit turns very deep input into an error
    // before it can exhaust the stack.
    if (depth > 512) return Fail("exceeded max depth");
    const char c = Peek();
    if (c == '"') return String(nullptr);
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++p_;
      if (Peek() == close) {
        ++p_;
        return true;
      }
      while (true) {
        if (c == '{') {
          if (!String(nullptr) || !Expect(':')) return false;
        }
        if (!Skip(depth + 1)) return false;
        const char n = Peek();
        // After a comma the loop demands another key or value, so a trailing comma as in [1,] is
        // an error.
        if (n == ',') {
          ++p_;
          continue;
        }
        return Expect(close);
      }
    }
    for (const char* lit : {"true", "false", "null"}) {
      const size_t n = std::strlen(lit);
      if (static_cast<size_t>(end_ - p_) >= n && std::memcmp(p_, lit, n) == 0) {
        p_ += n;
        return true;
      }
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      const char* q = p_;
      // The number is passed over without being converted. At least one character must follow the
      // sign, so a lone "-" fails.
      if (*q == '-') ++q;
      const char* digits = q;
      while (q < end_ && ((*q >= '0' && *q <= '9') || *q == '.' || *q == 'e' || *q == 'E' || *q == '+' || *q == '-'))
        ++q;
      if (q == digits) return Fail("invalid number");
      p_ = q;
      return true;
    }
    return Fail(Sprintf("invalid character %q looking for beginning of value", std::string(1, c)));
  }
  // A string field: null leaves it empty.
  bool StringField(const char* name, std::string* out) {
    // Returns before the clear, so null leaves out as it was, which is empty for a newly made
    // struct.
    if (Null()) return true;
    if (Peek() != '"') return Fail(Sprintf("cannot decode %s: not a string", name));
    out->clear();
    return String(out);
  }
  bool BoolField(const char* name, bool* out) {
    // As with strings, null leaves the caller's value in place.
    if (Null()) return true;
    Ws();
    if (end_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) {
      p_ += 4;
      *out = true;
      return true;
    }
    if (end_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) {
      p_ += 5;
      *out = false;
      return true;
    }
    return Fail(Sprintf("cannot decode %s: not a boolean", name));
  }
  // Calls member(key) for each member of an object (null: none).
  template <class F>
  bool Object(const char* name, F member) {
    if (Null()) return true;
    if (Peek() != '{') return Fail(Sprintf("cannot decode %s: not an object", name));
    ++p_;
    if (Peek() == '}') {
      ++p_;
      return true;
    }
    std::string key;
    while (true) {
      // String appends, so the reused key has to be emptied for each member.
      key.clear();
      if (!String(&key) || !Expect(':')) return false;
      // The callback must consume exactly the member's value, usually by ending in Skip for
      // unknown keys; anything left over would be taken for the separator. When it returns false,
      // err is already set.
      if (!member(key)) return false;
      if (Peek() == ',') {
        ++p_;
        continue;
      }
      return Expect('}');
    }
  }
  template <class F>
  bool Array(const char* name, F element) {
    if (Null()) return true;
    if (Peek() != '[') return Fail(Sprintf("cannot decode %s: not an array", name));
    ++p_;
    if (Peek() == ']') {
      ++p_;
      return true;
    }
    while (true) {
      // The same contract as for object members: each call consumes one whole element.
      if (!element()) return false;
      if (Peek() == ',') {
        ++p_;
        continue;
      }
      return Expect(']');
    }
  }
  bool StringMap(const char* name, StringPairs* out) {
    // Clearing first means that a repeated map replaces the earlier one. Within one map, pairs
    // keep the document's order and a duplicate key gives two pairs.
    out->clear();
    return Object(name, [&](const std::string& k) {
      std::string v;
      if (!StringField(name, &v)) return false;
      out->emplace_back(k, std::move(v));
      return true;
    });
  }

 private:
  const char* p_;
  const char* end_;
};

bool ReadStatuses(Reader& r, const char* name, std::vector<ContainerStatus>* out) {
  out->clear();
  return r.Array(name, [&] {
    ContainerStatus cs;
    bool ok = r.Object(name, [&](const std::string& k) {
      if (k == "name") return r.StringField("name", &cs.Name);
      if (k == "ready") return r.BoolField("ready", &cs.Ready);
      if (k == "image") return r.StringField("image", &cs.Image);
      if (k == "imageID") return r.StringField("imageID", &cs.ImageID);
      if (k == "containerID") return r.StringField("containerID", &cs.ContainerID);
      if (k == "state") {
        // Reset so that, if "state" appears twice, the last one decides.
        cs.Running = false;
        return r.Object("state", [&](const std::string& s) {
          if (s == "running") {
            // The presence of an object is what counts: "running": {} means running, while null or
            // a missing key does not. The object's contents are checked by the Skip below.
            if (r.Null()) return true;
            if (r.Peek() != '{') return r.Fail("cannot decode state.running: not an object");
            cs.Running = true;
          }
          return r.Skip();
        });
      }
      return r.Skip();
    });
    // Added even when parsing failed, which does no harm: the error travels up and DecodePod
    // throws the whole pod away.
    out->push_back(std::move(cs));
    return ok;
  });
}

// Fields are matched by name at their own level only; other members are skipped but must still be
// well-formed JSON. The callbacks write straight into pod, so after a failure it is partly filled.
bool ReadPod(Reader& r, Pod* pod) {
  return r.Object("pod", [&](const std::string& k) {
    if (k == "metadata") {
      return r.Object("metadata", [&](const std::string& m) {
        if (m == "name") return r.StringField("metadata.name", &pod->Name);
        if (m == "namespace") return r.StringField("metadata.namespace", &pod->Namespace);
        if (m == "uid") return r.StringField("metadata.uid", &pod->UID);
        if (m == "labels") return r.StringMap("metadata.labels", &pod->Labels);
        if (m == "annotations") return r.StringMap("metadata.annotations", &pod->Annotations);
        if (m == "ownerReferences") {
          pod->OwnerReferences.clear();
          return r.Array("metadata.ownerReferences", [&] {
            OwnerReference o;
            bool ok = r.Object("metadata.ownerReferences", [&](const std::string& f) {
              if (f == "kind") return r.StringField("ownerReferences.kind", &o.Kind);
              if (f == "name") return r.StringField("ownerReferences.name", &o.Name);
              if (f == "uid") return r.StringField("ownerReferences.uid", &o.UID);
              return r.Skip();
            });
            pod->OwnerReferences.push_back(std::move(o));
            return ok;
          });
        }
        return r.Skip();
      });
    }
    if (k == "spec") {
      return r.Object("spec", [&](const std::string& s) {
        if (s == "serviceAccountName") return r.StringField("spec.serviceAccountName", &pod->ServiceAccountName);
        if (s == "nodeName") return r.StringField("spec.nodeName", &pod->NodeName);
        return r.Skip();
      });
    }
    if (k == "status") {
      return r.Object("status", [&](const std::string& s) {
        if (s == "phase") return r.StringField("status.phase", &pod->Phase);
        if (s == "containerStatuses") return ReadStatuses(r, "status.containerStatuses", &pod->ContainerStatuses);
        if (s == "initContainerStatuses")
          return ReadStatuses(r, "status.initContainerStatuses", &pod->InitContainerStatuses);
        if (s == "ephemeralContainerStatuses")
          return ReadStatuses(r, "status.ephemeralContainerStatuses", &pod->EphemeralContainerStatuses);
        return r.Skip();
      });
    }
    return r.Skip();
  });
}

// A final phase alone is not enough: a "Failed" pod with a container still reported as running is
// kept. A pod without a phase counts as unfinished.
bool Finished(const Pod& pod) {
  if (pod.Phase != "Succeeded" && pod.Phase != "Failed") return false;
  for (const auto* list : {&pod.ContainerStatuses, &pod.InitContainerStatuses, &pod.EphemeralContainerStatuses}) {
    for (const auto& cs : *list)
      if (cs.Running) return false;
  }
  return true;
}

// How a token met in place of a delimiter is printed.
std::string TokenText(std::string_view rest) {
  if (rest.empty()) return "EOF";
  const char c = rest.front();
  if (c == '{' || c == '}' || c == '[' || c == ']') return std::string(1, c);
  if (c == '"') {
    // Prints the decoded text without its quotes. A broken or unfinished string falls through to
    // the raw form below.
    Reader r(rest);
    std::string s;
    if (r.String(&s)) return s;
  }
  // Takes at most 32 bytes up to a blank or delimiter, so 123,4 prints as 123. A token that is
  // itself a delimiter, such as a comma, gives n == 0 and is printed as one character.
  size_t n = 0;
  while (n < rest.size() && n < 32 && !IsSpace(rest[n]) && rest[n] != ',' && rest[n] != ']' && rest[n] != '}' &&
         rest[n] != ':')
    ++n;
  return std::string(rest.substr(0, n == 0 ? 1 : n));
}

}  // namespace

xerrors::Error DecodePod(std::string_view json, Pod* out) {
  Reader r(json);
  Pod pod;
  // Reader::Object accepts null as an object without members, so without this check a null list
  // item would become an empty pod.
  if (r.Peek() != '{') {
    return xerrors::Newf("cannot decode pod: not an object");
  }
  // Parsing fills a local pod, so out changes only on success.
  if (!ReadPod(r, &pod)) return r.err;
  if (!r.AtEnd()) return xerrors::New("invalid character after top-level value");
  *out = std::move(pod);
  return {};
}

// Finds where the value at pos_ ends, without parsing it, and leaves end empty when more input is
// needed. Progress is kept in the scan_ fields, so a value spread over many chunks is not scanned
// again from its start. The caller must have skipped blanks, have at least one byte at pos_, and
// set scan_off_ back to 0 after consuming the value. Brackets are counted but not matched by kind;
// the Reader rejects mismatches later.
xerrors::Error PodListDecoder::ScanValue(std::optional<size_t>* end) {
  // scan_off_ is relative to pos_; the value starts at pos_ (after blanks).
  const char* b = buf_.data() + pos_;
  const size_t n = buf_.size() - pos_;
  size_t i = scan_off_;
  // Offset 0 means a new value, and its first byte decides how the rest is scanned. An unfinished
  // scan saves an offset of at least 1, so it does not come back here.
  if (i == 0) {
    const char c = b[0];
    scan_in_str_ = scan_scalar_ = false;
    scan_depth_ = 0;
    if (c == '{' || c == '[') {
      scan_depth_ = 1;
      i = 1;
    } else if (c == '"') {
      scan_in_str_ = true;
      i = 1;
    } else {
      scan_scalar_ = true;
    }
  }
  if (scan_scalar_) {
    // A number or a literal: it ends at a delimiter.
    while (i < n && !IsSpace(b[i]) && b[i] != ',' && b[i] != '}' && b[i] != ']') ++i;
    // The buffer may end in the middle of the token: "12" could go on as "123" in the next chunk,
    // so no end is reported yet.
    if (i == n) {
      scan_off_ = i;
      return {};
    }
    *end = i;
    return {};
  }
  // Outside strings only quotes and brackets matter; inside, only the
  // closing quote, found in bulk: it is escaped when an odd run of
  // backslashes stands before it (all of them inside the buffer, since the
  // string began there).
  static constexpr auto kStructural = [] {
    std::array<bool, 256> t{};
    t['"'] = t['{'] = t['}'] = t['['] = t[']'] = true;
    return t;
  }();
  while (i < n) {
    if (scan_in_str_) {
      const void* q = std::memchr(b + i, '"', n - i);
      if (!q) {
        i = n;
        break;
      }
      // Counts the backslashes just before the quote. One, as in \", escapes it; two, as in \\",
      // are an escaped backslash, and the quote closes the string. The count may reach back before
      // the saved offset, so a backslash that ended the previous chunk is still seen.
      const size_t at = static_cast<const char*>(q) - b;
      size_t slashes = 0;
      while (at - slashes > 0 && b[at - slashes - 1] == '\\') ++slashes;
      i = at + 1;
      if (slashes % 2 == 1) continue;
      scan_in_str_ = false;
      // At depth 0 the string is the whole value; deeper down it is only part of one.
      if (scan_depth_ == 0) {
        *end = i;
        return {};
      }
      continue;
    }
    while (i < n && !kStructural[static_cast<unsigned char>(b[i])]) ++i;
    if (i == n) break;
    // Steps past the character, so the end reported is one past the closing bracket: 7 for
    // {"a":1}.
    const char c = b[i++];
    if (c == '"') {
      scan_in_str_ = true;
    } else if (c == '{' || c == '[') {
      ++scan_depth_;
    } else if (--scan_depth_ == 0) {
      *end = i;
      return {};
    }
  }
  // Reached only when a string or bracketed value is still open. n is its size so far, so the
  // limit keeps an element that does not end from growing the buffer without bound.
  scan_off_ = i;
  if (n > kMaxElementBytes) return xerrors::Newf("pod list element larger than %d bytes", kMaxElementBytes);
  return {};
}

// Performs one transition. No error with progressed left false means that the buffered input is
// used up or the next value is incomplete, and Feed then waits for more.
xerrors::Error PodListDecoder::Step(bool* progressed) {
  *progressed = false;
  while (pos_ < buf_.size() && IsSpace(buf_[pos_])) ++pos_;
  if (pos_ == buf_.size()) return {};
  const std::string_view rest(buf_.data() + pos_, buf_.size() - pos_);
  const char c = rest.front();
  auto want = [&](std::string_view delim) {
    return xerrors::Newf("unexpected JSON token %v, want %v", TokenText(rest), delim);
  };
  switch (state_) {
    case State::kStart:
      if (c != '{') return want("{");
      ++pos_;
      state_ = State::kKeyOrEnd;
      break;
    // Used only right after the opening brace, where an empty object is allowed. After a comma the
    // state is kKey, so {"a":1,} is rejected.
    case State::kKeyOrEnd:
      if (c == '}') {
        ++pos_;
        state_ = State::kDone;
        break;
      }
      // Changes state without consuming anything; the next step reads the same quote as the start
      // of a key.
      state_ = State::kKey;
      break;
    case State::kKey: {
      if (c != '"')
        return xerrors::Newf("invalid character %q looking for beginning of object key string", std::string(1, c));
      std::optional<size_t> scanned;
      // When no end was found, err is empty here, so this returns success with progressed false
      // and the state unchanged. The same key is scanned further on the next Feed.
      if (auto err = ScanValue(&scanned); err || !scanned) return err;
      const size_t end = *scanned;
      Reader r(rest.substr(0, end));
      key_.clear();
      if (!r.String(&key_)) return r.err;
      pos_ += end;
      // The saved offset belonged to the consumed key; left in place, the next value would be
      // scanned from its middle.
      scan_off_ = 0;
      state_ = State::kColon;
      break;
    }
    case State::kColon:
      if (c != ':') return xerrors::Newf("invalid character %q after object key", std::string(1, c));
      ++pos_;
      // Only the outer object's keys come through here, so an "items" nested in another member is
      // skipped with that member.
      state_ = key_ == "items" ? State::kItemsStart : State::kValue;
      break;
    case State::kValue: {
      std::optional<size_t> scanned;
      if (auto err = ScanValue(&scanned); err || !scanned) return err;
      const size_t end = *scanned;
      Reader r(rest.substr(0, end));
      // The AtEnd check catches tokens such as nullx, which the scan takes up to the delimiter but
      // Skip reads only as null. In that case r.err is empty, hence the general message.
      if (!r.Skip() || !r.AtEnd()) return r.err ? r.err : xerrors::New("invalid value");
      pos_ += end;
      scan_off_ = 0;
      state_ = State::kCommaOrEnd;
      break;
    }
    case State::kCommaOrEnd:
      if (c == ',') {
        ++pos_;
        state_ = State::kKey;
      } else if (c == '}') {
        ++pos_;
        state_ = State::kDone;
      } else {
        return xerrors::Newf("invalid character %q after object key:value pair", std::string(1, c));
      }
      break;
    case State::kItemsStart:
      if (c == 'n') {
        // "items": null holds no pods; let the value scan check the literal.
        std::optional<size_t> scanned;
        if (auto err = ScanValue(&scanned); err || !scanned) return err;
        const size_t end = *scanned;
        if (rest.substr(0, end) != "null") return xerrors::New("pod list items is not an array");
        pos_ += end;
        scan_off_ = 0;
        state_ = State::kCommaOrEnd;
        break;
      }
      if (c != '[') return xerrors::New("pod list items is not an array");
      ++pos_;
      first_ = true;
      state_ = State::kItemOrEnd;
      break;
    case State::kItemOrEnd: {
      // A closing bracket is accepted here only before the first element. After a comma it is
      // scanned as a value of length 0, and DecodePod rejects the empty slice, so [{},] fails.
      if (c == ']' && first_) {
        ++pos_;
        state_ = State::kCommaOrEnd;
        break;
      }
      std::optional<size_t> scanned;
      if (auto err = ScanValue(&scanned); err || !scanned) return err;
      const size_t end = *scanned;
      Pod pod;
      if (auto e = DecodePod(rest.substr(0, end), &pod)) return xerrors::Wrapf(e, "pod %d", pods_.size());
      // Finished pods are dropped at once, so they take no memory while the rest of the list is
      // read.
      if (!Finished(pod)) pods_.push_back(std::move(pod));
      pos_ += end;
      scan_off_ = 0;
      first_ = false;
      state_ = State::kItemCommaOrEnd;
      break;
    }
    case State::kItemCommaOrEnd:
      if (c == ',') {
        ++pos_;
        state_ = State::kItemOrEnd;
      } else if (c == ']') {
        ++pos_;
        state_ = State::kCommaOrEnd;
      } else {
        return want("]");
      }
      break;
    case State::kDone:
      // Whatever follows the list's object is not read.
      pos_ = buf_.size();
      // Leaves progressed false, which ends the loop in Feed.
      return {};
  }
  *progressed = true;
  return {};
}

xerrors::Error PodListDecoder::Feed(std::string_view chunk) {
  // After an error the position in the input is no longer meaningful, so further chunks are
  // refused with the same error.
  if (err_) return err_;
  buf_.append(chunk);
  bool progressed = true;
  while (progressed) {
    if (auto err = Step(&progressed)) {
      err_ = err;
      return err;
    }
  }
  // Drop what was consumed; keep the start of an unfinished value.
  if (pos_ > 0) {
    // Done once per chunk, not after each value, so the remaining bytes move only once. scan_off_
    // counts from pos_ and therefore stays right when both the consumed bytes and pos_ go.
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  return {};
}

xerrors::Error PodListDecoder::Finish(PodList* out) {
  if (err_) return err_;
  // A number or literal that ended with the input.
  if (scan_scalar_ && scan_off_ > 0) buf_ += ' ';
  // Runs the steps once more with the blank added above, which gives a pending number or literal
  // its delimiter. For {"a":12 the value is then accepted and the check below reports the missing
  // brace; for {"a":tru the literal itself is the error.
  if (auto err = Feed({})) return err;
  // A list cut off before its closing brace fails even if every pod in it was read, and out is
  // left untouched. After success the pods have been moved out, so the decoder is used up.
  if (state_ != State::kDone) {
    err_ = xerrors::New("unexpected EOF");
    return err_;
  }
  *out = std::move(pods_);
  return {};
}

// Decodes a body that is already complete by feeding it as a single chunk; out is set only on
// success.
xerrors::Error DecodePodList(std::string_view body, PodList* out) {
  PodListDecoder d;
  if (auto err = d.Feed(body)) return err;
  return d.Finish(out);
}

}  // namespace kelto::k8s

#include "agent/internal/loginattestor/agentextension/response.h"

#include <cstring>

#include "agent/internal/loginattestor/payload/payload.h"

namespace kelto::agentextension {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The end of the first complete JSON value in buf (leading white space
// included), 0 when more input is needed; at eof, the whole rest when it is
// not complete. Only framing is decided here; the parser judges validity.
size_t ValueEnd(std::string_view buf, bool eof) {
  size_t i = 0;
  while (i < buf.size() && IsSpace(buf[i])) ++i;
  if (i == buf.size()) return 0;
  const char c = buf[i];
  if (c == '{' || c == '[' || c == '"') {
    int depth = 0;
    bool in_string = false;
    for (; i < buf.size(); ++i) {
      const char x = buf[i];
      if (in_string) {
        if (x == '\\') {
          ++i;
        } else if (x == '"') {
          in_string = false;
          if (depth == 0) return i + 1;
        }
      } else if (x == '"') {
        in_string = true;
      } else if (x == '{' || x == '[') {
        ++depth;
      } else if (x == '}' || x == ']') {
        if (--depth <= 0) return i + 1;
      }
    }
    return eof ? buf.size() : 0;
  }
  // A scalar (or a stray character) ends at white space or a structural
  // character.
  const size_t start = i;
  for (; i < buf.size(); ++i) {
    if (IsSpace(buf[i]) || std::strchr(",:]}[{\"", buf[i]) != nullptr) return i == start ? i + 1 : i;
  }
  return eof ? buf.size() : 0;
}

}  // namespace

xerrors::Error ResponseReader::Next(bool eof, std::optional<nlohmann::json>* out) {
  out->reset();
  const size_t end = ValueEnd(buf_, eof);
  if (end == 0) {
    size_t i = 0;
    while (i < buf_.size() && IsSpace(buf_[i])) ++i;
    if (i == buf_.size()) {
      buf_.clear();
      return eof ? xerrors::New("EOF") : xerrors::Error{};
    }
    if (eof) return xerrors::New("unexpected EOF");
    if (buf_.size() > max_bytes_) return xerrors::Newf("response exceeds %d bytes", max_bytes_);
    return {};
  }
  if (end > max_bytes_) return xerrors::Newf("response exceeds %d bytes", max_bytes_);
  const std::string_view text(buf_.data(), end);
  nlohmann::json v;
  xerrors::Error err = payload::Parse(text, &v);
  buf_.erase(0, end);
  if (err) {
    // The value was framed, so text that is not UTF-8 or nests too deeply
    // is reported as such; anything else is cut short or malformed.
    if (xerrors::Is(err, payload::ErrNotUTF8()) || xerrors::Is(err, payload::ErrTooDeep())) return err;
    return xerrors::New(eof && buf_.empty() ? "unexpected EOF" : "invalid JSON value");
  }
  if (v.is_null()) v = nlohmann::json::object();
  if (!v.is_object()) return xerrors::Newf("response is a %s, not an object", std::string(v.type_name()));
  *out = std::move(v);
  return {};
}

xerrors::Error ProofPayload(const nlohmann::json& resp, std::string* out) {
  if (auto it = resp.find("error"); it != resp.end()) {
    if (it->is_string() && !it->get_ref<const std::string&>().empty())
      return xerrors::Statusf(xerrors::Code::kInternal, "extension error: %s", it->get_ref<const std::string&>());
    return xerrors::Status(xerrors::Code::kInternal, "extension error: unknown error format");
  }
  auto it = resp.find("payload");
  if (it == resp.end())
    return xerrors::Status(xerrors::Code::kInternal, "extension proof response invalid: missing 'payload' field");
  if (!it->is_string())
    return xerrors::Status(xerrors::Code::kInternal,
                           "extension proof response invalid: 'payload' field is not a string");
  *out = it->get<std::string>();
  return {};
}

}  // namespace kelto::agentextension

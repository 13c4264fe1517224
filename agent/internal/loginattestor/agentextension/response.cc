/*
 * Cuts one JSON value at a time from the front of the buffered output and takes the proof text out
 * of it. Next finds where the value ends, parses and removes it, and lets only objects through to
 * ProofPayload, which looks up their members.
 */
#include "agent/internal/loginattestor/agentextension/response.h"

#include "agent/internal/loginattestor/payload/payload.h"
#include "common/jsonparse/jsonparse.h"

namespace kelto::agentextension {

xerrors::Error ResponseReader::Next(bool eof, std::optional<nlohmann::json>* out) {
  out->reset();
  const size_t end = jsonparse::ValueEnd(buf_, eof);
  if (end == 0) {
    size_t i = 0;
    while (i < buf_.size() && jsonparse::IsSpace(buf_[i])) ++i;
    if (i == buf_.size()) {
      // Dropping pure white space keeps blank output from adding up to the size limit.
      buf_.clear();
      return eof ? xerrors::New("EOF") : xerrors::Error{};
    }
    if (eof) return xerrors::New("unexpected EOF");
    if (buf_.size() > max_bytes_) return xerrors::Newf("response exceeds %d bytes", max_bytes_);
    return {};
  }
  // A whole value can arrive in one feed, so the check on incomplete input never saw it; white
  // space before the value counts too.
  if (end > max_bytes_) return xerrors::Newf("response exceeds %d bytes", max_bytes_);
  const std::string_view text(buf_.data(), end);
  nlohmann::json v;
  xerrors::Error err = payload::Parse(text, &v);
  // Erasing waits for the parse because text points into buf_, and precedes the error checks so
  // that the next call does not meet a refused value again.
  buf_.erase(0, end);
  if (err) {
    // The value was framed, so text that is not UTF-8 or nests too deeply
    // is reported as such; anything else is cut short or malformed.
    if (xerrors::Is(err, payload::ErrNotUTF8()) || xerrors::Is(err, payload::ErrTooDeep())) return err;
    return xerrors::New(eof && buf_.empty() ? "unexpected EOF" : "invalid JSON value");
  }
  // This must precede the object check, which would otherwise refuse null.
  if (v.is_null()) v = nlohmann::json::object();
  if (!v.is_object()) return xerrors::Newf("response is a %s, not an object", std::string(v.type_name()));
  *out = std::move(v);
  return {};
}

xerrors::Error ProofPayload(const nlohmann::json& resp, std::string* out) {
  // The member's presence decides, so an "error" of null fails the response even beside a valid
  // payload.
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

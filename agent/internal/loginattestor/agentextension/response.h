// The reading side of the extension attestor's child protocol: the child
// writes one JSON value per request on its standard output, with any white
// space around it, and nothing frames the values but the JSON itself.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/xerrors/errors.h"

namespace kelto::agentextension {

// The most a single response may take; a child that sends more without
// completing a value is treated as broken.
inline constexpr size_t kMaxResponseBytes = 1 << 20;

// Splits the child's output into JSON values. Bytes past a value stay
// buffered for the next request. Errors never quote the output, which may
// hold the proof.
class ResponseReader {
 public:
  explicit ResponseReader(size_t max_bytes = kMaxResponseBytes) : max_bytes_(max_bytes) {}

  void Feed(std::string_view bytes) { buf_.append(bytes); }
  // The next response when one is complete (an object, or null as an
  // object without members); nothing when more input is needed. eof: the
  // output has ended. Errors: "EOF", "unexpected EOF", "invalid JSON value",
  // "response exceeds %d bytes", "response is a %s, not an object", and
  // payload::Parse's refusals of text that is not UTF-8 (the value is
  // consumed; matches payload::ErrNotUTF8) or that nests too deeply.
  xerrors::Error Next(bool eof, std::optional<nlohmann::json>* out);
  size_t Buffered() const { return buf_.size(); }

 private:
  size_t max_bytes_;
  std::string buf_;
};

// The proof bytes of a response: "extension error: %s" (or "extension
// error: unknown error format") when it carries "error", else its "payload"
// text; a missing or non-text payload is "extension proof response invalid:
// %v". Every error carries status Internal.
xerrors::Error ProofPayload(const nlohmann::json& resp, std::string* out);

}  // namespace kelto::agentextension

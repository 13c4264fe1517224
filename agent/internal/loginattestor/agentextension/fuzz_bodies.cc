/*
 * Runs arbitrary bytes through ResponseReader twice, once fed whole and once in pieces of one to
 * seven bytes, and compares the two outcomes. Each run collects the values that came out before
 * the error that ended it. The values then go through ProofPayload, and the first property that
 * fails becomes the returned text.
 */
#include "agent/internal/loginattestor/agentextension/fuzz_bodies.h"

#include <vector>

#include "agent/internal/loginattestor/agentextension/response.h"

namespace kelto::agentextension::fuzz {
namespace {

struct Outcome {
  std::vector<nlohmann::json> values;
  std::string error;
};

// Feeds the output in pieces whose sizes come from step, then ends it.
Outcome Run(std::string_view data, size_t step) {
  Outcome o;
  ResponseReader r;
  size_t off = 0;
  bool eof = false;
  // Values are drained until Next yields nothing, and only then is more fed. With eof set, Next
  // gives a value or an error, so the loop ends, provided step is not zero.
  while (true) {
    std::optional<nlohmann::json> v;
    if (auto err = r.Next(eof, &v)) {
      o.error = err.Message();
      return o;
    }
    if (v) {
      o.values.push_back(std::move(*v));
      continue;
    }
    if (off == data.size()) {
      eof = true;
      continue;
    }
    const size_t n = std::min(step, data.size() - off);
    r.Feed(data.substr(off, n));
    off += n;
  }
}

// The fixed words of the type message take 29 characters, so the bound leaves at most 10 for the
// type name.
bool KnownReaderError(const std::string& e) {
  return e == "EOF" || e == "unexpected EOF" || e == "invalid JSON value" || e.starts_with("response exceeds ") ||
         e.starts_with("JSON text is not valid UTF-8 (byte 0x") || e.starts_with("JSON nested deeper than 64 levels") ||
         (e.starts_with("response is a ") && e.ends_with(", not an object") && e.size() < 40);
}

bool KnownPayloadError(const std::string& e) {
  return e.starts_with("extension error: ") || e == "extension proof response invalid: missing 'payload' field" ||
         e == "extension proof response invalid: 'payload' field is not a string";
}

}  // namespace

std::string CheckResponseReader(std::string_view data) {
  const Outcome whole = Run(data, data.size() + 1);
  // The cast matters where char is signed: 0xff gives 255 % 7 = 3 and a step of 4, while -1 would
  // give a step of 0 and an endless loop.
  const size_t step = data.empty() ? 1 : 1 + static_cast<unsigned char>(data[0]) % 7;
  const Outcome pieces = Run(data, step);
  if (whole.error != pieces.error) return "error differs by split: " + whole.error + " / " + pieces.error;
  if (whole.values != pieces.values) return "values differ by split";
  if (!KnownReaderError(whole.error)) return "unknown reader error: " + whole.error;
  for (const auto& v : whole.values) {
    if (!v.is_object()) return "a value that is not an object";
    std::string payload;
    if (auto err = ProofPayload(v, &payload)) {
      // An "error" member's own text is the only outside text reported.
      const auto* st = xerrors::FindStatus(err);
      if (st == nullptr || st->code != xerrors::Code::kInternal) return "payload error without status Internal";
      if (!KnownPayloadError(st->message)) return "unknown payload error: " + st->message;
    }
  }
  return {};
}

}  // namespace kelto::agentextension::fuzz

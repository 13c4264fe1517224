/*
 * Uses the same bytes twice: first as a fetch path against a store with one known entry, then as a
 * serialized challenge. A challenge that passes the checks is stored and fetched twice, to show
 * that its bytes come back unchanged and only once. The handler is called directly, without a
 * socket.
 */
#include "agent/internal/loginattestor/httpdns/fuzz_bodies.h"

#include <google/protobuf/stubs/logging.h>

#include "agent/internal/loginattestor/httpdns/httpdns.h"
#include "protos/agent/v1/sessionapi/api.pb.h"

namespace kelto::httpdns::fuzz {
namespace {

// Two of the texts are matched by their start, since what follows quotes the type or version found
// in the input.
bool KnownError(const std::string& e) {
  return e.starts_with("unexpected challenge type ") || e == "challenge.Data is nil" ||
         e.starts_with("unexpected challenge version ") || e == "challenge data is empty";
}

httpserver::Response Fetch(ChallengeStore& store, std::string path) {
  httpserver::Request req;
  req.method = "GET";
  req.path = std::move(path);
  req.target = req.path;
  httpserver::Response rsp;
  ServeChallenge(store, req, rsp);
  return rsp;
}

}  // namespace

std::string CheckChallenge(std::string_view data) {
  // A new store for each input keeps one run from affecting the next.
  ChallengeStore store{clock::Clock()};
  const std::string id(64, 'a');
  store.Set(id, "stored");

  // Any path: only the exact identifier below the prefix is served.
  const std::string path(data);
  const auto rsp = Fetch(store, path);
  const bool exact = path == std::string(kChallengePrefix) + id;
  if (exact != (rsp.status == 200)) return "path served wrongly: status " + std::to_string(rsp.status);
  if (rsp.status == 200 && rsp.body != "stored") return "wrong body";
  if (rsp.status != 200 && rsp.status != 404) return "unexpected status " + std::to_string(rsp.status);
  // Limited to paths below the prefix, because the 404 for other paths does carry a text.
  if (path.starts_with(kChallengePrefix) && rsp.status == 404 && !rsp.body.empty()) return "404 with a body";
  // The exact path takes the single entry and leaves 0; any other path must leave the 1.
  if (store.Size() != (exact ? 0u : 1u)) return "a fetch changed the store wrongly";

  // Malformed input is the point here; protobuf would log every text field
  // that is not UTF-8.
  [[maybe_unused]] static auto* const quiet = google::protobuf::SetLogHandler(nullptr);
  sessionapi::Challenge ch;
  if (!ch.ParseFromArray(data.data(), static_cast<int>(data.size()))) return {};
  // Qualified because the function being defined has the same name and would hide the one under
  // test.
  if (auto err = httpdns::CheckChallenge(ch)) {
    if (!KnownError(err.Message())) return "unknown error: " + err.Message();
    return {};
  }
  if (ch.type() != kTypeName || ch.data().version() != "1.0" || ch.data().data().empty())
    return "accepted a challenge that breaks a rule";
  // Differs from the first identifier, so an entry left from the path check cannot be mistaken for
  // this one.
  const std::string other(64, 'b');
  store.Set(other, ch.data().data());
  if (Fetch(store, std::string(kChallengePrefix) + other).body != ch.data().data()) return "content changed";
  if (Fetch(store, std::string(kChallengePrefix) + other).status != 404) return "served twice";
  return {};
}

}  // namespace kelto::httpdns::fuzz

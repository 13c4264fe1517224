// The resource Source of the test central service: it serves a published set
// of resources over PullResources (answering a stream's first session at
// once and every later one when a newer set is published), and lets tests
// replace a session's answer with scripted responses or end streams with a
// chosen status. Requests are recorded with the call (State::Calls).
//
// It is written apart from the agent's own source on purpose, so that tests
// of the agent's sink check it against a second reading of the protocol.
//
//   creds->resources().Publish(set);                 // wakes waiting streams
//   creds->resources().InjectAnswer({bad_response}); // the next session's answer
#ifndef KELTO_TESTS_CENTRALSERVICE_RESOURCES_H_
#define KELTO_TESTS_CENTRALSERVICE_RESOURCES_H_

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "tests/centralservice/backend.h"

namespace kelto::centralservice {

struct ResourceSet {
  std::vector<resource::ResourceMetadata> resources;
  std::map<std::string, std::string> chunks;  // key -> bytes
};

class ResourceSource {
 public:
  explicit ResourceSource(State& state) : state_(state) {}

  // Makes set the served value; every stream waiting for a change wakes.
  void Publish(ResourceSet set);
  // How many sets were published.
  uint64_t generation() const;
  // The next session, of whichever stream asks first, is answered with
  // exactly these responses instead of the published set.
  void InjectAnswer(std::vector<resource::SourceResponse> responses);
  // While set, every session ends its stream with this status instead of
  // being answered.
  void SetEndStatus(std::optional<grpc::Status> status);
  // Zlib output per response after which the answer continues in another.
  void SetSplitThreshold(size_t bytes);

  grpc::Status Serve(const CallContext& call, BidiStream<resource::SourceResponse, resource::SinkRequest>& stream);

 private:
  State& state_;
  mutable std::mutex mu_;
  std::optional<ResourceSet> set_;
  uint64_t generation_ = 0;
  std::deque<std::vector<resource::SourceResponse>> injected_;
  std::optional<grpc::Status> end_status_;
  size_t split_ = 3 * 1024 * 1024;
};

}  // namespace kelto::centralservice

#endif  // KELTO_TESTS_CENTRALSERVICE_RESOURCES_H_

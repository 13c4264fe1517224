// The resource puller: for the agent's whole life it runs the sink side of
// the pull protocol on a stream to the central service, opened over the
// current session, and opens a new stream after a back-off when one ends.
// And the in-memory store the sink keeps the last container in.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "common/clock/clock.h"
#include "common/core/backoff.h"
#include "common/resource/sink.h"
#include "common/xlog/logger.h"

namespace grpc {
class ChannelArguments;
}
namespace kelto::grpcfallback {
class Conn;
}

namespace kelto::resource {

using SessionCallback = std::function<xerrors::Error(const xcontext::Context& ctx, grpcfallback::Conn& conn)>;
using WithSessionFunc = std::function<xerrors::Error(const xcontext::Context& ctx, const SessionCallback& callback)>;

struct PullerConfig {
  std::optional<xlog::ContextLogger> log;  // required
  std::shared_ptr<Sink> sink;              // required
  WithSessionFunc with_session;            // required
  clock::Clock clock;                      // the empty clock is real time
};

// The largest message a pull stream receives: a response carries about
// 3 MiB of chunk data plus one chunk and the metadata of every resource;
// 8 MiB leaves room for the metadata of containers of tens of thousands of
// chunks. Connections that carry pull streams apply it.
inline constexpr int kMaxPullMessageSize = 8 * 1024 * 1024;
void ApplyPullChannelArguments(grpc::ChannelArguments& args);

// The wait between pull attempts: from 500 ms by 1.5 up to a minute, exact,
// back to the start after a run that opened a session. Loops that wait on
// what the puller brings keep the same pace.
inline constexpr core::BackoffConfig kPullRetry{std::chrono::milliseconds(500), 1.5, 0, std::chrono::seconds(60),
                                                core::Duration(0)};

class Puller {
 public:
  // Fails with "log is required", "sink is required" or "connection invoker
  // is required", checked in that order.
  static xerrors::Error New(PullerConfig cfg, std::unique_ptr<Puller>* out);

  // Pulls until ctx ends; returns ctx's error.
  xerrors::Error Run(const xcontext::Context& ctx);

 private:
  explicit Puller(PullerConfig cfg) : cfg_(std::move(cfg)) {}
  xerrors::Error PullOnce(const xcontext::Context& ctx, SyncStats* stats);
  PullerConfig cfg_;
};

// One stream over conn, run until it ends.
xerrors::Error Pull(const xcontext::Context& ctx, const xlog::ContextLogger& log, grpcfallback::Conn& conn, Sink& sink,
                    SyncStats* stats);

xerrors::Error ConvertStreamErrorForClient(const xerrors::Error& err);
// An expected end of a stream, logged quietly.
bool IsAbortedErr(const xerrors::Error& err);

// Keeps the container in memory; its version is the generation (int64_t),
// one more with every successful write. It stores a clone of what it is
// given and hands out that clone read-only.
class MemStore final : public Store {
 public:
  MemStore() : container_(std::make_shared<const Container>()) {}
  xerrors::Error GetContainer(const xcontext::Context& ctx, std::shared_ptr<const Container>* out,
                              std::any* version) override;
  xerrors::Error SetContainer(const xcontext::Context& ctx, const Container& c, const std::any& version) override;
  // The stored container itself, which callers must not change.
  std::shared_ptr<const Container> Contents() const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Container> container_;
  int64_t generation_ = 0;
};

std::shared_ptr<MemStore> NewMemStore();

}  // namespace kelto::resource

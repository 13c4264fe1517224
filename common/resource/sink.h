// The sink side of the resource pull protocol: one stream carries sessions
// one after the other; each session sends one request (the kinds wanted and
// every chunk key held), reads the responses up to the one without `more`,
// resolves the new container and, when it differs from the stored one, has
// every target decode it, stores it and runs the targets' commits.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/resource/container.h"
#include "common/resource/stats.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"
#include "common/xlog/logger.h"

namespace com::kelto::private_::common::api::resource::v1 {
class SinkRequest;
class SourceResponse;
}  // namespace com::kelto::private_::common::api::resource::v1

namespace kelto::resource {

namespace pb = ::com::kelto::private_::common::api::resource::v1;

// Consumes one resource kind. Decode only prepares: it changes nothing
// others can see, and on success hands back a commit that makes the
// prepared state current and cannot fail.
class Target {
 public:
  virtual ~Target() = default;
  virtual std::string Kind() const = 0;
  virtual xerrors::Error Decode(const std::shared_ptr<const Container>& c, std::function<void()>* commit) = 0;
};

// Where the sink keeps the last container. The version is opaque; a store
// may refuse one that is no longer current with an error matching
// ErrAborted. A store hands its container out read-only, so readers can
// neither change what it holds nor see it change.
class Store {
 public:
  virtual ~Store() = default;
  virtual xerrors::Error GetContainer(const xcontext::Context& ctx, std::shared_ptr<const Container>* out,
                                      std::any* version) = 0;
  virtual xerrors::Error SetContainer(const xcontext::Context& ctx, const Container& c, const std::any& version) = 0;
};

class SinkSession {
 public:
  virtual ~SinkSession() = default;
  // The container the session started from; may be null.
  virtual std::shared_ptr<const Container> Resources() const = 0;
  virtual xerrors::Error SetResources(const xcontext::Context& ctx, const std::shared_ptr<const Container>& c) = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual std::vector<std::string> SupportedKinds() const = 0;
  virtual xerrors::Error NewSinkSession(const xcontext::Context& ctx, std::unique_ptr<SinkSession>* out) = 0;
};

// The kinds are asked of the targets once, here.
std::shared_ptr<Sink> NewSink(std::shared_ptr<Store> store, std::vector<std::shared_ptr<Target>> targets);

// Sorted in ascending byte order, without duplicates.
std::vector<std::string> SortUniq(std::vector<std::string> in);

// One pull stream as the sink sees it.
class SinkStream {
 public:
  virtual ~SinkStream() = default;
  virtual const xcontext::Context& Context() const = 0;
  virtual xerrors::Error Send(const pb::SinkRequest& req) = 0;
  virtual xerrors::Error Recv(pb::SourceResponse* resp) = 0;
};

// Bounds on what a source may make one session hold; past one the session
// fails with InvalidArgument and nothing is committed. A response's new
// chunk data is decompressed up to the sizes it announces, and those may
// not pass kMaxResponseChunkBytes: an honest source cuts its responses
// after about 3 MiB. A session's new chunk data and resource descriptions
// may not pass kMaxSessionChunkBytes, each chunk key and resource costing
// its length plus kSessionEntryBytes besides: that is the largest
// configuration the agent takes.
inline constexpr size_t kMaxResponseChunkBytes = 16 * 1024 * 1024;
inline constexpr size_t kMaxSessionChunkBytes = 128 * 1024 * 1024;
inline constexpr size_t kSessionEntryBytes = 64;

// Runs sessions until one fails; *stats counts the finished ones.
xerrors::Error HandleSinkStream(const xlog::ContextLogger& log, SinkStream& stream, Sink& sink, SyncStats* stats);

}  // namespace kelto::resource

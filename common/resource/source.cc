#include "common/resource/source.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <unordered_set>

#include "common/grpcerror/grpcerror.h"
#include "common/grpcruntime/server.h"
#include "common/resource/zlibio.h"
#include "protos/private/common/api/resource/v1/api.grpc.pb.h"

namespace kelto::resource {

// ---- source cache ----

void SourceCache::SetSource(SourcePtr s) {
  std::lock_guard lock(mu_);
  source_ = s;
  if (!s) return;
  for (const auto& ch : chs_) ch->SendLatest(s);
}

std::pair<std::shared_ptr<SourceChan>, std::function<void()>> SourceCache::Subscribe() {
  auto ch = std::make_shared<SourceChan>(1);
  std::lock_guard lock(mu_);
  if (source_) ch->SendLatest(source_);
  chs_.insert(ch);
  return {ch, [this, ch] {
            std::lock_guard l(mu_);
            chs_.erase(ch);
          }};
}

size_t SourceCache::SubscriberCount() const {
  std::lock_guard lock(mu_);
  return chs_.size();
}

std::shared_ptr<SourceCache> NewSourceCache() { return std::make_shared<SourceCache>(); }

namespace {

xerrors::Error InvalidArgument(const std::string& msg) { return xerrors::Status(xerrors::Code::kInvalidArgument, msg); }

// The one place a source stream waits for its next value: the next item of
// the subscription, or nothing when the stream's context ended first.
SourcePtr WaitForNextSource(const xcontext::Context& ctx, SourceChan& ch) {
  if (auto v = ch.Recv(ctx)) return *v;
  return nullptr;
}

xerrors::Error SendResponse(const xlog::ContextLogger& log, SourceStream& stream, pb::SourceResponse& resp) {
  if (xerrors::Error err = stream.Send(resp)) return xerrors::Wrap(err, "send source response");
  std::vector<std::string> keys(resp.new_chunk_keys().begin(), resp.new_chunk_keys().end());
  log.Debug(stream.Context(), "Resource source session sent response",
            {xlog::Int("resources", resp.resources_size()), xlog::Strings("newChunkKeys", keys),
             xlog::Bool("more", resp.more())});
  return {};
}

xerrors::Error HandleSourceSession(const xlog::ContextLogger& log, SourceStream& stream, const Source& source,
                                   SessionStats* stats) {
  const xcontext::Context& ctx = stream.Context();
  std::set<std::string> kinds;
  std::unordered_set<std::string> known;
  for (int n = 1;; ++n) {
    if (n > kMaxSinkRequestsPerSession) {
      return InvalidArgument(core::Sprintf("too many sink requests in one session (more than %d)",
                                           kMaxSinkRequestsPerSession));
    }
    pb::SinkRequest req;
    if (xerrors::Error err = stream.Recv(&req)) return xerrors::Wrap(err, "recv sink request");
    std::vector<std::string> req_kinds(req.supported_kinds().begin(), req.supported_kinds().end());
    std::vector<std::string> req_keys(req.known_chunk_keys().begin(), req.known_chunk_keys().end());
    log.Debug(ctx, "Resource source session received request",
              {xlog::Strings("supportedKinds", req_kinds), xlog::Strings("knownChunkKeys", req_keys),
               xlog::Bool("more", req.more())});
    kinds.insert(req_kinds.begin(), req_kinds.end());
    for (std::string& k : req_keys) known.insert(std::move(k));
    if (known.size() > kMaxKnownKeysPerSession) {
      return InvalidArgument(core::Sprintf("too many known chunk keys in one session (more than %d)",
                                           kMaxKnownKeysPerSession));
    }
    if (!req.more()) break;
  }

  std::vector<Metadata> resources;
  ChunkMap got;
  if (xerrors::Error err = source.GetResources(ctx, {kinds.begin(), kinds.end()}, &resources, &got)) {
    return xerrors::Wrap(err, "get resources");
  }
  ChunkMap chunks;
  for (const Metadata& md : resources) {
    for (const std::string& key : md.chunk_keys) {
      auto it = got.find(key);
      if (it == got.end()) {
        return xerrors::Status(xerrors::Code::kInternal,
                               core::Sprintf("resource %s/%s references chunk %q not in chunk data", md.kind,
                                             md.version, key));
      }
      chunks.emplace(key, it->second);
    }
  }

  pb::SourceResponse resp;
  for (const Metadata& md : resources) {
    auto* r = resp.add_resources();
    r->set_kind(md.kind);
    r->set_version(md.version);
    for (const std::string& k : md.chunk_keys) r->add_chunk_keys(k);
  }
  StoredZlibWriter z;
  int64_t sent = 0;
  size_t remaining = chunks.size();
  for (const auto& [key, bytes] : chunks) {
    --remaining;
    if (!known.count(key)) {
      resp.add_new_chunk_keys(key);
      resp.add_new_chunk_sizes(static_cast<int32_t>(bytes.size()));
      z.Write(bytes.view());
      ++sent;
    }
    if (remaining > 0 && z.emitted() >= kSplitThreshold) {
      resp.set_compressed_new_chunk_data(z.Close());
      resp.set_more(true);
      if (xerrors::Error err = SendResponse(log, stream, resp)) return err;
      resp.Clear();
    }
  }
  resp.set_compressed_new_chunk_data(z.Close());
  resp.set_more(false);
  if (xerrors::Error err = SendResponse(log, stream, resp)) return err;

  SessionStats st;
  st.resources = static_cast<int64_t>(resources.size());
  st.total_chunks = static_cast<int64_t>(chunks.size());
  for (const auto& [k, v] : chunks) st.total_bytes += static_cast<int64_t>(v.size());
  st.new_chunks = sent;
  st.known_chunks = static_cast<int64_t>(known.size());
  *stats = st;
  return {};
}

class GrpcSourceStream final : public SourceStream {
 public:
  explicit GrpcSourceStream(grpcruntime::ServerReaderWriter<pb::SinkRequest, pb::SourceResponse>& s) : s_(s) {}
  const xcontext::Context& Context() const override { return s_.Context(); }
  xerrors::Error Recv(pb::SinkRequest* req) override { return s_.Recv(req); }
  xerrors::Error Send(const pb::SourceResponse& resp) override { return s_.Send(resp); }

 private:
  grpcruntime::ServerReaderWriter<pb::SinkRequest, pb::SourceResponse>& s_;
};

constexpr char kPullMethod[] = "/com.kelto.private.common.api.resource.v1.Source/PullResources";

class PullService final : public pb::Source::Service {
 public:
  PullService(grpcruntime::ServerChain& chain, xlog::ContextLogger log, std::shared_ptr<SourceStore> store)
      : chain_(chain), log_(std::move(log)), store_(std::move(store)) {}

  grpc::Status PullResources(grpc::ServerContext* c,
                             grpc::ServerReaderWriter<pb::SourceResponse, pb::SinkRequest>* stream) override {
    return chain_.BidiStreaming(c, stream, kPullMethod,
                                [this](grpcruntime::ServerReaderWriter<pb::SinkRequest, pb::SourceResponse>& rw) {
                                  const int64_t id = ++stream_id_;
                                  xlog::ContextLogger log =
                                      log_.With({xlog::String("role", "pullServer"), xlog::Int("stream", id)});
                                  GrpcSourceStream s(rw);
                                  SyncStats stats;
                                  return ConvertStreamErrorForServer(HandleSourceStream(log, s, *store_, &stats));
                                });
  }

 private:
  grpcruntime::ServerChain& chain_;
  const xlog::ContextLogger log_;
  const std::shared_ptr<SourceStore> store_;
  std::atomic<int64_t> stream_id_{0};
};

}  // namespace

xerrors::Error HandleSourceStream(const xlog::ContextLogger& log, SourceStream& stream, SourceStore& store,
                                  SyncStats* stats) {
  const xcontext::Context& ctx = stream.Context();
  log.Debug(ctx, "Resource source stream started");
  auto [ch, cancel] = store.Subscribe();
  xerrors::Error result;
  for (int64_t n = 1;; ++n) {
    xlog::ContextLogger slog = log.With({xlog::Int("session", n)});
    SourcePtr source = WaitForNextSource(ctx, *ch);
    if (!source) {
      if (!xerrors::Is(ctx.Err(), xcontext::Canceled())) {
        result = xerrors::Newf("waiting for next source change: %s", "unexpected");
      }
      break;
    }
    slog.Debug(ctx, "Resource source session started");
    SessionStats st;
    if (xerrors::Error err = HandleSourceSession(slog, stream, *source, &st)) {
      slog.Debug(ctx, "Resource source session finished", {xlog::Object("stats", SessionStats{}), xlog::Err(err)});
      result = err;
      break;
    }
    slog.Debug(ctx, "Resource source session finished", {xlog::Object("stats", st)});
    stats->AddSession(st);
  }
  cancel();
  log.Debug(ctx, "Resource source stream finished", {xlog::Err(result)});
  return result;
}

xerrors::Error ConvertStreamErrorForServer(const xerrors::Error& err) {
  if (!err) return {};
  const auto st = grpcerror::EnsureStatus(err, xerrors::Code::kUnknown);
  if (st->code != xerrors::Code::kUnknown) return st->Err();
  if (xerrors::Is(err, grpcruntime::EndOfStream())) return err;
  if (xerrors::Is(err, ErrAborted())) return xerrors::Status(xerrors::Code::kAborted, err.Message());
  if (xerrors::Is(err, ErrMalformed())) return xerrors::Status(xerrors::Code::kInvalidArgument, err.Message());
  grpcerror::Status internal = *st;
  internal.code = xerrors::Code::kInternal;
  return internal.Err();
}

std::unique_ptr<grpc::Service> NewPullService(grpcruntime::ServerChain& chain, xlog::ContextLogger log,
                                              std::shared_ptr<SourceStore> store) {
  return std::make_unique<PullService>(chain, std::move(log), std::move(store));
}

}  // namespace kelto::resource

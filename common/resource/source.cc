#include "common/resource/source.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <optional>
#include <tuple>
#include <unordered_set>

#include "common/core/truncate.h"
#include "common/grpcerror/grpcerror.h"
#include "common/grpcruntime/server.h"
#include "common/resource/zlibio.h"
#include "common/xcontext/executor.h"
#include "common/servedstream/pump.h"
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

std::shared_ptr<SourceCache> NewSourceCache() {
  return std::make_shared<SourceCache>();
}

namespace {

xerrors::Error InvalidArgument(const std::string& msg) {
  return xerrors::Status(xerrors::Code::kInvalidArgument, msg);
}

// The protocol of one source stream, apart from how it waits: it says what
// it needs next (a new source value, the sink's next request, the send of
// the response it holds) and is told what came. The blocking and the
// event-driven server both drive this one copy.
class SourceStreamState {
 public:
  enum class Want { kSource, kRequest, kSend, kDone };

  SourceStreamState(const xlog::ContextLogger& log, const xcontext::Context& ctx, SourceStore& store, SyncStats* stats)
      : log_(log), ctx_(ctx), stats_(stats) {
    log_.Debug(ctx_, "Resource source stream started");
    std::tie(ch_, cancel_) = store.Subscribe();
  }
  SourceStreamState(const SourceStreamState&) = delete;
  SourceStreamState& operator=(const SourceStreamState&) = delete;
  ~SourceStreamState() {
    if (cancel_) cancel_();
  }

  Want want() const { return want_; }
  // The subscription to wait on while want() is kSource.
  SourceChan& channel() { return *ch_; }
  // Where the next request goes while want() is kRequest.
  pb::SinkRequest* request() { return &req_; }
  // What to send while want() is kSend.
  const pb::SourceResponse& response() const { return resp_; }
  // Once want() is kDone: what the stream ended with.
  xerrors::Error result() const { return result_; }

  // The next source value, or null when the stream's context ended first.
  void OnSource(SourcePtr source) {
    if (!source) {
      if (!xerrors::Is(ctx_.Err(), xcontext::Canceled())) {
        result_ = xerrors::Newf("waiting for next source change: %s", "unexpected");
      }
      return Finish();
    }
    ++session_;
    slog_ = log_.With({xlog::Int("session", session_)});
    slog_.Debug(ctx_, "Resource source session started");
    source_ = std::move(source);
    requests_ = 1;
    kinds_.clear();
    known_.clear();
    kind_bytes_ = known_bytes_ = 0;
    req_.Clear();
    want_ = Want::kRequest;
  }

  void OnRequest(xerrors::Error err) {
    if (err) return FailSession(xerrors::Wrap(err, "recv sink request"));
    if (slog_.Enabled(xlog::Level::kDebug)) {
      // The subscriber chooses these lists: the line carries bounded parts.
      const core::TruncatedList kinds = core::TruncateList(req_.supported_kinds());
      const core::TruncatedList keys = core::TruncateList(req_.known_chunk_keys());
      slog_.Debug(ctx_, "Resource source session received request",
                  {xlog::Strings("supportedKinds", kinds.entries), xlog::ListCount("supportedKindsCount", kinds),
                   xlog::Strings("knownChunkKeys", keys.entries), xlog::ListCount("knownChunkKeysCount", keys),
                   xlog::Bool("more", req_.more())});
    }
    // Checked entry by entry, before an entry is kept: one request may carry
    // far more small entries than the bound holds.
    auto keep = [](auto& entries, auto& into, size_t& bytes, size_t cap) {
      for (std::string& k : entries) {
        if (into.count(k)) continue;
        if ((bytes += k.size() + kSessionEntryOverhead) > cap) return false;
        into.insert(std::move(k));
      }
      return true;
    };
    if (!keep(*req_.mutable_supported_kinds(), kinds_, kind_bytes_, kMaxKindBytesPerSession)) {
      return FailSession(
          InvalidArgument(core::Sprintf("requested kinds exceed %d bytes in one session", kMaxKindBytesPerSession)));
    }
    if (!keep(*req_.mutable_known_chunk_keys(), known_, known_bytes_, kMaxKnownKeyBytesPerSession)) {
      return FailSession(InvalidArgument(
          core::Sprintf("known chunk keys exceed %d bytes in one session", kMaxKnownKeyBytesPerSession)));
    }
    const bool more = req_.more();
    req_.Clear();
    if (more) {
      if (++requests_ > kMaxSinkRequestsPerSession) {
        return FailSession(InvalidArgument(
            core::Sprintf("too many sink requests in one session (more than %d)", kMaxSinkRequestsPerSession)));
      }
      return;  // still kRequest
    }
    if (xerrors::Error e = StartAnswer()) return FailSession(e);
    NextResponse();
  }

  void OnSent(xerrors::Error err) {
    if (err) return FailSession(xerrors::Wrap(err, "send source response"));
    std::vector<std::string> keys(resp_.new_chunk_keys().begin(), resp_.new_chunk_keys().end());
    slog_.Debug(ctx_, "Resource source session sent response",
                {xlog::Int("resources", resp_.resources_size()), xlog::Strings("newChunkKeys", keys),
                 xlog::Bool("more", resp_.more())});
    if (resp_.more()) {
      resp_.Clear();
      return NextResponse();
    }
    // A stream sends seldom: its buffers are not kept for the next session.
    resp_ = pb::SourceResponse();
    SessionStats st;
    st.resources = static_cast<int64_t>(resources_.size());
    st.total_chunks = static_cast<int64_t>(chunks_.size());
    for (const auto& [k, v] : chunks_) st.total_bytes += static_cast<int64_t>(v.size());
    st.new_chunks = sent_;
    st.known_chunks = static_cast<int64_t>(known_.size());
    slog_.Debug(ctx_, "Resource source session finished", {xlog::Object("stats", st)});
    stats_->AddSession(st);
    EndSession();
    want_ = Want::kSource;
  }

 private:
  // Looks up what the merged requests ask for and starts the first response.
  xerrors::Error StartAnswer() {
    resources_.clear();
    ChunkMap got;
    if (xerrors::Error err = source_->GetResources(ctx_, {kinds_.begin(), kinds_.end()}, &resources_, &got)) {
      return xerrors::Wrap(err, "get resources");
    }
    chunks_.clear();
    for (const Metadata& md : resources_) {
      for (const std::string& key : md.chunk_keys) {
        auto it = got.find(key);
        if (it == got.end()) {
          return xerrors::Status(
              xerrors::Code::kInternal,
              core::Sprintf("resource %s/%s references chunk %q not in chunk data", md.kind, md.version, key));
        }
        chunks_.emplace(key, it->second);
      }
    }
    resp_.Clear();
    for (const Metadata& md : resources_) {
      auto* r = resp_.add_resources();
      r->set_kind(md.kind);
      r->set_version(md.version);
      for (const std::string& k : md.chunk_keys) r->add_chunk_keys(k);
    }
    z_.emplace();
    sent_ = 0;
    next_ = chunks_.begin();
    remaining_ = chunks_.size();
    return {};
  }

  // Fills resp_ with the chunks the sink lacks, up to the split threshold.
  void NextResponse() {
    while (next_ != chunks_.end()) {
      const auto& [key, bytes] = *next_++;
      --remaining_;
      if (!known_.count(key)) {
        resp_.add_new_chunk_keys(key);
        resp_.add_new_chunk_sizes(static_cast<int32_t>(bytes.size()));
        z_->Write(bytes.view());
        ++sent_;
      }
      if (remaining_ > 0 && z_->emitted() >= kSplitThreshold) {
        resp_.set_compressed_new_chunk_data(z_->Close());
        resp_.set_more(true);
        want_ = Want::kSend;
        return;
      }
    }
    resp_.set_compressed_new_chunk_data(z_->Close());
    resp_.set_more(false);
    want_ = Want::kSend;
  }

  void FailSession(xerrors::Error err) {
    slog_.Debug(ctx_, "Resource source session finished", {xlog::Object("stats", SessionStats{}), xlog::Err(err)});
    result_ = std::move(err);
    EndSession();
    Finish();
  }

  void EndSession() {
    source_.reset();
    resources_.clear();
    chunks_.clear();
    next_ = chunks_.end();
    z_.reset();
    // Given back, not kept for the next session: a hostile session may have
    // grown them to their bounds.
    kinds_ = {};
    known_ = {};
    kind_bytes_ = known_bytes_ = 0;
  }

  void Finish() {
    cancel_();
    cancel_ = nullptr;
    want_ = Want::kDone;
    log_.Debug(ctx_, "Resource source stream finished", {xlog::Err(result_)});
  }

  const xlog::ContextLogger& log_;
  const xcontext::Context& ctx_;
  SyncStats* const stats_;
  std::shared_ptr<SourceChan> ch_;
  std::function<void()> cancel_;
  Want want_ = Want::kSource;
  xerrors::Error result_;

  // The session under way.
  int64_t session_ = 0;
  xlog::ContextLogger slog_ = log_;
  SourcePtr source_;
  int requests_ = 0;
  std::set<std::string> kinds_;
  std::unordered_set<std::string> known_;
  size_t kind_bytes_ = 0;
  size_t known_bytes_ = 0;
  pb::SinkRequest req_;
  std::vector<Metadata> resources_;
  ChunkMap chunks_;
  ChunkMap::const_iterator next_ = chunks_.end();
  size_t remaining_ = 0;
  std::optional<StoredZlibWriter> z_;
  int64_t sent_ = 0;
  pb::SourceResponse resp_;
};

// What happened to a pull stream besides the pump's own events.
struct SourceEvents {
  bool source = false;  // the subscription may hold a value
  bool read = false;
  xerrors::Error read_err;
  bool any() const { return source || read; }
};

// Drives a SourceStreamState on a stream whose operations complete later,
// on the one stream pump (servedstream): a step takes in what happened and
// starts whatever the protocol waits for next.
class SourceDriver final : public servedstream::Pump<pb::SourceResponse, SourceEvents> {
  using Base = servedstream::Pump<pb::SourceResponse, SourceEvents>;

 public:
  SourceDriver(const xlog::ContextLogger& log, std::shared_ptr<AsyncSourceStream> io,
               std::shared_ptr<SourceStore> store, std::function<void(xerrors::Error)> done, xcontext::Executor* ex)
      : Base(io->Context(), ex, std::move(done), /*done_waits_for_send=*/true),
        log_(log),
        io_(std::move(io)),
        ctx_(io_->Context()),
        store_(std::move(store)) {}

 private:
  using Want = SourceStreamState::Want;

  void StartSend(const pb::SourceResponse& m, Completion cb) override { io_->Send(m, std::move(cb)); }
  void CancelSend() override { io_->Cancel(); }
  void RunStep(const std::function<void()>& fn) override { io_->RunCallback(fn); }

  void OnStart() override {
    // Built by the first step, so that only steps ever touch it.
    state_.emplace(log_, ctx_, *store_, &stats_);
  }
  // The protocol ends the stream itself: each wait it is in answers the end.
  void OnContextEnd() override { ctx_ended_ = true; }
  void OnSent(xerrors::Error err) override { state_->OnSent(std::move(err)); }

  void OnStep(SourceEvents& ev) override {
    if (ev.read) {
      read_in_flight_ = false;
      if (state_->want() == Want::kRequest) state_->OnRequest(std::move(ev.read_err));
    }
    Advance();
  }

  void Advance() {
    for (;;) {
      switch (state_->want()) {
        case Want::kSource:
          if (ctx_ended_) {
            state_->OnSource(nullptr);
            continue;
          }
          if (auto v = state_->channel().TryRecv()) {
            state_->OnSource(std::move(*v));
            continue;
          }
          if (state_->channel().NotifyWhenReady(Notifier([](Events& e) { e.source = true; }))) continue;
          return;
        case Want::kRequest:
          if (ctx_ended_) {
            // A read still pending completes into a stream that is over.
            state_->OnRequest(ctx_.Err());
            continue;
          }
          if (!read_in_flight_) StartRead();
          return;
        case Want::kSend:
          if (Sending()) return;
          if (ctx_ended_) {
            state_->OnSent(ctx_.Err());
            continue;
          }
          Send(state_->response());
          return;
        case Want::kDone:
          return End(state_->result());
      }
    }
  }

  void StartRead() {
    read_in_flight_ = true;
    io_->Recv(state_->request(), Completer([](Events& e, xerrors::Error err) {
                e.read = true;
                e.read_err = std::move(err);
              }));
  }

  void OnEnd() override {
    if (state_) (void)state_->channel().CancelNotify();
  }

  xerrors::Error OnFinish(xerrors::Error err) override {
    io_.reset();
    return err;
  }

  const xlog::ContextLogger log_;
  std::shared_ptr<AsyncSourceStream> io_;
  const xcontext::Context ctx_;
  const std::shared_ptr<SourceStore> store_;

  // Owned by the steps.
  SyncStats stats_;
  std::optional<SourceStreamState> state_;
  bool ctx_ended_ = false;
  bool read_in_flight_ = false;
};

// A stream of the callback-form chain as the source's wire.
class ChainSourceStream final : public AsyncSourceStream {
 public:
  explicit ChainSourceStream(grpcruntime::AsyncServerReaderWriter<pb::SinkRequest, pb::SourceResponse> s) : s_(s) {}
  const xcontext::Context& Context() const override { return s_.Context(); }
  void Recv(pb::SinkRequest* req, Completion cb) override { s_.Recv(req, std::move(cb)); }
  void Send(const pb::SourceResponse& resp, Completion cb) override { s_.Send(resp, std::move(cb)); }
  void Cancel() override { s_.Cancel(); }
  void RunCallback(const std::function<void()>& fn) override { s_.RunCallback(fn); }

 private:
  grpcruntime::AsyncServerReaderWriter<pb::SinkRequest, pb::SourceResponse> s_;
};

constexpr char kPullMethod[] = "/com.kelto.private.common.api.resource.v1.Source/PullResources";

// Streams live as long as their client does: they are served in the
// callback form and hold no thread while they wait.
class PullService final : public pb::Source::WithCallbackMethod_PullResources<pb::Source::Service> {
 public:
  PullService(grpcruntime::ServerChain& chain, xlog::ContextLogger log, std::shared_ptr<SourceStore> store)
      : chain_(chain), log_(std::move(log)), store_(std::move(store)) {}

  grpc::ServerBidiReactor<pb::SinkRequest, pb::SourceResponse>* PullResources(grpc::CallbackServerContext* c) override {
    return chain_.BidiStreamingAsync<pb::SinkRequest, pb::SourceResponse>(
        c, kPullMethod,
        [this](grpcruntime::AsyncServerReaderWriter<pb::SinkRequest, pb::SourceResponse> s,
               grpcruntime::StreamDone done) {
          const int64_t id = ++stream_id_;
          ServeSourceStream(log_.With({xlog::String("role", "pullServer"), xlog::Int("stream", id)}),
                            std::make_shared<ChainSourceStream>(s), store_,
                            [done = std::move(done)](xerrors::Error err) { done(ConvertStreamErrorForServer(err)); });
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
  SourceStreamState st(log, ctx, store, stats);
  for (;;) {
    switch (st.want()) {
      case SourceStreamState::Want::kSource: {
        std::optional<SourcePtr> v = st.channel().Recv(ctx);
        st.OnSource(v ? *v : nullptr);
        break;
      }
      case SourceStreamState::Want::kRequest:
        st.OnRequest(stream.Recv(st.request()));
        break;
      case SourceStreamState::Want::kSend:
        st.OnSent(stream.Send(st.response()));
        break;
      case SourceStreamState::Want::kDone:
        return st.result();
    }
  }
}

void ServeSourceStream(const xlog::ContextLogger& log, std::shared_ptr<AsyncSourceStream> stream,
                       std::shared_ptr<SourceStore> store, std::function<void(xerrors::Error)> done,
                       xcontext::Executor* ex) {
  std::make_shared<SourceDriver>(log, std::move(stream), std::move(store), std::move(done), ex)->Start();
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

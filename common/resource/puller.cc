/*
 * Keeps a pull stream running for as long as its context lives. Run asks with_session for a
 * connection, Pull opens the stream on it and gives it to HandleSinkStream, and the error that
 * ends the stream travels back the same way. Pull converts that error so that Run can tell an
 * expected end from a failure; this decides the log level, while the back-off depends only on
 * whether a session finished. MemStore refuses a write whose version is no longer current.
 */
#include "common/resource/puller.h"

#include <cxxabi.h>
#include <grpcpp/support/channel_arguments.h>

#include <cstdlib>
#include <mutex>

#include "common/core/backoff.h"
#include "common/core/scope.h"
#include "common/grpcfallback/conn.h"
#include "protos/private/common/api/resource/v1/api.pb.h"

namespace kelto::resource {
namespace {

// gRPC routes by this full name, so it has to match the package, service and method in the .proto.
constexpr char kPullMethod[] = "/com.kelto.private.common.api.resource.v1.Source/PullResources";

// Borrows the stream and must not outlive it; Pull keeps both in one scope.
class ClientSinkStream final : public SinkStream {
 public:
  explicit ClientSinkStream(grpcfallback::ClientStream& s) : s_(s) {}
  const xcontext::Context& Context() const override { return s_.Context(); }
  xerrors::Error Send(const pb::SinkRequest& req) override { return s_.SendMsg(req); }
  xerrors::Error Recv(pb::SourceResponse* resp) override { return s_.RecvMsg(resp); }

 private:
  grpcfallback::ClientStream& s_;
};

// An empty std::any reports typeid(void), hence <nil>. The demangled name is allocated with malloc
// and needs free, which accepts the null of a failed call; the raw name is used then.
std::string TypeName(const std::type_info& t) {
  if (t == typeid(int64_t)) return "int64";
  if (t == typeid(std::string)) return "string";
  if (t == typeid(void)) return "<nil>";
  int status = 0;
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : t.name();
  std::free(d);
  return out;
}

}  // namespace

void ApplyPullChannelArguments(grpc::ChannelArguments& args) {
  args.SetMaxReceiveMessageSize(kMaxPullMessageSize);
}

// On failure out is left as it was.
xerrors::Error Puller::New(PullerConfig cfg, std::unique_ptr<Puller>* out) {
  if (!cfg.log) return xerrors::New("log is required");
  if (!cfg.sink) return xerrors::New("sink is required");
  if (!cfg.with_session) return xerrors::New("connection invoker is required");
  out->reset(new Puller(std::move(cfg)));
  return {};
}

// If with_session fails before it calls back, stats keeps its zeros and Run sees an attempt
// without a session.
xerrors::Error Puller::PullOnce(const xcontext::Context& ctx, SyncStats* stats) {
  return cfg_.with_session(ctx, [&](const xcontext::Context& call_ctx, grpcfallback::Conn& conn) {
    SyncStats s;
    xerrors::Error err = Pull(call_ctx, *cfg_.log, conn, *cfg_.sink, &s);
    *stats = s;  // a second run's figures replace the first's
    return err;
  });
}

xerrors::Error Puller::Run(const xcontext::Context& ctx) {
  const xlog::ContextLogger& log = *cfg_.log;
  log.Info(ctx, "Resource puller running");
  core::RetryPolicy retry(kPullRetry);
  xerrors::Error result;
  for (;;) {
    SyncStats stats;
    xerrors::Error err = PullOnce(ctx, &stats);
    // The reset must come before the wait is taken. After waits of 0.5, 0.75 and 1.125 s, a run
    // that finished a session waits 0.5 s again; in the other order it would still wait 1.6875 s.
    if (stats.sessions > 0) retry.Succeeded();
    const core::Duration wait = retry.FailedForever();
    if (IsAbortedErr(err)) {
      // Only an expected end returns here without a log line. Any other error is still logged when
      // ctx has ended, and the wait below then ends the loop.
      if (ctx.Done()) {
        result = ctx.Err();
        break;
      }
      log.Debug(ctx, "Resource pull aborted",
                {xlog::Object("stats", stats), xlog::Duration("nextAttempt", wait), xlog::Err(err)});
    } else {
      log.Warn(ctx, "Resource pull failed",
               {xlog::Object("stats", stats), xlog::Duration("nextAttempt", wait), xlog::Err(err)});
    }
    // The puller's one wait: the back-off timer or the end of ctx.
    std::unique_ptr<clock::Timer> timer = cfg_.clock.NewTimer(wait);
    if (xcontext::Select(ctx, {&timer->Chan()}) < 0) {
      timer->Stop();
      result = ctx.Err();
      break;
    }
  }
  log.Info(ctx, "Resource puller done", {xlog::Err(result)});
  return result;
}

xerrors::Error Pull(const xcontext::Context& ctx, const xlog::ContextLogger& log, grpcfallback::Conn& conn, Sink& sink,
                    SyncStats* stats) {
  auto [stream_ctx, cancel] = xcontext::WithCancel(ctx);
  // Ends the stream's context on each way out, the failed open included.
  const core::ScopeGuard cancel_on_return(cancel);
  std::unique_ptr<grpcfallback::ClientStream> stream;
  if (xerrors::Error err =
          conn.NewStream(stream_ctx, {.client_streams = true, .server_streams = true}, kPullMethod, &stream)) {
    return ConvertStreamErrorForClient(xerrors::Wrap(err, "opening pull stream"));
  }
  ClientSinkStream s(*stream);
  return ConvertStreamErrorForClient(HandleSinkStream(log.With({xlog::String("role", "pullClient")}), s, sink, stats));
}

// Aborted keeps its whole chain behind ErrAborted. An Internal status such as "stream terminated
// by RST_STREAM with error code: 8" is rebuilt as Canceled from the status alone, so the text
// wrapped around it is lost. Other errors pass unchanged.
xerrors::Error ConvertStreamErrorForClient(const xerrors::Error& err) {
  if (!err) return {};
  if (const xerrors::StatusDetail* st = xerrors::FindStatus(err)) {
    if (st->code == xerrors::Code::kAborted) return xerrors::Newf("%w: %w", ErrAborted(), err);
    if (st->code == xerrors::Code::kInternal && st->message.find(" RST_STREAM ") != std::string::npos) {
      return xerrors::Status(xerrors::Code::kCanceled, st->message, st->details);
    }
  }
  return err;
}

// No error at all gives false, so Run would log such an end as a failure. Errors without a status
// count as expected only through the three sentinels.
bool IsAbortedErr(const xerrors::Error& err) {
  if (!err) return false;
  if (xerrors::Is(err, xcontext::Canceled()) || xerrors::Is(err, grpcfallback::EndOfStream()) ||
      xerrors::Is(err, ErrAborted())) {
    return true;
  }
  if (!xerrors::FindStatus(err)) return false;
  const xerrors::Code c = xerrors::StatusCode(err);
  return c == xerrors::Code::kCanceled || c == xerrors::Code::kUnavailable || c == xerrors::Code::kAborted;
}

// ---- MemStore ----

xerrors::Error MemStore::GetContainer(const xcontext::Context&, std::shared_ptr<const Container>* out,
                                      std::any* version) {
  // One lock covers both reads, so the version belongs to the container returned.
  std::shared_lock lock(mu_);
  *out = container_;
  *version = generation_;
  return {};
}

xerrors::Error MemStore::SetContainer(const xcontext::Context&, const Container& c, const std::any& version) {
  if (version.type() != typeid(int64_t)) {
    return xerrors::Newf("mem: expected version type %s but got %s", TypeName(typeid(int64_t)),
                         TypeName(version.type()));
  }
  const int64_t v = std::any_cast<int64_t>(version);
  // The comparison and the write share one exclusive lock. If two writers both read generation 4,
  // the first moves it to 5 and the second is refused with ErrAborted.
  std::unique_lock lock(mu_);
  if (v != generation_)
    return xerrors::Newf("mem: %w: expected generation %d but got %d", ErrAborted(), generation_, v);
  // Replaces the pointer and leaves the old container alone, so readers that hold it keep a
  // consistent view.
  container_ = c.ShallowClone();
  ++generation_;
  return {};
}

std::shared_ptr<const Container> MemStore::Contents() const {
  std::shared_lock lock(mu_);
  return container_;
}

std::shared_ptr<MemStore> NewMemStore() {
  return std::make_shared<MemStore>();
}

}  // namespace kelto::resource

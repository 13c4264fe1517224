// The cost of the standard server chain on a unary call over a Unix socket,
// against the same call to a bare handler.
//
//   BM_BareSyncUnary       grpc++ synchronous handler, synchronous service
//   BM_FullServerChainSync the standard server chain (metrics, tracing,
//                          traceparent, span decorating, call logging at
//                          Info to a discarding JSON sink, recovery,
//                          cancellation, error-reporting span) on the same
//   BM_FullServerChainSyncSpiffeSocket  the same plus readiness gate and
//                          scrubbing
//   BM_BareSyncUnaryWithCallbackStreams  a bare synchronous handler in a
//                          service that also has callback methods: grpc++
//                          1.51 then runs its callback machinery, which costs
//                          every call of the server
//   BM_BareCallbackUnary   grpc++ callback handler answering inline
//   BM_ChainNoInterceptors a chain without interceptors on the test service
//                          as the agent serves it (synchronous Unary beside
//                          callback streams)
//   BM_FullServerChain     the standard chain on the same
//   BM_FullServerChainSpiffeSocket  the same plus gate and scrubbing
//   BM_FullClientAndServerChains    the standard client chain to the
//                          synchronous full server chain
//   BM_ServerChainInProcess          the standard chain alone, no transport
//   BM_ServerChainInProcessUntraced / BM_ServerChainInProcessTraced
//   BM_ClientChainInProcessUntraced / BM_ClientChainInProcessTraced
//                          the server chain and the client chain alone, with
//                          no tracer and with the tracer running: the
//                          difference is the cost of tracing a call
//
// Figures on the shared 8-core VM, release build, load 2-3, medians of 15
// interleaved runs: bare synchronous 103.7 us (156 us CPU), full server
// chain 109.6 us (164 us CPU), with gate and scrubbing 104.1 us (159 us
// CPU), full client and server chains 135.9 us; the chain alone in process
// 1.6 us. Any callback method in a server costs about 2-3x on every call.
//
// Tracing (release build, same VM at load 9-13, medians of 9): the server
// chain alone 4.2 us untraced, 10.5 us traced (CPU of the calling thread 4.2
// and 7.4 us); the client chain alone 7.0 us untraced, 18.5 us traced (CPU
// 7.0 and 13.6 us). Most of the difference is allocation: span data made on
// the calling thread and freed on the sending thread, and the copies of the
// outgoing metadata that carry the injected headers.
//
// The client is a plain synchronous stub calling one request at a time, so
// each time is the latency of one call. "cpu_us_per_call" is the CPU time of
// the whole process (client, server and grpc++ threads) per call: the work a
// call costs, which scheduling noise on a busy machine barely moves.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/datadog/datadog.h"

#include "common/grpcruntime/testing.h"
#include "common/middleware/options.h"
#include "common/middleware/readiness.h"
#include "common/middleware/scrub.h"
#include "common/xlog/sink.h"

namespace kelto::middleware {
namespace {

using grpcruntime::CallInfo;
using grpcruntime::ClientChain;
using grpcruntime::Message;
using grpcruntime::Metadata;
using grpcruntime::MethodType;
using grpcruntime::PeerInfo;
using grpcruntime::ServerChain;
using grpcruntime::ServerOptions;
using grpcruntime::WithIncomingMetadata;
using grpcruntime::WithPeer;
namespace testing = grpcruntime::testing;

namespace pb = testing::pb;

xlog::ContextLogger BenchLogger() {
  xlog::Options o;
  o.level = xlog::Level::kInfo;
  o.encoding = xlog::Encoding::kJSON;
  o.sink = xlog::DiscardSink();
  o.sampling = false;  // every line written: the conservative figure
  return xlog::New(o);
}

double ProcessCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

// Adds the process CPU time per call to the state's counters.
class CPUCounter {
 public:
  explicit CPUCounter(benchmark::State& state) : state_(state), start_(ProcessCPUSeconds()) {}
  ~CPUCounter() {
    double per_call = (ProcessCPUSeconds() - start_) / static_cast<double>(std::max<int64_t>(state_.iterations(), 1));
    state_.counters["cpu_us_per_call"] = per_call * 1e6;
  }

 private:
  benchmark::State& state_;
  double start_;
};

void RunClient(benchmark::State& state, pb::TestService::Stub& stub) {
  pb::Request req;
  req.set_text("hello");
  pb::Response resp;
  CPUCounter cpu(state);
  for (auto _ : state) {
    grpc::ClientContext c;
    grpc::Status s = stub.Unary(&c, req, &resp);
    if (!s.ok()) {
      state.SkipWithError(s.error_message().c_str());
      break;
    }
  }
}

class BareCallback final : public pb::TestService::CallbackService {
  grpc::ServerUnaryReactor* Unary(grpc::CallbackServerContext* c, const pb::Request* req, pb::Response* resp) override {
    resp->set_text(req->text());
    auto* r = c->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }
};

class BareSync final : public pb::TestService::Service {
  grpc::Status Unary(grpc::ServerContext*, const pb::Request* req, pb::Response* resp) override {
    resp->set_text(req->text());
    return grpc::Status::OK;
  }
};

// A synchronous unary handler in a service that also has callback methods:
// grpc++ then runs its callback machinery as well.
class BareSyncWithCallbackStreams final : public pb::TestService::WithCallbackMethod_Bidi<pb::TestService::Service> {
  grpc::Status Unary(grpc::ServerContext*, const pb::Request* req, pb::Response* resp) override {
    resp->set_text(req->text());
    return grpc::Status::OK;
  }
};

void BM_BareSyncUnaryWithCallbackStreams(benchmark::State& state) {
  BareSyncWithCallbackStreams svc;
  testing::UnixServer server({&svc});
  auto stub = pb::TestService::NewStub(server.Channel());
  RunClient(state, *stub);
}
BENCHMARK(BM_BareSyncUnaryWithCallbackStreams)->UseRealTime();

void BM_BareCallbackUnary(benchmark::State& state) {
  BareCallback svc;
  testing::UnixServer server({&svc});
  auto stub = pb::TestService::NewStub(server.Channel());
  RunClient(state, *stub);
}
BENCHMARK(BM_BareCallbackUnary)->UseRealTime();

void BM_BareSyncUnary(benchmark::State& state) {
  BareSync svc;
  testing::UnixServer server({&svc});
  auto stub = pb::TestService::NewStub(server.Channel());
  RunClient(state, *stub);
}
BENCHMARK(BM_BareSyncUnary)->UseRealTime();

void BM_ChainNoInterceptors(benchmark::State& state) {
  ServerChain chain(ServerOptions{});
  testing::Handlers handlers;
  testing::TestService svc(chain, handlers);
  testing::UnixServer server({&svc});
  auto stub = pb::TestService::NewStub(server.Channel());
  RunClient(state, *stub);
}
BENCHMARK(BM_ChainNoInterceptors)->UseRealTime();

void BM_FullServerChain(benchmark::State& state) {
  ServerChain chain(DefaultGRPCServerOptions(BenchLogger()));
  testing::Handlers handlers;
  testing::TestService svc(chain, handlers);
  testing::UnixServer server({&svc});
  auto stub = pb::TestService::NewStub(server.Channel());
  RunClient(state, *stub);
}
BENCHMARK(BM_FullServerChain)->UseRealTime();

void BM_FullServerChainSync(benchmark::State& state) {
  ServerChain chain(DefaultGRPCServerOptions(BenchLogger()));
  testing::Handlers handlers;
  testing::SyncTestService svc(chain, handlers);
  testing::UnixServer server({&svc});
  auto stub = pb::TestService::NewStub(server.Channel());
  RunClient(state, *stub);
}
BENCHMARK(BM_FullServerChainSync)->UseRealTime();

void BM_FullServerChainSyncSpiffeSocket(benchmark::State& state) {
  Readiness gate;
  gate.SetReady(true);
  ServerOptions opts = DefaultGRPCServerOptions(BenchLogger());
  opts.ChainUnaryInterceptor(gate.UnaryServerInterceptor())
      .ChainUnaryInterceptor(ScrubStatus::UnaryServerInterceptor());
  ServerChain chain(std::move(opts));
  testing::Handlers handlers;
  testing::SyncTestService svc(chain, handlers);
  testing::UnixServer server({&svc});
  auto stub = pb::TestService::NewStub(server.Channel());
  RunClient(state, *stub);
}
BENCHMARK(BM_FullServerChainSyncSpiffeSocket)->UseRealTime();

void BM_FullServerChainSpiffeSocket(benchmark::State& state) {
  Readiness gate;
  gate.SetReady(true);
  ServerOptions opts = DefaultGRPCServerOptions(BenchLogger());
  opts.ChainUnaryInterceptor(gate.UnaryServerInterceptor())
      .ChainUnaryInterceptor(ScrubStatus::UnaryServerInterceptor());
  ServerChain chain(std::move(opts));
  testing::Handlers handlers;
  testing::TestService svc(chain, handlers);
  testing::UnixServer server({&svc});
  auto stub = pb::TestService::NewStub(server.Channel());
  RunClient(state, *stub);
}
BENCHMARK(BM_FullServerChainSpiffeSocket)->UseRealTime();

void BM_FullClientAndServerChains(benchmark::State& state) {
  ServerChain chain(DefaultGRPCServerOptions(BenchLogger()));
  testing::Handlers handlers;
  testing::SyncTestService svc(chain, handlers);
  testing::UnixServer server({&svc});
  auto stub = pb::TestService::NewStub(server.Channel());
  ClientChain client(DefaultGRPCDialOptions(BenchLogger(), {WithKELTOComponent("agent")}));
  pb::Request req;
  req.set_text("hello");
  pb::Response resp;
  CPUCounter cpu(state);
  for (auto _ : state) {
    xerrors::Error err = client.Unary<pb::Request, pb::Response>(
        xcontext::Context(), testing::kUnary, req, &resp,
        [&](grpc::ClientContext* c, const pb::Request& r, pb::Response* out) { return stub->Unary(c, r, out); });
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_FullClientAndServerChains)->UseRealTime();

void BM_ServerChainInProcess(benchmark::State& state) {
  ServerChain chain(DefaultGRPCServerOptions(BenchLogger()));
  CallInfo info(testing::kUnary, MethodType::kUnary);
  pb::Request req;
  req.set_text("hello");
  pb::Response resp;
  xcontext::Context base = WithPeer(WithIncomingMetadata(xcontext::Context(), Metadata{{"user-agent", "grpc-c++"}}),
                                    PeerInfo{"", std::nullopt});
  for (auto _ : state) {
    xerrors::Error err =
        chain.RunUnary(base, info, req, &resp, [](const xcontext::Context&, const Message& r, Message* out) {
          static_cast<pb::Response*>(out)->set_text(static_cast<const pb::Request&>(r).text());
          return xerrors::Error();
        });
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_ServerChainInProcess);

// ---- distributed tracing ----

// A running tracer whose agent is a loopback port that refuses connections:
// spans are made, tagged, queued and batched as in production, and their
// sending fails at once on the tracer's own thread.
class RunningTracer {
 public:
  RunningTracer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);  // bound, never listening
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // A loopback URL of this form is always accepted; were it not, stop_
    // stays empty and the calls run untraced.
    (void)datadog::StartTracer(BenchLogger().OriginalLegacy(),
                               {datadog::WithEnviron(procenv::Environ::FromMap({{"DD_TRACE_AGENT_URL", url}}))},
                               &stop_);
  }
  ~RunningTracer() {
    if (stop_) stop_();
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::function<void()> stop_;
};

void ServerChainInProcess(benchmark::State& state) {
  ServerChain chain(DefaultGRPCServerOptions(BenchLogger()));
  CallInfo info(testing::kUnary, MethodType::kUnary);
  pb::Request req;
  req.set_text("hello");
  pb::Response resp;
  xcontext::Context base = WithPeer(
      WithIncomingMetadata(xcontext::Context(), Metadata{{"user-agent", "grpc-c++"}, {"x-forwarded-for", "192.0.2.1"}}),
      PeerInfo{"", std::nullopt});
  for (auto _ : state) {
    xerrors::Error err =
        chain.RunUnary(base, info, req, &resp, [](const xcontext::Context&, const Message& r, Message* out) {
          static_cast<pb::Response*>(out)->set_text(static_cast<const pb::Request&>(r).text());
          return xerrors::Error();
        });
    benchmark::DoNotOptimize(err);
  }
}

void BM_ServerChainInProcessUntraced(benchmark::State& state) {
  ServerChainInProcess(state);
}
BENCHMARK(BM_ServerChainInProcessUntraced);

void BM_ServerChainInProcessTraced(benchmark::State& state) {
  RunningTracer tracer;
  ServerChainInProcess(state);
}
BENCHMARK(BM_ServerChainInProcessTraced);

// The standard client chain with an invoker that answers at once.
void ClientChainInProcess(benchmark::State& state) {
  ClientChain client(DefaultGRPCDialOptions(BenchLogger(), {WithKELTOComponent("agent")}));
  pb::Request req;
  req.set_text("hello");
  pb::Response resp;
  for (auto _ : state) {
    xerrors::Error err =
        client.Unary<pb::Request, pb::Response>(xcontext::Context(), testing::kUnary, req, &resp,
                                                [](grpc::ClientContext*, const pb::Request& r, pb::Response* out) {
                                                  out->set_text(r.text());
                                                  return grpc::Status::OK;
                                                });
    benchmark::DoNotOptimize(err);
  }
}

void BM_ClientChainInProcessUntraced(benchmark::State& state) {
  ClientChainInProcess(state);
}
BENCHMARK(BM_ClientChainInProcessUntraced);

void BM_ClientChainInProcessTraced(benchmark::State& state) {
  RunningTracer tracer;
  ClientChainInProcess(state);
}
BENCHMARK(BM_ClientChainInProcessTraced);

}  // namespace
}  // namespace kelto::middleware

BENCHMARK_MAIN();

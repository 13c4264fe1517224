// The cost of the standard server chain on a unary call over a Unix socket,
// against the same call to a bare handler.
//
//   BM_BareCallbackUnary   grpc++ callback handler answering inline
//   BM_BareSyncUnary       grpc++ synchronous handler
//   BM_ChainNoInterceptors ServerChain with no interceptors (the hand-over
//                          to a handler thread and the call's context)
//   BM_FullServerChain     the standard server chain (metrics, tracing,
//                          traceparent, span decorating, call logging at
//                          Info to a discarding JSON sink, recovery,
//                          cancellation, error-reporting span)
//   BM_FullServerChainSpiffeSocket  the same plus readiness gate and scrubbing
//   BM_FullClientAndServerChains    the standard client chain too
//   BM_ServerChainInProcess          the standard chain alone, no transport
//
// The client is a plain synchronous stub calling one request at a time, so
// each figure is the latency of one call.
#include <benchmark/benchmark.h>

#include "common/middleware/options.h"
#include "common/middleware/readiness.h"
#include "common/middleware/scrub.h"
#include "common/middleware/testing.h"
#include "common/xlog/sink.h"

namespace kelto::middleware {
namespace {

namespace pb = testing::pb;

xlog::ContextLogger BenchLogger() {
  xlog::Options o;
  o.level = xlog::Level::kInfo;
  o.encoding = xlog::Encoding::kJSON;
  o.sink = xlog::DiscardSink();
  o.sampling = false;  // every line written: the conservative figure
  return xlog::New(o);
}

void RunClient(benchmark::State& state, pb::TestService::Stub& stub) {
  pb::Request req;
  req.set_text("hello");
  pb::Response resp;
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
  grpc::ServerUnaryReactor* Unary(grpc::CallbackServerContext* c, const pb::Request* req,
                                  pb::Response* resp) override {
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
  testing::TestService svc(chain);
  testing::UnixServer server({&svc});
  auto stub = pb::TestService::NewStub(server.Channel());
  RunClient(state, *stub);
}
BENCHMARK(BM_ChainNoInterceptors)->UseRealTime();

void BM_FullServerChain(benchmark::State& state) {
  ServerChain chain(DefaultGRPCServerOptions(BenchLogger()));
  testing::TestService svc(chain);
  testing::UnixServer server({&svc});
  auto stub = pb::TestService::NewStub(server.Channel());
  RunClient(state, *stub);
}
BENCHMARK(BM_FullServerChain)->UseRealTime();

void BM_FullServerChainSpiffeSocket(benchmark::State& state) {
  Readiness gate;
  gate.SetReady(true);
  ServerOptions opts = DefaultGRPCServerOptions(BenchLogger());
  opts.ChainUnaryInterceptor(gate.UnaryServerInterceptor()).ChainUnaryInterceptor(ScrubStatus::UnaryServerInterceptor());
  ServerChain chain(std::move(opts));
  testing::TestService svc(chain);
  testing::UnixServer server({&svc});
  auto stub = pb::TestService::NewStub(server.Channel());
  RunClient(state, *stub);
}
BENCHMARK(BM_FullServerChainSpiffeSocket)->UseRealTime();

void BM_FullClientAndServerChains(benchmark::State& state) {
  ServerChain chain(DefaultGRPCServerOptions(BenchLogger()));
  testing::TestService svc(chain);
  testing::UnixServer server({&svc});
  auto stub = pb::TestService::NewStub(server.Channel());
  ClientChain client(DefaultGRPCDialOptions(BenchLogger(), {WithKELTOComponent("agent")}));
  pb::Request req;
  req.set_text("hello");
  pb::Response resp;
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
    xerrors::Error err = chain.RunUnary(base, info, req, &resp, [](const xcontext::Context&, const Message& r, Message* out) {
      static_cast<pb::Response*>(out)->set_text(static_cast<const pb::Request&>(r).text());
      return xerrors::Error();
    });
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_ServerChainInProcess);

}  // namespace
}  // namespace kelto::middleware

BENCHMARK_MAIN();

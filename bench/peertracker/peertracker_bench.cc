// Caller identification costs: the liveness check of one connection, the
// Linux attestor without a digest, and a new connection up to its first
// admitted call, with and without identification.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "agent/internal/peertracker/peertracker.h"
#include "agent/internal/workloadattestor/linux/attestor.h"
#include "common/grpcruntime/testing.h"
#include "agent/internal/grpcserver/server.h"
#include "tests/testutil/tempdir.h"

namespace {

using namespace kelto;
namespace mt = grpcruntime::testing;
namespace pb = mt::pb;

// One watcher is made before the loop for this very process, with its own PID and effective ids,
// so the timed part is just the repeated check on a peer that stays alive throughout.
void BM_IsAlive(benchmark::State& state) {
  std::unique_ptr<peertracker::PeerTracker> t;
  (void)peertracker::NewTracker({}, &t);
  std::shared_ptr<peertracker::Watcher> w;
  if (auto err = t->NewWatcher({.PID = ::getpid(), .UID = ::geteuid(), .GID = ::getegid()}, &w)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  for (auto _ : state) {
    // IsAlive returns an error, so a true value here means the check failed.
    if (w->IsAlive()) state.SkipWithError("not alive");
  }
}
BENCHMARK(BM_IsAlive);

void BM_LinuxAttestorWithoutDigest(benchmark::State& state) {
  std::unique_ptr<workloadattestor::linux::Attestor> a;
  if (workloadattestor::linux::Attestor::Create(xcontext::Context(), {.Env = procenv::Environ()}, &a)) {
    state.SkipWithError("create");
    return;
  }
  // The attestor is created once outside the loop. Each iteration attests this process into a
  // fresh attribute set, so nothing accumulates between iterations.
  for (auto _ : state) {
    attribute::Attributes out;
    if (a->Attest(xcontext::Context(), ::getpid(), &out)) state.SkipWithError("attest");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_LinuxAttestorWithoutDigest);

// A new connection and one unary call whose handler reads its caller.
void BM_ConnectToAdmittedCall(benchmark::State& state) {
  const bool tracked = state.range(0) == 1;
  const testutil::TempDir dir("ptbench");
  const std::string path = dir.Path("s.sock");
  mt::Handlers h;
  // The lambda copies the flag. Without tracking no interceptor is installed that could supply a
  // caller, so the handler skips the lookup and returns an empty response.
  h.unary = [tracked](const xcontext::Context& ctx, const pb::Request&, pb::Response* resp) -> xerrors::Error {
    if (tracked) {
      auto [caller, ok] = peertracker::CallerFromContext(ctx);
      if (!ok) return xerrors::New("no caller");
      resp->set_text(std::to_string(caller.PID));
    }
    return {};
  };
  grpcruntime::ServerOptions opts;
  if (tracked) {
    opts.ChainUnaryInterceptor(peertracker::UnaryServerInterceptor())
        .ChainStreamInterceptor(peertracker::StreamServerInterceptor());
  }
  grpcserver::Server srv(std::move(opts));
  mt::SyncTestService svc(srv.chain(), h);
  srv.RegisterService(&svc);
  // Both variants end up behind the same listener interface, so the serving and client code below
  // is identical and the difference between the two results comes from identification.
  std::unique_ptr<grpcserver::Listener> lis;
  if (tracked) {
    std::unique_ptr<peertracker::Listener> pl;
    peertracker::ListenerFactory f;
    f.Log = xlog::NewNop();
    (void)f.ListenUnix(xcontext::Context(), "unix", path, &pl);
    lis = std::move(pl);
  } else {
    int lfd = -1;
    (void)grpcserver::ListenUnixSocket(path, &lfd);
    lis = std::make_unique<grpcserver::FdListener>(lfd, path);
  }
  // Serve blocks until shutdown, so it runs on its own thread. It uses srv and lis by reference,
  // and both must outlive it.
  auto served = std::async(std::launch::async, [&] { return srv.Serve(*lis); });
  for (auto _ : state) {
    grpc::ChannelArguments args;
    // Channels with equal target and arguments would otherwise share a connection through the
    // global subchannel pool, and from the second iteration on only the call would be measured,
    // not the connect.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto stub =
        pb::TestService::NewStub(grpc::CreateCustomChannel("unix:" + path, grpc::InsecureChannelCredentials(), args));
    grpc::ClientContext c;
    pb::Request req;
    pb::Response resp;
    grpc::Status st = stub->Unary(&c, req, &resp);
    if (!st.ok()) state.SkipWithError(st.error_message().c_str());
  }
  // Shutdown comes first because it is what lets Serve return; waiting before it would block
  // forever.
  srv.GracefulShutdownWithDeadline(std::chrono::seconds(1));
  served.wait();
}
// Arg 0 runs untracked and 1 tracked. Real time is used because much of the work happens on gRPC
// and server threads, which the CPU time of the benchmark thread leaves out.
BENCHMARK(BM_ConnectToAdmittedCall)->Arg(0)->Arg(1)->ArgNames({"tracked"})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

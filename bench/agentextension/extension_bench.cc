// One proof through the extension agent attestor with a warm child: write
// the request, the round trip through the child's pipes, frame and decode
// the answer. The compiled child answers at once, so its figure is the
// attestor's own cost; the shell child adds a typical script's time.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <fstream>

#include "agent/internal/loginattestor/agentextension/extension.h"
#include "agent/internal/loginattestor/table.h"
#include "protos/agent/v1/sessionapi/api.pb.h"
#include "tests/testutil/tempdir.h"

namespace kelto::agentextension {
namespace {

void Run(benchmark::State& state, const std::string& cmd) {
  loginattestor::Registry reg(xlog::NewNop(), tpmprovider::NewProvider());
  std::shared_ptr<loginattestor::LoginAttestor> a;  // as the login holds it: inside the metrics decorator
  if (auto err = reg.NewAttestor(attestortype::Type("extension"), {{"cmd", cmd}, {"requestTimeout", "10s"}}, &a)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  const auto ctx = xcontext::Context::Background();
  sessionapi::Proof proof;
  for (int i = 0; i < 10; ++i) (void)a->ProvideProof(ctx, &proof);
  for (auto _ : state) {
    if (auto err = a->ProvideProof(ctx, &proof)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(proof);
  }
}

void BM_ExtensionProofCompiledChild(benchmark::State& state) {
  Run(state, KELTO_ECHO_CHILD);
}
BENCHMARK(BM_ExtensionProofCompiledChild)->UseRealTime();

void BM_ExtensionProofShellChild(benchmark::State& state) {
  const testutil::TempDir dir("extension-bench");
  const std::string program = dir.Path("child.sh");
  std::ofstream(program) << "#!/bin/sh\nwhile read line; do echo '{\"payload\":\"bench-proof\"}'; done\n";
  ::chmod(program.c_str(), 0755);
  Run(state, program);
}
BENCHMARK(BM_ExtensionProofShellChild)->UseRealTime();

}  // namespace
}  // namespace kelto::agentextension

BENCHMARK_MAIN();

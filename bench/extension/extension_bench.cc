// One attestation through the extension worker pool: encode the request,
// a round trip through an echo worker's pipes, decode the answer.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/internal/workloadattestor/extension/attestor.h"
#include "tests/testutil/tempdir.h"

namespace kelto::extension {
namespace {

void BM_ExtensionRoundTrip(benchmark::State& state) {
  // Declared before the attestor, so it is destroyed after it and the script stays on disk while
  // workers may still run it.
  const testutil::TempDir dir("extension-bench");
  const std::string program = dir.Path("echo.py");
  // The temporary stream closes at the end of this statement, so the script is complete before a
  // worker starts it. Its explicit flush matters: Python block-buffers stdout on a pipe, and an
  // unflushed answer would leave the caller waiting.
  std::ofstream(program) << "#!/usr/bin/python3\nimport sys\nfor line in sys.stdin:\n"
                            "    sys.stdout.write('{\"ok\":true}\\n'); sys.stdout.flush()\n";
  // The first line names the interpreter, so the script is run directly and needs the owner's
  // execute bit.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  xlog::ContextLogger log;
  std::unique_ptr<Attestor> a;
  auto ctx = xcontext::Context::Background();
  if (Attestor::Create(ctx, {.Log = log, .Cmd = program, .Workers = 3, .Timeout = std::chrono::seconds(10)}, &a)) {
    state.SkipWithError("start");
    return;
  }
  attribute::Origin origin("linux");
  attribute::Attributes found{origin.MakeAttribute(attribute::Name({"linux", "user", "id"}), "1000"),
                              origin.MakeAttribute(attribute::Name({"linux", "binary", "path"}), "/usr/bin/app")};
  attribute::Attributes out;
  for (int i = 0; i < 10; ++i) (void)a->Attest(ctx, 1, found, &out);  // interpreters started
  for (auto _ : state) {
    if (a->Attest(ctx, 1, found, &out)) state.SkipWithError("attest");
    benchmark::DoNotOptimize(out);
  }
  a->Close();
}
// Wall time, because the echo runs in another process whose CPU time this thread's clock would
// miss.
BENCHMARK(BM_ExtensionRoundTrip)->UseRealTime();

}  // namespace
}  // namespace kelto::extension

BENCHMARK_MAIN();

// One tpm_ek proof and one tpm_devid proof through the registry-built
// attestors against a software TPM (swtpm on loopback): each proof opens
// the TPM, creates a fresh AK and closes the TPM.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "agent/internal/loginattestor/tpmtest/swtpm.h"
#include "agent/internal/loginattestor/table.h"
#include "protos/agent/v1/sessionapi/api.pb.h"

namespace {

using namespace kelto;  // NOLINT

// Shared body of both benchmarks. The attestor is looked up by type name and built once, outside
// the timing; only ProvideProof is measured, into a new message each time. The caller's tpm must
// outlive the call.
void RunProofs(benchmark::State& state, const std::string& type, const nlohmann::json& settings,
               tpmtest::SoftwareTPM& tpm) {
  loginattestor::Registry reg(xlog::NewNop(), tpmprovider::NewProvider(tpm.Tcti()));
  std::shared_ptr<loginattestor::LoginAttestor> a;
  if (auto err = reg.NewAttestor(attestortype::Type(type), settings, &a)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  for (auto _ : state) {
    com::kelto::agent::v1::session::Proof proof;
    if (auto err = a->ProvideProof(xcontext::Context::Background(), &proof)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(proof);
  }
}

void BM_EKProof(benchmark::State& state) {
  tpmtest::SoftwareTPM tpm;
  if (!tpm.ok()) return state.SkipWithError("swtpm did not start");
  // The certificate has to be in place before the first proof is requested.
  tpm.WriteEKCert("rsa");
  RunProofs(state, "tpm_ek", nlohmann::json::object(), tpm);
}
// Real time is needed because the TPM work runs outside this thread, where its CPU time would not
// be counted.
BENCHMARK(BM_EKProof)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DevIDProof(benchmark::State& state) {
  tpmtest::SoftwareTPM tpm;
  if (!tpm.ok()) return state.SkipWithError("swtpm did not start");
  // Argument 0 selects an RSA DevID key and 1 an ECC one. The EK certificate stays RSA, so only
  // the DevID key differs between the two runs.
  const std::string kind = state.range(0) == 0 ? "rsa" : "ecc";
  tpm.WriteEKCert("rsa");
  const auto d = tpm.MakeDevID(kind, 1, "", false);
  RunProofs(state, "tpm_devid",
            {{"devIDCertPath", d.cert_path}, {"devIDPubPath", d.pub_path}, {"devIDPrivPath", d.priv_path}}, tpm);
  state.SetLabel(kind + " DevID key");
}
BENCHMARK(BM_DevIDProof)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

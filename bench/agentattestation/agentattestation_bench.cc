// Agent attestors: one proof and one challenge answer per iteration for the
// attestors that sign (keys read from their files each time, as at a real
// login), and a full attestor-list login with static_key against the test
// central service on loopback.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "agent/internal/loginattestor/sshpop/sshpop.h"
#include "agent/internal/loginattestor/statickey/statickey.h"
#include "agent/internal/loginattestor/x509pop/x509pop.h"
#include "agent/internal/signersession/authmethod.h"
#include "agent/internal/signersession/client/client.h"
#include "agent/internal/signersession/client/session/session.h"
#include "common/core/base64.h"
#include "common/grpcfallback/clientconn.h"
#include "common/pemutil/pem.h"
#include "protos/agent/v1/sessionapi/api.pb.h"
#include "tests/centralservice/central.h"
#include "tests/testutil/tempdir.h"

namespace {

using namespace kelto;
namespace s = ::com::kelto::agent::v1::session;
using nlohmann::json;

// The parentheses make the redirection cover the whole command. Any failure aborts the process,
// since the benchmarks cannot run without the files made here.
void Sh(const std::string& cmd) {
  if (std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) != 0) std::abort();
}

std::string Slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The key files shared by the benchmarks. tmp must stay ahead of d, which is initialised from its
// path, and it keeps the directory alive as long as the object.
struct Material {
  testutil::TempDir tmp{"kelto-attest-bench"};
  std::string d = tmp.path();
  Material() {
    Sh("openssl genpkey -algorithm ed25519 -out " + d + "/static.key");
    // -nodes leaves the private keys unencrypted, so they can be loaded without a passphrase.
    Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/rsa.key -out " + d +
       "/rsa.crt -subj /CN=r -days 1");
    Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d + "/p256.key -out " + d +
       "/p256.crt -subj /CN=p -days 1");
    // The order matters: the CA key and the host key must exist before the last command signs
    // host.pub. That command makes a host certificate (-h) and writes it as host-cert.pub, the
    // name BM_SshPop loads.
    Sh("ssh-keygen -q -t ed25519 -N '' -f " + d + "/ssh_ca");
    Sh("ssh-keygen -q -t rsa -b 2048 -N '' -f " + d + "/host");
    Sh("ssh-keygen -q -s " + d + "/ssh_ca -I h -h -n h " + d + "/host.pub");
  }
};

// The files are made on first use and kept until the process exits. The benchmarks call this
// before their timed loops, so key generation is not measured.
Material& M() {
  static Material m;
  return m;
}

// The type and the JSON must fit the attestor passed in. The challenge is built once before the
// loop, so an iteration times only the proof and the answer; nothing here verifies the answer.
void ProofAndAnswer(benchmark::State& state, std::shared_ptr<loginattestor::LoginAttestor> a, const std::string& type,
                    const std::string& challenge_json) {
  s::Challenge c;
  c.set_type(type);
  c.mutable_data()->set_version("1.0");
  c.mutable_data()->set_data(challenge_json);
  const xcontext::Context ctx;
  for (auto _ : state) {
    // Both messages are new in each iteration, so no fields are left over from the one before.
    s::Proof p;
    s::ChallengeResponse r;
    if (auto err = a->ProvideProof(ctx, &p)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    if (auto err = a->RespondToChallenge(ctx, c, &r)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}

// A fixed 32-byte nonce gives each attestor the same challenge input in every run.
const std::string kNonce = core::Base64Encode(std::string(32, 'n'));
xlog::ContextLogger kLog;

void BM_StaticKey(benchmark::State& state) {
  std::shared_ptr<loginattestor::LoginAttestor> a;
  // The returned error tests true on failure, so this aborts when the attestor cannot be built.
  if (statickey::New(&kLog, {{"privateKeyPath", M().d + "/static.key"}}, &a)) std::abort();
  ProofAndAnswer(state, a, "static_key", json{{"nonce", kNonce}}.dump());
}
BENCHMARK(BM_StaticKey)->Unit(benchmark::kMicrosecond);

void BM_X509Pop(benchmark::State& state) {
  // Argument 0 selects the RSA key and 1 the P-256 key. The name picks the key file, the
  // certificate file and, below, the challenge member that fits the key type.
  const std::string kind = state.range(0) ? "p256" : "rsa";
  std::shared_ptr<loginattestor::LoginAttestor> a;
  if (x509pop::New(&kLog,
                   {{"privateKeyPath", M().d + "/" + kind + ".key"}, {"certificatePath", M().d + "/" + kind + ".crt"}},
                   &a)) {
    std::abort();
  }
  ProofAndAnswer(state, a, "x509pop",
                 json{{kind == "rsa" ? "rsa_signature" : "ecdsa_signature", {{"nonce", kNonce}}}}.dump());
  state.SetLabel(kind == "rsa" ? "RSA-2048" : "P-256");
}
BENCHMARK(BM_X509Pop)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_SshPop(benchmark::State& state) {
  std::shared_ptr<loginattestor::LoginAttestor> a;
  if (sshpop::New(&kLog, {{"hostKeyPath", M().d + "/host"}, {"hostCertPath", M().d + "/host-cert.pub"}}, &a)) {
    std::abort();
  }
  ProofAndAnswer(state, a, "ssh_pop", json{{"nonce", kNonce}}.dump());
  state.SetLabel("RSA-2048 host key");
}
BENCHMARK(BM_SshPop)->Unit(benchmark::kMicrosecond);

// A whole login: Login with the proof, the service's challenge, the signed
// answer checked by the service, the session. TLS on loopback.
void BM_AttestorListLogin(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  testutil::TempDir tmp("kelto-attest-login");
  namespace cs = centralservice;
  // Port 0 lets the system pick a free port, so the real address is known only after Start and is
  // read from endpoint(0) further down.
  cs::CentralService central(cs::Options{.listen = {"127.0.0.1:0"}, .tls_dir = tls ? tmp.path() + "/tls" : ""});
  // The service's expectation comes from the same key file the client signs with, so the login can
  // be accepted. It is registered before the service starts.
  cs::AttestorListLogin::Expectation e = cs::AttestorListLogin::FromFlag("static_key", Slurp(M().d + "/static.key"));
  e.fast_ed25519ph = true;
  central.attestor_list_login().Expect("static_key", e);
  if (!central.Start().ok()) std::abort();
  std::shared_ptr<signersession::MultiAttestationAuth> auth;
  if (signersession::NewMultiAttestationAuth(xlog::NewNop(), "cluster-1", "",
                                             {{"static_key", {{"privateKeyPath", M().d + "/static.key"}}}}, &auth)) {
    std::abort();
  }
  grpcfallback::DialOptions opts;
  if (tls) {
    // The CA file lies in the directory handed to the service, which starts out empty, so loading
    // it has to come after the service's setup.
    std::vector<pemutil::CertPtr> roots;
    (void)pemutil::LoadCertificates(tmp.path() + "/tls/" + cs::TestCA::kCAFile, &roots);
    (void)client::ConfigureTransportCredentials(true, roots, nullptr, &opts.credentials);
  }
  std::unique_ptr<grpcfallback::ClientConn> conn;
  (void)grpcfallback::ClientConn::NewClientConn({}, {central.endpoint(0).address()}, {}, opts, {}, &conn);
  // The manager gets a bare pointer to the connection. Being declared later, it is destroyed
  // first, and that order must be kept.
  auto m = session::Manager::NewManager(conn.get(), {.Log = xlog::NewNop(), .Component = "agent", .AuthMethod = auth});
  const xcontext::Context ctx;
  std::shared_ptr<const session::SessionInfo> info;
  std::vector<double> ms;
  for (auto _ : state) {
    // Each login is also timed by hand, because percentiles need the single samples and not just
    // the framework's average.
    const auto start = std::chrono::steady_clock::now();
    if (auto err = m->Get(ctx, true, &info)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  // If the first login fails there are no samples, and the indexing below would be out of range.
  // With 10 samples p50 is index 5 and p90 is index 9; with one sample both are index 0.
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
  }
  state.SetLabel(tls ? "tls" : "plaintext");
}
// Argument 0 runs the login in plaintext and 1 over TLS, so the difference between the two shows
// what TLS adds.
BENCHMARK(BM_AttestorListLogin)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();

// The session layer's hot and cold paths: handing out the cached session
// (every call to the central service does it), a full login against the
// test central service on loopback, and the Ed25519ph proof signature.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>

#include "common/clusterversionkey/proof.h"
#include "common/grpcfallback/clientconn.h"
#include "common/pemutil/pem.h"
#include "agent/internal/signersession/client/client.h"
#include "agent/internal/signersession/client/session/session.h"
#include "tests/centralservice/central.h"
#include "tests/testutil/tempdir.h"

namespace {

namespace cs = kelto::centralservice;
using namespace kelto;

// A central service with a registered cluster-version key, and a login
// method holding that key.
struct Fixture {
  std::unique_ptr<cs::CentralService> central;
  std::shared_ptr<signersession::ClusterVersionAuth> auth;
  testutil::TempDir tmp{"kelto-bench"};
  std::string dir = tmp.path();

  // Sets up both halves of the login under one id: the auth method loads the private key from a
  // PEM file, and the service registers the matching raw public key as "cv-1". The tls flag given
  // here must match the one given to Client().
  explicit Fixture(bool tls) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    std::string pem;
    (void)pemutil::EncodePKCS8PrivateKey(key, &pem);
    // A raw Ed25519 public key is 32 bytes. The length goes in as the buffer size and comes back
    // as the bytes written.
    std::string pub(32, '\0');
    size_t len = pub.size();
    EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &len);
    EVP_PKEY_free(key);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next line reads it.
    std::ofstream(dir + "/cvk.pem") << pem;
    (void)signersession::LoadClusterVersionAuthFromFile("cv-1", dir + "/cvk.pem", &auth);
    // Port 0 lets the system pick a free port, so callers must take the real address from
    // endpoint(0) after Start().
    central = std::make_unique<cs::CentralService>(cs::Options{
        .listen = {"127.0.0.1:0"}, .tls_dir = tls ? dir + "/tls" : "", .cluster_version_keys = {{"cv-1", pub}}});
    if (!central->Start().ok()) std::abort();
  }
  // Members are destroyed in reverse order, which would take tmp away before central. The explicit
  // reset ends the service while its directory still exists.
  ~Fixture() { central.reset(); }

  std::unique_ptr<client::SessionClient> Client(bool tls) {
    client::SessionClientConfig c;
    c.Endpoints = {central->endpoint(0).address()};
    c.EnableTLS = tls;
    // The CA file is read from the directory handed to the service as tls_dir, so this works only
    // on a Fixture built with tls set.
    if (tls) (void)pemutil::LoadCertificates(dir + "/tls/" + cs::TestCA::kCAFile, &c.SupplementalRoots);
    c.AuthMethod = auth;
    c.Log = xlog::NewNop();
    c.Component = "agent";
    std::unique_ptr<client::SessionClient> sc;
    if (auto err = client::SessionClient::NewSessionClient(c, &sc)) std::abort();
    return sc;
  }
};

// The benchmark library runs this whole function on each thread, so with 8 threads there are eight
// fixtures and eight managers, and the threads do not contend for one manager.
void BM_GetCachedSession(benchmark::State& state) {
  Fixture f(false);
  // The manager gets a raw pointer to conn. Declaring conn first means it is destroyed after the
  // manager.
  std::unique_ptr<grpcfallback::ClientConn> conn;
  (void)grpcfallback::ClientConn::NewClientConn({}, {f.central->endpoint(0).address()}, {}, {}, {}, &conn);
  auto m =
      session::Manager::NewManager(conn.get(), {.Log = xlog::NewNop(), .Component = "agent", .AuthMethod = f.auth});
  const xcontext::Context ctx;
  std::shared_ptr<const session::SessionInfo> s;
  // Log in before timing starts, so the loop measures only the cached path.
  if (m->Get(ctx, false, &s)) std::abort();
  for (auto _ : state) {
    xerrors::Error err = m->Get(ctx, false, &s);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_GetCachedSession)->Threads(1)->Threads(8);

void BM_WithSessionCached(benchmark::State& state) {
  Fixture f(false);
  auto sc = f.Client(false);
  const xcontext::Context ctx;
  const client::Callback noop = [](const xcontext::Context&, grpcfallback::Conn&) { return xerrors::Error(); };
  // The callback does no call, so what remains is the client's own cost of finding a session and
  // running the callback. Nothing uses the client before the loop, so a login needed by the first
  // call is spread over the iterations.
  for (auto _ : state) benchmark::DoNotOptimize(sc->WithSession(ctx, noop));
}
BENCHMARK(BM_WithSessionCached);

void BM_FullLogin(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  Fixture f(tls);
  std::unique_ptr<grpcfallback::ClientConn> conn;
  // For plaintext the options keep their defaults; only the TLS case fills in credentials.
  grpcfallback::DialOptions opts;
  if (tls) {
    std::vector<pemutil::CertPtr> roots;
    (void)pemutil::LoadCertificates(f.dir + "/tls/" + cs::TestCA::kCAFile, &roots);
    (void)client::ConfigureTransportCredentials(true, roots, nullptr, &opts.credentials);
  }
  (void)grpcfallback::ClientConn::NewClientConn({}, {f.central->endpoint(0).address()}, {}, opts, {}, &conn);
  auto m =
      session::Manager::NewManager(conn.get(), {.Log = xlog::NewNop(), .Component = "agent", .AuthMethod = f.auth});
  const xcontext::Context ctx;
  std::shared_ptr<const session::SessionInfo> s;
  for (auto _ : state) {
    // Passing true asks for a new session even though s already holds one; BM_GetCachedSession
    // passes false. The connection object is shared by all iterations.
    if (auto err = m->Get(ctx, true, &s)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.SetLabel(tls ? "tls" : "plaintext");
}
BENCHMARK(BM_FullLogin)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

struct Keys {
  std::vector<uint8_t> priv = std::vector<uint8_t>(crypto_sign_SECRETKEYBYTES);
  std::vector<uint8_t> pub = std::vector<uint8_t>(crypto_sign_PUBLICKEYBYTES);
  Keys() {
    // sodium_init returns 1 when the library is already initialised, which happens on repeated
    // runs, so only a negative result is a failure.
    if (sodium_init() < 0) std::abort();
    // libsodium takes the public key buffer first and the secret key second.
    crypto_sign_keypair(pub.data(), priv.data());
  }
};

void BM_Ed25519phSign(benchmark::State& state) {
  Keys k;
  // The digest is a fixed block of the prehash size, so hashing a message is not part of the
  // measured cost.
  const std::vector<uint8_t> digest(clusterversionkey::kPreHashSize, 7);
  clusterversionkey::Signature sig;
  for (auto _ : state) {
    benchmark::DoNotOptimize(clusterversionkey::Ed25519phSign(k.priv, digest, clusterversionkey::kProofContext, &sig));
  }
}
BENCHMARK(BM_Ed25519phSign);

void BM_Ed25519phVerify(benchmark::State& state) {
  Keys k;
  const std::vector<uint8_t> digest(clusterversionkey::kPreHashSize, 7);
  clusterversionkey::Signature sig;
  // Signing happens once, outside the timing. A failure aborts, since verifying an unset signature
  // would not measure the accepting path.
  if (!clusterversionkey::Ed25519phSign(k.priv, digest, clusterversionkey::kProofContext, &sig)) std::abort();
  for (auto _ : state) {
    benchmark::DoNotOptimize(clusterversionkey::Ed25519phVerify(k.pub, digest, clusterversionkey::kProofContext, sig));
  }
}
BENCHMARK(BM_Ed25519phVerify);

// The whole proof: nonce, digest and signature.
void BM_SignProof(benchmark::State& state) {
  Keys k;
  // The nonce must have the proof's nonce size. It stays the same, so the iterations all sign the
  // same input.
  const std::string nonce(clusterversionkey::kNonceSize, 'n');
  clusterversionkey::SignedProof p;
  for (auto _ : state) benchmark::DoNotOptimize(clusterversionkey::SignProof(k.priv, nonce, "identity", &p));
}
BENCHMARK(BM_SignProof);

}  // namespace

BENCHMARK_MAIN();

// Key generation per X.509-SVID key type against OpenSSL's own key
// generation of the same type, and a full X.509-SVID mint (key generation
// plus the call) over loopback against the test central service, next to
// one bare round trip on the same connection.
//
//   build/<dir>/bench/signerclient/signerclient_bench
// (runs kelto-test-central as a child process listening on 127.0.0.1 only).
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "agent/signerclient/attributes.h"
#include "agent/signerclient/client.h"
#include "agent/internal/crypto/keytype/keytype.h"
#include "agent/internal/signersession/authmethod.h"
#include "agent/internal/signersession/client/client.h"
#include "common/x509util/x509util.h"
#include "protos/grpc/health/v1/health.pb.h"
#include "tests/centralservice/methods.h"
#include "tests/testutil/central_process.h"

namespace kelto::signerclient {
namespace {

namespace cs = ::kelto::centralservice;
using keytype::KeyType;

constexpr KeyType kTypes[] = {KeyType::kRSA2048, KeyType::kRSA3072, KeyType::kRSA4096, KeyType::kECP256,
                              KeyType::kECP384};

void BM_KeyTypeGenerate(benchmark::State& state) {
  const auto type = static_cast<KeyType>(state.range(0));
  state.SetLabel(keytype::String(type));
  for (auto _ : state) {
    pemutil::KeyPtr key;
    if (auto err = keytype::DefaultGenerator().GenerateKey(type, &key)) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(key);
  }
}

// The same key made with OpenSSL's key generation context directly.
void BM_RawOpenSSLGenerate(benchmark::State& state) {
  const auto type = static_cast<KeyType>(state.range(0));
  state.SetLabel(keytype::String(type));
  for (auto _ : state) {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    switch (type) {
      case KeyType::kRSA2048:
      case KeyType::kRSA3072:
      case KeyType::kRSA4096: {
        const int bits = type == KeyType::kRSA2048 ? 2048 : type == KeyType::kRSA3072 ? 3072 : 4096;
        ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits);
        break;
      }
      default:
        ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, type == KeyType::kECP256 ? NID_X9_62_prime256v1 : NID_secp384r1);
        break;
    }
    if (EVP_PKEY_keygen(ctx, &key) != 1) state.SkipWithError("keygen failed");
    benchmark::DoNotOptimize(key);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
  }
}

void KeyTypes(benchmark::internal::Benchmark* b) {
  for (KeyType t : kTypes) b->Arg(static_cast<int>(t));
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_KeyTypeGenerate)->Apply(KeyTypes);
BENCHMARK(BM_RawOpenSSLGenerate)->Apply(KeyTypes);

// The test central service as a child process on 127.0.0.1, so that its
// OpenSSL work does not share this process's locks, and a logged-in session
// client.
class Loopback {
 public:
  static Loopback& Get() {
    static Loopback env;
    return env;
  }

  Client& client() { return *client_; }
  client::SessionClient& session() { return central_.session(); }

  ~Loopback() { client_.reset(); }

 private:
  Loopback() {
    if (auto err = NewClient({.SessionClient = SessionOf(central_.session()), .Log = xlog::NewNop()}, &client_)) {
      throw std::runtime_error(err.Message());
    }
    // Log in now, so that no measured call pays for it.
    ::grpc::health::v1::HealthCheckRequest req;
    ::grpc::health::v1::HealthCheckResponse resp;
    auto err = central_.session().WithSession(xcontext::Context::Background(),
                                              [&](const xcontext::Context& ctx, grpcfallback::Conn& conn) {
                                                return conn.Invoke(ctx, cs::methods::kHealthCheck, req, &resp);
                                              });
    if (err) throw std::runtime_error(err.Message());
  }

  testutil::CentralProcess central_{KELTO_TEST_CENTRAL_BINARY};
  std::shared_ptr<Client> client_;
};

// Key generation plus MintX509SVID over loopback, the chain parsed and
// checked against the key.
void BM_MintX509SVID(benchmark::State& state) {
  const auto type = static_cast<KeyType>(state.range(0));
  state.SetLabel(keytype::String(type));
  Client& c = Loopback::Get().client();
  const attestor::Report report{.Attributes =
                                    attribute::Attributes{attribute::Origin("linux").MakeAttribute({"uid"}, "1000")}};
  for (auto _ : state) {
    pemutil::KeyPtr key;
    if (auto err = keytype::DefaultGenerator().GenerateKey(type, &key)) state.SkipWithError(err.Message().c_str());
    MintX509SVIDResult r;
    if (auto err = c.MintX509SVID(xcontext::Context::Background(), key, report, &r)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MintX509SVID)
    ->Arg(static_cast<int>(KeyType::kECP256))
    ->Arg(static_cast<int>(KeyType::kRSA2048))
    ->Unit(benchmark::kMicrosecond);

// The MintX509SVID call alone with a request built once: transport and the
// service's own work (parsing the key, issuing the certificate), none of the
// client's.
void BM_MintCallOnly(benchmark::State& state) {
  const auto type = static_cast<KeyType>(state.range(0));
  state.SetLabel(keytype::String(type));
  client::SessionClient& sc = Loopback::Get().session();
  pemutil::KeyPtr key;
  if (auto err = keytype::DefaultGenerator().GenerateKey(type, &key)) state.SkipWithError(err.Message().c_str());
  agentapi::MintX509SVIDRequest req;
  if (auto err = x509util::MarshalPKIXPublicKey(key.get(), req.mutable_pkix()->mutable_data())) {
    state.SkipWithError(err.Message().c_str());
  }
  *req.mutable_workload_attributes() =
      AttributesToProto(attribute::Attributes{attribute::Origin("linux").MakeAttribute({"uid"}, "1000")});
  agentapi::MintX509SVIDResponse resp;
  for (auto _ : state) {
    auto err =
        sc.WithSession(xcontext::Context::Background(), [&](const xcontext::Context& ctx, grpcfallback::Conn& conn) {
          return conn.Invoke(ctx, cs::methods::kMintX509SVID, req, &resp);
        });
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_MintCallOnly)
    ->Arg(static_cast<int>(KeyType::kECP256))
    ->Arg(static_cast<int>(KeyType::kRSA2048))
    ->Unit(benchmark::kMicrosecond);

// One unary call on the same session and connection that does no work on
// the server: the health check.
void BM_RoundTrip(benchmark::State& state) {
  client::SessionClient& sc = Loopback::Get().session();
  ::grpc::health::v1::HealthCheckRequest req;
  ::grpc::health::v1::HealthCheckResponse resp;
  for (auto _ : state) {
    auto err =
        sc.WithSession(xcontext::Context::Background(), [&](const xcontext::Context& ctx, grpcfallback::Conn& conn) {
          return conn.Invoke(ctx, cs::methods::kHealthCheck, req, &resp);
        });
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelto::signerclient

BENCHMARK_MAIN();

// Verifying a workload token once its issuer's key is at hand: parse, check
// the signature, decode and validate the claims.
#include <benchmark/benchmark.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "agent/internal/jwtverify/jwtverify.h"
#include "agent/internal/jwtverify/jwttest/jwttest.h"

namespace kelto::jwtverify {
namespace {

// Signing and key parsing happen once, before the loop, so an iteration times only ParseSigned and
// VerifyWithKeys on the same token.
void Verify(benchmark::State& state, const jwttest::SigningKey& signer, const std::string& alg) {
  // Seconds since the epoch plus one hour: at 1700000000 the token gets exp 1700003600, so it does
  // not expire during a normal run.
  const int64_t exp =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      3600;
  nlohmann::json claims{{"iss", "https://issuer.example"},
                        {"aud", "https://kelto.dev"},
                        {"exp", exp},
                        {"sub", "repo:org/app:ref:refs/heads/main"},
                        {"groups", {"a", "b"}}};
  const std::string jws = signer.Sign(alg, "k", claims.dump());
  std::vector<JWK> keys(1);
  // SkipWithError does not return from the function, but after it the timed loop runs no
  // iterations.
  if (ParseJWK(signer.PublicJWK("k"), &keys[0])) state.SkipWithError("key");
  Expected want{.audiences = {"https://kelto.dev"}};
  for (auto _ : state) {
    // Token, claims and JSON output are made anew each time, so their construction and destruction
    // are part of the measured cost.
    Token tok;
    if (ParseSigned(jws, AllowedAlgorithms(), &tok)) state.SkipWithError("parse");
    nlohmann::json out;
    RegisteredClaims rc;
    if (VerifyWithKeys(tok, keys, &rc, want, &out)) state.SkipWithError("verify");
    benchmark::DoNotOptimize(out);
  }
}

void BM_VerifyRS256(benchmark::State& state) {
  // The library may call this function several times while settling the iteration count; the
  // static key is generated only once.
  static const auto key = jwttest::SigningKey::RSA(2048);
  Verify(state, key, "RS256");
}
void BM_VerifyES256(benchmark::State& state) {
  static const auto key = jwttest::SigningKey::EC(256);
  Verify(state, key, "ES256");
}
BENCHMARK(BM_VerifyRS256);
BENCHMARK(BM_VerifyES256);

}  // namespace
}  // namespace kelto::jwtverify

BENCHMARK_MAIN();

// Describes a caller by the claims of a token a trusted third party issued
// to it, presented in the call's metadata: the issuer must be allowed, the
// signature must check with the issuer's published key and the audience
// must be ours. Every claim becomes a jwt.claim.* attribute. A call without
// a token gets no attributes and no error.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/workloadattestor/attestor.h"
#include "agent/internal/workloadattestor/jwtattestor/issuer.h"
#include "common/clock/clock.h"
#include "agent/internal/jwkscache/manager.h"
#include "agent/internal/jwtverify/jwtverify.h"
#include "agent/internal/jwtverify/keyfinder.h"
#include "common/xlog/logger.h"

namespace kelto::jwtattestor {

// The audience every accepted token must name.
inline constexpr std::string_view kDefaultExpectedAudience = "https://kelto.dev";

class JWTFetcher {
 public:
  virtual ~JWTFetcher() = default;
  virtual xerrors::Error GetJWTFromInboundContext(const xcontext::Context& ctx, jwtverify::Token* out) const = 0;
};

// Where a workload presents its identity-exchange token: the call's
// incoming metadata.
inline constexpr std::string_view kIdentityExchangeMetadataKey = "identity-exchange-token";

// "no identity exchange token found in context": the call carries no token,
// which is not a failure of the attestation.
const xerrors::Error& ErrNoIdentityExchangeToken();

// The first value of kIdentityExchangeMetadataKey in the call's incoming
// metadata, parsed (not verified) as a compact JWS with one of the allowed
// asymmetric algorithms; ErrNoIdentityExchangeToken without one.
std::shared_ptr<const JWTFetcher> NewIdentityExchangeFetcher();

struct Config {
  xlog::ContextLogger Log;
  // Required: who may issue tokens, and where a call's token is found.
  std::shared_ptr<const IssuerAllowListFetcher> AllowList;
  std::shared_ptr<const JWTFetcher> Fetcher;
  // The issuers' keys; empty: a key manager that fetches them, built from
  // the three settings below.
  std::shared_ptr<jwtverify::JWKProvider> Provider;
  // PEM file of roots trusted beside the system's for key fetches; empty:
  // the system's alone.
  std::string RootCAPath;
  // What token times and key lifetimes are measured on; real time when empty.
  clock::Clock Clock;
  // Further key manager options (tests: a clock, a resolver transport).
  std::vector<jwkscache::Option> ManagerOptions;
  std::string ExpectedAudience{kDefaultExpectedAudience};
};

class Attestor final : public workloadattestor::WorkloadAttestor {
 public:
  // Reads the roots file now; fetches no key. ctx is not used.
  static xerrors::Error Create(const xcontext::Context& ctx, Config cfg, std::unique_ptr<Attestor>* out);

  xerrors::Error Attest(const xcontext::Context& ctx, int pid, attribute::Attributes* out) override;
  std::string Name() const override { return "jwt"; }

 private:
  explicit Attestor(Config cfg) : config_(std::move(cfg)) {}
  Config config_;
};

}  // namespace kelto::jwtattestor

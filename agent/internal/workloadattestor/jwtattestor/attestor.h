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
#include "common/jwkscache/manager.h"
#include "common/jwtverify/jwtverify.h"
#include "common/jwtverify/keyfinder.h"
#include "common/xlog/logger.h"

namespace kelto::jwtattestor {

// The audience every accepted token must name.
inline constexpr std::string_view kDefaultExpectedAudience = "https://kelto.dev";

class JWTFetcher {
 public:
  virtual ~JWTFetcher() = default;
  virtual xerrors::Error GetJWTFromInboundContext(const xcontext::Context& ctx, jwtverify::Token* out) const = 0;
};

// Reads the "identity-exchange-token" of the call's incoming metadata.
std::shared_ptr<const JWTFetcher> NewIdentityExchangeFetcher();

struct Settings {
  // PEM file of roots trusted beside the system's for key fetches; empty:
  // the system's alone.
  std::string root_ca_path;
  std::string expected_audience{kDefaultExpectedAudience};
  // What token times and key lifetimes are measured on; real time when empty.
  clock::Clock clock;
  // Further key manager options (tests: a clock, a resolver transport).
  std::vector<jwkscache::Option> manager_options;
};

// ctx is not used.
xerrors::Error New(const xcontext::Context& ctx, const Settings& settings,
                   std::shared_ptr<const IssuerAllowListFetcher> allow_list, std::shared_ptr<const JWTFetcher> jwt,
                   xlog::ContextLogger log, std::unique_ptr<workloadattestor::Attestor>* out);

xerrors::Error NewWithProvider(std::shared_ptr<jwtverify::JWKProvider> provider,
                               std::shared_ptr<const IssuerAllowListFetcher> allow_list,
                               std::shared_ptr<const JWTFetcher> jwt, xlog::ContextLogger log,
                               std::string expected_audience, clock::Clock clk,
                               std::unique_ptr<workloadattestor::Attestor>* out);

}  // namespace kelto::jwtattestor

// Validation of JWT-SVIDs that workloads present: the token's form, its
// signature against the JWT bundle of the trust domain in its subject, and
// its registered claims against the expected audiences and the time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/clock/clock.h"
#include "common/spiffe/bundle.h"
#include "common/spiffe/id.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace kelto::jwtsvid {

// The nine signature algorithms a JWT-SVID may use.
inline constexpr std::string_view kAllowedAlgorithms[] = {"RS256", "RS384", "RS512", "ES256", "ES384",
                                                          "ES512", "PS256", "PS384", "PS512"};

// Matched through wrapping with xerrors::Is.
const xerrors::Error& ErrTokenExpired();     // "token has expired"
const xerrors::Error& ErrInvalidAudience();  // "invalid audience"

// Looks up the JWT bundle of a trust domain; null when there is none.
using JWTBundleSource = std::function<std::shared_ptr<const spiffe::JWTBundle>(const spiffe::TrustDomain&)>;
// A source over a shared set, which it keeps alive; null finds nothing.
JWTBundleSource JWTBundleSourceOf(std::shared_ptr<const spiffe::JWTBundleSet> set);

struct Validated {
  spiffe::ID id;
  // Every claim of the token, registered or not, as decoded JSON (an object).
  std::shared_ptr<const nlohmann::json> claims;
};

// Checks the token at the clock's wall time. The context is not consulted.
xerrors::Error ValidateToken(const xcontext::Context& ctx, const clock::Clock& clk, std::string_view token,
                             const JWTBundleSource& bundles, const std::vector<std::string>& audiences, Validated* out);

}  // namespace kelto::jwtsvid

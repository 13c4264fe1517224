// The identity-exchange token a workload presents in its call's metadata.
#pragma once

#include <string_view>

#include "agent/internal/jwtverify/jwtverify.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace kelto::identityexchange {

inline constexpr std::string_view kMetadataKey = "identity-exchange-token";

// "no identity exchange token found in context"
const xerrors::Error& ErrNoIdentityExchangeToken();

class JWTFetcher {
 public:
  // The first value of kMetadataKey in the call's incoming metadata, parsed
  // (not verified) as a compact JWS with one of the allowed asymmetric
  // algorithms.
  xerrors::Error GetJWTFromInboundContext(const xcontext::Context& ctx, jwtverify::Token* out) const;
};

}  // namespace kelto::identityexchange

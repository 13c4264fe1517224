/*
 * Takes the identity exchange token from an incoming call's metadata and parses it, keeping a call
 * without a token, which gives the sentinel error, apart from one whose token does not parse.
 */
#include "agent/internal/identityexchange/context.h"

#include "common/grpcruntime/metadata.h"

namespace kelto::identityexchange {

const xerrors::Error& ErrNoIdentityExchangeToken() {
  static const xerrors::Error e = xerrors::Sentinel("no identity exchange token found in context");
  return e;
}

xerrors::Error JWTFetcher::GetJWTFromInboundContext(const xcontext::Context& ctx, jwtverify::Token* out) const {
  const grpcruntime::Metadata* md = grpcruntime::IncomingMetadata(ctx);
  // A call with no incoming metadata gives the same error as one that lacks the key.
  if (!md) return ErrNoIdentityExchangeToken();
  auto value = md->First(kMetadataKey);
  if (!value) return ErrNoIdentityExchangeToken();
  if (auto err = jwtverify::ParseSigned(*value, jwtverify::AllowedAlgorithms(), out))
    return xerrors::Wrap(err, "failed to parse identity exchange token as JWT");
  return {};
}

}  // namespace kelto::identityexchange

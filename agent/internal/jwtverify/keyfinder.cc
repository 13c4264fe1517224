/*
 * Looks up the one verification key that matches a token's key identifier through the provider,
 * and refuses an empty identifier before the provider is asked.
 */
#include "agent/internal/jwtverify/keyfinder.h"

namespace kelto::jwtverify {

xerrors::Error RemoteKeyFinder::FindKeys(const xcontext::Context& ctx, const std::string& kid,
                                         std::vector<JWK>* out) const {
  if (kid.empty()) return xerrors::New("OIDC token missing kid header");
  JWK key;
  if (auto err = provider_->GetKey(ctx, address_, is_jwks_, kid, &key))
    return xerrors::Wrapf(err, "failed to get key %q", kid);
  out->assign({std::move(key)});
  return {};
}

}  // namespace kelto::jwtverify

// Verification keys fetched through a key provider: the issuer's published
// key set, looked up by the token's key identifier.
#pragma once

#include <string>
#include <vector>

#include "agent/internal/jwtverify/key.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace kelto::jwtverify {

class JWKProvider {
 public:
  virtual ~JWKProvider() = default;
  // The key `kid` of the key set at `address` (is_jwks) or of the issuer at
  // `address`, found by discovery.
  virtual xerrors::Error GetKey(const xcontext::Context& ctx, const std::string& address, bool is_jwks,
                                const std::string& kid, JWK* out) = 0;
};

class RemoteKeyFinder {
 public:
  RemoteKeyFinder(JWKProvider* provider, std::string address, bool is_jwks)
      : provider_(provider), address_(std::move(address)), is_jwks_(is_jwks) {}

  xerrors::Error FindKeys(const xcontext::Context& ctx, const std::string& kid, std::vector<JWK>* out) const;

 private:
  JWKProvider* provider_;
  std::string address_;
  bool is_jwks_;
};

}  // namespace kelto::jwtverify

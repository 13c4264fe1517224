// JSON Web Keys (RFC 7517, key parameters of RFC 7518 and RFC 8037) for the
// key kinds SVIDs use: RSA, ECDSA on P-256, P-384 and P-521, and Ed25519.
// Bundles publish their JWT and WIT authorities as key sets, the WIT-SVID
// mint sends its confirmation key as a JWK, and the WIT-SVID stream hands the
// workload its private proof-of-possession key in this form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/pemutil/openssl.h"
#include "common/xerrors/errors.h"

namespace kelto::spiffe {

struct JWK {
  // A public key, or a private key (then both halves are written).
  pemutil::KeyPtr Key;
  std::string KeyID;      // "kid"; left out when empty
  std::string Algorithm;  // "alg"; left out when empty
  std::string Use;        // "use"; left out when empty
  // "x5c": base64 DER certificates; left out when empty.
  std::vector<pemutil::CertPtr> Certificates;

  // A key is present and holds no private half.
  bool IsPublic() const;
};

// True when the key holds its private half (RSA private exponent, EC private
// scalar, Ed25519 seed).
bool HasPrivateKey(const evp_pkey_st* key);

// The public half of a key as a key of its own; a public key is returned as
// it is.
xerrors::Error PublicKeyOf(const pemutil::KeyPtr& key, pemutil::KeyPtr* out);

// The JSON text of the key. Fails for absent keys and key kinds outside the
// list above ("unsupported key type ...").
xerrors::Error MarshalJWK(const JWK& jwk, std::string* out);

// One JWK from its JSON text. Private members ("d" and the RSA factors) make
// a private key.
xerrors::Error ParseJWK(std::string_view json, JWK* out);

// A JWK set document {"keys":[...]} of the keys in order.
xerrors::Error MarshalJWKS(const std::vector<JWK>& keys, std::string* out);

// The keys of a JWK set document, in order. Entries of an unknown key type
// are skipped, as the set format asks; malformed entries of a known type fail.
xerrors::Error ParseJWKS(std::string_view json, std::vector<JWK>* out);

// Whether two keys are the same public key.
bool PublicKeysEqual(const evp_pkey_st* a, const evp_pkey_st* b);

}  // namespace kelto::spiffe

/*
 * Translates key types to and from their names and generates private keys with OpenSSL. The kTypes
 * table serves both directions, so a new type needs an entry there, a case in GenerateKey and a
 * mention in FromString's error text. The default generator only forwards to the free GenerateKey.
 */
#include "common/crypto/keytype/keytype.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "common/core/format.h"

namespace kelto::keytype {
namespace {

struct Entry {
  KeyType type;
  std::string_view name;
};
constexpr Entry kTypes[] = {
    {KeyType::kRSA2048, "rsa-2048"}, {KeyType::kRSA3072, "rsa-3072"}, {KeyType::kRSA4096, "rsa-4096"},
    {KeyType::kECP256, "ec-p256"},   {KeyType::kECP384, "ec-p384"},
};

// Takes ownership of key. Null is how the OpenSSL generators report failure; *out is then left as
// it was.
xerrors::Error Generated(EVP_PKEY* key, std::string_view what, pemutil::KeyPtr* out) {
  if (key == nullptr) return xerrors::Wrap(xerrors::New(pemutil::TakeOpenSSLError("key generation failed")), what);
  *out = pemutil::KeyPtr(key, pemutil::EvpPkeyDeleter());
  return {};
}

class DefaultKeyGenerator final : public Generator {
 public:
  xerrors::Error GenerateKey(KeyType t, pemutil::KeyPtr* out) override { return keytype::GenerateKey(t, out); }
};

}  // namespace

std::string String(KeyType t) {
  if (t == KeyType::kUnset) return "UNSET";
  for (const auto& e : kTypes) {
    if (e.type == t) return std::string(e.name);
  }
  return core::Sprintf("UNKNOWN(%d)", static_cast<int>(t));
}

// An empty name selects RSA-2048. Matching is exact, and an unknown name resets *out to kUnset, so
// no earlier value survives a failed parse.
xerrors::Error FromString(std::string_view name, KeyType* out) {
  if (name.empty()) {
    *out = KeyType::kRSA2048;
    return {};
  }
  for (const auto& e : kTypes) {
    if (e.name == name) {
      *out = e.type;
      return {};
    }
  }
  *out = KeyType::kUnset;
  return xerrors::Newf("unsupported key type %q: must be one of [rsa-2048 rsa-3072 rsa-4096 ec-p256 ec-p384]", name);
}

Generator& DefaultGenerator() {
  // Built on the first call, which the language makes safe across threads.
  static DefaultKeyGenerator gen;
  return gen;
}

xerrors::Error GenerateKey(KeyType t, pemutil::KeyPtr* out) {
  switch (t) {
    case KeyType::kRSA2048:
      return Generated(EVP_RSA_gen(2048), "generating RSA-2048 key", out);
    case KeyType::kRSA3072:
      return Generated(EVP_RSA_gen(3072), "generating RSA-3072 key", out);
    case KeyType::kRSA4096:
      return Generated(EVP_RSA_gen(4096), "generating RSA-4096 key", out);
    case KeyType::kECP256:
      return Generated(EVP_EC_gen("P-256"), "generating EC P-256 key", out);
    case KeyType::kECP384:
      return Generated(EVP_EC_gen("P-384"), "generating EC P-384 key", out);
    // kUnset ends here too, with *out untouched.
    default:
      return xerrors::Newf("unknown key type %q", String(t));
  }
}

}  // namespace kelto::keytype

/*
 * Converts private keys between their parsed and PKCS#8 DER forms for the update records, and
 * supplies the credential store that remembers nothing.
 */
#include "agent/internal/credrecords/credrecords.h"

#include <openssl/crypto.h>

#include "common/x509util/x509util.h"

namespace kelto::credrecords {
namespace {

class StreamLocalStore final : public X509SVIDStore {
 public:
  bool Load(const xcontext::Context&, X509SVIDCredential*) override { return false; }
  void Store(const xcontext::Context&, const X509SVIDCredential&) override {}
};

}  // namespace

xerrors::Error EncodePrivateKey(const evp_pkey_st* key, std::shared_ptr<const std::string>* out) {
  auto der = std::make_unique<std::string>();
  if (xerrors::Error err = x509util::MarshalPKCS8PrivateKey(key, der.get())) return err;
  *out = std::shared_ptr<const std::string>(der.release(), [](const std::string* s) {
    // The wipe has to come before the delete, while the string still owns its buffer; it covers
    // size() bytes.
    OPENSSL_cleanse(const_cast<char*>(s->data()), s->size());
    delete s;
  });
  return {};
}

xerrors::Error ParsedPrivateKey(const X509SVIDUpdate& u, pemutil::KeyPtr* out) {
  // A parsed key wins over an encoded one. With neither, *out becomes null and the call still
  // succeeds, so callers must check for null.
  if (u.X509SVID.PrivateKey || !u.PrivateKeyDER) {
    *out = u.X509SVID.PrivateKey;
    return {};
  }
  return x509util::ParsePKCS8PrivateKey(*u.PrivateKeyDER, out);
}

std::shared_ptr<X509SVIDStore> NewStreamLocalStore() {
  return std::make_shared<StreamLocalStore>();
}

}  // namespace kelto::credrecords

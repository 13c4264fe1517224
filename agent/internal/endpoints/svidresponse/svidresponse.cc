/*
 * Encodes bundle sets, keys and chains to DER for credential responses. Bundle encodings are
 * memoised per set, and a key's encoding is kept until another key arrives or an update brings its
 * own; chains are encoded afresh on each call.
 */
#include "agent/internal/endpoints/svidresponse/svidresponse.h"

#include "common/x509util/x509util.h"

namespace kelto::svidresponse {

X509BundleDER EncodeX509Bundles(const spiffe::X509BundleSet* set) {
  X509BundleDER out;
  if (set == nullptr) return out;
  for (const auto& [td, bundle] : set->Map()) {
    out.emplace_back(td, x509util::DERFromCertificates(bundle->X509Authorities()));
  }
  return out;
}

std::shared_ptr<const X509BundleDER> Encodings::X509(const std::shared_ptr<const spiffe::X509BundleSet>& set) {
  std::shared_ptr<const X509BundleDER> out;
  // Encoding certificates already parsed does not fail.
  (void)memo_.Get(
      set,
      [&](X509BundleDER* m) {
        *m = EncodeX509Bundles(set.get());
        return xerrors::Error();
      },
      &out);
  return out;
}

xerrors::Error KeyDER::Get(const credrecords::X509SVIDUpdate& u, const std::string** out) {
  if (u.PrivateKeyDER) {
    key_.reset();
    der_.clear();
    *out = u.PrivateKeyDER.get();
    return {};
  }
  const spiffe::KeyPtr& key = u.X509SVID.PrivateKey;
  // The second test matters for a null key, which equals an empty cache and would otherwise be
  // answered with empty bytes. key_ is set last, so a failed encoding is tried again.
  if (key != key_ || !key_) {
    key_.reset();
    der_.clear();
    if (xerrors::Error err = x509util::MarshalPKCS8PrivateKey(key.get(), &der_)) {
      return xerrors::Wrap(err, "failed to marshal X509-SVID private key");
    }
    key_ = key;
  }
  *out = &der_;
  return {};
}

std::string ChainDER(const credrecords::X509SVIDUpdate& u) {
  return x509util::DERFromCertificates(u.X509SVID.Certificates);
}

}  // namespace kelto::svidresponse

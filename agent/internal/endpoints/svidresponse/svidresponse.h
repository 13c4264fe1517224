// The response builders of the credential streams, shared by the Workload
// API and the broker's subscriptions, whose messages have the same shape.
// Encoding is most of a response's cost, and a change reaches thousands of
// streams at once: a bundle set's authorities are encoded once for every
// stream (Encodings, one per service), and a stream keeps its key's PKCS#8
// form while the key stays (X509SVIDBuilder, one per stream).
#pragma once

#include <google/protobuf/map.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/credrecords/credrecords.h"
#include "common/spiffe/bundlesetmemo.h"
#include "common/xerrors/errors.h"

namespace kelto::svidresponse {

// The DER of every trust domain's X.509 authorities in one bundle set.
using X509BundleDER = std::vector<std::pair<spiffe::TrustDomain, std::string>>;

// The encodings of the current bundle set, shared by every stream of a
// service.
class Encodings {
 public:
  // The encoded authorities of set (which may be null): made once for the
  // same set.
  std::shared_ptr<const X509BundleDER> X509(const std::shared_ptr<const spiffe::X509BundleSet>& set);

 private:
  spiffe::BundleSetMemo<X509BundleDER> memo_;
};

// The encoded authorities of set, made afresh.
X509BundleDER EncodeX509Bundles(const spiffe::X509BundleSet* set);

// The PKCS#8 form of an update's private key: the one the update carries,
// else made from the parsed key and kept while the same key is asked for.
// *out lives as long as u and this.
class KeyDER {
 public:
  xerrors::Error Get(const credrecords::X509SVIDUpdate& u, const std::string** out);

 private:
  spiffe::KeyPtr key_;
  std::string der_;
};

// The SVID's chain in DER.
std::string ChainDER(const credrecords::X509SVIDUpdate& u);

// The encoded bundles as a map from trust domain ID to DER.
template <class Map>
void FillX509Bundles(const X509BundleDER& bundles, Map* out) {
  for (const auto& [td, der] : bundles) (*out)[td.IDString()] = der;
}

// One SVID with its key and own trust domain's bundle, the other trust
// domains' bundles as federated. missing_bundle (one %q) is the error text
// when the SVID's own trust domain has no bundle.
template <class Resp>
xerrors::Error FillX509SVID(const credrecords::X509SVIDUpdate& u, const std::string& key_der,
                            const X509BundleDER& bundles, const char* missing_bundle, Resp* out) {
  const spiffe::TrustDomain& own = u.X509SVID.ID.trust_domain();
  const std::string* own_der = nullptr;
  for (const auto& [td, der] : bundles) {
    if (td == own) own_der = &der;
  }
  if (own_der == nullptr) return xerrors::Statusf(xerrors::Code::kInternal, missing_bundle, own.Name());
  auto* svid = out->add_svids();
  svid->set_spiffe_id(u.X509SVID.ID.String());
  svid->set_x509_svid(ChainDER(u));
  svid->set_x509_svid_key(key_der);
  svid->set_bundle(*own_der);
  auto* federated = out->mutable_federated_bundles();
  for (const auto& [td, der] : bundles) {
    if (td != own) (*federated)[td.IDString()] = der;
  }
  return {};
}

// The X.509-SVID responses of one stream. The chain is encoded for each
// response rather than held by thousands of waiting streams.
class X509SVIDBuilder {
 public:
  X509SVIDBuilder(std::shared_ptr<Encodings> enc, const char* missing_bundle)
      : enc_(std::move(enc)), missing_bundle_(missing_bundle) {}

  template <class Resp>
  xerrors::Error Build(const credrecords::X509SVIDUpdate& u, Resp* out) {
    const std::string* key = nullptr;
    if (xerrors::Error err = key_.Get(u, &key)) return err;
    return FillX509SVID(u, *key, *enc_->X509(u.X509Bundles), missing_bundle_, out);
  }

 private:
  const std::shared_ptr<Encodings> enc_;
  const char* const missing_bundle_;
  KeyDER key_;
};

// Each trust domain's key set document; failure (one %q) wraps a failed
// encoding.
template <class Set, class Map>
xerrors::Error FillKeySetBundles(const Set* set, Map* out, const char* failure) {
  if (set == nullptr) return {};
  for (const auto& [td, bundle] : set->Map()) {
    std::string doc;
    if (xerrors::Error err = bundle->Marshal(&doc)) return xerrors::Wrapf(err, failure, td.IDString());
    (*out)[td.IDString()] = std::move(doc);
  }
  return {};
}

}  // namespace kelto::svidresponse

// Trust bundles: the X.509 authorities, JWT authorities and WIT authorities
// of one trust domain, alone (X509Bundle, JWTBundle, WITBundle) or together
// with a refresh hint and a sequence number (Bundle, the SPIFFE bundle), and
// sets of bundles keyed by trust domain.
//
// A bundle is an ordinary value while it is being built; once shared (in a
// set, through a shared_ptr<const ...>) it is not changed again, so any
// number of threads may read it. Certificates and keys inside are shared
// OpenSSL objects that are never changed after parsing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/duration.h"
#include "common/pemutil/openssl.h"
#include "common/spiffe/id.h"
#include "common/xerrors/errors.h"

namespace kelto::spiffe {

using pemutil::CertPtr;
using pemutil::KeyPtr;

// JWK "use" values of the SPIFFE bundle format.
inline constexpr std::string_view kUseX509SVID = "x509-svid";
inline constexpr std::string_view kUseJWTSVID = "jwt-svid";
inline constexpr std::string_view kUseWITSVID = "wit-svid";

// Public keys by key ID, ordered by key ID.
using KeyAuthorities = std::map<std::string, KeyPtr>;

// Whether two certificates have the same DER encoding.
bool CertificatesEqual(const x509_st* a, const x509_st* b);

// The X.509 authorities of one trust domain.
class X509Bundle {
 public:
  explicit X509Bundle(TrustDomain td) : td_(std::move(td)) {}
  X509Bundle(TrustDomain td, std::vector<CertPtr> authorities);

  const TrustDomain& trust_domain() const { return td_; }
  const std::vector<CertPtr>& X509Authorities() const { return authorities_; }
  // Appends the certificate unless an equal one is present.
  void AddX509Authority(CertPtr cert);
  bool HasX509Authority(const x509_st* cert) const;
  bool Empty() const { return authorities_.empty(); }
  bool Equal(const X509Bundle& other) const;

 private:
  TrustDomain td_;
  std::vector<CertPtr> authorities_;
};

// Signing keys by key ID: the JWT authorities (JWTBundle) or the WIT
// authorities (WITBundle) of one trust domain. Serialised as a JWK set whose
// keys carry their "kid" and the bundle's "use".
class KeySetBundle {
 public:
  const TrustDomain& trust_domain() const { return td_; }
  const KeyAuthorities& Authorities() const { return keys_; }
  // Fails for an empty key ID ("keyID cannot be empty"); replaces the key of
  // a present ID.
  xerrors::Error AddAuthority(const std::string& key_id, KeyPtr key);
  // The key of the ID, or null.
  KeyPtr FindAuthority(const std::string& key_id) const;
  bool Empty() const { return keys_.empty(); }
  bool Equal(const KeySetBundle& other) const;
  // The JWK set document.
  xerrors::Error Marshal(std::string* out) const;

 protected:
  KeySetBundle(TrustDomain td, std::string_view use) : td_(std::move(td)), use_(use) {}
  // Reads a JWK set document; keys without a key ID fail.
  xerrors::Error ParseInto(std::string_view json);

 private:
  TrustDomain td_;
  std::string_view use_;
  KeyAuthorities keys_;
};

class JWTBundle : public KeySetBundle {
 public:
  explicit JWTBundle(TrustDomain td) : KeySetBundle(std::move(td), kUseJWTSVID) {}
  const KeyAuthorities& JWTAuthorities() const { return Authorities(); }
  xerrors::Error AddJWTAuthority(const std::string& key_id, KeyPtr key) { return AddAuthority(key_id, std::move(key)); }
  KeyPtr FindJWTAuthority(const std::string& key_id) const { return FindAuthority(key_id); }
  static xerrors::Error Parse(const TrustDomain& td, std::string_view json, JWTBundle* out);
};

class WITBundle : public KeySetBundle {
 public:
  explicit WITBundle(TrustDomain td) : KeySetBundle(std::move(td), kUseWITSVID) {}
  const KeyAuthorities& WITAuthorities() const { return Authorities(); }
  xerrors::Error AddWITAuthority(const std::string& key_id, KeyPtr key) { return AddAuthority(key_id, std::move(key)); }
  KeyPtr FindWITAuthority(const std::string& key_id) const { return FindAuthority(key_id); }
  static xerrors::Error Parse(const TrustDomain& td, std::string_view json, WITBundle* out);
};

// The SPIFFE bundle of one trust domain.
class Bundle {
 public:
  explicit Bundle(TrustDomain td) : td_(std::move(td)) {}

  const TrustDomain& trust_domain() const { return td_; }

  const std::vector<CertPtr>& X509Authorities() const { return x509_; }
  // Appends the certificate unless an equal one is present.
  void AddX509Authority(CertPtr cert);
  const KeyAuthorities& JWTAuthorities() const { return jwt_; }
  xerrors::Error AddJWTAuthority(const std::string& key_id, KeyPtr key);
  const KeyAuthorities& WITAuthorities() const { return wit_; }
  xerrors::Error AddWITAuthority(const std::string& key_id, KeyPtr key);

  std::optional<core::Duration> RefreshHint() const { return refresh_hint_; }
  void SetRefreshHint(core::Duration d) { refresh_hint_ = d; }
  std::optional<uint64_t> SequenceNumber() const { return sequence_number_; }
  void SetSequenceNumber(uint64_t n) { sequence_number_ = n; }

  X509Bundle ToX509Bundle() const;
  JWTBundle ToJWTBundle() const;
  WITBundle ToWITBundle() const;

  bool Equal(const Bundle& other) const;
  // The SPIFFE bundle document: "keys" (X.509 authorities with "x5c", JWT and
  // WIT authorities with "kid"), "spiffe_refresh_hint" in whole seconds and
  // "spiffe_sequence" when set.
  xerrors::Error Marshal(std::string* out) const;
  static xerrors::Error Parse(const TrustDomain& td, std::string_view json, Bundle* out);

 private:
  TrustDomain td_;
  std::vector<CertPtr> x509_;
  KeyAuthorities jwt_;
  KeyAuthorities wit_;
  std::optional<core::Duration> refresh_hint_;
  std::optional<uint64_t> sequence_number_;
};

// Bundles of one kind keyed by trust domain, in trust domain name order.
template <class B>
class BundleSetOf {
 public:
  using Ptr = std::shared_ptr<const B>;

  // Puts the bundle in place of the trust domain's bundle.
  void Add(Ptr bundle) {
    if (bundle) bundles_[bundle->trust_domain()] = std::move(bundle);
  }
  void Remove(const TrustDomain& td) { bundles_.erase(td); }
  bool Has(const TrustDomain& td) const { return bundles_.count(td) != 0; }
  // The trust domain's bundle, or null.
  Ptr Get(const TrustDomain& td) const {
    auto it = bundles_.find(td);
    return it == bundles_.end() ? nullptr : it->second;
  }
  // In trust domain name order.
  std::vector<Ptr> Bundles() const {
    std::vector<Ptr> out;
    out.reserve(bundles_.size());
    for (const auto& [td, b] : bundles_) out.push_back(b);
    return out;
  }
  size_t Len() const { return bundles_.size(); }
  bool Empty() const { return bundles_.empty(); }
  const std::map<TrustDomain, Ptr>& Map() const { return bundles_; }

 private:
  std::map<TrustDomain, Ptr> bundles_;
};

using BundleSet = BundleSetOf<Bundle>;
using X509BundleSet = BundleSetOf<X509Bundle>;
using JWTBundleSet = BundleSetOf<JWTBundle>;
using WITBundleSet = BundleSetOf<WITBundle>;

// The X.509, JWT or WIT parts of every bundle of a set.
X509BundleSet X509BundlesOf(const BundleSet& set);
JWTBundleSet JWTBundlesOf(const BundleSet& set);
WITBundleSet WITBundlesOf(const BundleSet& set);

// Where X.509 authorities come from when an SVID is verified: the bundle of a
// trust domain, or an error.
using X509BundleSource = std::function<xerrors::Error(const TrustDomain&, std::shared_ptr<const X509Bundle>*)>;
// A source over a set: "no X.509 bundle for trust domain %q" for a trust
// domain the set lacks. The set is copied.
X509BundleSource X509BundleSourceOf(X509BundleSet set);

}  // namespace kelto::spiffe

/*
 * Builds, compares, writes and reads the trust bundles of a trust domain, and splits combined
 * bundles into sets of a single kind. Certificates enter a bundle through AppendAuthority and keys
 * through AddKey, so the split bundles and Bundle treat duplicates, nulls and empty key IDs alike.
 * The static Parse functions fill a local bundle and move it to the caller last, so a failed parse
 * leaves the output as it was. Splitting shares the OpenSSL objects instead of duplicating them.
 */
#include "common/spiffe/bundle.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/spiffe/jwk.h"

namespace kelto::spiffe {
namespace {

// Both maps iterate in key ID order, so one parallel walk pairs the entries. The size check also
// keeps ib from running past the end of b.
bool KeyAuthoritiesEqual(const KeyAuthorities& a, const KeyAuthorities& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !PublicKeysEqual(ia->second.get(), ib->second.get())) return false;
  }
  return true;
}

// Position counts: {a, b} and {b, a} are unequal even though they hold the same certificates.
bool CertListsEqual(const std::vector<CertPtr>& a, const std::vector<CertPtr>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!CertificatesEqual(a[i].get(), b[i].get())) return false;
  }
  return true;
}

bool ContainsCert(const std::vector<CertPtr>& list, const x509_st* cert) {
  for (const auto& c : list) {
    if (CertificatesEqual(c.get(), cert)) return true;
  }
  return false;
}

// OpenSSL 3.0 fills a certificate's extension cache lazily on first use and
// checks whether it is filled without its lock. An authority is shared by
// every stream that verifies against its bundle, so fill the cache when it
// enters the bundle, before the bundle is handed to other threads.
void AppendAuthority(std::vector<CertPtr>& list, CertPtr cert) {
  // A duplicate is dropped and the first copy keeps its place, so authorities stay in insertion
  // order. A null is dropped without an error, which keeps nulls out of the lists.
  if (!cert || ContainsCert(list, cert.get())) return;
  // Purpose -1 asks for no purpose check; the call is made only for its effect on the cache.
  X509_check_purpose(cert.get(), -1, 0);
  list.push_back(std::move(cert));
}

xerrors::Error AddKey(KeyAuthorities& keys, const std::string& key_id, KeyPtr key) {
  if (key_id.empty()) return xerrors::New("keyID cannot be empty");
  if (!key) return xerrors::New("key cannot be empty");
  // Assignment through operator[] replaces an existing entry, so adding "k1" twice leaves one
  // entry with the second key.
  keys[key_id] = std::move(key);
  return {};
}

// Appends without clearing out, which lets Bundle::Marshal collect several kinds in one list. The
// map makes the order that of the key IDs, whatever order they were added in.
void AppendKeys(const KeyAuthorities& keys, std::string_view use, std::vector<JWK>& out) {
  for (const auto& [kid, key] : keys) {
    JWK jwk;
    jwk.Key = key;
    jwk.KeyID = kid;
    jwk.Use = std::string(use);
    out.push_back(std::move(jwk));
  }
}

}  // namespace

// Two nulls are equal and a null never equals a certificate; X509_cmp is reached only with two
// non-null pointers.
bool CertificatesEqual(const x509_st* a, const x509_st* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  return X509_cmp(a, b) == 0;
}

// ---- X509Bundle ----

X509Bundle::X509Bundle(TrustDomain td, std::vector<CertPtr> authorities) : td_(std::move(td)) {
  // Adding one by one, instead of moving the vector into place, applies the duplicate and null
  // rules: {a, b, a} becomes {a, b}.
  for (auto& c : authorities) AddX509Authority(std::move(c));
}

void X509Bundle::AddX509Authority(CertPtr cert) {
  AppendAuthority(authorities_, std::move(cert));
}

bool X509Bundle::HasX509Authority(const x509_st* cert) const {
  return ContainsCert(authorities_, cert);
}

bool X509Bundle::Equal(const X509Bundle& other) const {
  return td_ == other.td_ && CertListsEqual(authorities_, other.authorities_);
}

// ---- KeySetBundle ----

xerrors::Error KeySetBundle::AddAuthority(const std::string& key_id, KeyPtr key) {
  return AddKey(keys_, key_id, std::move(key));
}

KeyPtr KeySetBundle::FindAuthority(const std::string& key_id) const {
  auto it = keys_.find(key_id);
  return it == keys_.end() ? nullptr : it->second;
}

bool KeySetBundle::Equal(const KeySetBundle& other) const {
  // Comparing use_ keeps a JWT bundle and a WIT bundle with identical keys from being equal.
  return td_ == other.td_ && use_ == other.use_ && KeyAuthoritiesEqual(keys_, other.keys_);
}

xerrors::Error KeySetBundle::Marshal(std::string* out) const {
  std::vector<JWK> keys;
  AppendKeys(keys_, use_, keys);
  return MarshalJWKS(keys, out);
}

xerrors::Error KeySetBundle::ParseInto(std::string_view json) {
  std::vector<JWK> keys;
  if (auto err = ParseJWKS(json, &keys)) return err;
  for (size_t i = 0; i < keys.size(); ++i) {
    // Keys go straight into this bundle, so a failure part way leaves the earlier ones in it; the
    // Parse functions call this on a local bundle and discard it on error. The index counts from
    // zero, so a third key without an ID is reported as key 2.
    if (auto err = AddAuthority(keys[i].KeyID, std::move(keys[i].Key))) return xerrors::Newf("key %d: %w", i, err);
  }
  return {};
}

xerrors::Error JWTBundle::Parse(const TrustDomain& td, std::string_view json, JWTBundle* out) {
  JWTBundle b(td);
  if (auto err = b.ParseInto(json)) return err;
  *out = std::move(b);
  return {};
}

xerrors::Error WITBundle::Parse(const TrustDomain& td, std::string_view json, WITBundle* out) {
  WITBundle b(td);
  if (auto err = b.ParseInto(json)) return err;
  *out = std::move(b);
  return {};
}

// ---- Bundle ----

void Bundle::AddX509Authority(CertPtr cert) {
  AppendAuthority(x509_, std::move(cert));
}

xerrors::Error Bundle::AddJWTAuthority(const std::string& key_id, KeyPtr key) {
  return AddKey(jwt_, key_id, std::move(key));
}

xerrors::Error Bundle::AddWITAuthority(const std::string& key_id, KeyPtr key) {
  return AddKey(wit_, key_id, std::move(key));
}

X509Bundle Bundle::ToX509Bundle() const {
  return X509Bundle(td_, x509_);
}

JWTBundle Bundle::ToJWTBundle() const {
  JWTBundle b(td_);
  // The result can be ignored: AddKey fails only for an empty ID or a null key, and it already
  // refused both when jwt_ was filled.
  for (const auto& [kid, key] : jwt_) (void)b.AddJWTAuthority(kid, key);
  return b;
}

WITBundle Bundle::ToWITBundle() const {
  WITBundle b(td_);
  for (const auto& [kid, key] : wit_) (void)b.AddWITAuthority(kid, key);
  return b;
}

bool Bundle::Equal(const Bundle& other) const {
  // The hint and the sequence number count too, so bundles with the same authorities but different
  // sequence numbers are unequal. An unset value also differs from a set zero.
  return td_ == other.td_ && refresh_hint_ == other.refresh_hint_ && sequence_number_ == other.sequence_number_ &&
         CertListsEqual(x509_, other.x509_) && KeyAuthoritiesEqual(jwt_, other.jwt_) &&
         KeyAuthoritiesEqual(wit_, other.wit_);
}

xerrors::Error Bundle::Marshal(std::string* out) const {
  std::vector<JWK> keys;
  for (const auto& cert : x509_) {
    JWK jwk;
    // X509_get_pubkey returns a reference the caller must release, hence the owning pointer with
    // its deleter.
    jwk.Key = KeyPtr(X509_get_pubkey(cert.get()), pemutil::EvpPkeyDeleter());
    if (!jwk.Key) return xerrors::New("unable to read the public key of an X.509 authority");
    jwk.Use = std::string(kUseX509SVID);
    jwk.Certificates = {cert};
    keys.push_back(std::move(jwk));
  }
  AppendKeys(jwt_, kUseJWTSVID, keys);
  AppendKeys(wit_, kUseWITSVID, keys);
  std::string jwks;
  if (auto err = MarshalJWKS(keys, &jwks)) return err;
  // The JWK set is parsed back into a tree so that the hint and the sequence number can sit beside
  // "keys" at the top level. The false argument makes a parse failure yield a discarded value
  // instead of an exception.
  nlohmann::json doc = nlohmann::json::parse(jwks, nullptr, false);
  if (doc.is_discarded()) return xerrors::New("encode bundle: invalid JWK set");
  if (refresh_hint_) {
    // The cast truncates, so a hint with a fraction of a second does not come back equal after a
    // round trip.
    doc["spiffe_refresh_hint"] = std::chrono::duration_cast<std::chrono::seconds>(*refresh_hint_).count();
  }
  if (sequence_number_) doc["spiffe_sequence"] = *sequence_number_;
  *out = doc.dump();
  return {};
}

xerrors::Error Bundle::Parse(const TrustDomain& td, std::string_view json, Bundle* out) {
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return xerrors::New("bundle is not a JSON object");
  Bundle b(td);
  if (auto it = doc.find("spiffe_refresh_hint"); it != doc.end()) {
    if (!it->is_number_integer()) return xerrors::New("spiffe_refresh_hint is not an integer");
    b.SetRefreshHint(std::chrono::seconds(it->get<int64_t>()));
  }
  if (auto it = doc.find("spiffe_sequence"); it != doc.end()) {
    // The JSON library marks non-negative integers as unsigned when parsing, so 7 passes while -1,
    // 7.0 and "7" are refused.
    if (!it->is_number_unsigned()) return xerrors::New("spiffe_sequence is not an unsigned integer");
    b.SetSequenceNumber(it->get<uint64_t>());
  }
  auto keys = doc.find("keys");
  // An empty array is accepted and gives a bundle without authorities; a missing or non-array
  // "keys" is an error.
  if (keys == doc.end() || !keys->is_array()) return xerrors::New("bundle has no \"keys\" array");
  for (size_t i = 0; i < keys->size(); ++i) {
    const nlohmann::json& entry = (*keys)[i];
    const auto use = entry.is_object() ? entry.find("use") : entry.end();
    // Entries of a use this agent does not know are ignored, as the format
    // asks.
    if (!entry.is_object() || use == entry.end() || !use->is_string()) continue;
    const std::string u = use->get<std::string>();
    // This filter must stay ahead of ParseJWK: an entry of another use may hold a key type or
    // fields that ParseJWK cannot read, and it must not fail the whole bundle.
    if (u != kUseX509SVID && u != kUseJWTSVID && u != kUseWITSVID) continue;
    JWK jwk;
    // The index is the position in the document, skipped entries included.
    if (auto err = ParseJWK(entry.dump(), &jwk)) return xerrors::Newf("key %d: %w", i, err);
    if (u == kUseX509SVID) {
      if (jwk.Certificates.empty()) return xerrors::Newf("key %d: x509-svid entry has no \"x5c\" certificate", i);
      // Only the first "x5c" certificate becomes an authority; further ones in the entry are not
      // used.
      b.AddX509Authority(jwk.Certificates.front());
    } else if (u == kUseJWTSVID) {
      // JWT and WIT keys live in separate maps, so one key ID may appear under both uses. Within a
      // use, a later entry replaces an earlier one.
      if (auto err = b.AddJWTAuthority(jwk.KeyID, jwk.Key)) return xerrors::Newf("key %d: %w", i, err);
    } else {
      if (auto err = b.AddWITAuthority(jwk.KeyID, jwk.Key)) return xerrors::Newf("key %d: %w", i, err);
    }
  }
  *out = std::move(b);
  return {};
}

// ---- sets ----

X509BundleSet X509BundlesOf(const BundleSet& set) {
  X509BundleSet out;
  // Each trust domain of the set gets an entry, even when its bundle has no X.509 authorities, so
  // a lookup then finds an empty bundle, not a missing one.
  for (const auto& [td, b] : set.Map()) out.Add(std::make_shared<const X509Bundle>(b->ToX509Bundle()));
  return out;
}

JWTBundleSet JWTBundlesOf(const BundleSet& set) {
  JWTBundleSet out;
  for (const auto& [td, b] : set.Map()) out.Add(std::make_shared<const JWTBundle>(b->ToJWTBundle()));
  return out;
}

WITBundleSet WITBundlesOf(const BundleSet& set) {
  WITBundleSet out;
  for (const auto& [td, b] : set.Map()) out.Add(std::make_shared<const WITBundle>(b->ToWITBundle()));
  return out;
}

X509BundleSource X509BundleSourceOf(X509BundleSet set) {
  // The closure owns its set, and the bundle it hands out is shared, so that bundle stays valid
  // after the source is destroyed. On an error out is not touched.
  return [set = std::move(set)](const TrustDomain& td, std::shared_ptr<const X509Bundle>* out) -> xerrors::Error {
    auto b = set.Get(td);
    if (!b) return xerrors::Newf("no X.509 bundle for trust domain %q", td.Name());
    *out = std::move(b);
    return {};
  };
}

}  // namespace kelto::spiffe

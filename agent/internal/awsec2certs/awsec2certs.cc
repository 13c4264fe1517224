/*
 * Decodes a JSON table of certificates and answers lookups by region and kind. FromJSON fills a
 * fresh instance and hands it out once the whole document has been read; a lookup then goes from
 * region to kind to reference to certificate. Parsing is deferred: a reference starts in
 * certificates_ as PEM text and moves to parsed_ on its first successful lookup. The region map
 * does not change after decoding and is read without a lock, whereas mu_ guards the two
 * certificate maps.
 */
#include "agent/internal/awsec2certs/awsec2certs.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "common/core/base64.h"
#include "common/pemutil/pem.h"

namespace kelto::awsec2certs {
namespace {

// The built-in document: the table's form with no entries (see the header).
constexpr char kBuiltin[] = R"({"certificates": {}, "regions": {}})";

// A member by name, an exact match first, then without regard to case.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view name) {
  // A null or other non-object value yields nullptr, so FromJSON can pass a null reference here
  // and have it treated as one without a "ref".
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    // The sizes are compared first because std::equal reads as many characters of name as k has.
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(),
                                              [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return &*it;
    }
  }
  return nullptr;
}

// An absent or null member leaves *out as it was, so the caller's empty default stands; a number,
// array or other type is an error.
xerrors::Error Text(const nlohmann::json* v, const char* what, std::string* out) {
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return xerrors::Newf("json: cannot unmarshal %s into Go struct field of type string", what);
  *out = v->get<std::string>();
  return {};
}

}  // namespace

std::string Ref(std::string_view pem) {
  // The digest is 20 bytes, or 160 bits; at 6 bits per character that makes a reference of 27
  // characters.
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(pem.data()), pem.size(), d);
  return core::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

xerrors::Error RegionsCerts::FromJSON(std::string_view doc, std::shared_ptr<RegionsCerts>* out) {
  auto fail = [](std::string_view why) {
    return xerrors::Newf("unmarshal AWS EC2 certificate data: %w", xerrors::New(why));
  };
  // With exceptions turned off by the last argument, bad syntax gives a discarded value instead of
  // a throw.
  auto j = nlohmann::json::parse(doc, nullptr, false);
  if (j.is_discarded()) return fail("invalid JSON");
  if (!j.is_object()) return fail("the document is not a JSON object");
  auto rc = std::make_shared<RegionsCerts>();
  if (const auto* certs = Member(j, "certificates"); certs && !certs->is_null()) {
    if (!certs->is_object()) return fail("\"certificates\" is not an object");
    for (auto it = certs->begin(); it != certs->end(); ++it) {
      CertificateData d;
      if (!it->is_object()) return fail("a certificate is not an object");
      if (auto err = Text(Member(*it, "pem"), "pem", &d.PEM)) return fail(err.Message());
      if (auto err = Text(Member(*it, "notAfter"), "notAfter", &d.NotAfter)) return fail(err.Message());
      rc->certificates_[it.key()] = std::move(d);
    }
  }
  if (const auto* regions = Member(j, "regions"); regions && !regions->is_null()) {
    if (!regions->is_object()) return fail("\"regions\" is not an object");
    for (auto r = regions->begin(); r != regions->end(); ++r) {
      if (!r->is_object()) return fail("a region is not an object");
      // Created even when the region lists no kinds, so a lookup there fails as a missing
      // certificate and not as an unknown region.
      auto& kinds = rc->regions_[r.key()];
      for (auto k = r->begin(); k != r->end(); ++k) {
        std::string ref;
        if (!k->is_null() && !k->is_object()) return fail("a certificate reference is not an object");
        // A null entry or an absent "ref" ends up as an empty string, which GetByRegionKind
        // reports as not found. References are not checked against certificates_ here, so a
        // dangling one surfaces at lookup.
        if (auto err = Text(Member(*k, "ref"), "ref", &ref)) return fail(err.Message());
        kinds[k.key()] = ref;
      }
    }
  }
  rc->initialized_ = true;
  *out = std::move(rc);
  return {};
}

xerrors::Error RegionsCerts::GetByRegionKind(std::string_view region, std::string_view kind, pemutil::CertPtr* out) {
  if (!initialized_) return xerrors::New("regions-certs instance not initialized");
  auto r = regions_.find(region);
  if (r == regions_.end()) return xerrors::Newf("unknown AWS EC2 region: %q", region);
  auto k = r->second.find(std::string(kind));
  if (k == r->second.end() || k->second.empty()) {
    return xerrors::Newf("certificate not found for AWS EC2 region %q, kind %q", region, kind);
  }
  // Points into regions_, which stays unchanged after decoding, so it remains valid whether or not
  // the lock is held.
  const std::string& ref = k->second;
  {
    std::shared_lock lock(mu_);
    if (auto it = parsed_.find(ref); it != parsed_.end()) {
      *out = it->second;
      return {};
    }
  }
  // A std::shared_mutex cannot upgrade a shared lock, so the block above must have released its
  // own before this line; still holding it would deadlock.
  std::unique_lock lock(mu_);
  // Another caller may have parsed it meanwhile.
  if (auto it = parsed_.find(ref); it != parsed_.end()) {
    *out = it->second;
    return {};
  }
  auto pem = certificates_.find(ref);
  if (pem == certificates_.end()) {
    return xerrors::Newf("internal error: certificate PEM not found for region %q, kind %q", region, kind);
  }
  pemutil::CertPtr cert;
  // A failure returns before either map changes, so the next lookup parses the same text again.
  if (auto err = pemutil::ParseCertificate(pem->second.PEM, &cert)) {
    return xerrors::Newf("parse X.509 certificate for region=%q, kind=%q: %w", region, kind, err);
  }
  parsed_[ref] = cert;
  // The text is no longer needed: later lookups of this reference, from whichever region, end at
  // parsed_ above.
  certificates_.erase(pem);
  *out = std::move(cert);
  return {};
}

xerrors::Error RegionsCerts::GetRSACertificate(std::string_view region, pemutil::CertPtr* out) {
  return GetByRegionKind(region, "rsa", out);
}

xerrors::Error RegionsCerts::GetRSA2048Certificate(std::string_view region, pemutil::CertPtr* out) {
  return GetByRegionKind(region, "rsa2048", out);
}

xerrors::Error RegionsCerts::GetRSAPublicKey(std::string_view region, pemutil::KeyPtr* out) {
  pemutil::CertPtr cert;
  if (auto err = GetRSACertificate(region, &cert)) return err;
  // X509_get_pubkey returns a reference of its own, freed by EVP_PKEY_free, so the key outlives
  // cert. It is null when the key cannot be decoded, which the message shows as "none".
  pemutil::KeyPtr key(X509_get_pubkey(cert.get()), EVP_PKEY_free);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    const char* actual = key ? OBJ_nid2sn(EVP_PKEY_get_base_id(key.get())) : "none";
    return xerrors::Newf("expected RSA public key, got %s", actual ? actual : "unknown");
  }
  *out = std::move(key);
  return {};
}

size_t RegionsCerts::ParsedCount() const {
  std::shared_lock lock(mu_);
  return parsed_.size();
}

xerrors::Error Builtin(std::shared_ptr<RegionsCerts>* out) {
  // The language runs this initialiser once and makes concurrent first callers wait for it, so no
  // lock of its own is needed.
  static const auto loaded = [] {
    std::pair<xerrors::Error, std::shared_ptr<RegionsCerts>> r;
    r.first = RegionsCerts::FromJSON(kBuiltin, &r.second);
    return r;
  }();
  if (loaded.first) return loaded.first;
  *out = loaded.second;
  return {};
}

}  // namespace kelto::awsec2certs

/*
 * Checks a signing certificate against trusted material and reads the identity written in it.
 * VerifyChain builds a path to an authority of the trusted root and hands back the issuing
 * certificate, which CountValidSCTs needs because a CT log signs over the hash of the issuer's
 * key. CountValidSCTs then rebuilds the signed bytes with PrecertTBS and SCTSignedData and tests
 * them with the log's key. CertSubject and CertIssuer extract the two strings that
 * IdentityPolicy::Matches compares.
 */
#include "agent/internal/sigstore/sigverify/certs.h"

#include <openssl/ct.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "common/pemutil/openssl.h"

namespace kelto::sigstore::sigverify {

const xerrors::Error& ErrIdentityNotAllowed() {
  static const xerrors::Error e = xerrors::Sentinel("certificate identity is not allowed");
  return e;
}

// Tries each authority valid at `at` (Unix seconds) in turn and succeeds on the first whose anchor
// the leaf chains to. `issuer` is written on success only.
xerrors::Error VerifyChain(const TrustedRoot& root, X509* leaf, const std::vector<CertPtr>& extra, int64_t at,
                           CertPtr* issuer) {
  if (!leaf) return xerrors::New("no signing certificate");
  uint32_t xku = X509_get_extended_key_usage(leaf);
  // OpenSSL reports every usage bit as set when the extension is absent, so the bit alone would
  // accept a certificate without it; the flag proves that it is there.
  if (!(X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) || !(xku & XKU_CODE_SIGN)) {
    return xerrors::New("signing certificate is not for code signing");
  }
  std::string last;
  // Separates "no authority covered this time" from "a chain failed", so that the final error
  // names the right cause.
  bool any_ca = false;
  for (const auto& ca : root.certificate_authorities) {
    if (!ca.valid_for.Contains(at) || ca.chain.empty()) continue;
    any_ca = true;
    const pemutil::Owned<X509_STORE> store(X509_STORE_new());
    const pemutil::Owned<STACK_OF(X509)> untrusted(sk_X509_new_null());
    const pemutil::Owned<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    if (!store || !untrusted || !ctx) return xerrors::New("out of memory");
    // Only the authority's last certificate goes into the trust store. Its other certificates and
    // the caller's extra ones are untrusted: they can help build a path but cannot end one.
    X509_STORE_add_cert(store.get(), ca.chain.back().get());
    for (size_t i = 0; i + 1 < ca.chain.size(); ++i)
      X509_add_cert(untrusted.get(), ca.chain[i].get(), X509_ADD_FLAG_UP_REF);
    for (const auto& c : extra) X509_add_cert(untrusted.get(), c.get(), X509_ADD_FLAG_UP_REF);
    X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get());
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    // Without this OpenSSL would judge validity against the current time, and a short-lived
    // certificate would fail once expired.
    X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(at));
    // The authority's last certificate is the anchor even when it is not
    // self-signed.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_X509_STRICT | X509_V_FLAG_PARTIAL_CHAIN);
    bool ok = X509_verify_cert(ctx.get()) == 1;
    if (ok && issuer) {
      STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
      // Index 0 is the leaf and index 1 its issuer. A chain of one means the leaf is itself the
      // anchor, and it is then returned as its own issuer.
      X509* iss = sk_X509_num(chain) > 1 ? sk_X509_value(chain, 1) : sk_X509_value(chain, 0);
      // The chain belongs to ctx, so the certificate needs a reference of its own to outlive this
      // iteration.
      X509_up_ref(iss);
      *issuer = CertPtr(pemutil::X509Ptr(iss));
    }
    if (!ok) last = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
    ERR_clear_error();
    if (ok) return {};
  }
  if (!any_ca) return xerrors::New("no trusted certificate authority was valid at the signing time");
  return xerrors::Newf("certificate chain does not verify: %s", last);
}

// Works on a copy, since removing extensions changes the certificate. Returns an empty string on
// failure, which makes CountValidSCTs count nothing.
std::string PrecertTBS(X509* leaf) {
  const pemutil::X509Ptr dup(X509_dup(leaf));
  if (!dup) return {};
  for (int nid : {NID_ct_precert_scts, NID_ct_precert_poison}) {
    int idx = X509_get_ext_by_NID(dup.get(), nid, -1);
    if (idx >= 0) {
      // X509_delete_ext unlinks the extension and passes ownership to the caller, so the handle
      // frees it.
      const pemutil::Owned<X509_EXTENSION> removed(X509_delete_ext(dup.get(), idx));
    }
  }
  unsigned char* buf = nullptr;
  // Forces a new encoding; the one cached from parsing would still contain the removed extensions.
  int n = i2d_re_X509_tbs(dup.get(), &buf);
  const pemutil::Owned<unsigned char> owned(buf);
  std::string out;
  if (n > 0) out.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  return out;
}

// Lays out the RFC 6962 structure by hand, big-endian. The key hash has no length prefix, so it
// must be the 32-byte SHA-256 value, while tbs gets a three-byte length and extensions a two-byte
// one.
std::string SCTSignedData(uint64_t timestamp, std::string_view issuer_key_hash, std::string_view tbs,
                          std::string_view extensions) {
  std::string d;
  d += '\0';  // v1
  d += '\0';  // certificate_timestamp
  // Most significant byte first: a timestamp of 1000 (0x3e8) becomes six zero bytes, then 03 e8.
  for (int i = 7; i >= 0; --i) d += static_cast<char>((timestamp >> (8 * i)) & 0xff);
  d += '\0';
  d += '\1';  // precert_entry
  d += issuer_key_hash;
  d += static_cast<char>((tbs.size() >> 16) & 0xff);
  d += static_cast<char>((tbs.size() >> 8) & 0xff);
  d += static_cast<char>(tbs.size() & 0xff);
  d += tbs;
  d += static_cast<char>((extensions.size() >> 8) & 0xff);
  d += static_cast<char>(extensions.size() & 0xff);
  d += extensions;
  return d;
}

// Skips an SCT it cannot use instead of failing, leaving the caller to decide how many are enough.
int CountValidSCTs(const TrustedRoot& root, X509* leaf, X509* issuer) {
  if (!leaf || !issuer) return 0;
  // OpenSSL parses the embedded list; the signatures are checked here
  // because its log store can only be filled from a file.
  const pemutil::Owned<STACK_OF(SCT)> owned(
      static_cast<STACK_OF(SCT)*>(X509_get_ext_d2i(leaf, NID_ct_precert_scts, nullptr, nullptr)));
  STACK_OF(SCT)* scts = owned.get();
  if (!scts) {
    ERR_clear_error();
    return 0;
  }
  // Each signature covers this hash, so passing a certificate with another key as issuer makes
  // them all fail.
  const std::string issuer_key_hash = SHA256(PublicKeyDER(X509_get0_pubkey(issuer)));
  const std::string tbs = PrecertTBS(leaf);
  int valid = 0;
  for (int i = 0; i < sk_SCT_num(scts) && !tbs.empty(); ++i) {
    SCT* sct = sk_SCT_value(scts, i);
    if (SCT_get_version(sct) != SCT_VERSION_V1) continue;
    unsigned char* id = nullptr;
    size_t id_len = SCT_get0_log_id(sct, &id);
    std::string_view log_id(reinterpret_cast<char*>(id), id_len);
    const TransparencyLog* log = nullptr;
    for (const auto& l : root.ctlogs) {
      if (l.key_id == log_id) log = &l;
    }
    uint64_t ts = SCT_get_timestamp(sct);
    // SCT timestamps are in milliseconds and validity ranges in seconds: 1700000000123 is checked
    // as 1700000000.
    if (!log || !log->valid_for.Contains(static_cast<int64_t>(ts / 1000))) continue;
    unsigned char* ext = nullptr;
    size_t ext_len = SCT_get0_extensions(sct, &ext);
    unsigned char* sig = nullptr;
    size_t sig_len = SCT_get0_signature(sct, &sig);
    auto data = SCTSignedData(ts, issuer_key_hash, tbs, std::string_view(reinterpret_cast<char*>(ext), ext_len));
    if (VerifySignature(log->key.get(), data, std::string_view(reinterpret_cast<char*>(sig), sig_len))) ++valid;
  }
  ERR_clear_error();
  return valid;
}

std::string CertSubject(X509* cert) {
  const pemutil::Owned<GENERAL_NAMES> owned(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  GENERAL_NAMES* names = owned.get();
  if (!names) return {};
  std::string email, uri;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    // Keeps the first non-empty name of each kind. The loop runs to the end because an e-mail wins
    // even when a URI comes before it.
    if (n->type == GEN_EMAIL && email.empty()) {
      email.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.rfc822Name)),
                   ASN1_STRING_length(n->d.rfc822Name));
    } else if (n->type == GEN_URI && uri.empty()) {
      uri.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.uniformResourceIdentifier)),
                 ASN1_STRING_length(n->d.uniformResourceIdentifier));
    }
  }
  return email.empty() ? uri : email;
}

bool RawExtension(X509* cert, const char* oid, std::string* out) {
  const pemutil::Owned<ASN1_OBJECT> obj(OBJ_txt2obj(oid, 1));
  if (!obj) return false;
  int idx = X509_get_ext_by_OBJ(cert, obj.get(), -1);
  if (idx < 0) return false;
  // This is the content of the extension's OCTET STRING. DER inside it stays encoded, which is why
  // CertIssuer decodes the newer form itself.
  ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(cert, idx));
  out->assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data));
  return true;
}

std::string CertIssuer(X509* cert) {
  std::string raw;
  if (RawExtension(cert, kOIDIssuerV2, &raw)) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(raw.data());
    const pemutil::Owned<ASN1_UTF8STRING> s(d2i_ASN1_UTF8STRING(nullptr, &p, static_cast<long>(raw.size())));
    if (s)
      return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s.get())), ASN1_STRING_length(s.get()));
    // The newer extension was present but did not decode. The lookup then falls back to the older
    // one, whose bytes are the text itself.
    ERR_clear_error();
  }
  if (RawExtension(cert, kOIDIssuerV1, &raw)) return raw;
  return {};
}

std::vector<std::string> ExtensionOIDs(X509* cert) {
  std::vector<std::string> out;
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    char buf[128];
    OBJ_obj2txt(buf, sizeof buf, X509_EXTENSION_get_object(X509_get_ext(cert, i)), 1);
    out.emplace_back(buf);
  }
  return out;
}

// Compiles the patterns once, so that Matches only has to run them. `out` is left untouched on
// error.
xerrors::Error IdentityPolicy::Build(const Identity& id, std::shared_ptr<const IdentityPolicy>* out) {
  auto p = std::make_shared<IdentityPolicy>();
  p->id_ = id;
  // Equal emptiness means that both are set or neither is; both cases are refused.
  if (id.issuer.empty() == id.issuer_regexp.empty())
    return xerrors::New("exactly one of issuer and issuer pattern must be set");
  if (id.subject.empty() == id.subject_regexp.empty())
    return xerrors::New("exactly one of subject and subject pattern must be set");
  RE2::Options o;
  o.set_log_errors(false);
  if (!id.issuer_regexp.empty()) {
    p->issuer_re_ = std::make_unique<RE2>(id.issuer_regexp, o);
    if (!p->issuer_re_->ok())
      return xerrors::Newf("invalid issuer pattern %q: %s", id.issuer_regexp, p->issuer_re_->error());
  }
  if (!id.subject_regexp.empty()) {
    p->subject_re_ = std::make_unique<RE2>(id.subject_regexp, o);
    if (!p->subject_re_->ok())
      return xerrors::Newf("invalid subject pattern %q: %s", id.subject_regexp, p->subject_re_->error());
  }
  *out = std::move(p);
  return {};
}

bool IdentityPolicy::Matches(const std::string& issuer, const std::string& subject) const {
  // A null expression means exact text was configured. FullMatch must cover the whole string, so
  // the pattern "dev" accepts "dev" but not "dev2".
  bool iss = issuer_re_ ? RE2::FullMatch(issuer, *issuer_re_) : issuer == id_.issuer;
  bool sub = subject_re_ ? RE2::FullMatch(subject, *subject_re_) : subject == id_.subject;
  return iss && sub;
}

}  // namespace kelto::sigstore::sigverify

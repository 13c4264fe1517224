/*
 * Derives a SPIFFE ID from a certificate chain and vouches for it by path validation. The leaf's
 * ID has to be read first, because its trust domain selects the bundle whose authorities become
 * the trust anchors. The leaf's own rules are checked next, then OpenSSL builds a path from the
 * leaf through the presented intermediates to an anchor. Until that path verifies, the ID is only
 * a claim, so it stays in a local and reaches the caller at the very end.
 */
#include "common/spiffe/svid.h"

#include <chrono>
#include <memory>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kelto::spiffe {
namespace {

// The first rule broken decides the message. A usage of digitalSignature plus cRLSign, for
// example, passes the keyCertSign test and stops at cRLSign.
xerrors::Error CheckLeaf(X509* leaf) {
  // X509_check_ca also caches the extensions; it reports 0 for a non-CA.
  if (X509_check_ca(leaf) != 0) return xerrors::New("leaf certificate must not have CA flag set to true");
  const uint32_t usage = X509_get_key_usage(leaf);
  // OpenSSL answers UINT32_MAX when the extension is absent. With every bit set, that value would
  // otherwise be reported as a forbidden 'keyCertSign'.
  if (usage == UINT32_MAX) return xerrors::New("leaf certificate must have 'digitalSignature' set");
  if (usage & KU_KEY_CERT_SIGN) return xerrors::New("leaf certificate must not have 'keyCertSign' set");
  if (usage & KU_CRL_SIGN) return xerrors::New("leaf certificate must not have 'cRLSign' set");
  if (!(usage & KU_DIGITAL_SIGNATURE)) return xerrors::New("leaf certificate must have 'digitalSignature' set");
  return {};
}

}  // namespace

// On failure *out keeps its old value, since the ID is parsed into a local first.
xerrors::Error IDFromCert(const x509_st* cert, ID* out) {
  if (cert == nullptr) return xerrors::New("no certificate");
  // Null when the certificate has no SAN extension or it can't be decoded; the loop is then
  // skipped and the count stays 0.
  pemutil::Owned<GENERAL_NAMES> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  const ASN1_IA5STRING* uri = nullptr;
  int count = 0;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    if (gn->type != GEN_URI) continue;
    ++count;
    // Borrowed from names, which must stay alive until the text has been parsed.
    uri = gn->d.uniformResourceIdentifier;
  }
  if (count == 0) return xerrors::New("certificate contains no URI SAN");
  if (count > 1) return xerrors::New("certificate contains more than one URI SAN");
  // The explicit length passes an embedded NUL on to the parser instead of cutting the text short
  // there.
  const std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                              static_cast<size_t>(ASN1_STRING_length(uri)));
  ID id;
  if (auto err = IDFromString(text, &id)) return xerrors::Newf("unable to parse ID: %w", err);
  *out = std::move(id);
  return {};
}

// The outputs are written only on success, and id must not be null. Null entries after the leaf
// are skipped.
xerrors::Error VerifyX509SVID(const std::vector<CertPtr>& chain, const X509BundleSource& bundles,
                              std::optional<std::chrono::system_clock::time_point> at, ID* id,
                              std::vector<std::vector<CertPtr>>* verified_chains) {
  if (chain.empty() || !chain.front()) return xerrors::New("empty certificates chain");
  X509* leaf = chain.front().get();
  ID leaf_id;
  if (auto err = IDFromCert(leaf, &leaf_id)) return xerrors::Newf("could not get leaf SPIFFE ID: %w", err);
  if (auto err = CheckLeaf(leaf)) return err;
  if (!bundles) return xerrors::New("no bundle source");
  std::shared_ptr<const X509Bundle> bundle;
  if (auto err = bundles(leaf_id.trust_domain(), &bundle)) return xerrors::Newf("could not get X509 bundle: %w", err);
  // Caught here so that the error names the trust domain; an empty store would only yield a
  // general path error.
  if (!bundle || bundle->Empty()) {
    return xerrors::Newf("no X.509 authorities for trust domain %q", leaf_id.trust_domain().Name());
  }

  pemutil::Owned<X509_STORE> store(X509_STORE_new());
  if (!store) return xerrors::New("unable to create certificate store");
  for (const auto& ca : bundle->X509Authorities()) {
    if (X509_STORE_add_cert(store.get(), ca.get()) != 1) {
      // An authority listed twice is not an error.
      ERR_clear_error();
    }
  }
  // Presented intermediates only help to build the path; a root sent along doesn't become an
  // anchor. The context borrows this stack and the store, so both are declared before it and
  // destroyed after it.
  pemutil::Owned<STACK_OF(X509)> untrusted(sk_X509_new_null());
  for (size_t i = 1; i < chain.size(); ++i) {
    if (chain[i]) (void)X509_add_cert(untrusted.get(), chain[i].get(), X509_ADD_FLAG_UP_REF);
  }
  pemutil::Owned<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1) {
    return xerrors::New("unable to initialise certificate verification");
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Bundle authorities are trust anchors whether or not they are
  // self-signed.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  // Without a set time OpenSSL uses the current one. Fractions are dropped: 1000.9 seconds after
  // the epoch is checked as 1000.
  if (at) {
    X509_VERIFY_PARAM_set_time(param, std::chrono::duration_cast<std::chrono::seconds>(at->time_since_epoch()).count());
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    const int code = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return xerrors::Newf("x509svid: could not verify leaf certificate: %s", X509_verify_cert_error_string(code));
  }
  if (verified_chains != nullptr) {
    pemutil::Owned<STACK_OF(X509)> got(X509_STORE_CTX_get1_chain(ctx.get()));
    std::vector<CertPtr> out;
    for (int i = 0; got && i < sk_X509_num(got.get()); ++i) {
      X509* c = sk_X509_value(got.get(), i);
      // The stack releases its own references when it goes out of scope, so each CertPtr needs one
      // more.
      X509_up_ref(c);
      out.emplace_back(c, pemutil::X509Deleter());
    }
    // OpenSSL stops at one valid path, so the outer list ends up with a single chain, replacing
    // whatever the caller had in it.
    verified_chains->clear();
    verified_chains->push_back(std::move(out));
  }
  *id = std::move(leaf_id);
  return {};
}

}  // namespace kelto::spiffe

/*
 * Verifies a TLS server's certificate chain and name against the system roots joined with PEM
 * roots fetched through a getter. Construction and each check go through maybeRefreshPool, which
 * rebuilds the X509 store when the fetched bytes differ from those last loaded. VerifyConnection
 * then works on its own reference to the store, with the chain's first certificate as the one to
 * verify and the rest as untrusted helpers for building the path.
 */
#include "agent/internal/dynamictlsverifier/verifier.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "common/pemutil/pem.h"

namespace kelto::dynamictlsverifier {
namespace {

bool IsIPAddress(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// The system's trust roots plus every certificate of pem. Fails with
// "failed to get system cert pool" or "failed to parse root certificates: %w".
xerrors::Error getCertPoolFromPEM(const std::string& pem, std::shared_ptr<x509_store_st>* out) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store || X509_STORE_set_default_paths(store.get()) != 1) {
    return xerrors::Wrap(xerrors::New(pemutil::TakeOpenSSLError("cannot load the default trust roots")),
                         "failed to get system cert pool");
  }
  std::vector<pemutil::CertPtr> certs;
  if (auto err = pemutil::ParseCertificates(pem, &certs)) {
    return xerrors::Newf("failed to parse root certificates: %w", err);
  }
  for (const auto& cert : certs) {
    // A root the system already trusts is not an error.
    if (X509_STORE_add_cert(store.get(), cert.get()) != 1) ERR_clear_error();
  }
  *out = std::move(store);
  return {};
}

}  // namespace

xerrors::Error Verifier::NewVerifier(RootsGetter roots_getter, std::shared_ptr<Verifier>* out) {
  std::shared_ptr<Verifier> v(new Verifier(std::move(roots_getter)));
  if (auto err = v->maybeRefreshPool()) return xerrors::Newf("failed to update CA pool: %w", err);
  *out = std::move(v);
  return {};
}

// Text that cannot be fetched or parsed returns before either store, so the last good roots stay
// in place.
xerrors::Error Verifier::maybeRefreshPool() const {
  std::string pem;
  if (auto err = roots_getter_(&pem)) return err;
  if (auto current = current_roots_pem_.load(); current && *current == pem) return {};
  std::shared_ptr<X509_STORE> pool;
  if (auto err = getCertPoolFromPEM(pem, &pool)) return err;
  // The pool goes in before its bytes. In the reverse order another handshake could see the new
  // bytes as current, skip the rebuild and verify against the older pool.
  current_pool_.store(std::move(pool));
  current_roots_pem_.store(std::make_shared<const std::string>(std::move(pem)));
  return {};
}

xerrors::Error Verifier::VerifyConnection(const ConnectionState& state) const {
  if (auto err = maybeRefreshPool()) return xerrors::Newf("failed to reload CA roots: %w", err);
  // This reference keeps the store alive for the whole check even if another handshake replaces it
  // meanwhile.
  std::shared_ptr<X509_STORE> pool = current_pool_.load();
  if (!pool) return xerrors::New("no root CA pool configured");
  if (state.peer_certificates.empty()) return xerrors::New("no peer certificates presented by server");

  auto fail = [](std::string_view reason) {
    return xerrors::Wrap(xerrors::New(reason), "certificate verification failed");
  };
  pemutil::Owned<STACK_OF(X509)> intermediates(sk_X509_new_null());
  // Starts at 1 because certificate 0 is the server's own.
  for (size_t i = 1; i < state.peer_certificates.size(); ++i) {
    (void)X509_add_cert(intermediates.get(), state.peer_certificates[i].get(), X509_ADD_FLAG_UP_REF);
  }
  pemutil::Owned<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  if (!ctx || !intermediates ||
      X509_STORE_CTX_init(ctx.get(), pool.get(), state.peer_certificates[0].get(), intermediates.get()) != 1) {
    return fail(pemutil::TakeOpenSSLError("cannot set up the verification"));
  }
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  // Without a name there is nothing to tie the certificate to the server.
  if (state.server_name.empty()) return fail("no server name to verify the certificate for");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // The name is set before X509_verify_cert so that one call checks chain and name together; an
  // address is compared with the certificate's IP entries, not its DNS names.
  const int named = IsIPAddress(state.server_name)
                        ? X509_VERIFY_PARAM_set1_ip_asc(param, state.server_name.c_str())
                        : X509_VERIFY_PARAM_set1_host(param, state.server_name.c_str(), state.server_name.size());
  if (named != 1) return fail(pemutil::TakeOpenSSLError("cannot set the server name"));
  if (X509_verify_cert(ctx.get()) != 1) {
    // The reason comes from the context, so the thread's error queue is emptied to keep stale
    // entries out of a later TakeOpenSSLError.
    ERR_clear_error();
    return fail(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
  }
  return {};
}

}  // namespace kelto::dynamictlsverifier

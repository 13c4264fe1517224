/*
 * Gives the owning handles their deleters and turns OpenSSL's error queue into one short text. The
 * header's type list is expanded into one deleter per entry, so the OpenSSL headers are needed
 * here and not by code that only holds handles. FreeX509Stack has to come before that expansion,
 * which names it.
 */
#include "common/pemutil/openssl.h"

#include <openssl/bio.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ct.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace kelto::pemutil {
namespace {

// Drops one reference per certificate along with the stack; sk_X509_free would free the stack
// alone and leak them.
void FreeX509Stack(STACK_OF(X509) * p) {
  sk_X509_pop_free(p, X509_free);
}

}  // namespace

#define KELTO_OPENSSL_DEFINE_FREE(T, free_fn)     \
  template <>                                     \
  void Free<T>::operator()(T* p) const noexcept { \
    free_fn(p);                                   \
  }
KELTO_OPENSSL_OWNED(KELTO_OPENSSL_DEFINE_FREE)
#undef KELTO_OPENSSL_DEFINE_FREE
template <>
void Free<unsigned char>::operator()(unsigned char* p) const noexcept {
  OPENSSL_free(p);
}
template <>
void Free<char>::operator()(char* p) const noexcept {
  OPENSSL_free(p);
}

std::string TakeOpenSSLError(std::string_view fallback) {
  // The oldest entry is the one nearest the cause; later entries are the
  // callers that passed it up ("nested asn1 error" and the like).
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  const char* lib = ERR_lib_error_string(e);
  const char* reason = ERR_reason_error_string(e);
  std::string out;
  if (lib != nullptr) {
    out.append(lib);
    out.append(": ");
  }
  if (reason != nullptr) {
    out.append(reason);
  } else {
    // Without a reason text the numeric form is used, cut to fit the buffer and still terminated.
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out.append(buf);
  }
  return out;
}

}  // namespace kelto::pemutil

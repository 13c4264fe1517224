#include "common/pemutil/openssl.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace kelto::pemutil {

void X509Deleter::operator()(x509_st* p) const noexcept { X509_free(p); }
void EvpPkeyDeleter::operator()(evp_pkey_st* p) const noexcept { EVP_PKEY_free(p); }
void X509ReqDeleter::operator()(X509_req_st* p) const noexcept { X509_REQ_free(p); }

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
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out.append(buf);
  }
  return out;
}

}  // namespace kelto::pemutil

// Owning handles for the OpenSSL objects that certificates and keys travel
// in. The structs are only forward-declared, so packages that pass
// certificates and keys around need not pull in the OpenSSL headers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

// Every OpenSSL type this project owns, with the function that frees it.
// A stack of certificates owns its certificates: push them with
// X509_add_cert(..., X509_ADD_FLAG_UP_REF). Numbers are freed with
// BN_clear_free, as some of them are private key material.
#define KELTO_OPENSSL_OWNED(X)                                                        \
  X(x509_st, X509_free)                               /* X509 */                      \
  X(evp_pkey_st, EVP_PKEY_free)                       /* EVP_PKEY */                  \
  X(X509_req_st, X509_REQ_free)                       /* X509_REQ */                  \
  X(x509_store_st, X509_STORE_free)                   /* X509_STORE */                \
  X(x509_store_ctx_st, X509_STORE_CTX_free)           /* X509_STORE_CTX */            \
  X(stack_st_X509, FreeX509Stack)                     /* STACK_OF(X509) */            \
  X(stack_st_GENERAL_NAME, GENERAL_NAMES_free)        /* GENERAL_NAMES */             \
  X(X509_extension_st, X509_EXTENSION_free)           /* X509_EXTENSION */            \
  X(X509_name_st, X509_NAME_free)                     /* X509_NAME */                 \
  X(bignum_st, BN_clear_free)                         /* BIGNUM */                    \
  X(bignum_ctx, BN_CTX_free)                          /* BN_CTX */                    \
  X(ossl_param_bld_st, OSSL_PARAM_BLD_free)           /* OSSL_PARAM_BLD */            \
  X(ossl_param_st, OSSL_PARAM_free)                   /* OSSL_PARAM */                \
  X(evp_pkey_ctx_st, EVP_PKEY_CTX_free)               /* EVP_PKEY_CTX */              \
  X(evp_md_ctx_st, EVP_MD_CTX_free)                   /* EVP_MD_CTX */                \
  X(ECDSA_SIG_st, ECDSA_SIG_free)                     /* ECDSA_SIG */                 \
  X(bio_st, BIO_free)                                 /* BIO */                       \
  X(asn1_string_st, ASN1_STRING_free)                 /* ASN1_STRING and its kinds */ \
  X(asn1_object_st, ASN1_OBJECT_free)                 /* ASN1_OBJECT */               \
  X(stack_st_SCT, SCT_LIST_free)                      /* STACK_OF(SCT) */             \
  X(pkcs8_priv_key_info_st, PKCS8_PRIV_KEY_INFO_free) /* PKCS8_PRIV_KEY_INFO */       \
  X(ossl_decoder_ctx_st, OSSL_DECODER_CTX_free)       /* OSSL_DECODER_CTX */          \
  X(ssl_st, SSL_free)                                 /* SSL */                       \
  X(ssl_ctx_st, SSL_CTX_free)                         /* SSL_CTX */

#define KELTO_OPENSSL_DECLARE_STRUCT(T, free_fn) struct T;
KELTO_OPENSSL_OWNED(KELTO_OPENSSL_DECLARE_STRUCT)
#undef KELTO_OPENSSL_DECLARE_STRUCT

namespace kelto::pemutil {

// The deleter of an owned OpenSSL object; defined for the types above only.
template <class T>
struct Free {
  void operator()(T* p) const noexcept;
};
#define KELTO_OPENSSL_DECLARE_FREE(T, free_fn) \
  template <>                                  \
  void Free<T>::operator()(T* p) const noexcept;
KELTO_OPENSSL_OWNED(KELTO_OPENSSL_DECLARE_FREE)
#undef KELTO_OPENSSL_DECLARE_FREE
// A buffer OpenSSL allocated, such as the output of an i2d function.
template <>
void Free<unsigned char>::operator()(unsigned char* p) const noexcept;
// A text OpenSSL allocated, such as a PEM block's label.
template <>
void Free<char>::operator()(char* p) const noexcept;

// Sole owner of any of the types above: Owned<X509_STORE_CTX>.
template <class T>
using Owned = std::unique_ptr<T, Free<T>>;

using X509Deleter = Free<x509_st>;
using EvpPkeyDeleter = Free<evp_pkey_st>;
using X509Ptr = Owned<x509_st>;
using EvpPkeyPtr = Owned<evp_pkey_st>;
using X509ReqPtr = Owned<X509_req_st>;

// Shared owners. Certificates, requests and keys are not changed once
// parsed, so one object may be read from many threads; a key is used for
// signing through a fresh EVP_PKEY_CTX/EVP_MD_CTX per operation. A sole owner
// converts to these by move.
using CertPtr = std::shared_ptr<x509_st>;
using KeyPtr = std::shared_ptr<evp_pkey_st>;
using CsrPtr = std::shared_ptr<X509_req_st>;

// A short text for the oldest error pending in this thread's OpenSSL error
// queue ("<library>: <reason>"), or `fallback` when the queue is empty. The
// queue is cleared either way, so a later failure does not report a stale
// cause.
std::string TakeOpenSSLError(std::string_view fallback);

}  // namespace kelto::pemutil

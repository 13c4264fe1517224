// Owning handles for the OpenSSL objects that certificates and keys travel
// in. The structs are only forward-declared, so packages that pass
// certificates and keys around need not pull in the OpenSSL headers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct x509_st;      // X509
struct evp_pkey_st;  // EVP_PKEY
struct X509_req_st;  // X509_REQ

namespace kelto::pemutil {

struct X509Deleter {
  void operator()(x509_st* p) const noexcept;
};
struct EvpPkeyDeleter {
  void operator()(evp_pkey_st* p) const noexcept;
};
struct X509ReqDeleter {
  void operator()(X509_req_st* p) const noexcept;
};

// Sole owners.
using X509Ptr = std::unique_ptr<x509_st, X509Deleter>;
using EvpPkeyPtr = std::unique_ptr<evp_pkey_st, EvpPkeyDeleter>;
using X509ReqPtr = std::unique_ptr<X509_req_st, X509ReqDeleter>;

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

// The key type of X.509-SVID private keys: its names, the default, parsing
// and key generation.
#pragma once

#include <atomic>
#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "common/pemutil/openssl.h"
#include "common/xerrors/errors.h"

namespace kelto::keytype {

enum class KeyType : int {
  kUnset = 0,
  kRSA2048 = 1,
  kRSA3072 = 2,
  kRSA4096 = 3,
  kECP256 = 4,
  kECP384 = 5,
};

// "UNSET", "rsa-2048", "rsa-3072", "rsa-4096", "ec-p256", "ec-p384", or
// "UNKNOWN(<n>)" for any other value.
std::string String(KeyType t);

// The key type of a name (exact, case-sensitive); the empty name is the
// default, rsa-2048. Any other text sets kUnset and fails with
// "unsupported key type %q: must be one of [rsa-2048 rsa-3072 rsa-4096 ec-p256 ec-p384]".
xerrors::Error FromString(std::string_view name, KeyType* out);

// Makes private signing keys.
class Generator {
 public:
  virtual ~Generator() = default;
  virtual xerrors::Error GenerateKey(KeyType t, pemutil::KeyPtr* out) = 0;
  // A key of the type made ahead, when one is ready; never blocks. A
  // generator that makes nothing ahead has none.
  virtual bool TakeReady(KeyType /*t*/, pemutil::KeyPtr* /*out*/) { return false; }
};

// Whether making a key of the type takes long (RSA: tens to hundreds of
// milliseconds) rather than well under one (ECDSA).
bool IsSlow(KeyType t);

// Whether k is a key of type t (algorithm and size).
bool IsOfType(const EVP_PKEY* k, KeyType t);

// The generator over the system's cryptographic random source (GenerateKey).
Generator& DefaultGenerator();

// A new key of the type: RSA with a 2048, 3072 or 4096-bit modulus, or ECDSA
// on P-256 or P-384. Failures: "generating RSA-2048 key" (and so on for each
// type) wrapping OpenSSL's cause; "unknown key type %q" for kUnset and values
// outside the list.
xerrors::Error GenerateKey(KeyType t, pemutil::KeyPtr* out);

// While it lives, RSA generation on this thread gives up as soon as *stop is
// true (it fails like any other generation). A thread that generates at the
// lowest priority uses it so that its owner's stop does not wait for a whole
// key on a busy machine.
class AbortOnThisThread {
 public:
  explicit AbortOnThisThread(const std::atomic<bool>* stop);
  ~AbortOnThisThread();
  AbortOnThisThread(const AbortOnThisThread&) = delete;
  AbortOnThisThread& operator=(const AbortOnThisThread&) = delete;

 private:
  const std::atomic<bool>* previous_;
};

}  // namespace kelto::keytype

/*
 * Turns key types into names and back, makes RSA and EC private keys through OpenSSL, and tells
 * whether a key matches a type. GenerateKey picks the RSA or EC path, and Generated then turns the
 * raw OpenSSL result into an owned key or a wrapped error. RSA builds a new context per key and
 * can be stopped through a thread-local flag pointer; EC borrows prepared contexts from a
 * mutex-guarded pool per curve and does not look at that flag.
 */
#include "agent/internal/crypto/keytype/keytype.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <mutex>
#include <vector>

#include "common/core/format.h"

namespace kelto::keytype {
namespace {

struct Entry {
  KeyType type;
  std::string_view name;
};
constexpr Entry kTypes[] = {
    {KeyType::kRSA2048, "rsa-2048"}, {KeyType::kRSA3072, "rsa-3072"}, {KeyType::kRSA4096, "rsa-4096"},
    {KeyType::kECP256, "ec-p256"},   {KeyType::kECP384, "ec-p384"},
};

// Takes ownership of key. It must run on the thread that tried the generation, because OpenSSL
// queues its errors per thread. On failure *out keeps its old value.
xerrors::Error Generated(EVP_PKEY* key, std::string_view what, pemutil::KeyPtr* out) {
  if (key == nullptr) return xerrors::Wrap(xerrors::New(pemutil::TakeOpenSSLError("key generation failed")), what);
  *out = pemutil::KeyPtr(key, pemutil::EvpPkeyDeleter());
  return {};
}

// Setting up a key generation context (fetching the EC implementation,
// building the curve's group) costs OpenSSL 3.0 as much as the key itself, so
// prepared contexts are kept for reuse, one per thread generating at the
// moment. They are never freed: a context freed after OpenSSL's own clean-up
// at exit would crash.
class ECGenContexts {
 public:
  explicit ECGenContexts(const char* curve) : curve_(curve) {}

  // A context is out of the pool while in use, so two threads never share one and the keygen runs
  // without mu_. A context whose keygen failed is freed instead of going back. The pool grows with
  // overlap: three successful calls at once leave three contexts.
  EVP_PKEY* Generate() {
    pemutil::Owned<EVP_PKEY_CTX> ctx = Take();
    if (ctx == nullptr) return nullptr;
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &key) <= 0) return nullptr;
    std::lock_guard lk(mu_);
    free_.push_back(std::move(ctx));
    return key;
  }

 private:
  pemutil::Owned<EVP_PKEY_CTX> Take() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        pemutil::Owned<EVP_PKEY_CTX> ctx = std::move(free_.back());
        free_.pop_back();
        return ctx;
      }
    }
    pemutil::Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_group_name(ctx.get(), curve_) <= 0) {
      return nullptr;
    }
    return ctx;
  }

  const char* const curve_;
  std::mutex mu_;
  std::vector<pemutil::Owned<EVP_PKEY_CTX>> free_;  // never destroyed: see above
};

thread_local const std::atomic<bool>* t_abort = nullptr;

EVP_PKEY* GenerateRSA(int bits) {
  pemutil::Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0) {
    return nullptr;
  }
  // Called at each step of the prime search; 0 ends the generation.
  if (t_abort != nullptr) {
    // The callback runs inside EVP_PKEY_keygen on this same thread, so it finds this thread's
    // t_abort without a capture, which a plain function pointer could not carry.
    EVP_PKEY_CTX_set_cb(ctx.get(), [](EVP_PKEY_CTX*) { return t_abort->load(std::memory_order_relaxed) ? 0 : 1; });
  }
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &key) <= 0) return nullptr;
  return key;
}

// Any type but kECP256 gets P-384 here, so callers must pass one of the two EC types.
EVP_PKEY* GenerateEC(KeyType t) {
  static auto* p256 = new ECGenContexts("P-256");
  static auto* p384 = new ECGenContexts("P-384");
  return (t == KeyType::kECP256 ? p256 : p384)->Generate();
}

class DefaultKeyGenerator final : public Generator {
 public:
  // The namespace is spelled out because the bare name would find this method and call itself
  // forever.
  xerrors::Error GenerateKey(KeyType t, pemutil::KeyPtr* out) override { return keytype::GenerateKey(t, out); }
};

}  // namespace

std::string String(KeyType t) {
  if (t == KeyType::kUnset) return "UNSET";
  for (const auto& e : kTypes) {
    if (e.type == t) return std::string(e.name);
  }
  return core::Sprintf("UNKNOWN(%d)", static_cast<int>(t));
}

xerrors::Error FromString(std::string_view name, KeyType* out) {
  if (name.empty()) {
    *out = KeyType::kRSA2048;
    return {};
  }
  for (const auto& e : kTypes) {
    if (e.name == name) {
      *out = e.type;
      return {};
    }
  }
  *out = KeyType::kUnset;
  return xerrors::Newf("unsupported key type %q: must be one of [rsa-2048 rsa-3072 rsa-4096 ec-p256 ec-p384]", name);
}

Generator& DefaultGenerator() {
  static DefaultKeyGenerator gen;
  return gen;
}

// Saving the previous pointer lets guards nest: an inner one puts the outer flag back when it
// ends. Guards must therefore end in reverse order, on the thread that made them, and the flag
// must outlive them.
AbortOnThisThread::AbortOnThisThread(const std::atomic<bool>* stop) : previous_(t_abort) {
  t_abort = stop;
}

AbortOnThisThread::~AbortOnThisThread() {
  t_abort = previous_;
}

xerrors::Error GenerateKey(KeyType t, pemutil::KeyPtr* out) {
  switch (t) {
    case KeyType::kRSA2048:
      return Generated(GenerateRSA(2048), "generating RSA-2048 key", out);
    case KeyType::kRSA3072:
      return Generated(GenerateRSA(3072), "generating RSA-3072 key", out);
    case KeyType::kRSA4096:
      return Generated(GenerateRSA(4096), "generating RSA-4096 key", out);
    case KeyType::kECP256:
      return Generated(GenerateEC(t), "generating EC P-256 key", out);
    case KeyType::kECP384:
      return Generated(GenerateEC(t), "generating EC P-384 key", out);
    default:
      return xerrors::Newf("unknown key type %q", String(t));
  }
}

}  // namespace kelto::keytype

namespace kelto::keytype {

bool IsSlow(KeyType t) {
  return t == KeyType::kRSA2048 || t == KeyType::kRSA3072 || t == KeyType::kRSA4096;
}

// For RSA the bits are the modulus length, for EC the size of the curve's group order. kUnset and
// unlisted values match no key.
bool IsOfType(const EVP_PKEY* k, KeyType t) {
  if (k == nullptr) return false;
  const int id = EVP_PKEY_get_base_id(k);
  const int bits = EVP_PKEY_get_bits(k);
  switch (t) {
    case KeyType::kRSA2048:
      return id == EVP_PKEY_RSA && bits == 2048;
    case KeyType::kRSA3072:
      return id == EVP_PKEY_RSA && bits == 3072;
    case KeyType::kRSA4096:
      return id == EVP_PKEY_RSA && bits == 4096;
    case KeyType::kECP256:
      return id == EVP_PKEY_EC && bits == 256;
    case KeyType::kECP384:
      return id == EVP_PKEY_EC && bits == 384;
    default:
      return false;
  }
}

}  // namespace kelto::keytype

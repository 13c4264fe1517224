/*
 * Draws a nonce and binds two of them into one SHA-256 digest. Both functions write their output
 * only after the steps before it have succeeded, so on an error the caller's string keeps what it
 * held.
 */
#include "agent/internal/loginattestor/challengeutil/challengeutil.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/pemutil/openssl.h"

namespace kelto::challengeutil {

xerrors::Error GenerateNonce(std::string* out) {
  std::string n(kNonceSize, '\0');
  if (RAND_priv_bytes(reinterpret_cast<unsigned char*>(n.data()), static_cast<int>(n.size())) != 1) {
    return xerrors::Wrap(xerrors::Newf("random source failed (OpenSSL error %d)", ERR_get_error()), "generating nonce");
  }
  *out = std::move(n);
  return {};
}

xerrors::Error CombineNonces(std::string_view challenge, std::string_view response, std::string* out) {
  if (challenge.size() != kNonceSize) return xerrors::New("invalid challenge nonce");
  if (response.size() != kNonceSize) return xerrors::New("invalid response nonce");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const pemutil::Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  // The chain stops at the first failure, so a null context does not reach the digest calls.
  // Swapping the two updates would change the digest.
  const bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx.get(), challenge.data(), challenge.size()) == 1 &&
                  EVP_DigestUpdate(ctx.get(), response.data(), response.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx.get(), md, &len) == 1;
  if (!ok) return xerrors::New("combining nonces: SHA-256 failed");
  // The length is passed because the digest is binary and may hold zero bytes.
  out->assign(reinterpret_cast<const char*>(md), len);
  return {};
}

}  // namespace kelto::challengeutil

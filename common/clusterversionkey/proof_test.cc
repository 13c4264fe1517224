/*
 * Exercises the proof functions with freshly generated libsodium key pairs. The first test signs
 * and verifies, then swaps one input at a time; the second recomputes the digest through OpenSSL
 * to pin its layout and the context; the last compares whole error messages.
 */
#include "common/clusterversionkey/proof.h"

#include <openssl/sha.h>
#include <sodium.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelto::clusterversionkey {
namespace {

struct KeyPair {
  std::vector<uint8_t> priv = std::vector<uint8_t>(crypto_sign_SECRETKEYBYTES);
  std::vector<uint8_t> pub = std::vector<uint8_t>(crypto_sign_PUBLICKEYBYTES);
  // sodium_init returns 0 the first time and 1 when the library is already initialised, so each
  // later KeyPair sees 1; only a negative result is a failure.
  KeyPair() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pub.data(), priv.data());  // secret key = seed || public key
  }
};

TEST(SignProofTest, SignsWhatTheVerifierChecks) {
  KeyPair k;
  const std::string server_nonce(kNonceSize, 's');
  SignedProof a, b;
  // An xerrors::Error converts to true when it holds an error, so ASSERT_FALSE means that signing
  // succeeded.
  ASSERT_FALSE(SignProof(k.priv, server_nonce, "identity", &a));
  ASSERT_FALSE(SignProof(k.priv, server_nonce, "identity", &b));
  EXPECT_EQ(a.server_nonce, server_nonce);
  EXPECT_EQ(a.data, "identity");
  EXPECT_EQ(a.agent_nonce.size(), kNonceSize);
  EXPECT_EQ(a.signature.size(), kSignatureSize);
  EXPECT_TRUE(VerifyProof(k.pub, server_nonce, a.agent_nonce, a.data, a.signature));
  // Each proof has its own agent nonce, so its own signature.
  EXPECT_NE(a.agent_nonce, b.agent_nonce);
  EXPECT_NE(a.signature, b.signature);

  // Every signed part matters, and so does the key.
  KeyPair other;
  // Each of these four calls changes a single argument of the call that passed above, so a failure
  // to verify can only come from that argument.
  EXPECT_FALSE(VerifyProof(other.pub, server_nonce, a.agent_nonce, a.data, a.signature));
  EXPECT_FALSE(VerifyProof(k.pub, std::string(kNonceSize, 't'), a.agent_nonce, a.data, a.signature));
  // The nonce of proof b is well formed and of the right size, yet it belongs to another
  // signature.
  EXPECT_FALSE(VerifyProof(k.pub, server_nonce, b.agent_nonce, a.data, a.signature));
  EXPECT_FALSE(VerifyProof(k.pub, server_nonce, a.agent_nonce, "other", a.signature));
  // Empty additional data (the static-key attestor's case) works too.
  SignedProof c;
  ASSERT_FALSE(SignProof(k.priv, server_nonce, "", &c));
  EXPECT_TRUE(VerifyProof(k.pub, server_nonce, c.agent_nonce, "", c.signature));
}

TEST(SignProofTest, SignsThePreHashedDigestUnderTheProofContext) {
  KeyPair k;
  const std::string server_nonce(kNonceSize, 'n');
  SignedProof p;
  ASSERT_FALSE(SignProof(k.priv, server_nonce, "data", &p));
  // The digest is SHA-512 over agent nonce, server nonce and data, in order.
  const std::string joined = p.agent_nonce + server_nonce + "data";
  std::array<uint8_t, kPreHashSize> want{};
  // One OpenSSL call over the joined string stands against the three libsodium updates in
  // ComputeProofHash, so swapping two parts there would show up here.
  SHA512(reinterpret_cast<const uint8_t*>(joined.data()), joined.size(), want.data());
  EXPECT_EQ(ComputeProofHash(p.agent_nonce, server_nonce, "data"), want);
  const std::span<const uint8_t> sig(reinterpret_cast<const uint8_t*>(p.signature.data()), p.signature.size());
  // Verifying against the digest computed here, not through VerifyProof, shows that SignProof
  // signs exactly these 64 bytes.
  EXPECT_TRUE(Ed25519phVerify(k.pub, want, kProofContext, sig));
  // Key, digest and signature are unchanged, so the context alone makes this fail.
  EXPECT_FALSE(Ed25519phVerify(k.pub, want, "", sig));
}

TEST(SignProofTest, Errors) {
  KeyPair k;
  SignedProof p;
  auto mismatched = k.priv;
  // Bytes 0 to 31 are the seed and 32 to 63 the public key, so byte 40 is in the public half. The
  // length stays 64, which takes this key past the size check and on to the signing step.
  mismatched[40] ^= 1;  // the public half of no seed
  struct Case {
    const char* name;
    std::vector<uint8_t> key;
    std::string server_nonce;
    const char* want;
  };
  // Each row breaks one input and keeps the other valid, so the order of the checks in SignProof
  // does not affect the expected message. The nonce sizes 16 and 33 lie on either side of the
  // required 32.
  const Case cases[] = {
      {"empty key", {}, std::string(kNonceSize, 'n'), "invalid private key"},
      {"key of the wrong length", std::vector<uint8_t>(32, 1), std::string(kNonceSize, 'n'), "invalid private key"},
      {"empty server nonce", k.priv, "", "invalid server nonce: nonce is empty"},
      {"16-byte server nonce", k.priv, std::string(16, 'n'),
       "invalid server nonce: expected nonce length 32 but got 16"},
      {"33-byte server nonce", k.priv, std::string(33, 'n'),
       "invalid server nonce: expected nonce length 32 but got 33"},
      {"public half of another key", mismatched, std::string(kNonceSize, 'n'),
       "failed to sign key proof: the private key's public half does not match its seed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    xerrors::Error err = SignProof(c.key, c.server_nonce, "", &p);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }
}

}  // namespace
}  // namespace kelto::clusterversionkey

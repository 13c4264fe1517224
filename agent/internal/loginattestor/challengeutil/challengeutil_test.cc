/*
 * Checks the nonce size, that two draws differ, the combined digest and the order in which wrong
 * sizes are refused.
 */
#include "agent/internal/loginattestor/challengeutil/challengeutil.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

namespace kelto::challengeutil {
namespace {

TEST(NonceTest, GenerateAndCombine) {
  std::string a, b;
  ASSERT_FALSE(GenerateNonce(&a));
  ASSERT_FALSE(GenerateNonce(&b));
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);

  std::string d;
  ASSERT_FALSE(CombineNonces(a, b, &d));
  unsigned char want[32];
  // The one-shot hash of the joined 64 bytes must equal the two-step digest, which pins the order:
  // challenge, then response.
  const std::string both = a + b;
  SHA256(reinterpret_cast<const unsigned char*>(both.data()), both.size(), want);
  EXPECT_EQ(d, std::string(reinterpret_cast<char*>(want), 32));

  struct Case {
    size_t challenge, response;
    const char* want;
  };
  // A nonce one byte too long is refused just like a short or empty one.
  const Case cases[] = {
      {31, 31, "invalid challenge nonce"},  // the challenge is checked first
      {33, 32, "invalid challenge nonce"},
      {32, 0, "invalid response nonce"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CombineNonces(std::string(c.challenge, 'c'), std::string(c.response, 'r'), &d).Message(), c.want);
  }
}

}  // namespace
}  // namespace kelto::challengeutil

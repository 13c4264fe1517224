/*
 * Checks that names and key types convert both ways and that a bad name resets the output, then
 * generates a real key of each supported type and asks OpenSSL for its algorithm and size. The RSA
 * cases search for primes, so their running time varies.
 */
#include "common/crypto/keytype/keytype.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace kelto::keytype {
namespace {

TEST(KeyTypeTest, NamesAndParsing) {
  struct Case {
    std::string name;
    KeyType type;
  };
  const Case known[] = {
      {"", KeyType::kRSA2048},        {"rsa-2048", KeyType::kRSA2048}, {"rsa-3072", KeyType::kRSA3072},
      {"rsa-4096", KeyType::kRSA4096}, {"ec-p256", KeyType::kECP256},   {"ec-p384", KeyType::kECP384},
  };
  for (const auto& c : known) {
    KeyType t = KeyType::kUnset;
    ASSERT_FALSE(FromString(c.name, &t)) << c.name;
    EXPECT_EQ(t, c.type);
    // The empty name cannot round-trip: it parses to RSA-2048, which prints as "rsa-2048".
    if (!c.name.empty()) {
      EXPECT_EQ(String(t), c.name);
    }
  }
  for (const std::string bad : {"EC-P256", "ec-p521", "rsa", " rsa-2048"}) {
    // Starts from a valid type, so the kUnset check below shows that FromString overwrote it.
    KeyType t = KeyType::kECP256;
    auto err = FromString(bad, &t);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Message(), "unsupported key type \"" + bad +
                                 "\": must be one of [rsa-2048 rsa-3072 rsa-4096 ec-p256 ec-p384]");
    EXPECT_EQ(t, KeyType::kUnset);
  }
  EXPECT_EQ(String(KeyType::kUnset), "UNSET");
  EXPECT_EQ(String(static_cast<KeyType>(9)), "UNKNOWN(9)");
}

TEST(KeyTypeTest, GeneratesKeysOfEachType) {
  struct Case {
    KeyType type;
    int base_id;
    // Modulus length for RSA, length of the group order for EC.
    int bits;
  };
  const Case cases[] = {
      {KeyType::kRSA2048, EVP_PKEY_RSA, 2048}, {KeyType::kRSA3072, EVP_PKEY_RSA, 3072},
      {KeyType::kRSA4096, EVP_PKEY_RSA, 4096}, {KeyType::kECP256, EVP_PKEY_EC, 256},
      {KeyType::kECP384, EVP_PKEY_EC, 384},
  };
  for (const auto& c : cases) {
    pemutil::KeyPtr key;
    ASSERT_FALSE(DefaultGenerator().GenerateKey(c.type, &key)) << String(c.type);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), c.base_id);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), c.bits);
  }
  // Shared by both failing calls, so the last check covers them together.
  pemutil::KeyPtr key;
  EXPECT_EQ(GenerateKey(KeyType::kUnset, &key).Message(), "unknown key type \"UNSET\"");
  EXPECT_EQ(GenerateKey(static_cast<KeyType>(42), &key).Message(), "unknown key type \"UNKNOWN(42)\"");
  EXPECT_FALSE(key);
}

}  // namespace
}  // namespace kelto::keytype

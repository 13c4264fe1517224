/*
 * Checks that names parse and print back, that generation yields the algorithm and size asked for,
 * and that EC keys made by many threads at once are distinct and on the right curve. The keys are
 * real ones from OpenSSL, inspected through its own accessors rather than through IsOfType.
 */
#include "agent/internal/crypto/keytype/keytype.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <set>
#include <thread>
#include <vector>

namespace kelto::keytype {
namespace {

TEST(KeyTypeTest, NamesAndParsing) {
  struct Case {
    std::string name;
    KeyType type;
  };
  const Case known[] = {
      {"", KeyType::kRSA2048},         {"rsa-2048", KeyType::kRSA2048}, {"rsa-3072", KeyType::kRSA3072},
      {"rsa-4096", KeyType::kRSA4096}, {"ec-p256", KeyType::kECP256},   {"ec-p384", KeyType::kECP384},
  };
  for (const auto& c : known) {
    KeyType t = KeyType::kUnset;
    ASSERT_FALSE(FromString(c.name, &t)) << c.name;
    EXPECT_EQ(t, c.type);
    if (!c.name.empty()) {
      EXPECT_EQ(String(t), c.name);
    }
  }
  for (const std::string bad : {"EC-P256", "ec-p521", "rsa", " rsa-2048"}) {
    // Starts at a valid type so that the kUnset check below proves FromString wrote to it on
    // failure.
    KeyType t = KeyType::kECP256;
    auto err = FromString(bad, &t);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Message(),
              "unsupported key type \"" + bad + "\": must be one of [rsa-2048 rsa-3072 rsa-4096 ec-p256 ec-p384]");
    EXPECT_EQ(t, KeyType::kUnset);
  }
  EXPECT_EQ(String(KeyType::kUnset), "UNSET");
  EXPECT_EQ(String(static_cast<KeyType>(9)), "UNKNOWN(9)");
}

TEST(KeyTypeTest, GeneratesKeysOfEachType) {
  struct Case {
    KeyType type;
    int base_id;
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
  pemutil::KeyPtr key;
  EXPECT_EQ(GenerateKey(KeyType::kUnset, &key).Message(), "unknown key type \"UNSET\"");
  EXPECT_EQ(GenerateKey(static_cast<KeyType>(42), &key).Message(), "unknown key type \"UNKNOWN(42)\"");
  EXPECT_FALSE(key);
}

// EC keys come from generation contexts reused across calls and threads:
// every key must still be a new one, of the curve asked for, whichever
// threads ask at once.
TEST(KeyTypeTest, ECKeysFromManyThreadsAreDistinctAndOfTheirCurve) {
  constexpr int kThreads = 8, kPerThread = 25;
  std::vector<std::vector<std::pair<KeyType, pemutil::KeyPtr>>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&got, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Parity mixes the curves across threads and within each one: thread 0 starts with P-256,
        // thread 1 with P-384, and both switch on the next round, so both context pools are in use
        // together.
        const KeyType type = (t + i) % 2 == 0 ? KeyType::kECP256 : KeyType::kECP384;
        pemutil::KeyPtr key;
        // An early return leaves this thread's list short, which the size check after the joins
        // reports. got is sized beforehand and each thread appends to its own element, so no lock
        // is needed.
        if (GenerateKey(type, &key)) return;
        got[t].emplace_back(type, std::move(key));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> publics;
  for (const auto& keys : got) {
    ASSERT_EQ(keys.size(), static_cast<size_t>(kPerThread));
    for (const auto& [type, key] : keys) {
      char group[64] = {};
      ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr), 1);
      // OpenSSL reports P-256 under its name prime256v1 and P-384 as secp384r1.
      EXPECT_STREQ(group, type == KeyType::kECP256 ? "prime256v1" : "secp384r1");
      unsigned char* der = nullptr;
      // With der null, i2d_PUBKEY allocates the buffer, which is why it is freed below once
      // copied.
      const int n = i2d_PUBKEY(key.get(), &der);
      ASSERT_GT(n, 0);
      publics.emplace(reinterpret_cast<char*>(der), static_cast<size_t>(n));
      OPENSSL_free(der);
    }
  }
  // The set drops duplicates, so 8 threads times 25 keys must give 200 entries; a repeated key
  // would make it fewer.
  EXPECT_EQ(publics.size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace kelto::keytype

/*
 * Runs signing and verification against published vectors, then against altered and malformed
 * input. Small helpers turn the table's hex strings into bytes, and one loop signs each entry,
 * compares the result byte for byte and verifies it. The later tests pick the pre-hashed entry by
 * its position in the table to cover the public functions, the argument checks and a signature
 * whose scalar is out of range.
 */
#include "common/clusterversionkey/ed25519ph.h"

#include <openssl/sha.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelto::clusterversionkey {
namespace {

using internal::Variant;

// Reads two digits at a time, so "0a10" gives the bytes 10 and 16. An empty string gives no bytes,
// and an odd last digit is ignored.
std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Builds the 64-byte form that Sign splits again at kSeedSize: 32 bytes of seed, then 32 of public
// key.
std::vector<uint8_t> PrivateKey(std::string_view seed, std::string_view pub) {
  auto key = Hex(seed);
  auto p = Hex(pub);
  key.insert(key.end(), p.begin(), p.end());
  return key;
}

std::string Text(std::string_view hex) {
  auto b = Hex(hex);
  // Built from a range rather than a C string, so a zero byte would not cut the context short.
  return std::string(b.begin(), b.end());
}

// The test vectors of RFC 8032: section 7.1 (Ed25519, test 1), 7.2
// (Ed25519ctx) and 7.3 (Ed25519ph). For Ed25519ph the message is pre-hashed
// with SHA-512 first.
struct Vector {
  const char* name;
  Variant variant;
  const char* seed;
  const char* pub;
  const char* message;
  const char* context;  // hex
  const char* signature;
};

// The order matters: other tests take kVectors[5] as the pre-hashed entry, so new entries belong
// at the end.
const Vector kVectors[] = {
    {"ed25519 test 1", Variant::kPure, "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe246"
     "55141438e7a100b"},
    {"ed25519ctx foo", Variant::kCtx, "0305334e381af78f141cb666f6199f57bc3495335a256a95bd2a55bf546663f6",
     "dfc9425e4f968f7f0c29f0259cf5f9aed6851c2bb4ad8bfb860cfee0ab248292", "f726936d19c800494e3fdaff20b276a8", "666f6f",
     "55a4cc2f70a54e04288c5f4cd1e45a7bb520b36292911876cada7323198dd87a8b36950b95130022907a7fb7c4e9b2d5f6cca685a587b4b21"
     "f4b888e4e7edb0d"},
    {"ed25519ctx bar", Variant::kCtx, "0305334e381af78f141cb666f6199f57bc3495335a256a95bd2a55bf546663f6",
     "dfc9425e4f968f7f0c29f0259cf5f9aed6851c2bb4ad8bfb860cfee0ab248292", "f726936d19c800494e3fdaff20b276a8", "626172",
     "fc60d5872fc46b3aa69f8b5b4351d5808f92bcc044606db097abab6dbcb1aee3216c48e8b3b66431b5b186d1d28f8ee15a5ca2df666834629"
     "1c2043d4eb3e90d"},
    {"ed25519ctx foo other message", Variant::kCtx, "0305334e381af78f141cb666f6199f57bc3495335a256a95bd2a55bf546663f6",
     "dfc9425e4f968f7f0c29f0259cf5f9aed6851c2bb4ad8bfb860cfee0ab248292", "508e9e6882b979fea900f62adceaca35", "666f6f",
     "8b70c1cc8310e1de20ac53ce28ae6e7207f33c3295e03bb5c0732a1d20dc64908922a8b052cf99b7c4fe107a5abb5b2c4085ae75890d02df2"
     "6269d8945f84b0b"},
    {"ed25519ctx foo other key", Variant::kCtx, "ab9c2853ce297ddab85c993b3ae14bcad39b2c682beabc27d6d4eb20711d6560",
     "0f1d1274943b91415889152e893d80e93275a1fc0b65fd71b4b0dda10ad7d772", "f726936d19c800494e3fdaff20b276a8", "666f6f",
     "21655b5f1aa965996b3f97b3c849eafba922a0a62992f73b3d1b73106a84ad85e9b86a7b6005ea868337ff2d20a7f5fbd4cd10b0be49a68da"
     "2b2e0dc0ad8960f"},
    {"ed25519ph abc", Variant::kPh, "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf", "616263", "",
     "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae4131f85042463c2a355a2003d062adf5aaa10b8c61e636062aa"
     "ad11c2a26083406"},
};

TEST(Ed25519Test, RFC8032Vectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    const auto key = PrivateKey(v.seed, v.pub);
    const auto pub = Hex(v.pub);
    std::vector<uint8_t> message = Hex(v.message);
    // Sign refuses a kPh message that isn't 64 bytes long, so the text is replaced by its digest.
    if (v.variant == Variant::kPh) {
      std::vector<uint8_t> digest(SHA512_DIGEST_LENGTH);
      SHA512(message.data(), message.size(), digest.data());
      message = digest;
    }
    const std::string context = Text(v.context);
    Signature sig{};
    ASSERT_TRUE(internal::Sign(v.variant, key, message, context, &sig));
    // An exact comparison works because the nonce is derived from the key and the message, not
    // drawn at random.
    EXPECT_EQ(std::vector<uint8_t>(sig.begin(), sig.end()), Hex(v.signature));
    EXPECT_TRUE(internal::Verify(v.variant, pub, message, context, sig));

    // Any change of message, context, scheme or signature fails.
    auto other = message;
    // An empty message has no bit to flip, so it grows by one byte. Otherwise the length stays the
    // same, and a pre-hash is refused by the signature equation rather than by the size check.
    if (other.empty())
      other.push_back(0);
    else
      other[0] ^= 1;
    EXPECT_FALSE(internal::Verify(v.variant, pub, other, context, sig));
    // Plain Ed25519 takes no context and hashes no prefix, so these changes don't apply to it.
    if (v.variant != Variant::kPure) {
      EXPECT_FALSE(internal::Verify(v.variant, pub, message, context + "x", sig));
      const Variant swapped = v.variant == Variant::kCtx ? Variant::kPh : Variant::kCtx;
      // The kCtx messages here are 16 bytes, and as kPh they would fail on size alone. The
      // pre-hashed entry does get through: checked as kCtx, it differs only in the flag byte of
      // the prefix.
      if (swapped != Variant::kPh || message.size() == kPreHashSize) {
        EXPECT_FALSE(internal::Verify(swapped, pub, message, context, sig));
      }
    }
    // Byte 0 lies in R, the first 32 bytes, and byte 40 in S, so both halves are covered.
    for (size_t i : {size_t{0}, size_t{40}}) {
      auto bad = sig;
      bad[i] ^= 0x10;
      EXPECT_FALSE(internal::Verify(v.variant, pub, message, context, bad));
    }
  }
}

TEST(Ed25519phTest, PublicFormsMatchTheScheme) {
  const Vector& v = kVectors[5];
  const auto key = PrivateKey(v.seed, v.pub);
  std::vector<uint8_t> digest(SHA512_DIGEST_LENGTH);
  const auto msg = Hex(v.message);
  SHA512(msg.data(), msg.size(), digest.data());
  Signature sig{};
  ASSERT_TRUE(Ed25519phSign(key, digest, "", &sig));
  EXPECT_EQ(std::vector<uint8_t>(sig.begin(), sig.end()), Hex(v.signature));
  EXPECT_TRUE(Ed25519phVerify(Hex(v.pub), digest, "", sig));
}

TEST(Ed25519phTest, RefusesMalformedArguments) {
  const Vector& v = kVectors[5];
  const auto key = PrivateKey(v.seed, v.pub);
  // Signing checks only the length of the pre-hash, so any 64 bytes will do.
  const std::vector<uint8_t> digest(kPreHashSize, 7);
  // At 256 bytes this is one over the limit; the length is hashed as a single byte, in which 256
  // would turn into 0.
  const std::string long_context(kMaxContextSize + 1, 'c');
  auto wrong_pub = key;
  // Byte 40 is in the public half, bytes 32 to 63. The seed and the size stay right, so only the
  // comparison with the key derived from the seed can refuse it.
  wrong_pub[40] ^= 1;
  Signature sig{};
  struct Case {
    const char* name;
    std::vector<uint8_t> key;
    std::vector<uint8_t> prehash;
    std::string context;
  };
  // Each case spoils one argument of a call that is otherwise valid.
  const Case cases[] = {
      {"empty key", {}, digest, ""},
      {"seed only", std::vector<uint8_t>(key.begin(), key.begin() + 32), digest, ""},
      {"public half of another key", wrong_pub, digest, ""},
      {"short pre-hash", key, std::vector<uint8_t>(32, 7), ""},
      {"context over 255 bytes", key, digest, long_context},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Ed25519phSign(c.key, c.prehash, c.context, &sig));
  }
  // The same key and digest succeed here, which shows that the refusals above came from the
  // spoiled argument. The checks below use this signature.
  ASSERT_TRUE(Ed25519phSign(key, digest, "ctx", &sig));
  // This key and the signature on the next line are each one byte short, and Verify returns on the
  // size before it reads them.
  EXPECT_FALSE(Ed25519phVerify(std::vector<uint8_t>(31, 1), digest, "ctx", sig));
  EXPECT_FALSE(Ed25519phVerify(Hex(v.pub), digest, "ctx", std::vector<uint8_t>(63, 1)));
  // A non-canonical S (S + L) is refused although it satisfies the equation.
  auto high_s = sig;
  // Lowest byte first, like S in the signature, so the loop can add from index 0 upwards.
  static const uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                 0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    // Adds byte by byte with carry: 0xf0 + 0xed = 0x1dd stores 0xdd and carries 1. S is below L,
    // so the sum is below 2L and fits in the 32 bytes with no carry left over.
    const unsigned sum = high_s[32 + i] + kL[i] + carry;
    high_s[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  // Reducing S + L gives S again, which differs from the bytes in the signature, and Verify
  // refuses on that difference. The equation alone would hold, because adding L to the scalar
  // leaves [S]B unchanged.
  EXPECT_FALSE(Ed25519phVerify(Hex(v.pub), digest, "ctx", high_s));
}

}  // namespace
}  // namespace kelto::clusterversionkey

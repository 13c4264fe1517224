// A short, deterministic run of the fuzz properties, so that every build
// exercises them with the ordinary compiler; the libFuzzer targets run the
// same checks open-ended.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/resource/container.h"
#include "common/resource/encoding.h"
#include "protos/resource/agentconf/fuzz_bodies.h"
#include "protos/resource/agentconf/v1.h"

namespace kelto::agentconf::fuzz {
namespace {

constexpr int kInputs = 20000;

// Valid encodings to start from: mutations of them reach deep into the
// decoders, where purely random bytes rarely get past the first head.
std::vector<std::string> Seeds() {
  V1 v;
  v.config_version = "7";
  v.attribute_redaction.emplace().allow_list.emplace().filters = commonconf::TextList{"a.*", "b"};
  auto& wa = v.workload_attestation.emplace();
  wa.kubernetes.emplace().sigstore.emplace().allowed_identities =
      std::map<std::string, commonconf::SigstoreSubjectList>{{"i", {commonconf::TextList{"s"}}}};
  wa.jwt.emplace().allowed_issuers = std::vector<commonconf::JWTAttestation_TrustedIssuer>{{"https://i", "https://k"}};
  v.broker_policy.emplace().brokers = std::vector<commonconf::BrokerAllowEntry>{{"spiffe://x/y", {{"*"}}}};
  resource::Encoding<V1> enc;
  EXPECT_FALSE(v.Encode(&enc));
  resource::Container c;
  c.Insert(resource::Metadata{"agent", "v1", enc.keys}, enc.data);
  std::string bin;
  EXPECT_FALSE(c.MarshalBinary(&bin));
  return {MarshalCbor(v),
          bin,
          c.MarshalJSON(),
          R"({"workloadAttestation":{"linux":{"enabled":false}},"cicdProfiles":[{"issuer":"x"}]})",
          R"([{"kind":"agent","version":"v1","value":{"configVersion":"1"}}])",
          std::string("\xbf\x01\x9f\xbf\x01\x7f\x61x\xff\xff\xff\xff", 12)};
}

std::string Mutate(std::string s, std::mt19937& rng) {
  static constexpr char kInteresting[] = {'\x00', '\x01', '\x18', '\x1b', '\x1f', '\x5f', '\x7f', '\x80', '\x9f',
                                          '\xa0', '\xbf', '\xc1', '\xf4', '\xf6', '\xff', '{',    '[',    '"'};
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const size_t pos = s.empty() ? 0 : rng() % s.size();
    switch (rng() % 4) {
      case 0:
        if (!s.empty()) s[pos] = kInteresting[rng() % sizeof kInteresting];
        break;
      case 1:
        s.insert(pos, 1, static_cast<char>(rng()));
        break;
      case 2:
        if (!s.empty()) s.erase(pos, 1 + rng() % 8);
        break;
      default:
        if (!s.empty()) s[pos] = static_cast<char>(s[pos] ^ (1 << (rng() % 8)));
    }
  }
  return s;
}

TEST(FuzzBodies, MutatedEncodings) {
  const std::vector<std::string> seeds = Seeds();
  std::mt19937 rng(160);
  for (int i = 0; i < kInputs; ++i) {
    const std::string in = Mutate(seeds[rng() % seeds.size()], rng);
    ASSERT_EQ(CheckContainer(in), "") << "input " << ::testing::PrintToString(in);
    ASSERT_EQ(CheckV1(in), "") << "input " << ::testing::PrintToString(in);
  }
}

TEST(FuzzBodies, HostileShapes) {
  const std::string cases[] = {
      std::string(100000, '\x81'),                             // deep arrays
      "\xa1\x07" + std::string(100000, '\xbf'),                // deep indefinite maps
      std::string("\x9b\xff\xff\xff\xff\xff\xff\xff\xff", 9),  // huge declared length
      std::string(100000, '['),                                // deep JSON
      "\xa1\x02\xbf" + std::string(3000, '\x61'),              // truncated chunk map
  };
  for (const std::string& in : cases) {
    EXPECT_EQ(CheckContainer(in), "");
    EXPECT_EQ(CheckV1(in), "");
  }
}

}  // namespace
}  // namespace kelto::agentconf::fuzz

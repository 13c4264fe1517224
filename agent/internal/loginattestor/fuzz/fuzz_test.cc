// A short, deterministic run of the attestation fuzz properties over the
// seed inputs and mutations of them, so that every build exercises them
// with the ordinary compiler; the libFuzzer target runs the same checks
// open-ended from the same seeds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "agent/internal/loginattestor/fuzz/fuzz_bodies.h"

namespace kelto::loginattestor::fuzz {
namespace {

std::vector<std::string> Seeds() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(KELTO_ATTESTATION_FUZZ_SEEDS)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    out.push_back(ss.str());
  }
  return out;
}

void Mutate(std::mt19937& rng, std::string& s) {
  static constexpr char kInteresting[] = {'{', '}', '[', ']',  '"',  ':',  ',',    '=', '/', '+',
                                          'A', '0', ' ', '\n', '\\', '\0', '\xff', 'n', 't', '-'};
  if (s.size() < 2) s.append(2, '\0');
  const size_t at = 1 + rng() % (s.size() - 1);
  switch (rng() % 4) {
    case 0:
      s[at] = kInteresting[rng() % sizeof kInteresting];
      break;
    case 1:
      s.insert(at, 1, kInteresting[rng() % sizeof kInteresting]);
      break;
    case 2:
      s.erase(at, 1 + rng() % 8);
      break;
    default:
      s.insert(at, s.substr(at, rng() % 16));
  }
}

TEST(AttestationFuzz, SeedsAndTheirMutationsKeepEveryProperty) {
  const auto seeds = Seeds();
  ASSERT_GE(seeds.size(), 7u);
  std::mt19937 rng(36);
  for (const auto& seed : seeds) {
    ASSERT_EQ(CheckInput(seed), "") << seed;
    std::string s = seed;
    for (int i = 0; i < 150; ++i) {
      Mutate(rng, s);
      ASSERT_EQ(CheckInput(s), "") << s;
      if (i % 25 == 24) s = seed;
    }
  }
}

}  // namespace
}  // namespace kelto::loginattestor::fuzz

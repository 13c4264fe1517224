// A short, deterministic run of the configuration-parser fuzz properties
// over the seed inputs and mutations of them, so that every build exercises
// them with the ordinary compiler; the libFuzzer target runs the same checks
// open-ended from the same seeds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "agent/cmd/fuzz_bodies.h"
#include "common/core/format.h"

namespace kelto::cmd::fuzz {
namespace {

std::vector<std::string> Seeds() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(KELTO_FUZZ_CONFIG_SEEDS)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    out.push_back(ss.str());
  }
  return out;
}

// One random edit biased towards the characters the four grammars care
// about; the first byte (the format) may change too.
void Mutate(std::mt19937& rng, std::string& s) {
  static constexpr char kInteresting[] = {'[', ']',  '{', '}',  '&',  '*',    '!',    ':', '-',
                                          '?', '|',  '>', '"',  '\'', '\\',   '#',    '=', '.',
                                          ',', '\n', ' ', '\t', '\0', '\xff', '\xc3', 'A', '0'};
  if (s.empty()) s.push_back('\0');
  const size_t at = rng() % s.size();
  switch (rng() % 5) {
    case 0:
      s[at] = kInteresting[rng() % sizeof kInteresting];
      break;
    case 1:
      s.insert(s.begin() + static_cast<long>(at), kInteresting[rng() % sizeof kInteresting]);
      break;
    case 2:
      s.erase(at, 1 + rng() % 4);
      break;
    case 3: {  // repeat a slice: grows nesting and alias chains
      const size_t len = 1 + rng() % 16;
      const std::string slice = s.substr(at, len);
      for (unsigned n = rng() % 8; n > 0; --n) s.insert(at, slice);
      break;
    }
    default:
      s[at] = static_cast<char>(rng() % 256);
      break;
  }
}

TEST(FuzzBodies, ConfigTextOnSeedsAndMutations) {
  const std::vector<std::string> seeds = Seeds();
  ASSERT_FALSE(seeds.empty());
  std::mt19937 rng(1406);
  for (const auto& seed : seeds) {
    ASSERT_EQ(CheckConfigText(seed), "") << "seed " << core::Quote(seed);
    for (int i = 0; i < 1500; ++i) {
      std::string in = seed;
      for (unsigned edits = 1 + rng() % 6; edits > 0; --edits) Mutate(rng, in);
      ASSERT_EQ(CheckConfigText(in), "") << "input " << core::Quote(in);
    }
  }
}

}  // namespace
}  // namespace kelto::cmd::fuzz

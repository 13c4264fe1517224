// A short, deterministic run of the fuzz properties, so that every build
// exercises them with the ordinary compiler; the libFuzzer targets run the
// same checks open-ended.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "agent/internal/attribute/fuzz_bodies.h"
#include "common/core/format.h"

namespace kelto::attribute::fuzz {
namespace {

constexpr int kInputs = 20000;

// Random inputs biased towards the characters the grammar cares about.
std::string RandomInput(std::mt19937& rng) {
  static constexpr char kInteresting[] = {
      '.',  '"',  '\'', '\\',   'u',    'U',    '0',    '1',    'a',    'F',    'd', '8', '*', '?',
      '\n', '\t', '\0', '\x01', '\x7f', '\xc3', '\xa9', '\xff', '\xf0', '\x9f', ' ', '-', '_', 'z',
  };
  std::string s(rng() % 48, '\0');
  for (char& c : s) {
    c = rng() % 2 == 0 ? kInteresting[rng() % sizeof kInteresting] : static_cast<char>(rng() % 256);
  }
  return s;
}

TEST(FuzzBodies, ParseNameOnRandomInputs) {
  std::mt19937 rng(20240611);
  for (int i = 0; i < kInputs; ++i) {
    const std::string in = RandomInput(rng);
    const std::string bad = CheckParseName(in);
    ASSERT_EQ(bad, "") << "input " << core::Quote(in);
  }
}

TEST(FuzzBodies, FilterOnRandomInputs) {
  std::mt19937 rng(77);
  for (int i = 0; i < kInputs; ++i) {
    const std::string in = RandomInput(rng);
    const std::string bad = CheckFilter(in);
    ASSERT_EQ(bad, "") << "input " << core::Quote(in);
  }
}

}  // namespace
}  // namespace kelto::attribute::fuzz

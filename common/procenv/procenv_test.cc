/*
 * Checks how entries are split and merged, that the process view is a snapshot, and that Envp
 * yields name-ordered entries ending in a null.
 */
#include "common/procenv/procenv.h"

#include <gtest/gtest.h>

namespace kelto::procenv {
namespace {

TEST(Environ, EntriesSplitAtFirstEqualsLaterWins) {
  Environ e = Environ::FromEntries({"A=1", "B=x=y", "NOEQ", "A=2", "EMPTY="});
  EXPECT_EQ(e.Get("A"), "2");
  EXPECT_EQ(e.Get("B"), "x=y");
  EXPECT_FALSE(e.Lookup("NOEQ"));
  ASSERT_TRUE(e.Lookup("EMPTY"));
  EXPECT_EQ(*e.Lookup("EMPTY"), "");
  EXPECT_EQ(e.Get("MISSING"), "");
}

TEST(Environ, ProcessViewIsReadOnce) {
  ::setenv("KELTO_ENV_VIEW_PROBE", "before", 1);
  // This must be the first Process call in the test binary: an earlier one would have fixed the
  // view before the probe variable was set, and "before" would not be found.
  const Environ& first = Environ::Process();
  ::setenv("KELTO_ENV_VIEW_PROBE", "after", 1);
  EXPECT_EQ(&first, &Environ::Process());
  EXPECT_EQ(Environ::Process().Get("KELTO_ENV_VIEW_PROBE"), "before");
}

TEST(Envp, EntriesInNameOrderNullTerminated) {
  Environ e = Environ::FromEntries({"B=2", "A=x=y", "EMPTY="});
  Envp envp(e);
  std::vector<std::string> got;
  char* const* p = envp.data();
  for (; *p != nullptr; ++p) got.emplace_back(*p);
  EXPECT_EQ(got, (std::vector<std::string>{"A=x=y", "B=2", "EMPTY="}));
  EXPECT_EQ(Envp(Environ()).data()[0], nullptr);
}

}  // namespace
}  // namespace kelto::procenv

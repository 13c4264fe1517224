/*
 * Checks that an issuer is found just by its exact text and that the earlier of two entries wins.
 */
#include "agent/internal/workloadattestor/jwtattestor/issuer.h"

#include <gtest/gtest.h>

#include "common/xlog/logger.h"

namespace kelto::jwtattestor {
namespace {

TEST(IssuerAllowListTest, ContainsIsExactAndFirstWins) {
  // The first two entries differ in jwks_uri alone, which tells which one was returned.
  IssuerAllowList list{{"https://a.example", "https://a.example/keys-1"},
                       {"https://a.example", "https://a.example/keys-2"},
                       {"https://b.example", ""}};
  EXPECT_FALSE(IssuerAllowList{}.Contains("https://a.example"));
  auto first = list.Contains("https://a.example");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->jwks_uri, "https://a.example/keys-1");
  // A final slash, upper case or a leading space each makes a different issuer.
  EXPECT_FALSE(list.Contains("https://a.example/"));
  EXPECT_FALSE(list.Contains("HTTPS://a.example"));
  EXPECT_FALSE(list.Contains(" https://b.example"));
  EXPECT_TRUE(list.Contains("https://b.example"));
}

}  // namespace
}  // namespace kelto::jwtattestor

/*
 * Sends each name of the table through TypeFromString and back, then tries names that must be
 * refused with the output left invalid.
 */
#include "agent/internal/agentattestation/attestortype/attestortype.h"

#include <gtest/gtest.h>

namespace kelto::attestortype {
namespace {

TEST(TypeFromStringTest, KnownNamesOnlyAndExactly) {
  EXPECT_EQ(KnownTypes().size(), 17u);
  for (std::string_view name : KnownTypes()) {
    Type t;
    ASSERT_FALSE(TypeFromString(name, &t)) << name;
    EXPECT_EQ(t.String(), name);
    EXPECT_TRUE(t.Valid());
  }
  struct Case {
    const char* name;
    const char* want;
  };
  // An empty name, a change of case, a leading space and a trailing newline: nothing is trimmed or
  // folded, and the message quotes and escapes the name.
  const Case cases[] = {
      {"", "unknown attestor type: \"\""},
      {"AWS_IID", "unknown attestor type: \"AWS_IID\""},
      {" tpm_ek", "unknown attestor type: \" tpm_ek\""},
      {"kerberos\n", "unknown attestor type: \"kerberos\\n\""},
  };
  for (const auto& c : cases) {
    Type t;
    xerrors::Error err = TypeFromString(c.name, &t);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_FALSE(t.Valid());
  }
}

}  // namespace
}  // namespace kelto::attestortype

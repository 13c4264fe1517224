/*
 * Pins the attestor type names as a contract: the full list in its order, the round trip from name
 * to Type and back, and the exact error text for names that are not in it.
 */
#include "agent/internal/loginattestor/attestortype/attestortype.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelto::attestortype {
namespace {

TEST(TypeFromStringTest, KnownNamesOnlyAndExactly) {
  // Registration order, which is also the search order.
  const std::vector<std::string_view> want = {
      "aws_iid",   "extension",          "aws_token", "x509pop", "azure_msi",  "azure_imds", "gcp_iit",
      "tpm_ek",    "tpm_devid",          "http_dns",  "github",  "custom_jwt", "ssh_pop",    "static_key",
      "k8s_token", "gcp_agent_identity", "kerberos"};
  EXPECT_EQ(std::vector<std::string_view>(KnownTypes().begin(), KnownTypes().end()), want);
  EXPECT_EQ(Type(Known::kKerberos).String(), "kerberos");
  EXPECT_EQ(NameOf(Known::kGcpAgentIdentity), "gcp_agent_identity");
  // Round trip: a listed name must parse to a valid Type whose String() gives the same text back.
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
  const Case cases[] = {
      {"", "unknown attestor type: \"\""},
      {"AWS_IID", "unknown attestor type: \"AWS_IID\""},
      {" tpm_ek", "unknown attestor type: \" tpm_ek\""},
      {"kerberos\n", "unknown attestor type: \"kerberos\\n\""},
  };
  // Matching is exact, with no case folding or trimming. The rejected name is quoted and escaped
  // in the message, and the Type passed in stays invalid.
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

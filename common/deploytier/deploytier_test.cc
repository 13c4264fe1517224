/*
 * Checks the mapping between environment types, their names and their domain prefixes in both
 * directions, then the lookup through the process settings. The settings are process-wide state:
 * each Init in the last test replaces what the one before installed, and the final Init leaves an
 * empty environment for whatever runs next.
 */
#include "common/deploytier/deploytier.h"

#include <gtest/gtest.h>

#include "common/procsettings/procsettings.h"

namespace kelto::deploytier {
namespace {

TEST(Type, NamesPrefixesAndLocality) {
  struct Case {
    Type t;
    const char* name;
    const char* prefix;  // nullptr: DomainPrefix fails
    bool local;
  };
  const Case cases[] = {
      {Type::kUnknown, "unknown", nullptr, false},
      {Type::kDev, "dev", "dev.", false},
      {Type::kStaging, "staging", "stg.", false},
      {Type::kProd, "prod", "", false},
      {Type::kLocal, "local", nullptr, true},
      {Type::kTest, "test", "unittest.", false},
      {Type::kPerfTest, "perf-test", "perftest.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.t.String(), c.name);
    EXPECT_EQ(String(c.t), c.name);
    EXPECT_EQ(IsLocal(c.t), c.local);
    // The unknown row passes too: its name matches no type, and the fallback is that same value.
    EXPECT_EQ(TypeFromString(c.name), c.t);
    std::string prefix;
    xerrors::Error err = c.t.DomainPrefix(&prefix);
    // Only nullptr means failure. The empty prefix of prod is a non-null pointer, so it takes this
    // branch and must succeed.
    if (c.prefix) {
      EXPECT_FALSE(err);
      EXPECT_EQ(prefix, c.prefix);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), std::string("unknown env type: ") + c.name);
    }
  }
}

TEST(Type, OutOfRangeAndUnknownNames) {
  EXPECT_EQ(Type(7).String(), "unknown");
  EXPECT_EQ(Type(-1).String(), "unknown");
  std::string prefix;
  EXPECT_EQ(Type(7).DomainPrefix(&prefix).Message(), "unknown env type: unknown");
  for (const char* s : {"", "Prod", "PROD", "perf_test", " dev", "unknown"}) {
    EXPECT_EQ(TypeFromString(s), Type::kUnknown) << s;
  }
}

TEST(FromEnv, ReadsTheProcessSettings) {
  // A bare ENV key is not read: the type stays unknown until KELTO_ENV is set.
  ASSERT_FALSE(procsettings::Init(procenv::Environ::FromMap({{"ENV", "prod"}})));
  EXPECT_EQ(FromEnv(), Type::kUnknown);
  ASSERT_FALSE(procsettings::Init(procenv::Environ::FromMap({{"KELTO_ENV", "Prod"}})));
  EXPECT_EQ(FromEnv(), Type::kUnknown);
  ASSERT_FALSE(procsettings::Init(procenv::Environ::FromMap({{"KELTO_ENV", "perf-test"}})));
  EXPECT_EQ(FromEnv(), Type::kPerfTest);
  ASSERT_FALSE(procsettings::Init(procenv::Environ::FromMap({})));
}

}  // namespace
}  // namespace kelto::deploytier

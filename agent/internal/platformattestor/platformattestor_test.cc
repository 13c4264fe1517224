#include "agent/internal/platformattestor/platformattestor.h"

#include <gtest/gtest.h>

namespace kelto::platformattestor {
namespace {

TEST(GetProducerTest, NamesTheProviderItCannotServe) {
  struct Case {
    int type;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {0, "", "no platform producer for provider: \"\""},
      {1, "aws", "platform producer for provider \"aws\" is not available"},
      {2, "local", "platform producer for provider \"local\" is not available"},
      {7, "unknown", "no platform producer for provider: \"unknown\""},
  };
  for (const auto& c : cases) {
    const auto t = static_cast<ProviderType>(c.type);
    EXPECT_EQ(String(t), c.text);
    std::unique_ptr<Producer> p;
    xerrors::Error err = GetProducer(xcontext::Context::Background(), xlog::NewNop(), t, &p);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }
}

}  // namespace
}  // namespace kelto::platformattestor

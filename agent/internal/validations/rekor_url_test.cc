/*
 * Runs ValidateRekorURL over accepted and refused URLs, comparing whole messages, so rewording an
 * error means changing its row.
 */
#include "agent/internal/validations/rekor_url.h"

#include <gtest/gtest.h>

namespace kelto::validations {
namespace {

TEST(ValidateRekorURLTest, Cases) {
  struct Case {
    std::string in;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"https://rekor.example.com", ""},
      {"HTTPS://rekor.example.com:8443/api", ""},
      {"https://[::1]:3000", ""},
      {"http://rekor.example.com", "\"http://rekor.example.com\" must use HTTPS"},
      {"rekor.example.com", "\"rekor.example.com\" must be an absolute URL with a host"},
      {"https:///path", "\"https:///path\" must be an absolute URL with a host"},
      {"", "\"\" must be an absolute URL with a host"},
      {"https://host:port", "invalid URL \"https://host:port\": invalid port \":port\" after host"},
      {"https://a\nb", "invalid URL \"https://a\\nb\": invalid control character in URL"},
      {":foo", "invalid URL \":foo\": missing protocol scheme"},
  };
  for (const auto& c : cases) {
    auto err = ValidateRekorURL(c.in);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.in;
  }
}

}  // namespace
}  // namespace kelto::validations

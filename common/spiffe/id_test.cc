/*
 * Tests parsing, formatting, limits and ordering of SPIFFE IDs and trust domain names. Tables pair
 * each text with its expected parts or exact error message, so the refusal cases also fix which
 * check reports first. The failure cases start from a value already set, to show that a refused
 * text leaves it alone.
 */
#include "common/spiffe/id.h"

#include <gtest/gtest.h>

namespace kelto::spiffe {
namespace {

TEST(IDTest, ParsesValidIDs) {
  struct Case {
    std::string text;
    std::string td;
    std::string path;
  };
  // The cases cover the edges of the allowed characters: capitals only in the path, a numeric
  // address as a name, and dots at either end of a longer segment.
  const Case cases[] = {
      {"spiffe://example.org", "example.org", ""},
      {"spiffe://example.org/ns/web", "example.org", "/ns/web"},
      {"spiffe://a_b-c.1/Path.With-Caps_9/x", "a_b-c.1", "/Path.With-Caps_9/x"},
      {"spiffe://10.0.0.1/x", "10.0.0.1", "/x"},
      {"spiffe://td/..a/a..", "td", "/..a/a.."},
  };
  for (const auto& c : cases) {
    ID id;
    ASSERT_FALSE(IDFromString(c.text, &id)) << c.text;
    EXPECT_EQ(id.trust_domain().Name(), c.td);
    EXPECT_EQ(id.Path(), c.path);
    // Nothing is normalised, so formatting must give back exactly the text that was parsed.
    EXPECT_EQ(id.String(), c.text);
    EXPECT_TRUE(id.MemberOf(RequireTrustDomainFromString(c.td)));
  }
}

TEST(IDTest, RefusesInvalidIDs) {
  // With its slash the path is 2049 bytes, over the limit for the whole ID before the scheme and
  // name are added.
  const std::string long_path = "/" + std::string(2048, 'a');
  struct Case {
    std::string text;
    std::string error;
  };
  // Where a bad character falls decides the message: "example.org?query" has no slash, so the
  // query counts as part of the name, while in "/a?x=1" it belongs to the path. The 256-letter
  // name makes an ID of only 265 bytes, so the name limit is the one reported.
  const Case cases[] = {
      {"", "cannot be empty"},
      {"example.org/x", "scheme is missing or invalid"},
      {"SPIFFE://example.org/x", "scheme is missing or invalid"},
      {"https://example.org/x", "scheme is missing or invalid"},
      {"spiffe://", "trust domain is missing"},
      {"spiffe:///x", "trust domain is missing"},
      {"spiffe://Example.org/x",
       "trust domain characters are limited to lowercase letters, numbers, dots, dashes, and underscores"},
      {"spiffe://example.org:8080/x",
       "trust domain characters are limited to lowercase letters, numbers, dots, dashes, and underscores"},
      {"spiffe://user@example.org/x",
       "trust domain characters are limited to lowercase letters, numbers, dots, dashes, and underscores"},
      {"spiffe://example.org?query",
       "trust domain characters are limited to lowercase letters, numbers, dots, dashes, and underscores"},
      {"spiffe://example.org/", "path cannot have a trailing slash"},
      {"spiffe://example.org/a/", "path cannot have a trailing slash"},
      {"spiffe://example.org//a", "path cannot contain empty segments"},
      {"spiffe://example.org/a/./b", "path cannot contain dot segments"},
      {"spiffe://example.org/a/..", "path cannot contain dot segments"},
      {"spiffe://example.org/a%20b",
       "path segment characters are limited to letters, numbers, dots, dashes, and underscores"},
      {"spiffe://example.org/a?x=1",
       "path segment characters are limited to letters, numbers, dots, dashes, and underscores"},
      {"spiffe://example.org/a#frag",
       "path segment characters are limited to letters, numbers, dots, dashes, and underscores"},
      {"spiffe://" + std::string(256, 'a'), "trust domain name is longer than 255 bytes"},
      {"spiffe://example.org" + long_path, "SPIFFE ID is longer than 2048 bytes"},
  };
  for (const auto& c : cases) {
    // The ID starts with a valid value so that a partial write by a failing parse would show.
    ID id = RequireIDFromString("spiffe://keep.me/x");
    auto err = IDFromString(c.text, &id);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Message(), c.error) << c.text;
    EXPECT_EQ(id.String(), "spiffe://keep.me/x") << "out changed on failure";
  }
}

TEST(IDTest, LengthLimitsAreInclusive) {
  ID id;
  const std::string td255(255, 'a');
  // The longest allowed name, 255 bytes, must pass; the table above refuses 256.
  EXPECT_FALSE(IDFromString("spiffe://" + td255, &id));
  const std::string prefix = "spiffe://example.org/";
  // The prefix is 21 bytes, so 2027 letters bring the ID to exactly 2048.
  EXPECT_FALSE(IDFromString(prefix + std::string(2048 - prefix.size(), 'b'), &id));
}

TEST(TrustDomainTest, ParsesNamesAndIDs) {
  TrustDomain td;
  ASSERT_FALSE(TrustDomainFromString("example.org", &td));
  EXPECT_EQ(td.Name(), "example.org");
  EXPECT_EQ(td.IDString(), "spiffe://example.org");
  EXPECT_EQ(td.ToID().String(), "spiffe://example.org");
  ASSERT_FALSE(TrustDomainFromString("spiffe://other.org/ns/x", &td));
  EXPECT_EQ(td.Name(), "other.org");

  EXPECT_EQ(TrustDomainFromString("", &td).Message(), "trust domain is missing");
  EXPECT_EQ(TrustDomainFromString("Bad.org", &td).Message(),
            "trust domain characters are limited to lowercase letters, numbers, dots, dashes, and underscores");
  // The name "x.org" is valid by itself, but a trust domain is not taken from an ID whose path is
  // refused.
  EXPECT_EQ(TrustDomainFromString("spiffe://x.org/", &td).Message(), "path cannot have a trailing slash");
  // The value parsed before the three failures must still be there.
  EXPECT_EQ(td.Name(), "other.org");
}

TEST(IDTest, FromPathAndOrdering) {
  const TrustDomain td = RequireTrustDomainFromString("example.org");
  ID id;
  ASSERT_FALSE(IDFromPath(td, "/a/b", &id));
  EXPECT_EQ(id.String(), "spiffe://example.org/a/b");
  EXPECT_EQ(IDFromPath(td, "a", &id).Message(), "path must have a leading slash");
  EXPECT_EQ(IDFromPath(TrustDomain(), "/a", &id).Message(), "trust domain is missing");
  // The trust domain decides before the path: "a.org" sorts first although its path "/z" is
  // greater than "/a".
  EXPECT_LT(RequireIDFromString("spiffe://a.org/z"), RequireIDFromString("spiffe://b.org/a"));
  EXPECT_LT(RequireIDFromString("spiffe://a.org/a"), RequireIDFromString("spiffe://a.org/b"));
  EXPECT_TRUE(ID().IsZero());
  EXPECT_EQ(ID().String(), "");
  // Both trust domains are empty and so compare equal, but a zero ID belongs to no trust domain,
  // not even the zero one.
  EXPECT_FALSE(ID().MemberOf(TrustDomain()));
}

}  // namespace
}  // namespace kelto::spiffe

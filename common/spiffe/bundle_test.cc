/*
 * Tests bundles from construction to JSON and back, then the sets and the lookup source built from
 * them. Certificates and keys are generated through spiffetest for each test, and the bundle tests
 * share the trust domain kTD. An error converts to true, so ASSERT_FALSE around a call that
 * returns one means the call succeeded.
 */
#include "common/spiffe/bundle.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/x509.h>

#include "common/spiffe/spiffetest/spiffetest.h"

namespace kelto::spiffe {
namespace {

using spiffetest::KeyKind;
using spiffetest::NewKey;

const TrustDomain kTD = RequireTrustDomainFromString("example.org");

TEST(BundleTest, X509AuthoritiesAreKeptOnceInOrder) {
  auto a = spiffetest::CA::New(kTD), b = spiffetest::CA::New(kTD);
  // The first authority is passed twice, so the expected list is {a, b} with two entries.
  X509Bundle bundle(kTD, {a.cert(), b.cert(), a.cert()});
  ASSERT_EQ(bundle.X509Authorities().size(), 2u);
  EXPECT_EQ(bundle.X509Authorities()[0], a.cert());
  EXPECT_TRUE(bundle.HasX509Authority(b.cert().get()));
  // An equal certificate parsed separately counts as present.
  const std::string der = spiffetest::DER(a.cert().get());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 advances the pointer it is given, so p is a separate variable. The result is a new
  // object with the same DER, which a comparison of pointers alone would take for a different
  // certificate.
  CertPtr copy(d2i_X509(nullptr, &p, static_cast<long>(der.size())), pemutil::X509Deleter());
  bundle.AddX509Authority(copy);
  EXPECT_EQ(bundle.X509Authorities().size(), 2u);
  EXPECT_TRUE(bundle.Equal(X509Bundle(kTD, {copy, b.cert()})));
  // The same two certificates in swapped order must not be equal.
  EXPECT_FALSE(bundle.Equal(X509Bundle(kTD, {b.cert(), a.cert()})));
}

TEST(BundleTest, KeySetBundlesMarshalAsJWKS) {
  JWTBundle jwt(kTD);
  EXPECT_EQ(jwt.AddJWTAuthority("", NewKey()).Message(), "keyID cannot be empty");
  // "k2" goes in before "k1" so that the checks below can tell key ID order from insertion order:
  // the EC key "k1" must come first and the RSA key "k2" second.
  ASSERT_FALSE(jwt.AddJWTAuthority("k2", NewKey(KeyKind::kRSA2048)));
  ASSERT_FALSE(jwt.AddJWTAuthority("k1", NewKey(KeyKind::kEC256)));
  std::string text;
  ASSERT_FALSE(jwt.Marshal(&text));
  auto doc = nlohmann::json::parse(text);
  ASSERT_EQ(doc["keys"].size(), 2u);
  EXPECT_EQ(doc["keys"][0]["kid"], "k1");
  EXPECT_EQ(doc["keys"][0]["use"], "jwt-svid");
  EXPECT_EQ(doc["keys"][1]["kty"], "RSA");
  JWTBundle back(kTD);
  ASSERT_FALSE(JWTBundle::Parse(kTD, text, &back));
  EXPECT_TRUE(back.Equal(jwt));
  EXPECT_TRUE(back.FindJWTAuthority("k2"));
  EXPECT_FALSE(back.FindJWTAuthority("k3"));

  WITBundle wit(kTD);
  ASSERT_FALSE(wit.AddWITAuthority("w1", NewKey(KeyKind::kEd25519)));
  ASSERT_FALSE(wit.Marshal(&text));
  EXPECT_EQ(nlohmann::json::parse(text)["keys"][0]["use"], "wit-svid");
  EXPECT_FALSE(back.Equal(JWTBundle(kTD)));
}

TEST(BundleTest, SPIFFEBundleRoundTripsAndSplits) {
  auto ca = spiffetest::CA::New(kTD);
  Bundle b(kTD);
  b.AddX509Authority(ca.cert());
  ASSERT_FALSE(b.AddJWTAuthority("jwt-1", NewKey()));
  ASSERT_FALSE(b.AddWITAuthority("wit-1", NewKey(KeyKind::kEd25519)));
  // The refused key must leave nothing behind; the later count of three is one certificate, one
  // JWT key and one WIT key.
  EXPECT_EQ(b.AddWITAuthority("", NewKey()).Message(), "keyID cannot be empty");
  b.SetRefreshHint(std::chrono::minutes(5));
  b.SetSequenceNumber(7);

  std::string text;
  ASSERT_FALSE(b.Marshal(&text));
  auto doc = nlohmann::json::parse(text);
  // Five minutes are written as 5 * 60 = 300 seconds.
  EXPECT_EQ(doc["spiffe_refresh_hint"], 300);
  EXPECT_EQ(doc["spiffe_sequence"], 7);
  ASSERT_EQ(doc["keys"].size(), 3u);
  EXPECT_EQ(doc["keys"][0]["use"], "x509-svid");
  EXPECT_FALSE(doc["keys"][0].contains("kid"));
  EXPECT_EQ(doc["keys"][0]["x5c"].size(), 1u);

  // Entries of an unknown use are ignored.
  doc["keys"].push_back({{"kty", "EC"}, {"use", "something-else"}});
  Bundle back(kTD);
  // The added entry names a key type but has no key parameters, so parsing succeeds only if it is
  // skipped before its key is decoded.
  ASSERT_FALSE(Bundle::Parse(kTD, doc.dump(), &back));
  EXPECT_TRUE(back.Equal(b));

  EXPECT_TRUE(b.ToX509Bundle().Equal(X509Bundle(kTD, {ca.cert()})));
  EXPECT_TRUE(b.ToJWTBundle().FindJWTAuthority("jwt-1"));
  EXPECT_TRUE(b.ToWITBundle().FindWITAuthority("wit-1"));

  Bundle bare(kTD);
  ASSERT_FALSE(bare.Marshal(&text));
  // An unset hint and sequence number are left out of the document, not written as zero or null.
  EXPECT_EQ(text, R"({"keys":[]})");
  EXPECT_FALSE(bare.RefreshHint());
  EXPECT_FALSE(bare.SequenceNumber());
}

TEST(BundleTest, SetsAreOrderedByTrustDomainName) {
  BundleSet set;
  for (const char* name : {"b.org", "a.org", "c.org"}) {
    set.Add(std::make_shared<const Bundle>(RequireTrustDomainFromString(name)));
  }
  // A second bundle for "a.org" replaces the first, so the length stays at three.
  set.Add(std::make_shared<const Bundle>(RequireTrustDomainFromString("a.org")));
  ASSERT_EQ(set.Len(), 3u);
  auto list = set.Bundles();
  EXPECT_EQ(list[0]->trust_domain().Name(), "a.org");
  EXPECT_EQ(list[2]->trust_domain().Name(), "c.org");
  set.Remove(RequireTrustDomainFromString("b.org"));
  EXPECT_FALSE(set.Has(RequireTrustDomainFromString("b.org")));
  // The remaining bundles hold no authorities at all, yet each split set still has entries for
  // "a.org" and "c.org".
  EXPECT_EQ(X509BundlesOf(set).Len(), 2u);
  EXPECT_EQ(JWTBundlesOf(set).Len(), 2u);
  EXPECT_EQ(WITBundlesOf(set).Len(), 2u);

  auto source = X509BundleSourceOf(X509BundlesOf(set));
  std::shared_ptr<const X509Bundle> got;
  EXPECT_FALSE(source(RequireTrustDomainFromString("a.org"), &got));
  ASSERT_TRUE(got);
  EXPECT_EQ(source(RequireTrustDomainFromString("b.org"), &got).Message(),
            "no X.509 bundle for trust domain \"b.org\"");
}

}  // namespace
}  // namespace kelto::spiffe

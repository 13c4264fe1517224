/*
 * Checks the SDS resource builders by unpacking what they produce and comparing it with PEM text
 * encoded directly from the same certificates and keys. The fixture makes throwaway CAs and wraps
 * them in updates; each call for bundles returns a new set object with the same content, which
 * lets the tests tell identity from equality. Later tests recompute the version hash by hand,
 * drive the process-wide memo through changing sets and forms, and build a set of hundreds of
 * trust domains. The memo outlives a single test, so its tests compare against a fresh build and
 * not against an assumed empty start.
 */
#include "agent/internal/endpoints/sdsv3/resources.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/pemutil/pem.h"
#include "common/spiffe/spiffetest/spiffetest.h"

namespace kelto::sdsv3 {
namespace {

namespace tls = envoy::extensions::transport_sockets::tls::v3;
using spiffe::RequireIDFromString;
using spiffe::RequireTrustDomainFromString;

// Two CAs with fixed trust domain names. Two fixtures share the names but not the certificates, so
// their bundles differ in content alone.
struct Fixture {
  // Created in reverse name order, so a set that kept insertion order would
  // show it.
  spiffetest::CA zeta = spiffetest::CA::New(RequireTrustDomainFromString("zeta.example"));
  spiffetest::CA alpha = spiffetest::CA::New(RequireTrustDomainFromString("alpha.example"));

  // Makes a new set on each call, so two calls give different pointers to equal content.
  credrecords::X509BundlesUpdate Bundles() const {
    auto set = std::make_shared<spiffe::X509BundleSet>();
    set->Add(std::make_shared<spiffe::X509Bundle>(zeta.trust_domain(), std::vector<spiffe::CertPtr>{zeta.cert()}));
    set->Add(std::make_shared<spiffe::X509Bundle>(alpha.trust_domain(), std::vector<spiffe::CertPtr>{alpha.cert()}));
    return {set};
  }
  // Generates a new key each time; a test that compares keys must keep the one update it was
  // given.
  credrecords::X509SVIDUpdate SVID() const {
    credrecords::X509SVIDUpdate u;
    u.X509SVID.ID = RequireIDFromString("spiffe://alpha.example/web");
    u.X509SVID.PrivateKey = spiffetest::NewKey();
    u.X509SVID.Certificates = {alpha.IssueSVID(u.X509SVID.ID, u.X509SVID.PrivateKey)};
    return u;
  }
};

// Uses EXPECT and not ASSERT because gtest's fatal assertions work only in functions returning
// void; after a failure the caller goes on with whatever was parsed.
tls::Secret Unpack(const envoy::service::discovery::v3::Resource& r) {
  EXPECT_EQ(r.resource().type_url(), kSecretTypeURL);
  tls::Secret s;
  EXPECT_TRUE(r.resource().UnpackTo(&s));
  return s;
}

TEST(ResourcesTest, DefaultSecretCarriesChainAndKey) {
  Fixture f;
  Resources none;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(BuildTLSCertificateResources({}, &none));
  EXPECT_TRUE(none.empty());

  const auto u = f.SVID();
  Resources rs;
  ASSERT_FALSE(BuildTLSCertificateResources(u, &rs));
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].name(), "default");
  tls::Secret s = Unpack(rs[0]);
  EXPECT_EQ(s.name(), "default");
  EXPECT_EQ(s.tls_certificate().certificate_chain().inline_bytes(),
            pemutil::EncodeCertificates(u.X509SVID.Certificates));
  std::string key;
  ASSERT_FALSE(pemutil::EncodePKCS8PrivateKey(u.X509SVID.PrivateKey.get(), &key));
  EXPECT_EQ(s.tls_certificate().private_key().inline_bytes(), key);

  // A stream that keeps its key encoded gives the same secret.
  auto encoded = u;
  // Encode first, then drop the parsed key, so that the build below has just the DER form to work
  // from.
  ASSERT_FALSE(credrecords::EncodePrivateKey(u.X509SVID.PrivateKey.get(), &encoded.PrivateKeyDER));
  encoded.X509SVID.PrivateKey.reset();
  Resources from_der;
  ASSERT_FALSE(BuildTLSCertificateResources(encoded, &from_der));
  ASSERT_EQ(from_der.size(), 1u);
  EXPECT_EQ(Unpack(from_der[0]).SerializeAsString(), s.SerializeAsString());
}

TEST(ResourcesTest, RootCASortsTrustDomainsInBothForms) {
  Fixture f;
  Resources rs;
  ASSERT_FALSE(BuildValidationContextResources(f.Bundles(), &rs));
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].name(), "ROOTCA");
  tls::Secret s = Unpack(rs[0]);
  const auto& validator = s.validation_context().custom_validator_config();
  EXPECT_EQ(validator.name(), "envoy.tls.cert_validator.spiffe");
  // The two forms exclude each other: a validator config must not come with a plain trusted CA.
  EXPECT_FALSE(s.validation_context().has_trusted_ca());
  tls::SPIFFECertValidatorConfig config;
  ASSERT_TRUE(validator.typed_config().UnpackTo(&config));
  ASSERT_EQ(config.trust_domains_size(), 2);
  EXPECT_EQ(config.trust_domains(0).name(), "alpha.example");
  EXPECT_EQ(config.trust_domains(0).trust_bundle().inline_bytes(), pemutil::EncodeCertificate(f.alpha.cert().get()));
  EXPECT_EQ(config.trust_domains(1).name(), "zeta.example");

  Resources legacy;
  ASSERT_FALSE(BuildLegacyValidationContextResources(f.Bundles(), &legacy));
  tls::Secret ls = Unpack(legacy[0]);
  // Zeta was added first, so alpha's PEM in front shows that the order comes from the names.
  EXPECT_EQ(ls.validation_context().trusted_ca().inline_bytes(),
            pemutil::EncodeCertificate(f.alpha.cert().get()) + pemutil::EncodeCertificate(f.zeta.cert().get()));

  // Without a bundle set: still one ROOTCA, empty.
  Resources empty;
  // The output vector is reused by the legacy build below, which works because each builder clears
  // it before appending.
  ASSERT_FALSE(BuildValidationContextResources({}, &empty));
  ASSERT_TRUE(Unpack(empty[0]).validation_context().custom_validator_config().typed_config().UnpackTo(&config));
  EXPECT_EQ(config.trust_domains_size(), 0);
  ASSERT_FALSE(BuildLegacyValidationContextResources({}, &empty));
  tls::Secret es = Unpack(empty[0]);
  // Presence is checked apart from content, since a dropped field and an empty one would both read
  // back as empty bytes.
  EXPECT_TRUE(es.validation_context().has_trusted_ca());
  EXPECT_EQ(es.validation_context().trusted_ca().specifier_case(), envoy::config::core::v3::DataSource::kInlineBytes);
  // The empty inline bytes are on the wire (tag 2, length 0), not dropped.
  EXPECT_NE(es.validation_context().trusted_ca().SerializeAsString(), "");
}

TEST(ResourcesTest, VersionFollowsContentOnly) {
  Fixture f;
  Resources a, b;
  // The two calls pass different set objects, so equal versions cannot come from a shared pointer.
  ASSERT_FALSE(BuildValidationContextResources(f.Bundles(), &a));
  ASSERT_FALSE(BuildValidationContextResources(f.Bundles(), &b));
  EXPECT_EQ(a[0].version(), b[0].version());
  EXPECT_EQ(a[0].resource().value(), b[0].resource().value());

  // Same trust domain names, new certificates: the version has to move with the certificates
  // alone.
  Fixture g;
  ASSERT_FALSE(BuildValidationContextResources(g.Bundles(), &b));
  EXPECT_NE(a[0].version(), b[0].version());

  // The fold, recomputed here: bytes 0 and 1 xor'ed with 8, 16 and 24 places
  // further on; bytes 2 to 7 as the digest has them.
  const std::string& value = a[0].resource().value();
  unsigned char h[32];
  SHA256(reinterpret_cast<const unsigned char*>(value.data()), value.size(), h);
  char want[17];
  // The operands are promoted to int, but xor of values up to 255 stays within 255, so each %02x
  // prints exactly two digits: 16 in all, plus the terminator that makes want 17 long.
  std::snprintf(want, sizeof want, "%02x%02x%02x%02x%02x%02x%02x%02x", h[0] ^ h[8] ^ h[16] ^ h[24],
                h[1] ^ h[9] ^ h[17] ^ h[25], h[2], h[3], h[4], h[5], h[6], h[7]);
  EXPECT_EQ(a[0].version(), want);
}

// What SharedValidationContextResources must give: exactly what a build of
// its own would, whichever set and form were asked for before.
std::string Direct(const credrecords::X509BundlesUpdate& u, bool legacy) {
  Resources rs;
  EXPECT_FALSE(legacy ? BuildLegacyValidationContextResources(u, &rs) : BuildValidationContextResources(u, &rs));
  return rs.at(0).SerializeAsString();
}

// Covers reuse for the same set, separation of sets and forms, and sets that have been freed.
TEST(ResourcesTest, SharedRootCAFollowsTheBundleSetAndTheForm) {
  Fixture f, g;
  const auto a = f.Bundles(), b = g.Bundles();
  std::shared_ptr<const Resources> first, again;
  ASSERT_FALSE(SharedValidationContextResources(a, false, &first));
  ASSERT_FALSE(SharedValidationContextResources(a, false, &again));
  EXPECT_EQ(first.get(), again.get()) << "streams given the same set share one build";

  // Sets and forms in turn: every answer is the one of its own set and form,
  // never one left from the call before.
  struct Case {
    const char* name;
    credrecords::X509BundlesUpdate update;
    bool legacy;
  };
  // The order matters: "a again" follows "b", and legacy calls sit between calls of the other
  // form, so a memo that ignored the set or the form would return its neighbour's bytes.
  const Case cases[] = {{"a", a, false},
                        {"a legacy", a, true},
                        {"b", b, false},
                        {"a again", a, false},
                        {"no set", {}, false},
                        {"b legacy", b, true},
                        {"no set legacy", {}, true},
                        {"b again", b, false},
                        {"a legacy again", a, true}};
  for (const Case& c : cases) {
    std::shared_ptr<const Resources> got;
    ASSERT_FALSE(SharedValidationContextResources(c.update, c.legacy, &got)) << c.name;
    ASSERT_EQ(got->size(), 1u) << c.name;
    EXPECT_EQ(got->at(0).SerializeAsString(), Direct(c.update, c.legacy)) << c.name;
  }

  // A set that is gone never answers for a new one, even one that took its
  // place in memory.
  for (int i = 0; i < 4; ++i) {
    Fixture h;
    std::shared_ptr<const Resources> got;
    {
      // Ends with the inner scope, so this test's last reference to the set is dropped before the
      // next one is allocated.
      const auto gone = h.Bundles();
      ASSERT_FALSE(SharedValidationContextResources(gone, false, &got));
    }
    // Drops the old result too, leaving the test holding nothing of the old set when the new one
    // is made.
    got.reset();
    // Alternates between the two fixtures: f for i = 0 and 2, g for 1 and 3, so consecutive rounds
    // expect different bytes.
    const auto fresh = (i % 2 == 0 ? f : g).Bundles();
    ASSERT_FALSE(SharedValidationContextResources(fresh, false, &got));
    EXPECT_EQ(got->at(0).SerializeAsString(), Direct(fresh, false)) << i;
  }
}

// A federated bundle set can be large: every trust domain still arrives, in
// the same bytes the library's own serializer writes.
TEST(ResourcesTest, LargeBundleSetIsSerializedWhole) {
  constexpr int kDomains = 300;
  std::vector<spiffetest::CA> cas;
  auto set = std::make_shared<spiffe::X509BundleSet>();
  for (int i = 0; i < kDomains; ++i) {
    // Starting at 1000 keeps the names equally long, td1000 to td1299, so name order matches
    // creation order and cas[i] can be compared with entry i below. Unpadded, td10 would sort
    // before td2.
    cas.push_back(spiffetest::CA::New(RequireTrustDomainFromString("td" + std::to_string(1000 + i) + ".example")));
    set->Add(std::make_shared<spiffe::X509Bundle>(cas.back().trust_domain(),
                                                  std::vector<spiffe::CertPtr>{cas.back().cert()}));
  }
  Resources rs;
  ASSERT_FALSE(BuildValidationContextResources({set}, &rs));
  // Guards the test's own premise: 300 domains must average more than about 341 bytes each to pass
  // 102400.
  ASSERT_GT(rs[0].resource().value().size(), 100u * 1024);
  tls::Secret s = Unpack(rs[0]);
  EXPECT_EQ(rs[0].resource().value(), s.SerializeAsString());
  tls::SPIFFECertValidatorConfig config;
  ASSERT_TRUE(s.validation_context().custom_validator_config().typed_config().UnpackTo(&config));
  ASSERT_EQ(config.trust_domains_size(), kDomains);
  for (int i = 0; i < kDomains; ++i) {
    EXPECT_EQ(config.trust_domains(i).trust_bundle().inline_bytes(), pemutil::EncodeCertificate(cas[i].cert().get()));
  }
}

}  // namespace
}  // namespace kelto::sdsv3

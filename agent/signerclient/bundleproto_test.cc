/*
 * Checks how BundleFromProto turns a bundle message into a spiffe::Bundle and how
 * TaintedKeySetIDsFromProto gathers the tainted key set IDs. One test fills a message with freshly
 * generated keys and a certificate, converts it, then edits the message and converts again into
 * the same object. The other runs a table of messages, each spoiled by a single change, and
 * compares the error text and the trust domain left in the destination.
 */
#include "agent/signerclient/syncbundles.h"

#include <gtest/gtest.h>

#include "common/spiffe/jwk.h"
#include "common/spiffe/spiffetest/spiffetest.h"
#include "common/x509util/x509util.h"
#include "protos/agent/v1/agentapi/api.pb.h"

namespace kelto::signerclient {
namespace {

namespace agentapi = ::com::kelto::agent::v1::agent;

// Gives the DER public key in the form the authority messages carry. A marshalling failure is
// recorded by EXPECT without ending the test, so the caller still gets a string back.
std::string PKIX(const spiffe::KeyPtr& key) {
  std::string der;
  EXPECT_FALSE(x509util::MarshalPKIXPublicKey(key.get(), &der));
  return der;
}

TEST(BundleFromProtoTest, ConvertsEveryPart) {
  const auto td = spiffe::RequireTrustDomainFromString("example.org");
  auto ca = spiffetest::CA::New(td);
  auto jwt_key = spiffetest::NewKey(), wit_key = spiffetest::NewKey(spiffetest::KeyKind::kEd25519);
  agentapi::Bundle pb;
  pb.set_trust_domain_name("example.org");
  pb.set_refresh_hint(300);
  auto* x = pb.add_x509_authorities();
  x->set_certificate(spiffetest::DER(ca.cert().get()));
  x->set_tainted(true);
  auto* j = pb.add_jwt_authorities();
  j->set_key_id("jwt-1");
  j->set_public_key(PKIX(jwt_key));
  auto* w = pb.add_wit_authorities();
  w->set_key_id("wit-1");
  w->set_public_key(PKIX(wit_key));
  // "ks-1" goes in twice on purpose: three entries must come out as the two distinct IDs compared
  // below.
  pb.add_tainted_key_set_ids("ks-1");
  pb.add_tainted_key_set_ids("ks-2");
  pb.add_tainted_key_set_ids("ks-1");

  spiffe::Bundle b(td);
  ASSERT_FALSE(BundleFromProto(&pb, &b));
  EXPECT_EQ(b.trust_domain(), td);
  // The hint on the wire is in seconds, so 300 comes back as five minutes.
  EXPECT_EQ(b.RefreshHint(), std::chrono::minutes(5));
  EXPECT_FALSE(b.SequenceNumber()) << "0 means none";
  ASSERT_EQ(b.X509Authorities().size(), 1u);
  EXPECT_TRUE(spiffe::CertificatesEqual(b.X509Authorities()[0].get(), ca.cert().get()));
  EXPECT_TRUE(spiffe::PublicKeysEqual(b.JWTAuthorities().at("jwt-1").get(), jwt_key.get()));
  EXPECT_TRUE(spiffe::PublicKeysEqual(b.WITAuthorities().at("wit-1").get(), wit_key.get()));
  EXPECT_EQ(TaintedKeySetIDsFromProto(pb), (KeySetIDs{"ks-1", "ks-2"}));

  // The destination still holds the first result, so this pass shows that old values are replaced:
  // the sequence number appears, and a hint of 0 clears the earlier five minutes.
  pb.set_sequence_number(9);
  pb.set_refresh_hint(0);
  ASSERT_FALSE(BundleFromProto(&pb, &b));
  EXPECT_EQ(b.SequenceNumber(), 9u);
  EXPECT_FALSE(b.RefreshHint());
}

TEST(BundleFromProtoTest, Failures) {
  // A valid key for the cases without a key ID, so that the missing ID is the one thing wrong with
  // them.
  const std::string pkix = PKIX(spiffetest::NewKey());
  struct Case {
    std::string name;
    std::function<void(agentapi::Bundle&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"empty name", [](agentapi::Bundle& b) { b.clear_trust_domain_name(); },
       "failed to parse bundle trust domain: trust domain is missing"},
      {"bad name", [](agentapi::Bundle& b) { b.set_trust_domain_name("Example.org"); },
       "failed to parse bundle trust domain: trust domain characters are limited to lowercase letters, numbers, "
       "dots, dashes, and underscores"},
      {"bad cert", [](agentapi::Bundle& b) { b.add_x509_authorities()->set_certificate("junk"); },
       "failed to parse bundle certificate: x509: malformed certificate"},
      {"jwt no kid", [&](agentapi::Bundle& b) { b.add_jwt_authorities()->set_public_key(pkix); },
       "JWT authority missing key ID"},
      {"jwt bad key",
       [](agentapi::Bundle& b) {
         auto* a = b.add_jwt_authorities();
         a->set_key_id("k");
         a->set_public_key("junk");
       },
       "failed to parse JWT authority public key: malformed public key"},
      {"wit no kid", [&](agentapi::Bundle& b) { b.add_wit_authorities()->set_public_key(pkix); },
       "WIT authority missing key ID"},
      {"wit bad key",
       [](agentapi::Bundle& b) {
         // The key bytes stay unset here, which must give a different message from the unparsable
         // "junk" of the JWT case.
         auto* a = b.add_wit_authorities();
         a->set_key_id("k");
       },
       "failed to parse WIT authority public key: empty public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agentapi::Bundle pb;
    pb.set_trust_domain_name("example.org");
    c.change(pb);
    // The destination starts under a different trust domain than the message, so a failed
    // conversion that had already written to it would show example.org here.
    spiffe::Bundle b(spiffe::RequireTrustDomainFromString("keep.org"));
    auto err = BundleFromProto(&pb, &b);
    ASSERT_TRUE(err);
    // Compares the start of the message only, leaving room for detail that a parser adds after it.
    EXPECT_EQ(err.Message().substr(0, c.error.size()), c.error);
    EXPECT_EQ(b.trust_domain().Name(), "keep.org");
  }
  // A null message must give the same error as one without a trust domain name.
  spiffe::Bundle b(spiffe::RequireTrustDomainFromString("keep.org"));
  EXPECT_EQ(BundleFromProto(nullptr, &b).Message(), "failed to parse bundle trust domain: trust domain is missing");
}

}  // namespace
}  // namespace kelto::signerclient

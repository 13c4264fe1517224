/*
 * Tests chain verification against certificates made on the spot. The fixture builds a root, an
 * intermediate and a bundle source that lists the root alone, so a leaf from the intermediate
 * verifies only when the intermediate is presented with it. One test covers accepted chains, one
 * changes a valid leaf template a case at a time, and one breaks the path, the bundle lookup or
 * the time instead of the leaf. Errors are mostly compared as whole messages, which also pins the
 * order of the checks.
 */
#include "common/spiffe/svid.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "common/spiffe/spiffetest/spiffetest.h"

namespace kelto::spiffe {
namespace {

using spiffetest::CertTemplate;

const TrustDomain kTD = RequireTrustDomainFromString("example.org");
const ID kID = RequireIDFromString("spiffe://example.org/workload");

class VerifyTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, so root_ must stay declared before
  // inter_, which is made from it.
  VerifyTest() : root_(spiffetest::CA::New(kTD)), inter_(root_.NewIntermediate()), key_(spiffetest::NewKey()) {
    X509BundleSet set;
    set.Add(std::make_shared<const X509Bundle>(kTD, std::vector<CertPtr>{root_.cert()}));
    source_ = X509BundleSourceOf(set);
  }

  // The root is left out, as in a presented chain: for a leaf of inter_ this gives two
  // certificates, the leaf and the intermediate.
  std::vector<CertPtr> Chain(const CertPtr& leaf) const {
    std::vector<CertPtr> chain{leaf};
    chain.insert(chain.end(), inter_.intermediates().begin(), inter_.intermediates().end());
    return chain;
  }

  // A leaf that meets the rules, valid by the template's defaults from a minute ago for an hour to
  // come. Tests spoil it from here.
  CertTemplate LeafTemplate() const {
    CertTemplate t;
    t.uris = {kID.String()};
    t.key_usage = KU_DIGITAL_SIGNATURE;
    return t;
  }

  spiffetest::CA root_;
  spiffetest::CA inter_;
  KeyPtr key_;
  X509BundleSource source_;
};

TEST_F(VerifyTest, VerifiesChainThroughIntermediate) {
  ID id;
  std::vector<std::vector<CertPtr>> chains;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE asserts success.
  ASSERT_FALSE(VerifyX509SVID(Chain(inter_.IssueSVID(kID, key_)), source_, std::nullopt, &id, &chains));
  EXPECT_EQ(id, kID);
  ASSERT_EQ(chains.size(), 1u);
  // Leaf, intermediate and root: two were presented, and the third came from the bundle.
  ASSERT_EQ(chains[0].size(), 3u);
  EXPECT_TRUE(CertificatesEqual(chains[0][2].get(), root_.cert().get()));

  // A leaf signed directly by an intermediate that the bundle lists.
  X509BundleSet set;
  set.Add(std::make_shared<const X509Bundle>(kTD, std::vector<CertPtr>{inter_.cert()}));
  // Only the leaf is presented and the anchor isn't self-signed, so this passes only through the
  // partial chain flag.
  EXPECT_FALSE(VerifyX509SVID({inter_.IssueSVID(kID, key_)}, X509BundleSourceOf(set), std::nullopt, &id));
}

TEST_F(VerifyTest, RefusesLeavesThatBreakTheRules) {
  struct Case {
    std::string name;
    std::function<void(CertTemplate&)> change;
    std::string error;
  };
  // The last two key usage cases expect the same message from different branches: one has the
  // extension without the bit, the other has no extension at all.
  const Case cases[] = {
      {"no URI",
       [](CertTemplate& t) {
         t.uris.clear();
         // The DNS name gives the SAN an entry that isn't a URI, which the search has to pass
         // over.
         t.dns_names = {"x"};
       },
       "could not get leaf SPIFFE ID: certificate contains no URI SAN"},
      {"two URIs", [](CertTemplate& t) { t.uris.push_back("spiffe://example.org/other"); },
       "could not get leaf SPIFFE ID: certificate contains more than one URI SAN"},
      {"not SPIFFE", [](CertTemplate& t) { t.uris = {"https://example.org/x"}; },
       "could not get leaf SPIFFE ID: unable to parse ID: scheme is missing or invalid"},
      {"CA leaf",
       [](CertTemplate& t) {
         t.is_ca = true;
         // This leaf breaks two rules; the expected message shows that the CA check runs before
         // the keyCertSign check.
         t.key_usage |= KU_KEY_CERT_SIGN;
       },
       "leaf certificate must not have CA flag set to true"},
      {"keyCertSign", [](CertTemplate& t) { t.key_usage |= KU_KEY_CERT_SIGN; },
       "leaf certificate must not have 'keyCertSign' set"},
      {"cRLSign", [](CertTemplate& t) { t.key_usage |= KU_CRL_SIGN; }, "leaf certificate must not have 'cRLSign' set"},
      {"no digitalSignature", [](CertTemplate& t) { t.key_usage = KU_KEY_ENCIPHERMENT; },
       "leaf certificate must have 'digitalSignature' set"},
      {"no key usage", [](CertTemplate& t) { t.key_usage = 0; }, "leaf certificate must have 'digitalSignature' set"},
      {"expired",
       [](CertTemplate& t) {
         // Both ends move, which keeps a well-ordered window of one hour that ended an hour ago.
         // The leaf rules don't look at dates, so the refusal comes from path validation.
         t.not_before = std::chrono::system_clock::now() - std::chrono::hours(2);
         t.not_after = std::chrono::system_clock::now() - std::chrono::hours(1);
       },
       "x509svid: could not verify leaf certificate: certificate has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CertTemplate t = LeafTemplate();
    c.change(t);
    ID id;
    // Signer, chain and bundle are all in order, so the changed field is the only cause of the
    // error.
    auto err = VerifyX509SVID(Chain(inter_.Issue(t, key_)), source_, std::nullopt, &id);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
    // A refused chain must not leave the claimed ID behind.
    EXPECT_TRUE(id.IsZero());
  }
}

TEST_F(VerifyTest, RefusesUntrustedChains) {
  ID id;
  // Missing intermediate.
  EXPECT_EQ(VerifyX509SVID({inter_.IssueSVID(kID, key_)}, source_, std::nullopt, &id).Message(),
            "x509svid: could not verify leaf certificate: unable to get local issuer certificate");
  // Another trust domain's root.
  auto other = spiffetest::CA::New(kTD);
  // This CA has the same trust domain but its own key. The bundle is therefore found, and it is
  // the path to its root that fails.
  EXPECT_TRUE(VerifyX509SVID({other.IssueSVID(kID, key_)}, source_, std::nullopt, &id));
  // No bundle for the leaf's trust domain.
  const ID foreign = RequireIDFromString("spiffe://other.org/x");
  // The intermediate would chain to the fixture's root, but the leaf's ID asks for the bundle of
  // other.org, so the call ends before any path is built.
  EXPECT_EQ(VerifyX509SVID({inter_.IssueSVID(foreign, key_)}, source_, std::nullopt, &id).Message(),
            "could not get X509 bundle: no X.509 bundle for trust domain \"other.org\"");
  // An intermediate that is not a CA cannot sign.
  CertTemplate not_ca;
  not_ca.uris = {kTD.IDString()};
  not_ca.key_usage = KU_DIGITAL_SIGNATURE;
  auto signer_key = spiffetest::NewKey();
  auto signer = root_.Issue(not_ca, signer_key);
  // Made directly because signer is a bare certificate without a CA object. It is itself issued by
  // the root, which leaves its missing CA rights as the fault in the path.
  auto leaf = spiffetest::CreateCertificate(LeafTemplate(), key_, signer.get(), signer_key);
  EXPECT_TRUE(VerifyX509SVID({leaf, signer}, source_, std::nullopt, &id));
  // Verification at a chosen time: before the leaf was valid.
  EXPECT_EQ(VerifyX509SVID(Chain(inter_.IssueSVID(kID, key_)), source_,
                           std::chrono::system_clock::now() - std::chrono::hours(1), &id)
                .Message(),
            "x509svid: could not verify leaf certificate: certificate is not yet valid");
  EXPECT_EQ(VerifyX509SVID({}, source_, std::nullopt, &id).Message(), "empty certificates chain");
}

}  // namespace
}  // namespace kelto::spiffe

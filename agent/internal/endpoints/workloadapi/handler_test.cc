#include "agent/internal/endpoints/workloadapi/handler.h"

#include <gtest/gtest.h>

#include "common/spiffe/spiffetest/spiffetest.h"
#include "common/x509util/x509util.h"

namespace kelto::workloadapi {
namespace {

using spiffe::RequireIDFromString;
using spiffe::RequireTrustDomainFromString;

struct Fixture {
  spiffetest::CA own = spiffetest::CA::New(RequireTrustDomainFromString("example.org"));
  spiffetest::CA fed = spiffetest::CA::New(RequireTrustDomainFromString("fed.example"));
  spiffe::KeyPtr key = spiffetest::NewKey();
  spiffe::ID id = RequireIDFromString("spiffe://example.org/web");

  std::shared_ptr<spiffe::X509BundleSet> Bundles(bool with_own) const {
    auto set = std::make_shared<spiffe::X509BundleSet>();
    if (with_own) {
      set->Add(std::make_shared<spiffe::X509Bundle>(own.trust_domain(), std::vector<spiffe::CertPtr>{own.cert()}));
    }
    set->Add(std::make_shared<spiffe::X509Bundle>(fed.trust_domain(), std::vector<spiffe::CertPtr>{fed.cert()}));
    return set;
  }
  credrecords::X509SVIDUpdate Update(bool with_own) const {
    credrecords::X509SVIDUpdate u;
    u.X509SVID.ID = id;
    u.X509SVID.Certificates = {own.IssueSVID(id, key)};
    u.X509SVID.PrivateKey = key;
    u.X509Bundles = Bundles(with_own);
    return u;
  }
};

TEST(BuildersTest, X509ResponsesKeepTheOwnTrustDomainApart) {
  Fixture f;
  X509SVIDResponse svid;
  const credrecords::X509SVIDUpdate update = f.Update(true);
  ASSERT_FALSE(MakeX509SVIDResponse(update, &svid));
  ASSERT_EQ(svid.svids_size(), 1);
  EXPECT_EQ(svid.svids(0).spiffe_id(), "spiffe://example.org/web");
  EXPECT_EQ(svid.svids(0).bundle(), spiffetest::DER(f.own.cert().get()));
  EXPECT_EQ(svid.svids(0).x509_svid(), x509util::DERFromCertificates(update.X509SVID.Certificates));
  spiffe::KeyPtr parsed;
  EXPECT_FALSE(x509util::ParsePKCS8PrivateKey(svid.svids(0).x509_svid_key(), &parsed));
  EXPECT_TRUE(svid.svids(0).hint().empty());
  EXPECT_EQ(svid.federated_bundles_size(), 1);
  EXPECT_EQ(svid.federated_bundles().count("spiffe://example.org"), 0u);
  EXPECT_EQ(svid.federated_bundles().at("spiffe://fed.example"), spiffetest::DER(f.fed.cert().get()));
  EXPECT_EQ(svid.crl_size(), 0);

  X509SVIDResponse missing;
  xerrors::Error err = MakeX509SVIDResponse(f.Update(false), &missing);
  EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kInternal);
  EXPECT_NE(err.String().find("Bundle for SVID trust domain \"example.org\" is not available"), std::string::npos);

  X509BundlesResponse bundles;
  MakeX509BundlesResponse({f.Bundles(true)}, &bundles);
  EXPECT_EQ(bundles.bundles_size(), 2);
  EXPECT_EQ(bundles.bundles().count("spiffe://example.org"), 1u);
}

TEST(BuildersTest, JWTBundlesAreKeySetDocuments) {
  auto set = std::make_shared<spiffe::JWTBundleSet>();
  auto b = std::make_shared<spiffe::JWTBundle>(RequireTrustDomainFromString("example.org"));
  ASSERT_FALSE(b->AddJWTAuthority("k1", spiffetest::NewKey()));
  set->Add(b);
  JWTBundlesResponse resp;
  ASSERT_FALSE(MakeJWTBundlesResponse({set}, &resp));
  spiffe::JWTBundle back(RequireTrustDomainFromString("example.org"));
  ASSERT_FALSE(spiffe::JWTBundle::Parse(RequireTrustDomainFromString("example.org"),
                                        resp.bundles().at("spiffe://example.org"), &back));
  EXPECT_TRUE(back.FindJWTAuthority("k1"));
}

struct FakeAttestor : attestor::Attestor {
  xerrors::Error err;
  int calls = 0;
  xerrors::Error Attest(const xcontext::Context&, attestor::Report* out) override {
    calls++;
    if (err) return err;
    out->Attributes = {};
    return {};
  }
};

struct FakeSigner : SignerClient {
  std::vector<std::string> audiences;
  std::string minted = "spiffe://example.org/web";
  xerrors::Error MintJWTSVID(const xcontext::Context&, const std::vector<std::string>& aud, const attestor::Report&,
                             spiffe::ID* id, std::string* token) override {
    audiences = aud;
    *id = RequireIDFromString(minted);
    *token = "token";
    return {};
  }
};

TEST(FetchJWTSVIDTest, RequestChecksAttestationAndMint) {
  auto att = std::make_shared<FakeAttestor>();
  auto signer = std::make_shared<FakeSigner>();
  Config c;
  c.Attestor = att;
  c.SignerClient = signer;
  Handler h(c);
  const xcontext::Context ctx;

  struct Case {
    const char* name;
    std::vector<std::string> audience;
    std::string spiffe_id;
    xerrors::Error attest_err;
    xerrors::Code want;
    const char* want_text;
    int want_attests;
  } cases[] = {
      {"no audience", {}, "", {}, xerrors::Code::kInvalidArgument, "audience must be specified", 0},
      {"bad id", {"a"}, "not-an-id", {}, xerrors::Code::kInvalidArgument, "invalid requested SPIFFE ID: ", 0},
      {"attestation fails",
       {"a"},
       "",
       xerrors::Status(xerrors::Code::kUnauthenticated, "failed to attest caller (pid=1): gone"),
       xerrors::Code::kUnauthenticated,
       "workload attestation failed: ",
       1},
      {"another workload's id",
       {"a"},
       "spiffe://example.org/db",
       {},
       xerrors::Code::kPermissionDenied,
       "requested SPIFFE ID \"spiffe://example.org/db\" was not issued to the caller",
       1},
  };
  for (const Case& tc : cases) {
    att->calls = 0;
    att->err = tc.attest_err;
    JWTSVIDRequest req;
    for (const auto& a : tc.audience) req.add_audience(a);
    req.set_spiffe_id(tc.spiffe_id);
    JWTSVIDResponse resp;
    xerrors::Error err = h.FetchJWTSVID(ctx, req, &resp);
    EXPECT_EQ(xerrors::StatusCode(err), tc.want) << tc.name << ": " << err.String();
    EXPECT_NE(err.String().find(tc.want_text), std::string::npos) << tc.name << ": " << err.String();
    EXPECT_EQ(att->calls, tc.want_attests) << tc.name;
    EXPECT_EQ(resp.svids_size(), 0) << tc.name;
  }

  att->err = {};
  JWTSVIDRequest req;
  req.add_audience("b");
  req.add_audience("a");
  req.set_spiffe_id("spiffe://example.org/web");
  JWTSVIDResponse resp;
  ASSERT_FALSE(h.FetchJWTSVID(ctx, req, &resp));
  EXPECT_EQ(signer->audiences, (std::vector<std::string>{"b", "a"}));
  ASSERT_EQ(resp.svids_size(), 1);
  EXPECT_EQ(resp.svids(0).spiffe_id(), "spiffe://example.org/web");
  EXPECT_EQ(resp.svids(0).svid(), "token");
}

// A JWT bundles source that never publishes.
struct SilentJWTBundles : updatestream::Source<credrecords::JWTBundlesUpdate> {
  std::pair<updatestream::Stream<credrecords::JWTBundlesUpdate>, updatestream::CloseFunc> OpenUpdateStream(
      const xcontext::Context& ctx) override {
    return updatestream::Open<credrecords::JWTBundlesUpdate>(
        ctx, [](const xcontext::Context& c, const updatestream::SendFunc<credrecords::JWTBundlesUpdate>&) {
          c.Wait();
          return c.Err();
        });
  }
};

TEST(ValidateJWTSVIDTest, RequestChecksAndBundleWait) {
  Config c;
  c.JWTBundlesSource = std::make_shared<SilentJWTBundles>();
  Handler h(c);
  ValidateJWTSVIDRequest req;
  ValidateJWTSVIDResponse resp;
  EXPECT_EQ(h.ValidateJWTSVID({}, req, &resp).String(),
            "rpc error: code = InvalidArgument desc = audience must be specified");
  req.set_audience("a");
  EXPECT_EQ(h.ValidateJWTSVID({}, req, &resp).String(), "rpc error: code = InvalidArgument desc = svid must be specified");
  req.set_svid("x.y.z");
  auto [ctx, cancel] = xcontext::WithTimeout(xcontext::Context(), std::chrono::milliseconds(50));
  xerrors::Error err = h.ValidateJWTSVID(ctx, req, &resp);
  EXPECT_EQ(err.String(), "failed to get JWS bundles: context deadline exceeded");
  EXPECT_FALSE(xerrors::FindStatus(err)) << "a plain error, not a status";
  cancel();
}

}  // namespace
}  // namespace kelto::workloadapi

/*
 * Tests the minters in two layers. First they run against a scripted client that records the keys
 * it is sent, which pins down key choice, error texts, status codes and metric counts. Then they
 * run inside the real credential streams against a test central service, with a bundle refresher
 * filling the cache on its own thread. The X.509 stream test is driven by a fake clock: it waits
 * until the stream sleeps on the clock, advances it, and reads the next update, so the steps
 * depend on each other and must stay in order.
 */
#include "agent/internal/svidminter/minter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <thread>

#include "agent/internal/crypto/keypool/keypool.h"
#include "agent/signerclient/syncbundles.h"
#include "agent/internal/bundlerefresher/refresher.h"
#include "common/clock/fake.h"
#include "agent/internal/credstream/witsvid_source.h"
#include "agent/internal/credstream/x509svid_source.h"
#include "common/spiffe/svid.h"
#include "common/spiffe/spiffetest/spiffetest.h"
#include "common/telemetry/registry.h"
#include "common/x509util/x509util.h"
#include "tests/centralservice/credentials.h"
#include "tests/testutil/central_session.h"
#include "tests/testutil/eventually.h"

namespace kelto::svidminter {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using xcontext::Context;
namespace cs = ::kelto::centralservice;

// ---- the minters against a scripted client ----

class ScriptedClient final : public signerclient::Client {
 public:
  // The minters under test have no use for this call, so it fails to make an unexpected one
  // visible.
  xerrors::Error MintJWTSVID(const Context&, const std::vector<std::string>&, const attestor::Report&, spiffe::ID*,
                             std::string*) override {
    return xerrors::New("not used");
  }
  xerrors::Error MintWITSVID(const Context&, const spiffe::JWK&, const attestor::Report&,
                             credrecords::MintWITSVIDResult* out) override {
    // Once set, err answers every later mint of either kind until a test clears it.
    if (err) return err;
    out->ID = spiffe::RequireIDFromString("spiffe://example.org/w");
    out->Token = "tok";
    out->KeySetID = "ks";
    out->ExpiresAt = std::chrono::system_clock::time_point(1700000000s);
    return {};
  }
  xerrors::Error MintX509SVID(const Context&, const pemutil::KeyPtr& key, const attestor::Report&,
                              signerclient::MintX509SVIDResult* out) override {
    // Recorded before the error check, so a case where the signer refuses can still inspect the
    // key that was sent.
    keys.push_back(key);
    if (err) return err;
    out->SVID.ID = spiffe::RequireIDFromString("spiffe://example.org/w");
    // Issued for the key that was passed in, so the certificate and private key in the answer
    // belong together.
    out->SVID.Certificates = {ca.IssueSVID(out->SVID.ID, key)};
    out->SVID.PrivateKey = key;
    out->KeySetID = "ks";
    return {};
  }
  spiffetest::CA ca = spiffetest::CA::New(spiffe::RequireTrustDomainFromString("example.org"));
  xerrors::Error err;
  std::vector<pemutil::KeyPtr> keys;
};

struct KeyTypeName final : credrecords::X509SVIDKeyTypeProvider {
  explicit KeyTypeName(std::string n) : name(std::move(n)) {}
  std::string GetX509SVIDKeyType() const override { return name; }
  // Left public so that a test can change the configured type between two calls on the same
  // minter.
  std::string name;
};

struct FailingGenerator final : keytype::Generator {
  xerrors::Error GenerateKey(keytype::KeyType, pemutil::KeyPtr*) override { return xerrors::New("no entropy"); }
};

// Runs each row through one mint and checks the error text, the key that reached the signer and
// the status counted. No provider and an empty name both have to give an RSA key, and names are
// matched case-sensitively, so "EC-P256" is refused.
TEST(SignerX509SVIDMinterTest, KeyTypesFailuresAndTheirMintStatuses) {
  telemetry::Registry reg;
  auto metrics = credstream::NewMetrics(&reg);
  auto client = std::make_shared<ScriptedClient>();
  auto failing = std::make_shared<FailingGenerator>();
  struct Case {
    std::string key_type;  // "-" for no provider
    std::shared_ptr<keytype::Generator> gen;
    xerrors::Error signer_err;
    std::string status;
    std::string err;  // empty: success
    int key_id;       // EVP_PKEY id of the key sent
  } cases[] = {
      {"-", nullptr, {}, "ok", "", EVP_PKEY_RSA},
      {"", nullptr, {}, "ok", "", EVP_PKEY_RSA},
      {"ec-p256", nullptr, {}, "ok", "", EVP_PKEY_EC},
      {"EC-P256",
       nullptr,
       {},
       "invalid_request",
       "unsupported key type \"EC-P256\": must be one of [rsa-2048 rsa-3072 rsa-4096 ec-p256 ec-p384]",
       0},
      {"ec-p384", failing, {}, "key_generation_failed", "generate private key: no entropy", 0},
      {"ec-p256", nullptr, xerrors::Status(xerrors::Code::kFailedPrecondition, "entry deleted"), "signer_mint_failed",
       "mint X509-SVID from signer: rpc error: code = FailedPrecondition desc = entry deleted", EVP_PKEY_EC},
  };
  // Collects the expected counter values over all rows, since they share one registry: three "ok"
  // and one of each failure status.
  std::map<std::string, int> want_counts;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key_type + " " + c.status);
    SignerX509SVIDMinter m(client, metrics, c.key_type == "-" ? nullptr : std::make_shared<KeyTypeName>(c.key_type));
    // A null generator here means the default one; only the "ec-p384" row gets the generator that
    // fails.
    m.KeyGenerator = c.gen;
    client->err = c.signer_err;
    // The client is shared by all rows, so its keys are cleared for the size check below to count
    // this row's key alone.
    client->keys.clear();
    credrecords::MintX509SVIDResult out;
    auto err = m.MintX509SVID(Context::Background(), {}, &out);
    ++want_counts[c.status];
    if (c.err.empty()) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(out.SVID.ID.String(), "spiffe://example.org/w");
      ASSERT_EQ(out.SVID.Certificates.size(), 1u);
      EXPECT_EQ(out.SVID.PrivateKey, client->keys.at(0));
      EXPECT_EQ(out.KeySetID, "ks");
    } else {
      EXPECT_EQ(err.Message(), c.err);
    }
    // 0 marks the rows that fail before the signer is called and so have no key to look at.
    if (c.key_id != 0) {
      ASSERT_EQ(client->keys.size(), 1u);
      EXPECT_EQ(EVP_PKEY_get_base_id(client->keys[0].get()), c.key_id);
    }
    // Callers decide by the status code, so the added "mint X509-SVID from signer" text must not
    // hide it.
    if (c.signer_err) {
      EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kFailedPrecondition);
    }
  }
  // The exact values show that each mint was counted once, under one status.
  for (const auto& [status, n] : want_counts) {
    EXPECT_EQ(metrics->MintSVID().counter()->Value({"x509", status}), n) << status;
  }
}

// The key steps the credential streams run apart from the mint: a key made
// ahead is the one certified, an RSA key the pool has not ready is left to
// MakeKey, and a key of a type no longer configured is never certified.
TEST(SignerX509SVIDMinterTest, KeysMadeApartFromTheMint) {
  auto client = std::make_shared<ScriptedClient>();
  auto name = std::make_shared<KeyTypeName>("ec-p256");
  keypool::Pool pool({});
  SignerX509SVIDMinter m(client, nullptr, name, pool.NewLane());

  pemutil::KeyPtr key;
  // An EC key is quick to make, so KeyNow has one whether or not the pool has it ready.
  ASSERT_EQ(m.KeyNow(&key), credrecords::KeyStep::kReady);
  ASSERT_TRUE(key);
  credrecords::MintX509SVIDResult out;
  ASSERT_FALSE(m.MintX509SVIDWithKey(Context::Background(), {}, key, &out));
  ASSERT_EQ(client->keys.size(), 1u);
  // The same key object has to reach the signer; a fresh key of the same type would fail here.
  EXPECT_EQ(client->keys[0], key);

  // The configured type changed between the key and the mint.
  ASSERT_EQ(m.KeyNow(&key), credrecords::KeyStep::kReady);
  name->name = "ec-p384";
  ASSERT_FALSE(m.MintX509SVIDWithKey(Context::Background(), {}, key, &out));
  ASSERT_EQ(client->keys.size(), 2u);
  // The P-256 key from KeyNow no longer fits, so the mint made its own, and the 384 bits show that
  // it follows the new name.
  EXPECT_NE(client->keys[1], key);
  EXPECT_EQ(EVP_PKEY_get_bits(client->keys[1].get()), 384);

  // Without a pool an RSA key is slow, and MakeKey makes it.
  SignerX509SVIDMinter plain(client, nullptr, std::make_shared<KeyTypeName>("rsa-2048"));
  pemutil::KeyPtr rsa;
  // The plain minter has no generator to ask for a ready key, so KeyNow goes on to the slow check
  // and leaves rsa null.
  EXPECT_EQ(plain.KeyNow(&rsa), credrecords::KeyStep::kSlow);
  EXPECT_FALSE(rsa);
  plain.MakeKey(&rsa);
  EXPECT_TRUE(keytype::IsOfType(rsa.get(), keytype::KeyType::kRSA2048));
}

TEST(SignerWITSVIDMinterTest, PassesTheAnswerThroughAndCountsFailures) {
  telemetry::Registry reg;
  auto metrics = credstream::NewMetrics(&reg);
  auto client = std::make_shared<ScriptedClient>();
  SignerWITSVIDMinter m(client, metrics);
  credrecords::MintWITSVIDResult out;
  // The success comes first because the client's err, once set below, stays set for the rest of
  // the test.
  ASSERT_FALSE(m.MintWITSVID(Context::Background(), {}, {}, &out));
  EXPECT_EQ(out.Token, "tok");
  EXPECT_EQ(out.ExpiresAt, std::chrono::system_clock::time_point(1700000000s));
  client->err = xerrors::Status(xerrors::Code::kUnimplemented, "no WIT");
  auto err = m.MintWITSVID(Context::Background(), {}, {}, &out);
  EXPECT_EQ(err.Message(), "mint WIT-SVID from signer: rpc error: code = Unimplemented desc = no WIT");
  EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kUnimplemented);
  EXPECT_EQ(metrics->MintSVID().counter()->Value({"wit", "ok"}), 1);
  EXPECT_EQ(metrics->MintSVID().counter()->Value({"wit", "signer_mint_failed"}), 1);

  // Without metrics it works the same.
  SignerWITSVIDMinter bare(client, nullptr);
  // The client still holds the error set above, so the status must come through with no recorder
  // in place.
  EXPECT_EQ(xerrors::StatusCode(bare.MintWITSVID(Context::Background(), {}, {}, &out)), xerrors::Code::kUnimplemented);
}

// ---- the streams against the test central service ----

class StaticAttestor final : public attestor::CallerAttestor {
 public:
  // Copies the report under the lock because the stream may attest while the test is swapping the
  // report with Set.
  xerrors::Error Attest(const Context&, attestor::Report* out) override {
    std::lock_guard lk(mu);
    *out = report;
    return {};
  }
  void Set(attestor::Report r) {
    std::lock_guard lk(mu);
    report = std::move(r);
  }
  std::mutex mu;
  attestor::Report report;
};

// The service with real minting and bundles, a session client logged in
// with a projected token, the credential client, and the bundle refresher
// filling a bundle cache.
class CentralEnv {
 public:
  // The thread is started last, once everything it uses exists. A throw before that leaves no
  // running thread behind, which matters because the destructor does not run for an object whose
  // constructor threw.
  CentralEnv() {
    if (auto err = signerclient::NewClient(
            {.SessionClient = signerclient::SessionOf(central_.session()), .Log = xlog::NewNop()}, &client_)) {
      throw std::runtime_error(err.Message());
    }
    if (auto err = bundlerefresher::New(
            {.Log = xlog::NewNop(),
             .Signer = signerclient::NewSyncBundlesClient(signerclient::SessionOf(central_.session()), xlog::NewNop()),
             .Cache = cache_},
            &refresher_)) {
      throw std::runtime_error(err.Message());
    }
    auto [ctx, cancel] = xcontext::WithCancel(Context::Background());
    stop_ = cancel;
    // The context is copied into the lambda, as the local one is gone when the constructor
    // returns.
    runner_ = std::thread([this, c = ctx] { (void)refresher_->Run(c); });
  }

  // Cancelling must come before the join, which otherwise waits for a Run that has not been told
  // to stop. The join in turn must finish before the members the thread uses are destroyed.
  ~CentralEnv() {
    stop_();
    runner_.join();
  }

  cs::CredentialBackend& creds() { return central_.creds(); }
  const std::shared_ptr<signerclient::Client>& client() const { return client_; }
  const std::shared_ptr<bundlecache::Cache>& cache() const { return cache_; }

 private:
  // Declared first and so destroyed last, after the clients built on its session.
  testutil::CentralSession central_;
  std::shared_ptr<signerclient::Client> client_;
  std::shared_ptr<bundlecache::Cache> cache_ = std::make_shared<bundlecache::Cache>();
  std::unique_ptr<bundlerefresher::Refresher> refresher_;
  xcontext::CancelFunc stop_;
  std::thread runner_;
};

// Waits up to 20s of real time, whatever the fake clock shows. When nothing arrives or the stream
// has ended it records a failure and returns an empty T, so the test goes on and the caller's own
// checks see empty values.
template <class T>
T NextUpdate(const updatestream::Stream<T>& s) {
  auto [ctx, cancel] = xcontext::WithTimeout(Context::Background(), 20s);
  auto item = s.Recv(ctx);
  cancel();
  if (!item) {
    ADD_FAILURE() << "no update arrived";
    return T{};
  }
  // An item carrying Err is the end of the stream and has no update to read.
  if (item->Err) {
    ADD_FAILURE() << "stream ended: " << item->Err.Message();
    return T{};
  }
  return *item->Update;
}

bool Eventually(const std::function<bool()>& cond) {
  return testutil::Eventually(cond, 20s, 2ms);
}

TEST(CredentialStreamEndToEndTest, X509SVIDFromTheCentralServiceRotatesAtHalfLifeAfterTaintAndEndsOnPrecondition) {
  CentralEnv env;
  // The stream's time is a fake one starting now. The service signs as
  // usual, with certificates valid for two minutes of that time.
  auto fake =
      std::make_shared<clock::FakeBackend>(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  // The start time is cut to whole seconds because X.509 validity times carry no fractions, so the
  // certificate's times match the clock exactly.
  clock::Clock clk(fake);
  env.creds().SetX509Responder(
      [&env, clk](const cs::agent::MintX509SVIDRequest& req, cs::agent::MintX509SVIDResponse* rsp) {
        // The service's own answer is built first for its ID and key set; only the leaf
        // certificate is then replaced.
        grpc::Status st = env.creds().DefaultMintX509SVID(req, rsp);
        if (!st.ok()) return st;
        pemutil::KeyPtr pub;
        // The new leaf must be issued for the public key the agent sent, or it would not match the
        // private key the agent holds.
        if (x509util::ParsePKIXPublicKey(req.pkix().data(), &pub))
          return grpc::Status(grpc::StatusCode::INTERNAL, "pkix");
        spiffetest::CertTemplate t;
        t.uris = {rsp->svid().spiffe_id()};
        t.key_usage = KU_DIGITAL_SIGNATURE;
        t.not_before = clk.Now();
        // Two minutes of validity put the half-life 60s after issue, which is the step the test
        // advances by.
        t.not_after = t.not_before + 120s;
        *rsp->mutable_svid()->mutable_cert_chain(0) = spiffetest::DER(env.creds().signing_ca().Issue(t, pub).get());
        return st;
      });
  telemetry::Registry reg;
  auto cache_metrics = credstream::NewCacheMetrics(xlog::NewNop(), &reg, true);
  auto minter = std::make_shared<SignerX509SVIDMinter>(env.client(), credstream::NewMetrics(&reg),
                                                       std::make_shared<KeyTypeName>("ec-p256"));
  auto attestor = std::make_shared<StaticAttestor>();
  attestor->Set({{attribute::Origin("k8s").MakeAttribute({"kubernetes", "pod", "name"}, "web-1")}, {}});
  // The lambda returning 5s fixes the jitter, so the wait after a taint is known and the test can
  // advance by just that much.
  auto source = credstream::NewX509SVIDSource(
      xlog::NewNop(), attestor, minter, env.cache(), 2min, clk, cache_metrics, {}, [] { return core::Duration(5s); },
      nullptr, nullptr);
  auto [stream, close] = source->OpenUpdateStream(Context::Background());

  auto first = NextUpdate(stream);
  ASSERT_GE(first.X509SVID.Certificates.size(), 1u);
  EXPECT_EQ(first.X509SVID.ID.String(), "spiffe://example.org/workload");
  // The stream keeps its key encoded: parsed, it is of the configured type.
  pemutil::KeyPtr key;
  ASSERT_FALSE(credrecords::ParsedPrivateKey(first, &key));
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_EC);
  ASSERT_TRUE(first.X509Bundles && first.X509Bundles->Has(spiffe::RequireTrustDomainFromString("example.org")));
  spiffe::ID id;
  // Checked at the fake clock's time, which is the time the certificate's validity was set by.
  EXPECT_FALSE(spiffe::VerifyX509SVID(first.X509SVID.Certificates, spiffe::X509BundleSourceOf(*first.X509Bundles),
                                      clk.Now(), &id));
  // Advancing before the stream has begun its wait would make it count from the later time, and
  // the rotation would not come due.
  ASSERT_TRUE(Eventually([&] { return fake->Waiters() == 1; }));

  // Half-life.
  fake->Advance(60s);
  // The certificate was issued at 0s and lasts 120s, so moving to 60s makes it due.
  auto second = NextUpdate(stream);
  EXPECT_NE(second.X509SVID.Certificates[0].get(), first.X509SVID.Certificates[0].get());
  // The first issue counts as a rotation too, so one renewal brings the counter to 2.
  EXPECT_EQ(cache_metrics->Rotation().counter()->Value({"x509", "ok"}), 2);

  // The issuing key set is tainted: after the jitter the stream rotates onto
  // the new one.
  env.creds().SetKeySetID("key-set-2");
  ASSERT_TRUE(env.creds().SetTaintedKeySets("example.org", {"key-set-1"}));
  auto with_taint = NextUpdate(stream);  // the new bundle state, same SVID
  EXPECT_EQ(with_taint.X509SVID.Certificates[0].get(), second.X509SVID.Certificates[0].get());
  // The wait for the jitter has joined the one already there, so both must be in place before the
  // clock moves.
  ASSERT_TRUE(Eventually([&] { return fake->Waiters() == 2; }));
  // The clock goes from 60s to 65s. The second certificate was issued at 60s and reaches half-life
  // only at 120s, so the new one can only come from the taint.
  fake->Advance(5s);
  auto third = NextUpdate(stream);
  EXPECT_NE(third.X509SVID.Certificates[0].get(), second.X509SVID.Certificates[0].get());
  EXPECT_EQ(cache_metrics->Rotation().counter()->Value({"x509", "ok"}), 3);

  // The service refuses the next mint with a precondition failure: the
  // stream ends with it.
  env.creds().SetX509Responder([](const cs::agent::MintX509SVIDRequest&, cs::agent::MintX509SVIDResponse*) {
    return cs::CredentialBackend::Rejection(grpc::StatusCode::FAILED_PRECONDITION, "entry deleted", "ENTRY", "web-1",
                                            "no matching entry");
  });
  attestor->Set({{attribute::Origin("k8s").MakeAttribute({"kubernetes", "pod", "name"}, "web-2")}, {}});
  // Back to a single wait: the jitter is over and the stream is waiting on the third certificate.
  ASSERT_TRUE(Eventually([&] { return fake->Waiters() == 1; }));
  fake->Advance(60s);  // re-attestation: new attributes, refused mint
  auto [ctx, cancel] = xcontext::WithTimeout(Context::Background(), 20s);
  // Read directly because NextUpdate treats the end of a stream as a test failure, and here the
  // end is what is wanted.
  auto end = stream.Recv(ctx);
  cancel();
  ASSERT_TRUE(end && end->Err);
  EXPECT_EQ(xerrors::StatusCode(end->Err), xerrors::Code::kFailedPrecondition);
  // The outer prefix comes from the stream and the inner one from the minter; the status code
  // above has passed through both.
  EXPECT_THAT(end->Err.Message(), HasSubstr("mint X509-SVID: mint X509-SVID from signer: "));
  close();
  // A closed stream must leave no record behind in the metrics.
  EXPECT_EQ(cache_metrics->stream_records()->Count(), 0u);
}

TEST(CredentialStreamEndToEndTest, WITSVIDFromTheCentralService) {
  CentralEnv env;
  // This stream runs on the default clock, and both the minter and the stream get null metrics,
  // which must not stop them.
  auto source = credstream::NewWITSVIDSource(
      xlog::NewNop(), std::make_shared<StaticAttestor>(), std::make_shared<SignerWITSVIDMinter>(env.client(), nullptr),
      env.cache(), 30min, clock::Clock(), nullptr, credstream::WITConfirmationKeyType::kECP256, nullptr, nullptr);
  auto [stream, close] = source->OpenUpdateStream(Context::Background());
  auto u = NextUpdate(stream);
  close();
  EXPECT_EQ(u.SpiffeID.String(), "spiffe://example.org/workload");
  EXPECT_FALSE(u.Token.empty());
  // A lower bound and not an exact lifetime, so that the time the test itself takes does not
  // matter.
  EXPECT_GT(u.ExpiresAt, std::chrono::system_clock::now() + 50min);
  spiffe::JWK priv;
  ASSERT_FALSE(spiffe::ParseJWK(u.PrivateKeyJWK, &priv));
  // ES256 is the JWS algorithm for P-256 keys, so this shows that the confirmation key type asked
  // for above was used.
  EXPECT_EQ(priv.Algorithm, "ES256");
}

}  // namespace
}  // namespace kelto::svidminter

/*
 * Exercises the sync client over a real session against the test central service, then the
 * refresher and cache on top of it. In the fixture tests a helper runs one call, records its
 * events and can cancel the context from inside the event callback, which the client reports as
 * success. The service's recorded calls then show what was sent and how often a stream was opened.
 * Faults set on the service before a run choose how its stream ends.
 */
#include "agent/signerclient/syncbundles.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agent/signerclient/testenv.h"
#include "agent/internal/bundlecache/bundlecache.h"
#include "agent/internal/bundlerefresher/refresher.h"
#include "common/spiffe/jwk.h"
#include "common/spiffe/spiffetest/spiffetest.h"
#include "common/x509util/x509util.h"
#include "tests/centralservice/methods.h"

namespace kelto::signerclient {
namespace {

namespace cs = ::kelto::centralservice;
namespace agentapi = ::com::kelto::agent::v1::agent;
using namespace std::chrono_literals;
using bundlerefresher::BundleSyncEvent;
using bundlerefresher::Hashes;
using testing::TestEnv;

spiffe::TrustDomain TD(const char* name) {
  return spiffe::RequireTrustDomainFromString(name);
}

// Runs one SyncBundles call, handing each event to on_event, which returns
// false to end the stream (the call's context is then cancelled).
struct SyncRun {
  xerrors::Error err;
  std::vector<BundleSyncEvent> events;
};
SyncRun Sync(SyncBundlesClient& client, const Hashes& known,
             std::function<bool(const BundleSyncEvent&, size_t)> on_event) {
  SyncRun run;
  // The timeout bounds a run in which the awaited event never comes, so a broken stream cannot
  // hang the test.
  auto [ctx, cancel] = xcontext::WithTimeout(xcontext::Context::Background(), 20s);
  run.err = client.SyncBundles(ctx, known, [&](BundleSyncEvent ev) {
    // The event is stored before on_event sees it, so the count passed along includes it: the
    // first event arrives with 1.
    run.events.push_back(std::move(ev));
    // Cancelling does not leave the call at once. The client goes back to its receive, which then
    // fails with Canceled, and that counts as an orderly end.
    if (!on_event(run.events.back(), run.events.size())) cancel();
  });
  // This releases the timeout when the stream ended without the callback asking for it.
  cancel();
  return run;
}

class SyncBundlesTest : public ::testing::Test {
 protected:
  // env_ must stay declared before client_: the client is built from its session and logger, and
  // it has to be destroyed while the session client still exists.
  TestEnv env_;
  std::shared_ptr<SyncBundlesClient> client_ = NewSyncBundlesClient(env_.Session(), env_.log());

  // The request of each SyncTrustBundles call, in order.
  std::vector<agentapi::SyncTrustBundlesRequest> Requests() {
    std::vector<agentapi::SyncTrustBundlesRequest> out;
    for (const auto& call : env_.central().state().Calls(cs::methods::kSyncTrustBundles)) {
      // The cast to a reference throws if a recorded message has another type. The client sends
      // one request per stream, so the size of the result is also the number of streams that got a
      // request.
      for (const auto& r : call.requests) out.push_back(dynamic_cast<const agentapi::SyncTrustBundlesRequest&>(*r));
    }
    return out;
  }
};

// No hashes are known, so the service has to send its own bundle in full, and each converted field
// can be compared with what the backend holds.
TEST_F(SyncBundlesTest, FirstSyncConvertsTheOwnBundle) {
  auto run = Sync(*client_, {}, [](const BundleSyncEvent&, size_t) { return false; });
  ASSERT_FALSE(run.err) << run.err.Message();
  ASSERT_EQ(run.events.size(), 1u);
  const BundleSyncEvent& ev = run.events[0];
  ASSERT_EQ(ev.AddedOrUpdated.size(), 1u);
  const spiffe::Bundle& b = ev.AddedOrUpdated[0];
  EXPECT_EQ(b.trust_domain(), TD("example.org"));
  EXPECT_EQ(b.RefreshHint(), 5min);
  EXPECT_EQ(b.SequenceNumber(), 1u);
  ASSERT_EQ(b.X509Authorities().size(), 1u);
  // Certificates and keys are compared by content, since the bundle holds objects parsed anew from
  // DER and not the backend's own.
  EXPECT_TRUE(spiffe::CertificatesEqual(b.X509Authorities()[0].get(), env_.creds().root_ca().cert().get()));
  EXPECT_TRUE(spiffe::PublicKeysEqual(b.JWTAuthorities().at(cs::CredentialBackend::kJWTKeyID).get(),
                                      env_.creds().jwt_key().get()));
  EXPECT_TRUE(spiffe::PublicKeysEqual(b.WITAuthorities().at(cs::CredentialBackend::kWITKeyID).get(),
                                      env_.creds().wit_key().get()));
  EXPECT_TRUE(ev.Removed.empty());
  EXPECT_FALSE(ev.TaintedKeySetIDs);
  // The hash is passed through from the service unchanged, so it must equal the one the backend
  // computes for the same bundle.
  EXPECT_EQ(ev.Hashes, (Hashes{{"example.org", cs::CredentialBackend::HashOf(env_.creds().GetBundle("example.org"))}}));
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].bundle_hashes().empty());
  EXPECT_EQ(env_.Lines("SyncBundles called").size(), 1u);
  // The call carried the session token.
  EXPECT_FALSE(env_.central().state().Calls(cs::methods::kSyncTrustBundles)[0].Metadata("authorization").empty());
}

// With one change per message, adding a.org and b.org and removing gone.org takes three messages.
// The up-to-date example.org is not sent again.
TEST_F(SyncBundlesTest, InitialBatchOverThreeMessagesIsOneEvent) {
  env_.creds().SetBundle(cs::CredentialBackend::BundleOf(spiffetest::CA::New(TD("a.org"))));
  env_.creds().SetBundle(cs::CredentialBackend::BundleOf(spiffetest::CA::New(TD("b.org"))));
  env_.creds().SetTaintedKeySets("a.org", {"ks-9", "ks-8"});
  env_.creds().SetInitBatchSize(1);
  // The agent holds a bundle of a trust domain that is gone, and an
  // up-to-date one.
  const Hashes known = {{"gone.org", "old"},
                        {"example.org", cs::CredentialBackend::HashOf(env_.creds().GetBundle("example.org"))}};
  auto run = Sync(*client_, known, [](const BundleSyncEvent&, size_t) { return false; });
  ASSERT_FALSE(run.err);
  ASSERT_EQ(run.events.size(), 1u);
  const BundleSyncEvent& ev = run.events[0];
  ASSERT_EQ(ev.AddedOrUpdated.size(), 2u);
  EXPECT_EQ(ev.AddedOrUpdated[0].trust_domain(), TD("a.org"));
  EXPECT_EQ(ev.AddedOrUpdated[1].trust_domain(), TD("b.org"));
  ASSERT_EQ(ev.Removed.size(), 1u);
  EXPECT_EQ(ev.Removed[0], TD("gone.org"));
  ASSERT_TRUE(ev.TaintedKeySetIDs);
  // The identifiers were set as ks-9, ks-8; held in a set, they compare equal in either order.
  EXPECT_EQ(*ev.TaintedKeySetIDs, (bundlecache::TaintedKeySetIDs{{"a.org", {"ks-8", "ks-9"}}}));
  // Two known hashes plus two added minus the removed gone.org leave three, with example.org kept
  // although no message named it.
  EXPECT_EQ(ev.Hashes.size(), 3u);
  EXPECT_EQ(ev.Hashes.count("gone.org"), 0u);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The request lists everything the agent holds, including the bundle that is gone; that is how
  // the service can tell what to remove.
  EXPECT_EQ(reqs[0].bundle_hashes().size(), 2u);
  EXPECT_EQ(reqs[0].bundle_hashes().at("gone.org"), "old");

  // Three bundles in batches of one: three messages, one event.
  Hashes none;
  run = Sync(*client_, none, [](const BundleSyncEvent&, size_t) { return false; });
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_EQ(run.events[0].AddedOrUpdated.size(), 3u);
}

// The known hash matches, so there is nothing to convert, yet the service still answers with a
// message without more_init. The client passes it on as an event with unchanged hashes, which
// tells the caller that it is up to date.
TEST_F(SyncBundlesTest, EmptyBatchIsStillAnEvent) {
  const Hashes known = {{"example.org", cs::CredentialBackend::HashOf(env_.creds().GetBundle("example.org"))}};
  auto run = Sync(*client_, known, [](const BundleSyncEvent&, size_t) { return false; });
  ASSERT_FALSE(run.err);
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_TRUE(run.events[0].AddedOrUpdated.empty());
  EXPECT_TRUE(run.events[0].Removed.empty());
  EXPECT_EQ(run.events[0].Hashes, known);
}

TEST_F(SyncBundlesTest, UnavailableEndIsSuccessAfterTheEvents) {
  // The fault ends the stream with Unavailable after two messages. The first is the initial sync;
  // the second exists only because the callback below adds a bundle.
  env_.central().state().AddFault({.method = cs::methods::kSyncTrustBundles,
                                   .status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away"),
                                   .close_after_messages = 2});
  auto run = Sync(*client_, {}, [&](const BundleSyncEvent&, size_t n) {
    // Events are delivered on the reading thread before the next receive, so late.org is added
    // after the first batch is complete and must come in a second one.
    if (n == 1) env_.creds().SetBundle(cs::CredentialBackend::BundleOf(spiffetest::CA::New(TD("late.org"))));
    return true;
  });
  EXPECT_FALSE(run.err) << run.err.Message();
  ASSERT_EQ(run.events.size(), 2u);
  ASSERT_EQ(run.events[1].AddedOrUpdated.size(), 1u);
  EXPECT_EQ(run.events[1].AddedOrUpdated[0].trust_domain(), TD("late.org"));
  // The hashes build up over the stream: example.org from the first event and late.org from the
  // second.
  EXPECT_EQ(run.events[1].Hashes.size(), 2u);
  // WithSession retries once after Unavailable, so a second request here would mean that the
  // client had passed the error on.
  EXPECT_EQ(Requests().size(), 1u) << "an orderly end is not retried";
}

TEST_F(SyncBundlesTest, UnauthenticatedRunsAgainFromTheKnownHashes) {
  // The fault applies once: the first stream breaks with Unauthenticated after one message, and
  // the second, under a new session, runs normally until the callback stops it at event two.
  env_.central().state().AddFault({.method = cs::methods::kSyncTrustBundles,
                                   .status = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "session revoked"),
                                   .close_after_messages = 1,
                                   .times = 1});
  const Hashes known = {{"old.org", "h-old"}};
  auto run = Sync(*client_, known, [](const BundleSyncEvent&, size_t n) { return n < 2; });
  ASSERT_FALSE(run.err) << run.err.Message();
  ASSERT_EQ(run.events.size(), 2u) << "the first run's event stands";
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The first run had already erased old.org from its working copy. Finding it in both requests
  // shows that the retry began from the caller's hashes.
  for (const auto& r : reqs) {
    ASSERT_EQ(r.bundle_hashes().size(), 1u);
    EXPECT_EQ(r.bundle_hashes().at("old.org"), "h-old");
  }
  // The second run reports the removal again, so a consumer has to accept the same change twice.
  EXPECT_EQ(run.events[1].Removed.size(), 1u);
  EXPECT_EQ(env_.central().state().Logins().size(), 2u) << "a new session was made";
  const auto calls = env_.central().state().Calls(cs::methods::kSyncTrustBundles);
  EXPECT_NE(calls[0].Metadata("authorization"), calls[1].Metadata("authorization"));
}

TEST_F(SyncBundlesTest, MalformedBatchesEndTheStream) {
  // A removed name that is not a trust domain.
  auto run = Sync(*client_, {{"Not.A.Name", "x"}}, [](const BundleSyncEvent&, size_t) { return true; });
  // The service returns the unknown name as removed. Its capital letters make it an invalid trust
  // domain, so the batch fails before any event is delivered.
  ASSERT_TRUE(run.err);
  EXPECT_EQ(run.err.Message(),
            "receiving SyncTrustBundles response: parsing bundle trust domain name: trust domain characters are "
            "limited to lowercase letters, numbers, dots, dashes, and underscores");
  EXPECT_TRUE(run.events.empty());

  // A JWT authority without key ID fails the whole batch.
  agentapi::Bundle bad = cs::CredentialBackend::BundleOf(spiffetest::CA::New(TD("bad.org")));
  std::string pkix;
  // The added authority gets a well-formed public key but no key ID, so the missing ID is the one
  // thing wrong with it.
  auto* jwt = bad.add_jwt_authorities();
  ASSERT_FALSE(x509util::MarshalPKIXPublicKey(spiffetest::NewKey().get(), &pkix));
  jwt->set_public_key(pkix);
  env_.creds().SetBundle(bad);
  run = Sync(*client_, {}, [](const BundleSyncEvent&, size_t) { return true; });
  ASSERT_TRUE(run.err);
  EXPECT_EQ(run.err.Message(),
            "receiving SyncTrustBundles response: parsing bundle proto: JWT authority missing key ID");
  EXPECT_TRUE(run.events.empty());

  // Any other failure of the stream.
  env_.creds().RemoveBundle("bad.org");
  // The malformed bundle is taken out first, so the next error can only come from this fault. It
  // applies once, so a second run would meet no failure; seeing the error therefore also shows
  // that PermissionDenied is not retried.
  env_.central().state().AddFault({.method = cs::methods::kSyncTrustBundles,
                                   .status = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"),
                                   .times = 1});
  run = Sync(*client_, {}, [](const BundleSyncEvent&, size_t) { return true; });
  EXPECT_EQ(run.err.Message(), "receiving SyncTrustBundles response: rpc error: code = PermissionDenied desc = no");
  // The status code has to survive the wrapping, because callers further up choose what to do by
  // code and not by text.
  EXPECT_EQ(xerrors::StatusCode(run.err), xerrors::Code::kPermissionDenied);
}

// The refresher, the sync client and the cache together against the service.
TEST(RefresherEndToEndTest, FederationTaintsAndBatches) {
  TestEnv env;
  env.creds().SetBundle(cs::CredentialBackend::BundleOf(spiffetest::CA::New(TD("fed-a.org"))));
  env.creds().SetBundle(cs::CredentialBackend::BundleOf(spiffetest::CA::New(TD("fed-b.org"))));
  env.creds().SetInitBatchSize(1);
  // This root belongs to none of the synced trust domains, so finding it in a bundle proves that
  // the refresher added it.
  const auto local_root = spiffetest::CA::New(TD("local.roots")).cert();

  auto cache = std::make_shared<bundlecache::Cache>();
  std::unique_ptr<bundlerefresher::Refresher> refresher;
  ASSERT_FALSE(
      bundlerefresher::New({.Log = env.log().Named("bundleRefresher"),
                            .Signer = NewSyncBundlesClient(env.Session(), env.log().Named("syncBundlesClient")),
                            .Cache = cache,
                            .SupplementalRoots = {local_root}},
                           &refresher));
  // The subscription is opened before the refresher starts, so no state can be published ahead of
  // it.
  auto [sub, cancel_sub] = cache->Watch();
  auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context::Background());
  xerrors::Error result;
  // Run blocks until its context ends, hence the thread. It writes result, which may be read only
  // after the join.
  std::thread runner([&, c = ctx] { result = refresher->Run(c); });

  auto [wait_ctx, cancel_wait] = xcontext::WithTimeout(xcontext::Context::Background(), 20s);
  // Gives null when nothing more is received, so each caller checks the state before using it. The
  // 20 seconds cover all the waits together, not each one.
  auto next = [&]() -> bundlecache::StatePtr {
    auto s = sub->Recv(wait_ctx);
    return s ? *s : nullptr;
  };
  auto names = [](const bundlecache::StatePtr& s) {
    std::vector<std::string> out;
    for (const auto& b : s->Bundles->Bundles()) out.push_back(b->trust_domain().Name());
    return out;
  };

  // The first batch: three bundles over three messages, one state.
  auto state = next();
  ASSERT_TRUE(state);
  EXPECT_EQ(names(state), (std::vector<std::string>{"example.org", "fed-a.org", "fed-b.org"}));
  for (const auto& b : state->Bundles->Bundles()) {
    EXPECT_TRUE(b->ToX509Bundle().HasX509Authority(local_root.get())) << b->trust_domain().Name();
  }
  EXPECT_FALSE(state->TaintedKeySetIDs);
  // The log line counts events rather than states: a single line with three bundles shows that the
  // three messages were joined before they reached the cache.
  auto events = env.Lines("Received bundle sync event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["addedOrUpdated"], 3);

  // A federated trust domain added, then removed.
  env.creds().SetBundle(cs::CredentialBackend::BundleOf(spiffetest::CA::New(TD("fed-c.org"))));
  // Each change is awaited before the next one is made, so every state received can be matched to
  // one change.
  state = next();
  ASSERT_TRUE(state);
  EXPECT_EQ(names(state), (std::vector<std::string>{"example.org", "fed-a.org", "fed-b.org", "fed-c.org"}));
  EXPECT_TRUE(state->Bundles->Get(TD("fed-c.org"))->ToX509Bundle().HasX509Authority(local_root.get()));
  env.creds().RemoveBundle("fed-c.org");
  state = next();
  ASSERT_TRUE(state);
  EXPECT_EQ(names(state), (std::vector<std::string>{"example.org", "fed-a.org", "fed-b.org"}));

  // A taint set, then cleared.
  ASSERT_TRUE(env.creds().SetTaintedKeySets("example.org", {"key-set-1"}));
  state = next();
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->TaintedKeySetIDs);
  EXPECT_EQ(*state->TaintedKeySetIDs, (bundlecache::TaintedKeySetIDs{{"example.org", {"key-set-1"}}}));
  ASSERT_TRUE(env.creds().SetTaintedKeySets("example.org", {}));
  state = next();
  ASSERT_TRUE(state);
  // The update that clears the taint carries no identifiers, and the state must then go back to
  // having no taint map at all rather than an empty one.
  EXPECT_FALSE(state->TaintedKeySetIDs);
  EXPECT_EQ(state->Bundles->Len(), 3u);

  // All of it over one stream.
  EXPECT_EQ(env.central().state().Calls(cs::methods::kSyncTrustBundles).size(), 1u);
  // The cancel has to come before the join, or Run would not return. The sync client treats the
  // cancelled stream as success, so the error checked below is the refresher's own.
  cancel();
  runner.join();
  EXPECT_EQ(result.Message(), "context canceled");
  cancel_sub();
  cancel_wait();
}

}  // namespace
}  // namespace kelto::signerclient

/*
 * Drives the broker service in-process: tests call its start and fetch methods directly with a
 * context that already carries a caller ID and a peer, so neither grpc++ nor a network is
 * involved. Svc wires a real Server and service to the fakes in Env, Sub runs one subscription on
 * its own thread, and FakeStream collects what that subscription sends. A test waits for the first
 * message, then cancels the stream, kills the process, changes the policy or advances the fake
 * clock, and checks the final error and the metrics. Subscriptions must end before the Svc they
 * use goes out of scope, which declaring them after it ensures.
 */
#include "agent/internal/brokerendpoint/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "agent/internal/brokerendpoint/fixture_test.h"
#include "common/grpcruntime/metadata.h"
#include "tests/testutil/children.h"
#include "tests/testutil/eventually.h"

namespace kelto::brokerendpoint {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using xerrors::Code;
namespace pb = ::spiffe::broker;

// A served stream without grpc++: the call's context carries the broker's
// ID and a Unix peer; sent messages are kept.
struct FakeStream : grpcruntime::ServerStream {
  // Derived from the context passed in, so it keeps the caller ID and peer, while cancel ends this
  // stream alone and leaves others built on the same base running.
  xcontext::Context ctx;
  xcontext::CancelFunc cancel;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> sent;  // serialized

  FakeStream(const xcontext::Context& base) { std::tie(ctx, cancel) = xcontext::WithCancel(base); }
  const xcontext::Context& Context() const override { return ctx; }
  // Serializes under the lock, so the test thread can read messages while the subscription is
  // still sending. It completes at once and reports success, which makes this a client that keeps
  // up.
  xerrors::Error SendMsg(const grpcruntime::Message& m) override {
    std::lock_guard lk(mu);
    sent.push_back(m.SerializeAsString());
    cv.notify_all();
    return {};
  }
  xerrors::Error RecvMsg(grpcruntime::Message*) override { return grpcruntime::EndOfStream(); }
  // Counts messages since the stream began, not new ones. Returns false after ten real seconds, so
  // callers assert on the result before they use At.
  bool WaitSent(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return sent.size() >= n; });
  }
  template <class M>
  M At(size_t i) {
    // Parses a fresh copy from the stored bytes. An index that has not been sent yet makes at()
    // throw, hence the WaitSent beforehand.
    std::lock_guard lk(mu);
    M m;
    m.ParseFromString(sent.at(i));
    return m;
  }
};

using testutil::Reap;
using testutil::SpawnSleeper;

// The wiring shared by the tests. Member order matters: svc keeps a reference to chain, so chain
// is declared first and destroyed after it, and env outlives both.
struct Svc {
  Env env;
  std::shared_ptr<xlog::CaptureSink> sink = std::make_shared<xlog::CaptureSink>();
  std::unique_ptr<Server> server;
  grpcruntime::ServerChain chain{grpcruntime::ServerOptions{}};
  std::unique_ptr<service> svc;
  int pair[2] = {-1, -1};
  xcontext::Context base;
  std::vector<pid_t> children;

  Svc() {
    xlog::Options o;
    o.sink = sink;
    Config cfg = env.MakeConfig();
    cfg.Log = xlog::New(o);
    EXPECT_FALSE(Server::NewServer(cfg, &server));
    // Filled by position, so the order must follow the fields of ServiceDeps. The null is the
    // cache metrics and the empty braces the attestation recorder; the trailing mint executors are
    // left out and stay null. Entitlement, taint gate and reference cache come from the server, so
    // the service shares its state.
    ServiceDeps d{env.registry, server->entitlement(), env.jwt, env.x509, env.bundles,
                  cfg.Clock,    server->TaintGate(),   nullptr, {},       server->RefCache(),
                  cfg.Log,      NewMetrics(&env.reg)};
    EXPECT_FALSE(service::New(chain, std::move(d), &svc));
    // The peer address below names the first descriptor of this pair, so both ends stay open until
    // the destructor.
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    grpcruntime::PeerInfo peer;
    peer.address = "fd:" + std::to_string(pair[0]);
    // The caller ID is set by hand because these calls do not pass through the server's call
    // checks. The policy and the denial messages refer to this broker ID.
    base = WithCallerID(grpcruntime::WithPeer(xcontext::Context(), peer),
                        RequireIDFromString("spiffe://example.org/broker"));
    env.PublishBundles(true);
  }
  ~Svc() {
    // Tests that reap a child themselves also clear this list, so that the same pid is not reaped
    // a second time here.
    for (pid_t p : children) {
      Reap(p);
    }
    close(pair[0]);
    close(pair[1]);
  }
  pid_t Child() {
    children.push_back(SpawnSleeper());
    return children.back();
  }
  bool Logged(const std::string& text) const {
    for (const auto& l : sink->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Advances the fake clock in steps until done() or the budget runs out.
  void AdvanceUntil(std::function<bool()> done, core::Duration step = 10s, int steps = 60) {
    // done() is checked before each step, so the clock stops moving once the condition holds.
    // Running out of steps is not reported; callers assert the condition afterwards. The defaults
    // allow 60 steps of 10s, which is 600s of fake time in about 300ms of real sleeping.
    for (int i = 0; i < steps && !done(); ++i) {
      env.fake->Advance(step);
      // Real time for the service's threads to act on the timers that the step made due.
      std::this_thread::sleep_for(5ms);
    }
  }
};

// One running subscription of any of the three kinds.
struct Sub {
  FakeStream stream;
  xerrors::Error err;
  std::atomic<bool> done{false};
  std::thread t;
  template <class Fn>
  Sub(const xcontext::Context& base, Fn fn) : stream(base) {
    // Started in the constructor body, when the other members are already initialized. fn is
    // copied into the thread, but what it captured by reference must outlive the Sub.
    t = std::thread([this, fn] {
      err = fn(stream);
      // Set after err, so a thread that sees done as true may read err without joining.
      done = true;
    });
  }
  ~Sub() {
    // Cancel has to come before the join: a healthy subscription runs until its context ends, and
    // the join would otherwise block.
    stream.cancel();
    t.join();
  }
};

// Wraps a reference in any request type whose reference field holds an Any, which lets the
// subscriptions and the JWT fetch share the helper.
template <class Req>
Req WithRef(const google::protobuf::Any& any) {
  Req r;
  *r.mutable_reference()->mutable_reference() = any;
  return r;
}

TEST(ServiceTest, X509SVIDOfAChildProcessIsSharedBetweenSubscriptions) {
  Svc s;
  const pid_t child = s.Child();
  auto req = WithRef<pb::SubscribeToX509SVIDRequest>(PIDRef(child));
  auto subscribe = [&](FakeStream& st) { return Subscribe(*s.svc, &service::startSubscribeToX509SVID, req, st); };
  auto a = std::make_unique<Sub>(s.base, subscribe);
  ASSERT_TRUE(a->stream.WaitSent(1)) << a->err.String();
  auto first = a->stream.At<pb::SubscribeToX509SVIDResponse>(0);
  ASSERT_EQ(first.svids_size(), 1);
  EXPECT_EQ(first.svids(0).spiffe_id(), "spiffe://example.org/pid-" + std::to_string(child));
  // The SVID's own trust domain bundle travels beside the SVID, while the other.org bundle arrives
  // in the federated map, keyed by trust domain ID.
  EXPECT_EQ(first.svids(0).bundle(), spiffetest::DER(s.env.ca.cert().get()));
  EXPECT_FALSE(first.svids(0).x509_svid_key().empty());
  ASSERT_EQ(first.federated_bundles_size(), 1);
  EXPECT_EQ(first.federated_bundles().at("spiffe://other.org"), spiffetest::DER(s.env.federated.cert().get()));
  EXPECT_TRUE(first.crl().empty());
  EXPECT_TRUE(first.svids(0).hint().empty());

  auto b = std::make_unique<Sub>(s.base, subscribe);
  ASSERT_TRUE(b->stream.WaitSent(1)) << b->err.String();
  EXPECT_EQ(b->stream.At<pb::SubscribeToX509SVIDResponse>(0).svids(0).x509_svid(), first.svids(0).x509_svid())
      << "the second subscription is served the same SVID";
  // Two subscriptions but one mint: the second found the first one's entry in the reference cache,
  // as the hit counter below confirms.
  EXPECT_EQ(s.env.x509->mints.load(), 1);
  EXPECT_GE(s.env.Metric("kelto_agent_broker_ref_cache_lookups_total{result=\"hit\"}"), 1);
  EXPECT_EQ(s.env.Metric("kelto_agent_broker_subscriptions{method=\"/spiffe.broker.API/SubscribeToX509SVID\"}"), 2);
  EXPECT_EQ(s.env.MetricReaches("kelto_agent_broker_subscription_first_update_total{method=\"/spiffe.broker.API/"
                                "SubscribeToX509SVID\",status_code=\"ok\",svid_type=\"x509\"}",
                                2),
            2);

  // The client goes away: no error, and the gauge falls back.
  a.reset();
  b.reset();
  EXPECT_EQ(s.env.Metric("kelto_agent_broker_subscriptions{method=\"/spiffe.broker.API/SubscribeToX509SVID\"}"), 0);
}

TEST(ServiceTest, ConcurrentSubscribeAndRelease) {
  Svc s;
  const pid_t one = s.Child(), two = s.Child();
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<Sub>> subs;
    for (int i = 0; i < 16; ++i) {
      // Odd indices use one process and even indices the other, so eight subscriptions contend for
      // each reference.
      auto req = WithRef<pb::SubscribeToX509SVIDRequest>(PIDRef(i % 2 ? one : two));
      subs.push_back(std::make_unique<Sub>(s.base, [&s, req](FakeStream& st) {
        return Subscribe(*s.svc, &service::startSubscribeToX509SVID, req, st);
      }));
    }
    for (auto& sub : subs) ASSERT_TRUE(sub->stream.WaitSent(1)) << sub->err.String();
    // Released in another order than taken, half of them from other threads.
    std::vector<std::thread> releasers;
    for (size_t i = 0; i < subs.size(); i += 2) releasers.emplace_back([&subs, i] { subs[i].reset(); });
    // Walks the odd indices downwards: 15, 13, down to 1. Subtracting 2 from 1 wraps the unsigned
    // index to a huge value, which fails the bound and ends the loop. The releaser threads take
    // the even indices, so no element is touched twice; this depends on the count being even.
    for (size_t i = subs.size() - 1; i < subs.size(); i -= 2) subs[i].reset();
    for (auto& t : releasers) t.join();
  }
  EXPECT_EQ(s.env.Metric("kelto_agent_broker_subscriptions{method=\"/spiffe.broker.API/SubscribeToX509SVID\"}"), 0);
  EXPECT_EQ(s.env.Metric("kelto_agent_broker_ref_cache_claims"), 0);
  // Releasing drops the claims but not the entries: one per process remains, and the three rounds
  // have added no duplicates.
  EXPECT_EQ(s.env.Metric("kelto_agent_broker_ref_cache_entries"), 2);
}

TEST(ServiceTest, CancelledBeforeTheFirstUpdate) {
  Svc s;
  // No bundles yet: nothing can be sent.
  s.env.bundles = std::make_shared<bundlecache::Cache>();
  Svc* sp = &s;
  // A second service is needed because the one in Svc was built with the cache that already holds
  // bundles. It still uses the same server's entitlement and reference cache.
  ServiceDeps d{s.env.registry,           s.server->entitlement(), s.env.jwt, s.env.x509, s.env.bundles,
                clock::Clock(s.env.fake), s.server->TaintGate(),   nullptr,   {},         s.server->RefCache(),
                xlog::NewNop(),           NewMetrics(&s.env.reg)};
  std::unique_ptr<service> svc;
  ASSERT_FALSE(service::New(s.chain, std::move(d), &svc));
  const pid_t child = s.Child();
  auto req = WithRef<pb::SubscribeToX509BundlesRequest>(PIDRef(child));
  xerrors::Error err;
  {
    Sub sub(sp->base, [&](FakeStream& st) { return Subscribe(*svc, &service::startSubscribeToX509Bundles, req, st); });
    // Cancelled once the subscription has resolved its reference and waits
    // for bundles that never come.
    EXPECT_TRUE(testutil::Eventually([&] { return s.env.procs->calls != 0; }));
    sub.stream.cancel();
    // Joined by hand so that err is final when it is copied out.
    sub.t.join();
    err = sub.err;
    // The destructor of Sub joins again, and joining a thread that is no longer joinable throws,
    // so an empty one takes its place.
    sub.t = std::thread([] {});
  }
  // A cancel by the client is a normal end for the caller, yet the first-update metric still
  // records it as Canceled.
  EXPECT_FALSE(err) << err.String();
  EXPECT_EQ(s.env.Metric("kelto_agent_broker_subscription_first_update_total{method=\"/spiffe.broker.API/"
                         "SubscribeToX509Bundles\",status_code=\"Canceled\",svid_type=\"x509\"}"),
            1);
  EXPECT_EQ(s.env.Metric("kelto_agent_broker_subscriptions{method=\"/spiffe.broker.API/SubscribeToX509Bundles\"}"), 0);
}

// A client that stops reading: the first send never completes. Its cancel
// still ends the subscription and gives back what it holds.
TEST(ServiceTest, CancelledWhileASendIsStalled) {
  struct StalledStream : FakeStream {
    using FakeStream::FakeStream;
    std::atomic<int> started{0};
    grpcruntime::OpDone held;  // never called
    void StartSend(const grpcruntime::Message&, grpcruntime::OpDone done) override {
      // Keeping the callback without calling it leaves the send pending for good, as with a client
      // whose flow-control window stays full.
      held = std::move(done);
      started++;
    }
  };
  Svc s;
  const pid_t child = s.Child();
  auto req = WithRef<pb::SubscribeToX509SVIDRequest>(PIDRef(child));
  std::promise<xerrors::Error> ended;
  StalledStream st(s.base);
  // Called without Sub, since the start method returns at once and reports the end through the
  // callback, which the promise turns into something to wait on.
  s.svc->startSubscribeToX509SVID(req, grpcruntime::AsyncServerWriter<pb::SubscribeToX509SVIDResponse>(st),
                                  [&ended](xerrors::Error err) { ended.set_value(std::move(err)); });
  ASSERT_TRUE(testutil::WaitedFor("the first send", [&] { return st.started.load() == 1; }));
  EXPECT_EQ(s.env.Metric("kelto_agent_broker_subscriptions{method=\"/spiffe.broker.API/SubscribeToX509SVID\"}"), 1);
  EXPECT_EQ(s.env.Metric("kelto_agent_broker_ref_cache_claims"), 1);

  st.cancel();
  // Taking the future after the cancel is fine: the promise keeps a value that was set earlier.
  std::future<xerrors::Error> f = ended.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "the stalled send holds the subscription";
  const xerrors::Error err = f.get();
  EXPECT_FALSE(err) << err.String();
  // Still one: the end of the subscription did not start another send.
  EXPECT_EQ(st.started.load(), 1);
  EXPECT_EQ(s.env.Metric("kelto_agent_broker_subscriptions{method=\"/spiffe.broker.API/SubscribeToX509SVID\"}"), 0);
  EXPECT_EQ(s.env.Metric("kelto_agent_broker_ref_cache_claims"), 0);
  // Counted as Canceled although a send was started, because that first send never completed.
  EXPECT_EQ(s.env.Metric("kelto_agent_broker_subscription_first_update_total{method=\"/spiffe.broker.API/"
                         "SubscribeToX509SVID\",status_code=\"Canceled\",svid_type=\"x509\"}"),
            1);
}

TEST(ServiceTest, BundleSubscriptionEndsWhenTheProcessExits) {
  Svc s;
  const pid_t child = s.Child();
  auto req = WithRef<pb::SubscribeToX509BundlesRequest>(PIDRef(child));
  Sub sub(s.base, [&](FakeStream& st) { return Subscribe(*s.svc, &service::startSubscribeToX509Bundles, req, st); });
  ASSERT_TRUE(sub.stream.WaitSent(1)) << sub.err.String();
  EXPECT_EQ(sub.stream.At<pb::SubscribeToX509BundlesResponse>(0).bundles_size(), 2);

  Reap(child);
  s.children.clear();
  // Up to 20 steps of 30s, which is 600s of fake time for a verification to fall due and notice
  // the exit.
  s.AdvanceUntil([&] { return sub.done.load(); }, 30s, 20);
  ASSERT_TRUE(sub.done.load()) << "the next verification ends the subscription";
  EXPECT_EQ(xerrors::StatusCode(sub.err), Code::kNotFound);
  // rfind with position 0 is a prefix test; the text after the last colon is the underlying cause
  // and is left open.
  EXPECT_EQ(StatusMessage(sub.err).rfind("WORKLOAD_NOT_FOUND: process " + std::to_string(child) + " has exited: ", 0),
            0u)
      << StatusMessage(sub.err);
  EXPECT_TRUE(s.Logged("Attestation failed"));
}

TEST(ServiceTest, X509SVIDSubscriptionEndsAtReattestationAfterTheProcessExits) {
  Svc s;
  const pid_t child = s.Child();
  auto req = WithRef<pb::SubscribeToX509SVIDRequest>(PIDRef(child));
  Sub sub(s.base, [&](FakeStream& st) { return Subscribe(*s.svc, &service::startSubscribeToX509SVID, req, st); });
  ASSERT_TRUE(sub.stream.WaitSent(1)) << sub.err.String();
  Reap(child);
  s.children.clear();
  // Allows 40 steps of 30s, or 1200s of fake time, twice the budget of the bundle test, since here
  // it is re-attestation that must notice the exit.
  s.AdvanceUntil([&] { return sub.done.load(); }, 30s, 40);
  ASSERT_TRUE(sub.done.load()) << "re-attestation ends the subscription";
  EXPECT_EQ(xerrors::StatusCode(sub.err), Code::kNotFound) << sub.err.String();
  EXPECT_NE(StatusMessage(sub.err).find("WORKLOAD_NOT_FOUND: process " + std::to_string(child) + " has exited: "),
            std::string::npos)
      << StatusMessage(sub.err);
}

TEST(ServiceTest, WithdrawnEntitlementEndsJWTBundleSubscription) {
  Svc s;
  auto req = WithRef<pb::SubscribeToJWTBundlesRequest>(PodRef("default", "web"));
  Sub sub(s.base, [&](FakeStream& st) { return Subscribe(*s.svc, &service::startSubscribeToJWTBundles, req, st); });
  ASSERT_TRUE(sub.stream.WaitSent(1)) << sub.err.String();
  auto first = sub.stream.At<pb::SubscribeToJWTBundlesResponse>(0);
  ASSERT_TRUE(first.bundles().contains("spiffe://example.org"));
  EXPECT_NE(first.bundles().at("spiffe://example.org").find("\"kid\":\"kid1\""), std::string::npos)
      << first.bundles().at("spiffe://example.org");

  // Still entitled after a verification: the stream goes on.
  s.env.fake->Advance(301s);
  // Nothing observable marks a verification that passes, so the test gives a wrongly ended stream
  // a short real-time chance to show itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sub.done.load()) << sub.err.String();

  // The broker keeps its entry but may now use PID references alone, so the pod reference behind
  // the running stream is no longer covered.
  s.env.SetPolicy({{"spiffe://example.org/broker", {refresolver::kPIDReferenceTypeURL}}});
  s.AdvanceUntil([&] { return sub.done.load(); }, 30s, 20);
  ASSERT_TRUE(sub.done.load());
  EXPECT_EQ(xerrors::StatusCode(sub.err), Code::kPermissionDenied);
  EXPECT_EQ(StatusMessage(sub.err),
            "WORKLOAD_NOT_ENTITLED: broker \"spiffe://example.org/broker\" may not use reference type "
            "\"type.googleapis.com/spiffe.broker.KubernetesObjectReference\"");
}

TEST(ServiceTest, FetchJWTSVID) {
  Svc s;
  const pid_t child = s.Child();
  // A valid request. Each case below spoils one thing about it or about the minter, so the
  // expected error has a single cause.
  auto base = [&] {
    auto r = WithRef<pb::FetchJWTSVIDRequest>(PIDRef(child));
    r.add_audience("aud1");
    return r;
  };
  struct Case {
    const char* name;
    std::function<void(pb::FetchJWTSVIDRequest&)> change;
    Code code;
    std::string want;
    std::function<void()> before = nullptr;
  } cases[] = {
      {"no audience", [](auto& r) { r.clear_audience(); }, Code::kInvalidArgument, "audience must be specified"},
      {"empty audience", [](auto& r) { r.add_audience(""); }, Code::kInvalidArgument,
       "audience must not contain an empty string"},
      {"bad id", [](auto& r) { r.set_spiffe_id("https://example.org/x"); }, Code::kInvalidArgument,
       "invalid requested SPIFFE ID: "},
      {"unknown type",
       [](auto& r) { r.mutable_reference()->mutable_reference()->set_type_url("type.googleapis.com/x.Y"); },
       Code::kInvalidArgument, "WORKLOAD_REFERENCE_INVALID: unrecognized reference type \"type.googleapis.com/x.Y\""},
      {"other id", [](auto& r) { r.set_spiffe_id("spiffe://example.org/other"); }, Code::kPermissionDenied,
       "WORKLOAD_NOT_ENTITLED: caller is not entitled to SPIFFE ID \"spiffe://example.org/other\""},
      {"mint failure", [](auto&) {}, Code::kUnavailable, "failed to mint JWT-SVID: signer unreachable",
       [&] { s.env.jwt->err = xerrors::New("signer unreachable"); }},
  };
  for (const Case& c : cases) {
    // Cleared before the case's own hook runs, so a minter failure set by one case cannot leak
    // into the next.
    s.env.jwt->err = {};
    if (c.before) c.before();
    auto req = base();
    c.change(req);
    pb::FetchJWTSVIDResponse resp;
    xerrors::Error err = s.svc->fetchJWTSVID(s.base, req, &resp);
    EXPECT_EQ(xerrors::StatusCode(err), c.code) << c.name << ": " << err.String();
    // Prefix match, which lets the bad id case leave the parser's own detail unchecked.
    EXPECT_EQ(StatusMessage(err).rfind(c.want, 0), 0u) << c.name << ": " << StatusMessage(err);
  }
  // Of the cases above, the one asking for another SPIFFE ID is the one that counts as this
  // denial; malformed requests do not.
  EXPECT_EQ(s.env.Metric("kelto_agent_broker_policy_denials_total{reason=\"not_entitled\"}"), 1);
  // The label is the fixed word unknown rather than the type URL the caller sent, so callers
  // cannot create new metric series at will.
  EXPECT_EQ(s.env.Metric("kelto_agent_broker_reference_resolution_total{reference_type=\"unknown\",status_code="
                         "\"InvalidArgument\",svid_type=\"jwt\"}"),
            1);

  // The last case left the minter failing, so it is reset before the successful calls.
  s.env.jwt->err = {};
  for (const char* want : {"", "spiffe://example.org/jwt-workload"}) {
    auto req = base();
    req.add_audience("aud2");
    req.set_spiffe_id(want);
    pb::FetchJWTSVIDResponse resp;
    ASSERT_FALSE(s.svc->fetchJWTSVID(s.base, req, &resp));
    ASSERT_EQ(resp.svids_size(), 1);
    EXPECT_EQ(resp.svids(0).spiffe_id(), "spiffe://example.org/jwt-workload");
    EXPECT_EQ(resp.svids(0).svid(), "header.payload.signature");
    // Both audiences reach the minter, in the order of the request.
    EXPECT_EQ(s.env.jwt->audiences, (std::vector<std::string>{"aud1", "aud2"}));
  }

  pb::FetchJWTSVIDResponse resp;
  // A bare context carries no caller ID, so even a valid request is refused.
  xerrors::Error err = s.svc->fetchJWTSVID(xcontext::Context(), base(), &resp);
  EXPECT_EQ(xerrors::StatusCode(err), Code::kUnauthenticated);
  EXPECT_EQ(StatusMessage(err), "no verified peer identity");
}

TEST(ServiceTest, X509SVIDResponseNeedsTheOwnTrustDomainBundle) {
  Env env;
  credrecords::X509SVIDUpdate u;
  u.X509SVID.ID = RequireIDFromString("spiffe://example.org/w");
  u.X509SVID.PrivateKey = spiffetest::NewKey();
  u.X509SVID.Certificates = {env.ca.IssueSVID(u.X509SVID.ID, u.X509SVID.PrivateKey)};
  // Holds the other.org bundle alone, while the SVID belongs to example.org. Without its own
  // bundle the response cannot be built, and the builder returns an error rather than a partial
  // answer.
  auto set = std::make_shared<spiffe::X509BundleSet>();
  set->Add(std::make_shared<spiffe::X509Bundle>(env.federated.trust_domain(),
                                                std::vector<spiffe::CertPtr>{env.federated.cert()}));
  u.X509Bundles = set;
  pb::SubscribeToX509SVIDResponse resp;
  xerrors::Error err = MakeBrokerX509SVIDResponse(u, &resp);
  EXPECT_EQ(xerrors::StatusCode(err), Code::kInternal);
  EXPECT_EQ(StatusMessage(err), "bundle for SVID trust domain \"example.org\" is not available");

  auto own = std::make_shared<spiffe::X509BundleSet>();
  own->Add(std::make_shared<spiffe::X509Bundle>(env.ca.trust_domain(), std::vector<spiffe::CertPtr>{env.ca.cert()}));
  u.X509Bundles = own;
  // Drops whatever the failed build may have left, so the check below sees the second result
  // alone.
  resp.Clear();
  ASSERT_FALSE(MakeBrokerX509SVIDResponse(u, &resp));
  // The SVID's own bundle is not repeated among the federated ones.
  EXPECT_TRUE(resp.federated_bundles().empty());
}

}  // namespace
}  // namespace kelto::brokerendpoint

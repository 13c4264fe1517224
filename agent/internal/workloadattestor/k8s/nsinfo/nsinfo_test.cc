/*
 * Runs the namespace informer against an in-process TLS server whose list and watch answers are
 * scripted, and checks what its cache returns after each answer. Test bodies set the script with
 * OpenList and PushWatch, create the informer through Start or New, and poll with Eventually,
 * because the informer works on its own thread. The request handler and the test body share the
 * script and the counters under mu_, and cv_ wakes a handler that waits for its answer. One test
 * swaps in a fake clock to measure the pause between watches, and the last one checks creation
 * without any server.
 */
#include "agent/internal/workloadattestor/k8s/nsinfo/nsinfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "common/clock/fake.h"
#include "common/httpclient/httptest/certs.h"
#include "common/httpclient/httptest/server.h"
#include "common/xlog/sink.h"
#include "tests/testutil/eventually.h"

namespace kelto::nsinfo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

using testutil::Eventually;

// The "cannot list resource" part of the message is looked for in the log, which proves that the
// server's own reason is passed on.
const char kForbidden[] =
    R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"namespaces is forbidden: User \"system:serviceaccount:x:agent\" cannot list resource \"namespaces\"","reason":"Forbidden","code":403})";

// Serves both as a list item and as the object of a watch event. The arguments are pasted in
// without escaping, so they must not hold quotes or backslashes.
std::string NS(const std::string& name, const std::string& uid, const std::string& rv) {
  return R"({"kind":"PartialObjectMetadata","apiVersion":"meta.k8s.io/v1","metadata":{"name":")" + name +
         R"(","uid":")" + uid + R"(","resourceVersion":")" + rv +
         R"(","labels":{"team":"a","kubernetes.io/metadata.name":")" + name +
         R"("},"annotations":{"example.com/owner":"ops"}}})";
}

// A fake API server: the list answer is scripted; each watch request waits
// for the next scripted batch of event lines (or the server's end).
class FakeAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    auto kp = ca_.IssueServer({}, {"127.0.0.1"});
    srv_ = std::make_unique<httptest::Server>(
        httptest::ServerOptions{.cert_pem = kp.cert_pem, .key_pem = kp.key_pem},
        [this](const xcontext::Context& ctx, const httptest::Request& req, httptest::Response* resp) {
          // Held for the whole handler except inside the waits, which release it; that is how
          // OpenList and PushWatch get in while a request is parked.
          std::unique_lock lk(mu_);
          if (req.Header("Authorization") != "Bearer tok" || req.Path() != "/api/v1/namespaces") {
            resp->status = 401;
            return;
          }
          // A request without watch=true counts as a list. The count goes up before the wait for
          // list_open_, so a test can see that the request has arrived while its answer is still
          // held back.
          if (req.target.find("watch=true") == std::string::npos) {
            ++lists_;
            EXPECT_THAT(req.Header("Accept"), HasSubstr("as=PartialObjectMetadataList;g=meta.k8s.io;v=v1"));
            while (!list_open_ && !ctx.Done()) cv_.wait_for(lk, 20ms);
            resp->status = list_status_;
            resp->body = list_body_;
            return;
          }
          // Recorded before the wait, so Watches() counts requests received, not requests
          // answered.
          watch_targets_.push_back(req.target);
          // Waits at most 250 times 20ms, about five seconds, for a batch, and stops early when
          // the request's context ends.
          for (int i = 0; i < 250 && watches_.empty() && !ctx.Done(); ++i) cv_.wait_for(lk, 20ms);
          if (watches_.empty()) return;  // an empty, finished stream
          auto [status, body] = watches_.front();
          watches_.pop_front();
          resp->status = status;
          resp->body = body;
          resp->omit_length = true;
        });
    ASSERT_FALSE(srv_->Start());
    k8shelper::Config cfg{.host = srv_->url(), .bearer_token = "tok"};
    cfg.tls.ca_pem = ca_.cert_pem();
    std::unique_ptr<k8shelper::Client> c;
    ASSERT_FALSE(k8shelper::NewMetadataClient(&cfg, procenv::Environ(), &c));
    client_ = std::move(c);
  }
  void TearDown() override {
    // The informer goes first, which ends its background work while the server still answers. The
    // server must be stopped here as well: mu_ and cv_ are declared after srv_, so they are
    // destroyed before it, and a handler still running would use them.
    informer_.reset();
    srv_->Stop();
  }

  // Works before Start or while a list request is parked. The answer stays in force for later
  // lists until the next call replaces it.
  void OpenList(int status, std::string body) {
    std::lock_guard lk(mu_);
    list_open_ = true;
    list_status_ = status;
    list_body_ = std::move(body);
    cv_.notify_all();
  }
  // Each batch answers one watch request, in the order pushed; when it is used up, that response
  // ends.
  void PushWatch(int status, std::string body) {
    std::lock_guard lk(mu_);
    watches_.emplace_back(status, std::move(body));
    cv_.notify_all();
  }
  int Lists() {
    std::lock_guard lk(mu_);
    return lists_;
  }
  size_t Watches() {
    std::lock_guard lk(mu_);
    return watch_targets_.size();
  }
  // The 20ms delay keeps retries quick and lets a test notice unwanted ones within a short sleep.
  void Start() { informer_ = New(xcontext::Context(), client_, log_, Options{.retry_delay = 20ms}); }

  httptest::TestCA ca_;
  std::unique_ptr<httptest::Server> srv_;
  std::shared_ptr<const k8shelper::Client> client_;
  std::shared_ptr<xlog::CaptureSink> sink_ = std::make_shared<xlog::CaptureSink>();
  xlog::ContextLogger log_ = xlog::New({.level = xlog::Level::kDebug, .sink = sink_});
  std::shared_ptr<Informer> informer_;

  // Guards the script and counter fields below, which the handler and the test body both touch.
  std::mutex mu_;
  std::condition_variable cv_;
  bool list_open_ = false;
  int list_status_ = 200;
  std::string list_body_;
  int lists_ = 0;
  std::deque<std::pair<int, std::string>> watches_;
  std::vector<std::string> watch_targets_;
};

TEST_F(FakeAPI, ListThenWatch) {
  Start();
  // Before the first listing arrives: nothing is known.
  ASSERT_TRUE(Eventually([&] { return Lists() == 1; }));
  EXPECT_FALSE(informer_->Get("default"));

  // The list carries version 100 and its item version 7. The first watch must start from the
  // list's version, which the check for resourceVersion=100 below confirms.
  OpenList(200, R"({"kind":"PartialObjectMetadataList","metadata":{"resourceVersion":"100"},"items":[)" +
                    NS("default", "uid-default", "7") + "]}");
  ASSERT_TRUE(Eventually([&] { return informer_->Get("default").has_value(); }));
  auto ns = *informer_->Get("default");
  EXPECT_EQ(ns.UID, "uid-default");
  EXPECT_EQ(ns.Labels.at("team"), "a");
  EXPECT_EQ(ns.Annotations.at("example.com/owner"), "ops");
  EXPECT_FALSE(informer_->Get("late"));
  // Logged just after the cache is marked synced.
  EXPECT_TRUE(Eventually([&] {
    return sink_->Text().find("Kubernetes namespace attestation: namespace cache synced") != std::string::npos;
  }));

  // A namespace made after the start is found once the watch delivers it;
  // a deleted one is gone.
  PushWatch(200, R"({"type":"ADDED","object":)" + NS("late", "uid-late", "101") + "}\n" +
                     R"({"type":"BOOKMARK","object":{"metadata":{"resourceVersion":"102"}}})" + "\n");
  ASSERT_TRUE(Eventually([&] { return informer_->Get("late").has_value(); }));
  PushWatch(200, R"({"type":"DELETED","object":)" + NS("default", "uid-default", "103") + "}\n");
  ASSERT_TRUE(Eventually([&] { return !informer_->Get("default").has_value(); }));
  EXPECT_TRUE(informer_->Get("late"));
  // The next watch goes out once the informer has read the previous one to
  // its end.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu_);
    return watch_targets_.size() >= 3;
  }));
  {
    std::lock_guard lk(mu_);
    EXPECT_THAT(watch_targets_[0], HasSubstr("resourceVersion=100"));
    EXPECT_THAT(watch_targets_[1], HasSubstr("resourceVersion=102"));  // resumed after the bookmark
    EXPECT_THAT(watch_targets_[2], HasSubstr("resourceVersion=103"));
  }
  // Three watches from one listing: a watch that ends normally is resumed from the last version
  // seen, without listing again.
  EXPECT_EQ(Lists(), 1);
}

TEST_F(FakeAPI, ForbiddenListDisablesForGood) {
  OpenList(403, kForbidden);
  Start();
  ASSERT_TRUE(Eventually([&] { return informer_->Denied(); }));
  // The log is read without polling, so the informer has to write this message before Denied()
  // turns true.
  EXPECT_THAT(sink_->Text(),
              HasSubstr("Not permitted to read namespaces; kubernetes.namespace.* attributes are disabled until the "
                        "agent restarts with the grant"));
  EXPECT_THAT(sink_->Text(), HasSubstr("cannot list resource"));
  // Granted later: still nothing, and nobody asks again.
  OpenList(200, R"({"metadata":{"resourceVersion":"1"},"items":[)" + NS("default", "u", "1") + "]}");
  // Five times the retry delay, enough for an informer that still retried to raise the list count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Lists(), 1);
  EXPECT_FALSE(informer_->Get("default"));
}

TEST_F(FakeAPI, ForbiddenWatchMakesAttributesVanish) {
  OpenList(200, R"({"metadata":{"resourceVersion":"5"},"items":[)" + NS("default", "u", "5") + "]}");
  Start();
  ASSERT_TRUE(Eventually([&] { return informer_->Get("default").has_value(); }));
  // The namespace is already cached here, so the checks below show that a refusal hides known
  // entries too, not just later ones.
  PushWatch(403, kForbidden);
  ASSERT_TRUE(Eventually([&] { return informer_->Denied(); }));
  EXPECT_FALSE(informer_->Get("default"));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(informer_->Get("default"));
  EXPECT_EQ(Lists(), 1);
}

TEST_F(FakeAPI, OtherFailuresAreRetried) {
  OpenList(500, R"({"kind":"Status","message":"etcd is sad","reason":"InternalError","code":500})");
  Start();
  // The 500 stays scripted, so the count reaches three only through retries.
  ASSERT_TRUE(Eventually([&] { return Lists() >= 3; }));
  EXPECT_FALSE(informer_->Denied());
  OpenList(200, R"({"metadata":{"resourceVersion":"9"},"items":[)" + NS("kube-system", "u", "9") + "]}");
  ASSERT_TRUE(Eventually([&] { return informer_->Get("kube-system").has_value(); }));
  // An expired version makes it list again.
  const int before = Lists();
  // The failure comes as an event inside a 200 response, so it has to be recognised from the event
  // type and not from the HTTP status.
  PushWatch(
      200,
      R"({"type":"ERROR","object":{"kind":"Status","message":"too old resource version","reason":"Expired","code":410}})"
      "\n");
  ASSERT_TRUE(Eventually([&] { return Lists() > before; }));
  EXPECT_THAT(sink_->Text(), HasSubstr("etcd is sad"));
}

// A server that answers a watch and closes it at once is asked again only
// after the retry delay, never in a tight loop.
TEST_F(FakeAPI, AClosedWatchIsReopenedAfterTheRetryDelay) {
  OpenList(200, R"({"metadata":{"resourceVersion":"4"},"items":[)" + NS("default", "u", "4") + "]}");
  // Empty batches end each watch at once; without them the handler would hold the request open for
  // its own wait.
  for (int i = 0; i < 3; ++i) PushWatch(200, "");
  auto fake = std::make_shared<clock::FakeBackend>();
  informer_ = New(xcontext::Context(), client_, log_, Options{.retry_delay = 1s, .clock = clock::Clock(fake)});
  // Bounds the wait in real time, so a missing pause fails the test and does not hang it.
  auto [wait, cancel] = xcontext::WithTimeout(xcontext::Context(), testutil::kWaitLimit);
  // Time stands still: the informer can only be waiting for the delay.
  ASSERT_TRUE(fake->BlockUntil(wait, 1)) << "the informer never paused after the watch ended";
  EXPECT_EQ(Watches(), 1u);
  // At 999ms of the 1s delay the informer must still be parked; the last millisecond releases it.
  fake->Advance(999ms);
  EXPECT_EQ(Watches(), 1u);
  EXPECT_EQ(fake->Waiters(), 1u);
  fake->Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return Watches() == 2; }));
  // The second watch closes at once too, so the informer parks again and the count stays at two
  // until the clock moves.
  ASSERT_TRUE(Eventually([&] { return fake->Waiters() == 1; }));
  EXPECT_EQ(Watches(), 2u);
  EXPECT_EQ(Lists(), 1);  // a clean end keeps the listed state
  EXPECT_TRUE(informer_->Get("default"));
  cancel();
}

TEST(NewInClusterTest, OutsideAPod) {
  std::shared_ptr<Informer> inf;
  // An empty environment holds no in-cluster settings, so creation fails and the output pointer
  // stays null.
  auto err = NewInCluster(xcontext::Context(), procenv::Environ(), xlog::NewNop(), &inf);
  EXPECT_THAT(err.Message(), HasSubstr("failed to create Kubernetes metadata client: rest.InClusterConfig failed: "));
  EXPECT_EQ(inf, nullptr);
}

}  // namespace
}  // namespace kelto::nsinfo

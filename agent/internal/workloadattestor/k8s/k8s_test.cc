/*
 * Runs the attestor against a fake kubelet on loopback, with a temporary directory standing in for
 * the host's file system and mostly a fake clock for time. A test scripts the pod list with
 * Answer(), builds a Config from Base(), creates the attestor through Make() and writes a cgroup
 * file with InPod(); Attest() then goes from pid to cgroup path to pod list to attributes. Handler
 * threads and the test share the scripted answer under one mutex. Base() copies the port of the
 * running server, so it has to be called after StartKubelet().
 */
#include "agent/internal/workloadattestor/k8s/k8s.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "common/clock/fake.h"
#include "common/httpclient/httptest/certs.h"
#include "common/httpclient/httptest/server.h"
#include "common/xlog/sink.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/tempdir.h"

namespace kelto::k8s {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The two IDs differ in every position, so a match on one can't be a partial match on the other.
const std::string kID = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kOtherID = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
const std::string kUID = "2c48913c-b29f-11e7-9350-020968147796";
// The same UID with its dashes turned into underscores, the form InPod() puts into a systemd slice
// name, where a dash separates levels of the hierarchy.
const std::string kUIDu = "2c48913c_b29f_11e7_9350_020968147796";

std::string Status(const std::string& name, const std::string& id, bool running = true) {
  return R"({"name":")" + name + R"(","ready":true,"image":")" + name + R"(:1","imageID":"reg.example/)" + name +
         R"(@sha256:aa","containerID":")" + id + R"(","state":{)" + (running ? R"("running":{})" : R"("waiting":{})") +
         "}}";
}

// A pod of namespace "shop" with an init container and a sidecar.
std::string Pod(const std::string& uid, const std::string& name, const std::string& container_id) {
  // Only the web container takes container_id; the sidecar, init and debug IDs are the same in
  // every pod built here, so tests that list two pods tell them apart by UID or by the web
  // container. Of the three annotations one fits the prefix "example.com/", one has another
  // domain, and one merely starts with the same letters.
  return R"({"metadata":{"name":")" + name + R"(","namespace":"shop","uid":")" + uid +
         R"(","labels":{"app":"web","example.com/tier":"front"},)"
         R"("annotations":{"example.com/owner":"ops","example.org/x":"no","example.com.evil/y":"no"},)"
         R"("ownerReferences":[{"kind":"ReplicaSet","name":"web-1","uid":"rs-1"},{"kind":"Deployment","name":"web","uid":"dep-1"}]},)"
         R"("spec":{"serviceAccountName":"web-sa","nodeName":"node-1"},)"
         R"("status":{"phase":"Running","initContainerStatuses":[)" +
         Status("init", "containerd://" + std::string(64, 'e'), false) + R"(],"containerStatuses":[)" +
         Status("web", "containerd://" + container_id) + "," + Status("sidecar", "containerd://" + kOtherID) +
         R"(],"ephemeralContainerStatuses":[)" + Status("debug", "containerd://" + std::string(64, 'd')) + "]}}";
}

// Wraps ready-made pod objects into a PodList. An empty vector gives a valid list without items,
// which the attestor sees as a miss and not as an error.
std::string List(const std::vector<std::string>& pods) {
  std::string out = R"({"kind":"PodList","apiVersion":"v1","metadata":{},"items":[)";
  for (size_t i = 0; i < pods.size(); ++i) out += (i ? "," : "") + pods[i];
  return out + "]}";
}

// Knows the single namespace "shop", the one Pod() uses. Its second annotation lies outside the
// prefix that the tests allow, so it must not show up among the attributes.
class FakeLookup final : public nsinfo::Lookup {
 public:
  std::optional<nsinfo::Namespace> Get(std::string_view name) const override {
    if (name != "shop") return std::nullopt;
    return nsinfo::Namespace{.Name = "shop",
                             .UID = "ns-uid",
                             .Labels = {{"env", "prod"}},
                             .Annotations = {{"example.com/budget", "5"}, {"other/x", "no"}}};
  }
};

// Records what it is asked to verify and succeeds or fails on demand. The fixture keeps a shared
// pointer to it, so a test can flip fail after the attestor has been created.
class FakeVerifier final : public sigstore::ImageVerifier {
 public:
  void Close() override {}
  void PrimeCache(const std::string&, const sigstore::ImageVerificationResult&) override {}
  xerrors::Error Verify(const xcontext::Context&, const std::string& ref,
                        sigstore::ImageVerificationResult* out) override {
    // Recorded before the fail check, so refused references are listed too.
    refs.push_back(ref);
    if (fail) return sigstore::ErrIdentityMismatch();
    *out = {.Subject = "ci@example.com", .Issuer = "https://issuer.example", .LogIndex = 7};
    return {};
  }
  // Returns an error, so an attestor that took this path would lose its signature attributes and
  // fail the full comparison in the first test.
  xerrors::Error VerifyTagContaining(const xcontext::Context&, const std::string&, const std::string&,
                                     sigstore::ImageVerificationResult*) override {
    return xerrors::New("the kubernetes attestor verifies digests only");
  }
  std::vector<std::string> refs;
  bool fail = false;
};

// Moves a fake clock on by step whenever the code under test waits on it, so
// retries and list lifetimes pass at once, in order, without real time.
class AutoAdvance {
 public:
  // The thread starts in the initializer list and uses fake_, step_ and stop_ at once. With a
  // waiter present BlockUntil returns true and time moves by one step; once stop_ is cancelled it
  // returns false and the loop ends.
  AutoAdvance(std::shared_ptr<clock::FakeBackend> fake, clock::Duration step)
      : fake_(std::move(fake)), step_(step), t_([this] {
          while (fake_->BlockUntil(stop_.first, 1)) fake_->Advance(step_);
        }) {}
  ~AutoAdvance() {
    // Cancel before joining: with nobody waiting on the clock the thread sits in BlockUntil, and
    // the join would not return.
    stop_.second();
    t_.join();
  }

 private:
  std::shared_ptr<clock::FakeBackend> fake_;
  clock::Duration step_;
  std::pair<xcontext::Context, xcontext::CancelFunc> stop_ = xcontext::WithCancel(xcontext::Context::Background());
  std::thread t_;  // last: it uses the members above
};

// A fake kubelet: TLS on loopback with a test CA, a token check, a scripted
// answer and delay, and a request counter.
class KubeletTest : public ::testing::Test {
 protected:
  // The token file ends in a newline although the server expects exactly "Bearer t1", so each test
  // with a token also relies on the attestor trimming it. The certificate names node-1 and no
  // address, which is enough as long as no node name is configured.
  void SetUp() override {
    Write("/secrets/ca.crt", ca_.cert_pem());
    Write("/secrets/token", "t1\n");
    StartKubelet(ca_.IssueServer({"node-1"}, {}));
  }
  void TearDown() override {
    // The attestor goes first, while the server it talks to is still running.
    plugin_.reset();
    kubelet_->Stop();
  }

  // Replaces a running server, so a Config made earlier may hold an outdated port. A non-empty
  // client_ca is handed to the server as the CA for client certificates; with tls off, kp is
  // ignored.
  void StartKubelet(const httptest::KeyPair& kp, bool tls = true, std::string client_ca = "") {
    if (kubelet_) kubelet_->Stop();
    httptest::ServerOptions o;
    if (tls) o = {.cert_pem = kp.cert_pem, .key_pem = kp.key_pem, .client_ca_pem = client_ca};
    kubelet_ = std::make_unique<httptest::Server>(
        o, [this, tls](const xcontext::Context&, const httptest::Request& req, httptest::Response* resp) {
          // Counted before the path and token are checked, so refused requests count as well.
          ++requests_;
          std::string status_body;
          int status;
          std::chrono::milliseconds delay;
          {
            // The answer is copied under the lock and the delay is slept outside it, so that slow
            // requests overlap and Answer() is not held up.
            std::lock_guard lk(mu_);
            auths_.push_back(req.Header("Authorization"));
            status = status_;
            // The counter already includes this request: with late_at_ at 2, requests one and two
            // get body_ and the third gets late_body_.
            status_body = requests_ > late_at_ ? late_body_ : body_;
            delay = delay_;
          }
          std::this_thread::sleep_for(delay);
          // An empty token_ means that the header must be absent or empty. token_ is read without
          // the mutex, so change it only while no request is running.
          const std::string want_auth = token_.empty() ? "" : "Bearer " + token_;
          // Over plain HTTP the header is not checked here; the read-only port test looks at the
          // recorded request instead.
          if (req.Path() != "/pods" || (tls && req.Header("Authorization") != want_auth)) {
            resp->status = 401;
            resp->body = "Unauthorized";
            return;
          }
          resp->status = status;
          resp->body = status_body;
        });
    ASSERT_FALSE(kubelet_->Start());
  }

  // Takes the path as the attestor knows it and puts root_ in front. An existing file is
  // overwritten, and the temporary stream closes at the end of the statement, so the content is on
  // disk when this returns.
  void Write(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(root_ + path).parent_path());
    std::ofstream(root_ + path) << content;
  }
  // Sets all three values together, so a request can't see a new status with an old body. Leaving
  // out delay resets it to zero.
  void Answer(int status, std::string body, std::chrono::milliseconds delay = 0ms) {
    std::lock_guard lk(mu_);
    status_ = status;
    body_ = std::move(body);
    delay_ = delay;
  }
  std::vector<std::string> Auths() {
    std::lock_guard lk(mu_);
    return auths_;
  }

  // A valid setup for the secure port. Tests change one thing at a time from here, so a failure
  // can be put down to that change.
  Config Base() {
    return Config{
        .KubeletSecurePort = kubelet_->port(), .KubeletCAPath = "/secrets/ca.crt", .TokenPath = "/secrets/token"};
  }
  // Overwrites the log, clock, root directory, environment and verifier builder of cfg, so setting
  // those in a test has no effect. The environment is empty by default, which keeps variables of
  // the machine running the tests from changing the result.
  xerrors::Error Make(Config cfg, clock::Clock clk = {}, std::map<std::string, std::string, std::less<>> env = {}) {
    cfg.Log = log_;
    cfg.Clock = clk;
    cfg.RootDir = root_;
    cfg.Env = procenv::Environ::FromMap(std::move(env));
    cfg.VerifierBuilder = [this](const sigstore::Config&, const xlog::ContextLogger&,
                                 const std::shared_ptr<sigstore::MetricHandler>&,
                                 std::shared_ptr<sigstore::ImageVerifier>* out) -> xerrors::Error {
      *out = verifier_;
      return {};
    };
    return Attestor::Create(ctx_, std::move(cfg), &plugin_);
  }
  // A process of the pod: a systemd-driver cgroup v2 path.
  void InPod(int pid, const std::string& id = kID) {
    // The path ends in "cri-containerd-<id>.scope" below a slice ending in "-pod<uid>.slice". The
    // attestor has to recover both IDs from it, turning the underscores of the UID back into
    // dashes to match the pod list.
    Write("/proc/" + std::to_string(pid) + "/cgroup",
          "0::/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod" + kUIDu + ".slice/cri-containerd-" + id +
              ".scope\n");
  }
  // Checks the origin of each attribute on the way. If a name occurs twice the later value wins,
  // so a duplicate does not show up in the map.
  static std::map<std::string, std::string> ByName(const attribute::Attributes& attrs) {
    std::map<std::string, std::string> out;
    for (const auto& a : attrs) {
      EXPECT_EQ(a.origin.String(), "kubernetes");
      out[a.name.String()] = a.value;
    }
    return out;
  }
  // Counts log lines that contain needle, not occurrences within a line. The count runs over the
  // whole test, so later checks add to earlier ones.
  size_t Count(const std::string& needle) {
    auto lines = sink_->Lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  }

  httptest::TestCA ca_;
  testutil::TempDir tmp_{"k8s"};
  // Has to stay below tmp_, as members are initialized in the order they are declared; the same
  // holds for log_ below sink_.
  std::string root_ = tmp_.path();
  std::unique_ptr<httptest::Server> kubelet_;
  // Atomic because handler threads raise it while the test reads or resets it.
  std::atomic<int> requests_{0};
  // Guards the scripted answer, the late answer and auths_, which the test and the handler threads
  // both touch.
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = List({});
  std::chrono::milliseconds delay_{0};
  int late_at_ = 1 << 30;  // requests after this many get late_body_
  std::string late_body_;
  // The Authorization header of each request, refused ones included, in the order the handler took
  // the lock.
  std::vector<std::string> auths_;
  // What the server accepts. It is separate from the token file, so a test can let the two differ.
  std::string token_ = "t1";
  xcontext::Context ctx_;
  std::shared_ptr<xlog::CaptureSink> sink_ = std::make_shared<xlog::CaptureSink>();
  xlog::ContextLogger log_ = xlog::New({.level = xlog::Level::kDebug, .sink = sink_});
  std::shared_ptr<FakeVerifier> verifier_ = std::make_shared<FakeVerifier>();
  std::unique_ptr<Attestor> plugin_;
};

TEST_F(KubeletTest, AttributesOfAProcessInAPod) {
  // The pod that must not match comes first, so taking the first entry would fail. Its containers
  // carry kOtherID, which is also the sidecar's ID in web-0.
  Answer(200, List({Pod("11111111-2222-3333-4444-555555555555", "other", kOtherID), Pod(kUID, "web-0", kID)}));
  Config cfg = Base();
  cfg.IncludeAnnotations = {"example.com/"};
  cfg.Namespaces = std::make_shared<FakeLookup>();
  // "bad" has no slash. From a provider it fails neither Make() nor the attestation, whereas in
  // the fixed list a prefix without a slash is refused, as ConfigureFailures shows.
  cfg.IncludeNamespaceAnnotationsProvider = [] { return std::vector<std::string>{"example.com/", "bad"}; };
  cfg.Sigstore = sigstore::Config{};
  ASSERT_FALSE(Make(cfg));
  InPod(4242);
  attribute::Attributes out;
  ASSERT_FALSE(plugin_->Attest(ctx_, 4242, &out)) << sink_->Text();
  // The whole map is compared, so an extra attribute fails as surely as a missing one. The image
  // count is 2 for web and sidecar: the ephemeral container is not counted, and init containers
  // have their own count. Label and annotation keys with dots or slashes appear in quotes, plain
  // ones such as "app" do not.
  const std::map<std::string, std::string> want = {
      {"kubernetes.pod.service_account", "web-sa"},
      {"kubernetes.pod.namespace", "shop"},
      {"kubernetes.pod.node.name", "node-1"},
      {"kubernetes.pod.uid", kUID},
      {"kubernetes.pod.name", "web-0"},
      {"kubernetes.pod.image_count", "2"},
      {"kubernetes.pod.init_image_count", "1"},
      {"kubernetes.pod.container.web.image.name", "web:1"},
      {"kubernetes.pod.container.web.image.id", "reg.example/web@sha256:aa"},
      {"kubernetes.pod.container.sidecar.image.name", "sidecar:1"},
      {"kubernetes.pod.container.sidecar.image.id", "reg.example/sidecar@sha256:aa"},
      {"kubernetes.pod.init_container.init.image.name", "init:1"},
      {"kubernetes.pod.init_container.init.image.id", "reg.example/init@sha256:aa"},
      {"kubernetes.pod.owner", "Deployment:web"},  // the last owner reference
      {"kubernetes.pod.owner_uid", "dep-1"},
      {"kubernetes.pod.annotation.\"example.com/owner\"", "ops"},
      {"kubernetes.pod.label.app", "web"},
      {"kubernetes.pod.label.\"example.com/tier\"", "front"},
      {"kubernetes.namespace.name", "shop"},
      {"kubernetes.namespace.uid", "ns-uid"},
      {"kubernetes.namespace.annotation.\"example.com/budget\"", "5"},
      {"kubernetes.namespace.label.env", "prod"},
      {"kubernetes.container.name", "web"},
      {"kubernetes.container.image.name", "web:1"},
      {"kubernetes.container.image.id", "reg.example/web@sha256:aa"},
      {"kubernetes.image.signature.subject", "ci@example.com"},
      {"kubernetes.image.signature.issuer", "https://issuer.example"},
      {"kubernetes.image.signature.log_index", "7"},
  };
  EXPECT_EQ(ByName(out), want);
  // One verification, for the image of the container attested, and by digest; the sidecar's image
  // is not checked.
  EXPECT_EQ(verifier_->refs, std::vector<std::string>{"reg.example/web@sha256:aa"});
  EXPECT_EQ(Auths(), std::vector<std::string>{"Bearer t1"});

  // An init container is found among the init statuses; an ephemeral one is
  // not searched. A failed verification leaves the signature out.
  verifier_->fail = true;
  InPod(4243, std::string(64, 'e'));
  ASSERT_FALSE(plugin_->Attest(ctx_, 4243, &out));
  auto got = ByName(out);
  EXPECT_EQ(got["kubernetes.container.name"], "init");
  // out still held the signature of the first call, so a count of zero also shows that Attest()
  // replaces the contents instead of adding to them.
  EXPECT_EQ(got.count("kubernetes.image.signature.subject"), 0u);
  EXPECT_THAT(sink_->Text(), HasSubstr("Image signature verification failed; omitting Sigstore attributes"));
}

TEST_F(KubeletTest, OutsideAPodOrForged) {
  ASSERT_FALSE(Make(Base()));
  Write("/proc/7/cgroup", "0::/user.slice/user-1000.slice/session-1.scope\n");
  attribute::Attributes out;
  // A process outside a pod is a success with no attributes, not an error, so other attestors'
  // results need not be lost over it.
  ASSERT_FALSE(plugin_->Attest(ctx_, 7, &out));
  EXPECT_TRUE(out.empty());
  ASSERT_FALSE(plugin_->Attest(ctx_, 8, &out));  // no such process
  EXPECT_TRUE(out.empty());

  // A user's own cgroup subtree shaped like a pod is refused before the
  // kubelet is asked.
  Write("/proc/9/cgroup",
        "0::/user.slice/user-1000.slice/user@1000.service/kubepods/burstable/pod" + kUID + "/" + kID + "\n");
  // The last parts look exactly like a container of the pod, but they sit below user.slice, where
  // a user can create groups. Matching the end of the path alone would accept it.
  auto err = plugin_->Attest(ctx_, 9, &out);
  EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kPermissionDenied);
  EXPECT_THAT(err.Message(), HasSubstr("get pod UID and container ID: "));
  // Covers all three processes: none of them led to a request.
  EXPECT_EQ(requests_, 0);
}

TEST_F(KubeletTest, ConcurrentAttestationsShareOneRequestPerWindow) {
  auto fake = std::make_shared<clock::FakeBackend>();
  // The delay keeps the first request open while the other threads arrive, so without sharing many
  // of them would send their own.
  Answer(200, List({Pod(kUID, "web-0", kID)}), 100ms);
  ASSERT_FALSE(Make(Base(), clock::Clock(fake)));
  InPod(4242);
  auto round = [&] {
    std::vector<std::thread> ts;
    std::atomic<int> ok{0};
    for (int i = 0; i < 200; ++i) {
      ts.emplace_back([&] {
        attribute::Attributes out;
        // An empty success is not counted, so 200 means that each caller got the attributes and
        // not just a nil error.
        if (!plugin_->Attest(ctx_, 4242, &out) && !out.empty()) ++ok;
      });
    }
    for (auto& t : ts) t.join();
    return ok.load();
  };
  EXPECT_EQ(round(), 200);
  EXPECT_EQ(requests_, 1);
  // The fake clock stands still during a round, so the list's age is exactly 250ms here and 251ms
  // in the last round. The boundary itself still counts as fresh.
  fake->Advance(250ms);  // still within the list's lifetime
  EXPECT_EQ(round(), 200);
  EXPECT_EQ(requests_, 1);
  fake->Advance(1ms);  // past it
  EXPECT_EQ(round(), 200);
  EXPECT_EQ(requests_, 2);
}

// An error answer is reported with its status and at most the first 1024
// bytes of its body, however long the body is.
TEST_F(KubeletTest, ErrorAnswersKeepTheirStatus) {
  const std::string kb(1024, 'e');
  // Bodies of 1023, 1024 and 1028 bytes lie just below, at and just above the limit. The 1 MiB
  // body shows that a long answer is cut in the same way and does not turn into another error.
  struct Case {
    int status;
    std::string body, shown;
  } cases[] = {
      {401, "nope", "nope"},
      {503, std::string(1023, 'e'), std::string(1023, 'e')},
      {503, kb, kb},
      {500, kb + "tail", kb},
      {500, std::string(1 << 20, 'e'), kb},
  };
  InPod(4242);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.size());
    Answer(c.status, c.body);
    // A new attestor for each case, so nothing kept from the previous answer can decide the
    // result.
    ASSERT_FALSE(Make(Base()));
    attribute::Attributes out;
    auto err = plugin_->Attest(ctx_, 4242, &out);
    // Compared in full, so no marker may follow the cut text.
    EXPECT_EQ(err.Message(),
              "get pod list: rpc error: code = Internal desc = unexpected status code on pods response: " +
                  std::to_string(c.status) + " " + c.shown);
  }
}

TEST_F(KubeletTest, PollingStopsAtTheAttemptCount) {
  auto fake = std::make_shared<clock::FakeBackend>();
  Answer(200, List({}));
  Config cfg = Base();
  cfg.MaxPollAttempts = 3;
  // The list expires after 15ms and a retry comes after 30ms, so each attempt needs a new request
  // and the request count equals the attempt count.
  cfg.PollRetryInterval = 30ms;  // a list lives half of it
  ASSERT_FALSE(Make(cfg, clock::Clock(fake)));
  InPod(4242);
  attribute::Attributes out;
  xerrors::Error err;
  {
    // Limited to this block: while it lives, waits pass by themselves, and after it time moves
    // only by explicit Advance() calls, which the cancel case needs.
    const AutoAdvance retries(fake, cfg.PollRetryInterval);
    err = plugin_->Attest(ctx_, 4242, &out);
    EXPECT_EQ(err.Message(), "rpc error: code = DeadlineExceeded desc = no attributes found after max poll attempts");
    EXPECT_EQ(requests_, 3);
    // Two lines for three attempts, as the last miss ends in the error instead of another wait.
    EXPECT_EQ(Count("Matching pod attributes not found"), 2u);

    // Listed only from the third look on: found then.
    fake->Advance(cfg.PollRetryInterval);  // the cached list expires
    // late_at_ is compared with this counter, so it has to start from zero for "the third look" to
    // mean the third request of this call.
    requests_ = 0;
    {
      std::lock_guard lk(mu_);
      late_at_ = 2;
      late_body_ = List({Pod(kUID, "web-0", kID)});
    }
    err = plugin_->Attest(ctx_, 4242, &out);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(requests_, 3);
    // Two earlier misses plus the two before the pod appears.
    EXPECT_EQ(Count("Matching pod attributes not found"), 4u);
    {
      std::lock_guard lk(mu_);
      // Back to a number no test reaches, so that body_ decides the answers again.
      late_at_ = 1 << 30;
    }

    // A failing kubelet ends the search at once.
    requests_ = 0;
    Answer(401, "nope");
    fake->Advance(cfg.PollRetryInterval);
    err = plugin_->Attest(ctx_, 4242, &out);
    EXPECT_EQ(err.Message(),
              "get pod list: rpc error: code = Internal desc = unexpected status code on pods response: 401 nope");
    // One request although three attempts are allowed: only a missing pod is retried, not a failed
    // request.
    EXPECT_EQ(requests_, 1);
    EXPECT_THAT(sink_->Text(), HasSubstr("kubelet request failed"));
  }

  // The caller's context ends during a wait: time stands still now, so the
  // wait after the first miss lasts until the cancel, however slowly the
  // request before it runs.
  Answer(200, List({}));
  fake->Advance(cfg.PollRetryInterval);
  auto [cctx, cancel] = xcontext::WithCancel(ctx_);
  // Taken before Attest() starts, so the canceller waits for a new miss and not for one logged
  // above.
  const size_t misses = Count("Matching pod attributes not found");
  std::thread canceller([&] {
    (void)testutil::Eventually([&] { return Count("Matching pod attributes not found") > misses; });
    // Runs even if no miss was seen in time. Otherwise Attest() could wait without end on a clock
    // that nobody moves.
    cancel();
  });
  err = plugin_->Attest(cctx, 4242, &out);
  canceller.join();
  // A cancelled caller gets Canceled, which keeps it apart from the DeadlineExceeded of used-up
  // attempts.
  EXPECT_EQ(err.Message(), "rpc error: code = Canceled desc = no attributes found: context canceled");
}

TEST_F(KubeletTest, ClientIsRebuiltWithARotatedToken) {
  auto fake = std::make_shared<clock::FakeBackend>();
  Answer(200, List({Pod(kUID, "web-0", kID)}));
  ASSERT_FALSE(Make(Base(), clock::Clock(fake)));
  InPod(4242);
  attribute::Attributes out;
  auto attest = [&] {
    // 300ms is more than the 250ms a list stays fresh, so each call reaches the kubelet and shows
    // which token the client holds.
    fake->Advance(300ms);  // a fresh list each time
    auto err = plugin_->Attest(ctx_, 4242, &out);
    return err.Message();
  };
  EXPECT_EQ(attest(), "");
  Write("/secrets/token", "  t2\n");
  token_ = "t2";
  // The first call was at 0.3s of fake time. This leads to 58.6s at the next call, where the old
  // client is still in use, and the 2s after it to 60.9s, where the client is rebuilt from the new
  // file.
  fake->Advance(58s);
  EXPECT_THAT(attest(), HasSubstr("401 Unauthorized"));  // still the old client
  fake->Advance(2s);
  EXPECT_EQ(attest(), "");
  // A token file missing at the next rebuild: the client in use stays.
  std::filesystem::remove(root_ + "/secrets/token");
  // The call comes 61.3s after the last one, so a rebuild is due again, but now it can't read the
  // token.
  fake->Advance(61s);
  EXPECT_EQ(attest(), "");
  EXPECT_GE(Count("Unable to load kubelet client"), 1u);
  // One request per call. The second entry is the one refused with 401, and the last comes from
  // the client kept after the failed rebuild.
  EXPECT_EQ(Auths(), (std::vector<std::string>{"Bearer t1", "Bearer t1", "Bearer t2", "Bearer t2"}));
}

TEST_F(KubeletTest, ReadOnlyPortSendsNoCredentials) {
  StartKubelet({}, /*tls=*/false);
  Answer(200, List({Pod(kUID, "web-0", kID)}));
  std::filesystem::remove_all(root_ + "/secrets");  // nothing is read
  // Base() is not used, as it sets the secure port and the two ports exclude each other.
  ASSERT_FALSE(Make(Config{.KubeletReadOnlyPort = kubelet_->port()}));
  InPod(4242);
  attribute::Attributes out;
  ASSERT_FALSE(plugin_->Attest(ctx_, 4242, &out));
  EXPECT_FALSE(out.empty());
  ASSERT_EQ(kubelet_->requests().size(), 1u);
  EXPECT_EQ(kubelet_->requests()[0].Header("Authorization"), "");
  EXPECT_EQ(kubelet_->requests()[0].target, "/pods");
}

TEST_F(KubeletTest, ServerNameChecks) {
  Answer(200, List({Pod(kUID, "web-0", kID)}));
  InPod(4242);
  attribute::Attributes out;
  // No node name: reached at 127.0.0.1 and only the chain is checked, so a
  // certificate naming just the node passes.
  ASSERT_FALSE(Make(Base()));
  EXPECT_FALSE(plugin_->Attest(ctx_, 4242, &out));
  // With a node name the certificate must carry it.
  ASSERT_FALSE(Make(Base(), {}, {{"KUBELET_HOST", ""}, {"MY_NODE_NAME", "localhost"}}));
  EXPECT_THAT(plugin_->Attest(ctx_, 4242, &out).Message(), HasSubstr("unable to perform request"));
  // Lists both loopback addresses besides the name, as localhost may resolve to either. The server
  // is new, so Base() is called again below.
  StartKubelet(ca_.IssueServer({"localhost"}, {"127.0.0.1", "::1"}));
  Config cfg = Base();
  ASSERT_FALSE(Make(cfg, {}, {{"MY_NODE_NAME", "localhost"}}));
  EXPECT_FALSE(plugin_->Attest(ctx_, 4242, &out));
  // A certificate of another CA fails either way.
  httptest::TestCA other("other");
  // The names would fit this time, so what fails is the chain to the configured CA.
  StartKubelet(other.IssueServer({"localhost"}, {"127.0.0.1"}));
  cfg = Base();
  ASSERT_FALSE(Make(cfg));
  EXPECT_THAT(plugin_->Attest(ctx_, 4242, &out).Message(), HasSubstr("unable to perform request"));
}

TEST_F(KubeletTest, ClientCertificate) {
  auto client = ca_.IssueClient("agent");
  Write("/secrets/client.crt", client.cert_pem);
  Write("/secrets/client.key", client.key_pem);
  // A valid key, but of another pair: loading it with client.crt must fail in Make() and not later
  // at the first request.
  Write("/secrets/other.key", ca_.IssueClient("x").key_pem);
  token_ = "";  // the fake then refuses any token
  StartKubelet(ca_.IssueServer({"node-1"}, {}), true, ca_.cert_pem());
  // Base() still sets the token path, so this also covers which of the two credentials is used
  // when both are configured.
  Config cfg = Base();
  cfg.CertificatePath = "/secrets/client.crt";
  cfg.PrivateKeyPath = "/secrets/other.key";
  EXPECT_THAT(Make(cfg).Message(), HasSubstr("InvalidArgument desc = unable to load keypair: "));
  cfg.PrivateKeyPath = "/secrets/client.key";
  ASSERT_FALSE(Make(cfg));
  Answer(200, List({}));
  InPod(4242);
  attribute::Attributes out;
  // With a single attempt the empty list ends the call at once, without a wait on the real clock.
  cfg.MaxPollAttempts = 1;
  ASSERT_FALSE(Make(cfg));
  // This error means that the list was read, so the client certificate was accepted; a failed
  // handshake would be reported as a failed request.
  EXPECT_THAT(plugin_->Attest(ctx_, 4242, &out).Message(), HasSubstr("no attributes found after max poll attempts"));
  EXPECT_EQ(Auths(), std::vector<std::string>{""});  // no token beside the certificate
}

TEST_F(KubeletTest, ConfigureFailures) {
  struct Case {
    std::string name;
    // Applied to a valid Config, so the edit is the only cause of a failure.
    std::function<void(Config&)> edit;
    // A part of the expected message; empty means that Make() must succeed.
    std::string want;
  };
  // The first case sets only the read-only port because Base() has set the secure one. "CA
  // garbage" points at the token file, which can be read but is no certificate, to separate parse
  // errors from read errors.
  std::vector<Case> cases = {
      {"both ports", [](Config& c) { c.KubeletReadOnlyPort = 10255; },
       "InvalidArgument desc = cannot use both the read-only and secure port"},
      {"cert without key", [](Config& c) { c.CertificatePath = "/x"; },
       "InvalidArgument desc = the private key path is required with the certificate path"},
      {"key without cert", [](Config& c) { c.PrivateKeyPath = "/x"; },
       "InvalidArgument desc = the certificate path is required with the private key path"},
      {"annotation prefix without slash", [](Config& c) { c.IncludeAnnotations = {"example.com"}; },
       "InvalidArgument desc = invalid annotation prefix in allow list"},
      {"one-letter label", [](Config& c) { c.IncludeAnnotations = {"a.example.com/"}; },
       "InvalidArgument desc = invalid annotation prefix in allow list"},
      {"namespace prefix", [](Config& c) { c.IncludeNamespaceAnnotations = {"x/"}; },
       "InvalidArgument desc = invalid namespace annotation prefix in allow list"},
      {"token missing", [](Config& c) { c.TokenPath = "/secrets/none"; },
       "InvalidArgument desc = unable to load token: read file"},
      {"CA missing", [](Config& c) { c.KubeletCAPath = "/secrets/none"; },
       "InvalidArgument desc = unable to load kubelet CA: read file"},
      {"CA garbage", [](Config& c) { c.KubeletCAPath = "/secrets/token"; },
       "InvalidArgument desc = unable to parse kubelet CA: "},
      {"skip verification reads no CA",
       [](Config& c) {
         // The path leads nowhere, so success shows that the file is not opened when verification
         // is off. The anonymous case does the same with the token.
         c.KubeletCAPath = "/secrets/none";
         c.SkipKubeletVerification = true;
       },
       ""},
      {"anonymous reads no token",
       [](Config& c) {
         c.TokenPath = "/secrets/none";
         c.UseAnonymousAuthentication = true;
       },
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config cfg = Base();
    tc.edit(cfg);
    auto err = Make(cfg);
    if (tc.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_THAT(err.Message(), HasSubstr(tc.want));
    }
  }
}

TEST_F(KubeletTest, AnnotationPrefixesFromAProvider) {
  Answer(200, List({Pod(kUID, "web-0", kID)}));
  Config cfg = Base();
  std::vector<std::string> prefixes = {"example.com/", "example.org"};  // the second one is dropped
  // Captured by reference, so prefixes must stay alive as long as an attestation can run.
  cfg.IncludeAnnotationsProvider = [&] { return prefixes; };
  ASSERT_FALSE(Make(cfg));
  InPod(4242);
  attribute::Attributes out;
  ASSERT_FALSE(plugin_->Attest(ctx_, 4242, &out));
  auto got = ByName(out);
  EXPECT_EQ(got.count("kubernetes.pod.annotation.\"example.com/owner\""), 1u);
  EXPECT_EQ(got.count("kubernetes.pod.annotation.\"example.org/x\""), 0u);
  // The closing slash decides this: "example.com/" is not a prefix of "example.com.evil/y", while
  // "example.com" would be.
  EXPECT_EQ(got.count("kubernetes.pod.annotation.\"example.com.evil/y\""), 0u);
}

TEST_F(KubeletTest, PodMatchedByUIDAlone) {
  // The container is in no status; with container attributes off the pod
  // UID alone matches.
  Answer(200, List({Pod(kUID, "web-0", kOtherID)}));
  Config cfg = Base();
  // Without this the container ID from the cgroup would have to be found in a status, and kID is
  // in none.
  cfg.DisableContainerAttributes = true;
  ASSERT_FALSE(Make(cfg));
  InPod(4242);
  attribute::Attributes out;
  ASSERT_FALSE(plugin_->Attest(ctx_, 4242, &out));
  auto got = ByName(out);
  EXPECT_EQ(got["kubernetes.pod.name"], "web-0");
  EXPECT_EQ(got.count("kubernetes.container.name"), 0u);

  // Two pods answering: refused.
  Answer(200, List({Pod(kUID, "web-0", kID), Pod(kUID, "web-1", kID)}));
  cfg.DisableContainerAttributes = false;
  // Made anew for the changed setting, and so that the list read above is not used again.
  ASSERT_FALSE(Make(cfg));
  EXPECT_EQ(plugin_->Attest(ctx_, 4242, &out).Message(),
            "rpc error: code = Internal desc = multiple pods matched during attestation");
}

TEST_F(KubeletTest, AttestByReference) {
  Answer(200, List({Pod(kUID, "web-0", kID)}));
  Config cfg = Base();
  cfg.PollRetryInterval = 10ms;
  auto fake = std::make_shared<clock::FakeBackend>();
  ASSERT_FALSE(Make(cfg, clock::Clock(fake)));
  // Needed by the "unknown" case, which waits between its attempts; the others finish without a
  // wait.
  const AutoAdvance retries(fake, cfg.PollRetryInterval);
  attribute::Attributes out;
  struct Case {
    std::string name;
    PodReference ref;
    std::string want_err;
    // An upper limit, not an exact count. Zero means that the reference must be refused before the
    // kubelet is asked.
    int max_requests;
  };
  // A UID alone decides, even beside a namespace that does not fit. With a name as well, the pod
  // is looked up by namespace and name and its UID compared afterwards; a mismatch is final and is
  // not retried, unlike a pod that is not found.
  std::vector<Case> cases = {
      {"by UID, any namespace", {.Namespace = "elsewhere", .UID = kUID}, "", 1},
      {"by name", {.Namespace = "shop", .Name = "web-0"}, "", 1},
      {"by all three", {.Namespace = "shop", .Name = "web-0", .UID = kUID}, "", 1},
      {"wrong UID",
       {.Namespace = "shop", .Name = "web-0", .UID = "x"},
       "rpc error: code = FailedPrecondition desc = pod shop/web-0 UID \"" + kUID +
           "\" does not match requested UID \"x\"",
       1},
      {"empty", {}, "rpc error: code = InvalidArgument desc = pod reference must set a UID or a name", 0},
      {"name without namespace",
       {.Name = "web-0"},
       "rpc error: code = InvalidArgument desc = pod reference with a name must also set a namespace",
       0},
      {"unknown", {.UID = "nope"}, "rpc error: code = NotFound desc = no pod found matching reference", 6},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake->Advance(cfg.PollRetryInterval);  // an expired list
    requests_ = 0;
    auto err = plugin_->AttestReference(ctx_, tc.ref, &out);
    EXPECT_EQ(err.Message(), tc.want_err);
    EXPECT_LE(requests_, tc.max_requests);
    if (!err) {
      auto got = ByName(out);
      EXPECT_EQ(got["kubernetes.pod.uid"], kUID);
      EXPECT_EQ(got.count("kubernetes.container.name"), 0u);  // pod-scoped only
    }
  }
}

TEST_F(KubeletTest, WaitForKubelet) {
  auto fake = std::make_shared<clock::FakeBackend>();
  Answer(503, "starting");
  ASSERT_FALSE(Make(Base(), clock::Clock(fake)));
  auto [ctx, cancel] = xcontext::WithCancel(ctx_);
  xerrors::Error err;
  // ctx is a structured binding, which a default capture can't take in before C++20, so it is
  // copied by name. err is written by this thread and read only after the join.
  std::thread waiter([&, ctx = ctx] { err = plugin_->WaitForKubelet(ctx); });
  // A look, then a tick's wait, three times over.
  for (size_t looks = 1; looks <= 3; ++looks) {
    // Waits for the n-th logged failure before moving the clock, so each step belongs to one look.
    EXPECT_TRUE(testutil::Eventually([&] { return Count("Failed to get pod list from kubelet") >= looks; }));
    fake->Advance(100ms);
  }
  // The kubelet still answers 503, so the cancel is what ends the wait.
  cancel();
  waiter.join();
  EXPECT_TRUE(xerrors::Is(err, xcontext::Canceled())) << err.Message();
  // An empty list is enough: ready means that the kubelet answers, not that it has pods.
  Answer(200, List({}));
  EXPECT_FALSE(plugin_->WaitForKubelet(ctx_));
  EXPECT_EQ(Count("Kubelet is ready for attestation"), 1u);
}

}  // namespace
}  // namespace kelto::k8s

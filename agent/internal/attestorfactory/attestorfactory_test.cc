/*
 * Tests the conditional attestor by itself and then the factory that builds the real attestors.
 * The first part wraps fakes whose creation can be made to fail or block, and checks how often
 * they are created and called and which status comes back. The factory part runs against a
 * temporary root directory, so cgroup files, sockets and tokens are the test's own. For image
 * signatures, Engine plays the container engine and SigstoreHost ties it to a loopback registry,
 * signed images and a trusted root. A test there registers a container, writes a cgroup file for a
 * made-up pid and asks a group about that pid.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <thread>

#include "agent/internal/attestorfactory/agent.h"
#include "agent/internal/attestorfactory/conditional_attestor.h"
#include "agent/internal/workloadattestor/k8s/k8s.h"
#include "agent/internal/sigstore/sigstoretest/images.h"
#include "agent/internal/sigstore/tuf/tuftest.h"
#include "common/grpcruntime/testing.h"
#include "common/httpclient/httptest/server.h"
#include "tests/testutil/tempdir.h"
#include "tests/testutil/eventually.h"

namespace kelto::attestorfactory {
namespace {

using namespace std::chrono_literals;
namespace mt = grpcruntime::testing;
using workloadattestor::WorkloadAttestor;

// Appends the pid followed by value, so pid 42 with an empty value gives "42". The attribute is
// added even when err is set, and calls counts failing calls too.
struct Fake final : WorkloadAttestor {
  explicit Fake(std::string v) : value(std::move(v)) {}
  xerrors::Error Attest(const xcontext::Context&, int pid, attribute::Attributes* out) override {
    calls++;
    out->push_back(
        attribute::Attribute{attribute::Origin("fake"), attribute::Name({"fake", "pid"}), std::to_string(pid) + value});
    return err;
  }
  std::string Name() const override { return "fake"; }
  std::string value;
  xerrors::Error err;
  std::atomic<int> calls{0};
};

// The rows check the full error text, because it shows which rule of Create was applied. An inner
// attestor without a log is accepted, while a create function needs one for reporting its later
// attempts.
TEST(ConditionalAttestor, ConstructionChecksInOrder) {
  auto inner = std::make_shared<Fake>("");
  Creator create = [](const xcontext::Context&, std::shared_ptr<WorkloadAttestor>*) { return xerrors::Error(); };
  auto on = [] { return true; };
  mt::CapturedLog log;
  struct Case {
    std::shared_ptr<WorkloadAttestor> inner;
    std::string name;
    bool with_log;
    std::function<bool()> enabled;
    Creator create;
    std::string want;
  } cases[] = {
      {nullptr, "docker", true, on, nullptr, "conditionalAttestor \"docker\": inner or create must be set"},
      {inner, "docker", true, on, create, "conditionalAttestor \"docker\": inner and create are mutually exclusive"},
      {inner, "", true, on, nullptr, "conditionalAttestor: name must be set"},
      {inner, "docker", true, nullptr, nullptr, "conditionalAttestor \"docker\": enabled must be set"},
      {nullptr, "docker", false, on, create, "conditionalAttestor \"docker\": log must be set when create is used"},
      {inner, "docker", false, on, nullptr, ""},
      {nullptr, "docker", true, on, create, ""},
  };
  for (const auto& c : cases) {
    std::shared_ptr<ConditionalAttestor> a;
    std::optional<xlog::ContextLogger> l;
    // An absent log is nullopt, which differs from a logger that discards its lines.
    if (c.with_log) l = log.log();
    xerrors::Error err = ConditionalAttestor::Create(c.inner, c.name, l, c.enabled, c.create, &a);
    // An empty want stands for success. The second check ties the output to it: a refused
    // construction must leave the pointer null.
    EXPECT_EQ(err ? err.Message() : "", c.want);
    EXPECT_EQ(a != nullptr, c.want.empty());
  }
}

// A creator that fails until told otherwise, then builds a fake.
struct Switchable {
  // Two separate switches: on is what the attestor asks before a call, creatable decides whether
  // the creation it then tries succeeds.
  std::atomic<bool> on{false};
  std::atomic<bool> creatable{false};
  std::atomic<int> creations{0};
  std::shared_ptr<Fake> made = std::make_shared<Fake>("");
  Creator creator() {
    // The closure keeps a bare this, so the Switchable must outlive the attestor made from it.
    return [this](const xcontext::Context&, std::shared_ptr<WorkloadAttestor>* out) {
      // Counted before the failure check, so creations is the number of attempts and not of
      // successes.
      creations++;
      if (!creatable) return xerrors::New("engine unreachable");
      *out = made;
      return xerrors::Error();
    };
  }
};

// Takes one attestor through its whole life: off, on but failing, created, off, and on again. The
// number of creation attempts goes 0, 1, 2, 3 and then stays at 3.
TEST(ConditionalAttestor, SwitchedOnLaterCreatesOnFirstUseRetriesFailuresAndKeepsTheAttestor) {
  mt::CapturedLog log;
  Switchable s;
  std::shared_ptr<ConditionalAttestor> a;
  ASSERT_FALSE(ConditionalAttestor::Create(
      nullptr, "docker", log.log(), [&] { return s.on.load(); }, s.creator(), &a));
  xcontext::Context ctx;
  attribute::Attributes attrs;

  // Off: nothing, and no creation.
  EXPECT_FALSE(a->Attest(ctx, 42, &attrs));
  EXPECT_TRUE(attrs.empty());
  EXPECT_EQ(s.creations, 0);

  // On with an unreachable engine: Unavailable, tried again on every call.
  s.on = true;
  // The counter must equal i after each call: a failure is not remembered, and one call makes one
  // attempt.
  for (int i = 1; i <= 2; ++i) {
    xerrors::Error err = a->Attest(ctx, 42, &attrs);
    EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kUnavailable);
    EXPECT_EQ(err.Message(), "rpc error: code = Unavailable desc = docker attestor not available: engine unreachable");
    EXPECT_EQ(s.creations, i);
  }
  // One line for each of the two failed attempts above.
  EXPECT_EQ(log.WithMessage("Attestor initialization failed, will retry on next request").size(), 2u);

  // Reachable now: created once, used from then on.
  s.creatable = true;
  // This is the third attempt and the first that succeeds. The next call, for pid 43, finds the
  // attestor in place, so the counter still reads 3.
  ASSERT_FALSE(a->Attest(ctx, 42, &attrs));
  ASSERT_EQ(attrs.size(), 1u);
  EXPECT_EQ(attrs[0].value, "42");
  ASSERT_FALSE(a->Attest(ctx, 43, &attrs));
  EXPECT_EQ(s.creations, 3);
  auto inits = log.WithMessage("Attestor initialized");
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0]["attestor"], "docker");

  // Off again: the attestor is not called; on again: the same one, no new
  // initialization.
  s.on = false;
  // The fake has been called twice by now, for pids 42 and 43. The count must stay there while the
  // switch is off and rise by one when it is on again.
  const int calls = s.made->calls;
  EXPECT_FALSE(a->Attest(ctx, 42, &attrs));
  // attrs still held the entries of earlier calls, so this also checks that a switched-off call
  // empties the output.
  EXPECT_TRUE(attrs.empty());
  EXPECT_EQ(s.made->calls, calls);
  s.on = true;
  EXPECT_FALSE(a->Attest(ctx, 42, &attrs));
  EXPECT_EQ(s.made->calls, calls + 1);
  EXPECT_EQ(log.WithMessage("Attestor initialized").size(), 1u);

  // The wrapped attestor's failure names the attestor and keeps its status.
  s.made->err = xerrors::Status(xerrors::Code::kDeadlineExceeded, "no container");
  // A failure of the created attestor is prefixed with its quoted name and keeps its own code,
  // DeadlineExceeded. A failure to create it reads "not available" and is Unavailable.
  xerrors::Error err = a->Attest(ctx, 42, &attrs);
  EXPECT_EQ(err.Message(), "attestor \"docker\": rpc error: code = DeadlineExceeded desc = no container");
  EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kDeadlineExceeded);
}

// One caller creates and blocks, one gives up at its own deadline, and eight more end up sharing
// the result of the first.
TEST(ConditionalAttestor, ConcurrentCallersCreateOnceAndAWaiterHonoursItsOwnContext) {
  mt::CapturedLog log;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> creations{0};
  auto made = std::make_shared<Fake>("");
  Creator slow = [&](const xcontext::Context&, std::shared_ptr<WorkloadAttestor>* out) {
    // Counted before the wait, so the test can see that the creation is under way while it still
    // blocks.
    creations++;
    released.wait();
    *out = made;
    return xerrors::Error();
  };
  std::shared_ptr<ConditionalAttestor> a;
  ASSERT_FALSE(ConditionalAttestor::Create(
      nullptr, "kubernetes", log.log(), [] { return true; }, slow, &a));

  auto first = std::async(std::launch::async, [&] {
    attribute::Attributes attrs;
    return a->Attest(xcontext::Context(), 1, &attrs);
  });
  // Without this wait the caller with the deadline could become the creator itself. It would then
  // sit in released.wait(), which ignores its context, and release is set only further down.
  ASSERT_EVENTUALLY(creations != 0);

  // A caller whose deadline passes while another creates gives up in time.
  auto [ctx, cancel] = xcontext::WithTimeout(xcontext::Context(), 100ms);
  const auto start = std::chrono::steady_clock::now();
  attribute::Attributes attrs;
  xerrors::Error err = a->Attest(ctx, 2, &attrs);
  // The deadline is 100 ms; 5 s leaves room for a slow machine and still tells a timely return
  // from a blocked one.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kUnavailable);
  EXPECT_EQ(err.Message(),
            "rpc error: code = Unavailable desc = kubernetes attestor not available: context deadline exceeded");

  // Others wait and share the one creation.
  std::vector<std::future<xerrors::Error>> waiting;
  // Some of these may start only after the release. The expected counts hold either way, because a
  // late caller finds the attestor already made.
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] {
      attribute::Attributes out;
      return a->Attest(xcontext::Context(), 3, &out);
    }));
  }
  release.set_value();
  EXPECT_FALSE(first.get());
  for (auto& w : waiting) EXPECT_FALSE(w.get());
  EXPECT_EQ(creations, 1);
  // Nine is the first caller plus the eight waiters. The caller that ran out of time never got as
  // far as the fake.
  EXPECT_EQ(made->calls, 9);
  cancel();
}

// Has both interfaces, as the factory's Kubernetes wrapper does. An empty UID plays the pod that
// cannot be found.
struct FakeReference final : WorkloadAttestor, agentidentity::ReferenceAttestor {
  xerrors::Error Attest(const xcontext::Context&, int, attribute::Attributes*) override { return {}; }
  xerrors::Error AttestReference(const xcontext::Context&, const agentidentity::PodReference& ref,
                                 attribute::Attributes* out) override {
    if (ref.UID.empty()) return xerrors::Status(xerrors::Code::kNotFound, "pod not found");
    out->push_back(attribute::Attribute{attribute::Origin("k8s"), attribute::Name({"k8s", "pod-uid"}), ref.UID});
    return {};
  }
  std::string Name() const override { return "kubernetes"; }
};

// Being switched off is an error here, unlike in Attest, where it gives an empty success: a caller
// that names a pod must learn that nobody looked. An attestor without the reference interface
// answers Unimplemented.
TEST(ConditionalAttestor, ReferenceAttestation) {
  std::atomic<bool> on{true};
  auto enabled = [&] { return on.load(); };
  std::shared_ptr<ConditionalAttestor> ref, plain;
  // No log is needed, because the inner attestor is passed ready-made and nothing is created
  // later.
  ASSERT_FALSE(ConditionalAttestor::Create(std::make_shared<FakeReference>(), "kubernetes", std::nullopt, enabled,
                                           nullptr, &ref));
  ASSERT_FALSE(
      ConditionalAttestor::Create(std::make_shared<Fake>(""), "docker", std::nullopt, enabled, nullptr, &plain));
  xcontext::Context ctx;
  attribute::Attributes attrs;
  struct Case {
    ConditionalAttestor* a;
    bool on;
    std::string uid;
    xerrors::Code code;
    std::string msg;
  } cases[] = {
      {ref.get(), true, "u-1", xerrors::Code::kOK, ""},
      {ref.get(), true, "", xerrors::Code::kNotFound,
       "reference attestation: rpc error: code = NotFound desc = pod not found"},
      {ref.get(), false, "u-1", xerrors::Code::kUnavailable,
       "rpc error: code = Unavailable desc = kubernetes attestation is disabled"},
      {plain.get(), true, "u-1", xerrors::Code::kUnimplemented,
       "rpc error: code = Unimplemented desc = docker attestor does not support reference attestation"},
  };
  for (const auto& c : cases) {
    // Both attestors read this one switch by reference, so it has to be set before each call.
    on = c.on;
    xerrors::Error err = c.a->AttestReference(ctx, agentidentity::PodReference{"ns", "pod", c.uid}, &attrs);
    EXPECT_EQ(xerrors::StatusCode(err), c.code) << c.msg;
    EXPECT_EQ(err ? err.Message() : "", c.msg);
    // Only the first row succeeds, so the single attribute is the one with its UID.
    if (!err) {
      EXPECT_EQ(attrs.size(), 1u);
    }
  }
}

// nullopt leaves a switch unset, which is not the same as false: for Kubernetes, unset means on,
// as the next test relies on.
std::shared_ptr<agentconfig::Cache> CacheWith(std::optional<bool> k8s, std::optional<bool> docker) {
  auto cache = std::make_shared<agentconfig::Cache>();
  agentconfig::Snapshot s;
  s.KubernetesEnabled = k8s;
  s.DockerEnabled = docker;
  cache->Update(s);
  return cache;
}

TEST(Factory, KubernetesOnByDefaultFailsOnAHostWithoutItAndNamesTheSetting) {
  mt::CapturedLog log;
  WorkloadAttestors out;
  // An empty environment and a root that does not exist keep the result the same on a test machine
  // that does run Kubernetes.
  Environment env{.Env = procenv::Environ({}), .RootDir = "/nonexistent-root"};
  xerrors::Error err = CreateWorkloadAttestor(xcontext::Context(), log.log(), CacheWith(std::nullopt, std::nullopt),
                                              nullptr, runconfig::AttestationConfig{}, env, &out);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("\"disable-kubernetes-attestation\""), std::string::npos) << err.Message();
  // The output must still be empty, since the factory fills it only after everything has been
  // built.
  EXPECT_FALSE(out.WithJWT);
}

TEST(Factory, GroupsShareTheSwitchedAttestorsAndDescribeTheCaller) {
  mt::CapturedLog log;
  WorkloadAttestors out;
  Environment env{.Env = procenv::Environ({}), .RootDir = "/nonexistent-root"};
  // Both container attestors are off, so the factory succeeds although the root directory does not
  // exist.
  auto cache = CacheWith(false, false);
  ASSERT_FALSE(CreateWorkloadAttestor(xcontext::Context(), log.log(), cache, nullptr, runconfig::AttestationConfig{},
                                      env, &out));
  for (const char* line : {"Linux attestation: enabled (runtime-configurable via Central Config)",
                           "Kubernetes attestation: disabled (will activate if enabled via Central Config)",
                           "Docker attestation: disabled (will activate if enabled via Central Config)"}) {
    EXPECT_EQ(log.WithMessage(line).size(), 1u) << line;
  }
  ASSERT_TRUE(out.WithJWT && out.WithoutJWT && out.Kubernetes);
  // The handle is there from the start, but the attestor behind it has not been built.
  EXPECT_FALSE(out.Kubernetes->created());

  std::vector<workloadattestor::Result> results;
  // Asks about the test's own process, a pid that surely exists.
  ASSERT_FALSE(out.WithoutJWT->AttestDetailed(xcontext::Context(), ::getpid(), &results));
  std::vector<std::string> names;
  for (const auto& r : results) names.push_back(r.Attestor);
  // Switched-off attestors keep their place in the results, so position 1 is kubernetes whatever
  // its switch says. The checks below index by position and depend on this order.
  EXPECT_EQ(names, (std::vector<std::string>{"linux", "kubernetes", "docker", "systemd"}));
  ASSERT_FALSE(results.empty());
  EXPECT_FALSE(results[0].Attributes.empty()) << "the linux attestor describes this process";
  EXPECT_TRUE(results[1].Attributes.empty());

  std::vector<workloadattestor::Result> with_jwt;
  ASSERT_FALSE(out.WithJWT->AttestDetailed(xcontext::Context(), ::getpid(), &with_jwt));
  // The JWT attestor makes the fifth result and comes last, which leaves the positions of the
  // other four the same in both groups.
  ASSERT_EQ(with_jwt.size(), 5u);
  EXPECT_EQ(with_jwt[4].Attestor, "jwt");

  // Kubernetes switched on later on a host without it: Unavailable for the
  // calls that need it, and not created.
  agentconfig::Snapshot s;
  s.KubernetesEnabled = true;
  s.DockerEnabled = false;
  // The groups are not rebuilt: the new snapshot takes effect at the next call because the
  // switches ask the cache each time.
  cache->Update(s);
  // The group call as a whole succeeds; the failure is found in the Err of the kubernetes result,
  // beside the results of the others.
  ASSERT_FALSE(out.WithJWT->AttestDetailed(xcontext::Context(), ::getpid(), &results));
  ASSERT_GE(results.size(), 2u);
  xerrors::Error err = results[1].Err;
  EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kUnavailable) << err.Message();
  EXPECT_NE(err.Message().find("kubernetes attestor not available: "), std::string::npos) << err.Message();
  attribute::Attributes attrs;
  // A failed attempt must not count as created, or later calls would not try again.
  EXPECT_FALSE(out.Kubernetes->created());
  // The pod reference path goes through the same handle and must report the same status.
  err = out.Kubernetes->AttestReference(xcontext::Context(), agentidentity::PodReference{"ns", "p", "u"}, &attrs);
  EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kUnavailable);
}

TEST(Factory, AnExtensionCommandThatCannotRunFailsTheFactory) {
  mt::CapturedLog log;
  WorkloadAttestors out;
  runconfig::AttestationConfig cfg;
  // The switches for Kubernetes and Docker are off in this test, so a failure can be put down to
  // the extension command.
  cfg.Extension.Cmd = "/nonexistent/extension-attestor";
  xerrors::Error err = CreateWorkloadAttestor(xcontext::Context(), log.log(), CacheWith(false, false), nullptr, cfg,
                                              Environment{.Env = procenv::Environ({})}, &out);
  ASSERT_TRUE(err);
  // rfind with position 0 matches only at the start of the text, so this checks a prefix.
  EXPECT_EQ(err.Message().rfind("failed to create extension workload attestor: ", 0), 0u) << err.Message();
  // The line is logged before the creation is tried, so it is there even though the creation
  // failed.
  EXPECT_EQ(log.WithMessage("Enabling extension workload attestor").size(), 1u);
}

// A container engine on a Unix socket: fixed answers by path, the paths it
// was asked for. uid >= 0: it runs as that user.
class Engine {
 public:
  Engine(std::string socket, int64_t uid = -1)
      : srv_(httptest::ServerOptions{.unix_socket_path = std::move(socket), .listen_as_uid = uid},
             [this](const xcontext::Context&, const httptest::Request& req, httptest::Response* resp) {
               // The server may answer while the test reads paths or adds containers, so the
               // handler takes the same lock as the methods below.
               std::lock_guard lk(mu_);
               // Recorded before the lookup, so a request that ends in 404 counts as well.
               paths_.push_back(req.Path());
               auto it = answers_.find(req.Path());
               resp->status = it == answers_.end() ? 404 : 200;
               resp->body = it == answers_.end() ? R"({"message":"No such object"})" : it->second;
             }) {
    EXPECT_FALSE(srv_.Start());
  }
  // A running container of that image text whose engine pulled `digest`.
  void Container(const std::string& id, const std::string& image, const std::string& repo_digest) {
    // One container needs two answers, its own description and that of its image. The image text
    // is free to disagree with the digest the engine reports, which is how a moved tag is played.
    std::lock_guard lk(mu_);
    answers_["/containers/" + id + "/json"] =
        R"({"Image":")" + image + R"(","Config":{"Labels":{"app":")" + id + R"("}}})";
    // Lookups compare whole paths, so the image name has to be escaped here just as it arrives in
    // a request.
    answers_["/images/" + httpclient::PercentEscape(image, ":@") + "/json"] =
        R"({"Id":"sha256:cfg","RepoDigests":[")" + repo_digest + R"("]})";
  }
  std::vector<std::string> Paths() {
    std::lock_guard lk(mu_);
    // Returns a copy taken under the lock, so the caller can look at it while the engine goes on
    // serving.
    return paths_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> answers_;
  std::vector<std::string> paths_;
  // Declared last so that it is destroyed first, while the mutex and maps its handler uses still
  // exist.
  httptest::Server srv_;
};

// A host with signed images in a registry on loopback, a rootful engine,
// and the factory's settings pointing at them: the agent's own factory with
// the real image verifier, the test's trusted root handed in through
// TrustedRootFn.
struct SigstoreHost {
  // The order of the members matters: images refers to pki and reg, the engine's socket lies under
  // root, which comes from tmp, and the leaf is issued by pki.
  sigstore::sigstoretest::PKI pki;
  sigstore::sigstoretest::FakeRegistry reg{{}};
  sigstore::sigstoretest::Images images{pki, reg};
  testutil::TempDir tmp{"factory-sigstore"};
  std::string root = tmp.path();
  Engine docker{root + "/docker.sock"};
  sigstore::sigstoretest::Leaf leaf = [this] {
    sigstore::sigstoretest::LeafOptions o;
    // The address must match the pattern that Settings allows, and it is the subject the tests
    // expect back.
    o.email = "ci@example.com";
    return pki.IssueLeaf(o);
  }();

  SigstoreHost() {
    // The Kubernetes attestor needs its service-account token to be built.
    std::filesystem::path token = root + std::string(k8s::kDefaultTokenPath);
    // The path above is joined as strings, since operator/ would drop root in front of an absolute
    // path.
    std::filesystem::create_directories(token.parent_path());
    std::ofstream(token) << "token";
  }
  std::shared_ptr<agentconfig::Cache> Cache(std::shared_ptr<const agentconfig::SigstoreSnapshot> sig,
                                            bool kubernetes = true) {
    auto cache = std::make_shared<agentconfig::Cache>();
    cache->Update(Snapshot(std::move(sig), kubernetes));
    return cache;
  }
  agentconfig::Snapshot Snapshot(std::shared_ptr<const agentconfig::SigstoreSnapshot> sig, bool kubernetes) const {
    agentconfig::Snapshot s;
    s.KubernetesEnabled = kubernetes;
    s.DockerEnabled = true;
    s.DockerSocketPath = "unix://" + root + "/docker.sock";
    s.PodmanSocketPath = "unix://" + root + "/podman.sock";
    // The %d takes the user's uid: for uid 1000 the path ends in user/1000/podman.sock, the name
    // that the rootless test further down prepares.
    s.PodmanSocketPathTemplate = "unix://" + root + "/user/%d/podman.sock";
    // Both container attestors get the same settings, so one bad set concerns both.
    s.KubernetesSigstore = sig;
    s.DockerSigstore = sig;
    return s;
  }
  std::shared_ptr<agentconfig::SigstoreSnapshot> Settings() const {
    auto sig = std::make_shared<agentconfig::SigstoreSnapshot>();
    // Never contacted: log entries are checked from the proofs they carry.
    sig->RekorURL = "https://127.0.0.1:9";
    sig->SkipProvenance = true;
    sig->AllowedIdentities = std::make_shared<const std::map<std::string, std::vector<std::string>>>(
        std::map<std::string, std::vector<std::string>>{{"https://issuer.test", {"ci@*"}}});
    return sig;
  }
  Environment Env() const {
    Environment env{.Env = procenv::Environ({}), .RootDir = root};
    // The closure holds its own copy of the JSON and parses it at each call, so it does not depend
    // on this object staying alive.
    env.TrustedRootFn = [json = pki.TrustedRootJSON()](std::shared_ptr<const sigstore::sigverify::TrustedRoot>* out) {
      auto r = std::make_shared<sigstore::sigverify::TrustedRoot>();
      if (auto err = sigstore::sigverify::ParseTrustedRoot(json, r.get())) return err;
      *out = r;
      return xerrors::Error();
    };
    env.SigstorePlatform.registry.tls = reg.tls();
    // Keeps the verifiers away from registry logins that the test machine may have.
    env.SigstorePlatform.default_keychain = false;
    return env;
  }
  void Cgroup(int pid, const std::string& path) {
    std::filesystem::create_directories(root + "/proc/" + std::to_string(pid));
    // Writes the single line of a cgroup v2 process, "0::" and the path. The file lies under the
    // test's root, so the pid need not belong to a real process.
    std::ofstream(root + "/proc/" + std::to_string(pid) + "/cgroup") << "0::" << path << "\n";
  }
  // The Docker attestor's answer for pid through the agent's group.
  workloadattestor::Result Docker(WorkloadAttestors& a, int pid) {
    std::vector<workloadattestor::Result> results;
    EXPECT_FALSE(a.WithoutJWT->AttestDetailed(xcontext::Context(), pid, &results));
    for (auto& r : results) {
      // Searched by name and not by position. A group without a docker entry fails the test and
      // gives an empty result.
      if (r.Attestor == "docker") return r;
    }
    ADD_FAILURE() << "no docker result";
    return {};
  }
  static std::map<std::string, std::string> ByName(const attribute::Attributes& attrs) {
    std::map<std::string, std::string> out;
    // If a name occurs twice, the later value wins.
    for (const auto& a : attrs) out[a.name.String()] = a.value;
    return out;
  }
};

// A container ID has 64 hexadecimal digits, so callers pass a letter from a to f.
std::string ID(char c) {
  return std::string(64, c);
}

TEST(Factory, SigstoreSettingsGiveBothContainerAttestorsTheRealVerifier) {
  SigstoreHost h;
  runconfig::AttestationConfig cfg;
  // There is no kubelet whose certificate could be checked.
  cfg.Kubernetes.SkipKubeletVerification = true;

  // Settings the real verifier refuses stop the start, naming its reason.
  {
    // A log of its own, so that lines from this refused start do not enter the counts taken below.
    mt::CapturedLog log;
    auto bad = h.Settings();
    // Only the identities are missing; the rest of the settings stays valid, so the message can
    // name just this reason.
    bad->AllowedIdentities.reset();
    WorkloadAttestors out;
    xerrors::Error err =
        CreateWorkloadAttestor(xcontext::Context(), log.log(), h.Cache(bad), nullptr, cfg, h.Env(), &out);
    ASSERT_TRUE(err);
    EXPECT_NE(
        err.Message().find("building sigstore verifier: sigstore configuration requires AllowedIdentities to be set"),
        std::string::npos)
        << err.Message();
  }

  mt::CapturedLog log;
  WorkloadAttestors out;
  auto cache = h.Cache(h.Settings());
  xerrors::Error err = CreateWorkloadAttestor(xcontext::Context(), log.log(), cache, nullptr, cfg, h.Env(), &out);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(out.Kubernetes->created());
  // The same settings reach two attestors, and each announces its verifier once.
  EXPECT_EQ(log.WithMessage("Sigstore image verification enabled").size(), 2u) << "kubernetes and docker";
  // There is no kubelet here: Kubernetes is switched off again so that the
  // group's calls below are about the Docker attestor.
  cache->Update(h.Snapshot(h.Settings(), false));

  const std::string repo = h.reg.host() + "/shop/web";
  // The running platform manifest is signed itself.
  const std::string signed_plat = h.images.PutImage("shop/web", "v1", "one");
  h.images.SignLegacy("shop/web", signed_plat, h.leaf);
  // Only the index over the running manifest is signed; the tag names it.
  const std::string plat2 = h.images.PutImage("shop/web", "", "two");
  // The tag v2 names the index, and the index lists plat2. Only the index digest gets a signature,
  // so the running manifest is covered through its membership.
  const std::string index = h.images.PutIndex("shop/web", "v2", {plat2});
  h.images.SignLegacy("shop/web", index, h.leaf);
  // The tag has since been pushed over with a signed image that does not run.
  const std::string plat3 = h.images.PutImage("shop/web", "", "three");
  // v3 now names this later image while the container still runs plat3. Both are different
  // manifests, so the signature on one says nothing about the other.
  const std::string pushed = h.images.PutImage("shop/web", "v3", "pushed later");
  h.images.SignLegacy("shop/web", pushed, h.leaf);

  struct Case {
    std::string name;
    char id;
    std::string image;
    std::string running;
    bool signature;
  } cases[] = {
      {"signed digest", 'a', repo + "@" + signed_plat, signed_plat, true},
      {"tag holding the running digest in its signed index", 'b', repo + ":v2", plat2, true},
      {"tag moved to another signed image", 'c', repo + ":v3", plat3, false},
  };
  int pid = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The engine keeps the image text the container was started with, but reports the digest that
    // really runs. The verdict has to follow the digest.
    h.docker.Container(ID(c.id), c.image, repo + "@" + c.running);
    // Each case gets a pid of its own, starting at 101, and the container ID in the scope name
    // leads from it to the engine's answer.
    h.Cgroup(++pid, "/system.slice/docker-" + ID(c.id) + ".scope");
    auto r = h.Docker(out, pid);
    // A signature that cannot be confirmed is no failure of the attestation: the third case must
    // succeed as well and only lacks the signature attributes.
    ASSERT_FALSE(r.Err) << r.Err.Message();
    auto got = SigstoreHost::ByName(r.Attributes);
    EXPECT_EQ(got["docker.container.image"], c.image);
    EXPECT_EQ(got.count("docker.image.signature.subject"), c.signature ? 1u : 0u);
    if (c.signature) {
      EXPECT_EQ(got["docker.image.signature.subject"], "ci@example.com");
      EXPECT_EQ(got["docker.image.signature.issuer"], "https://issuer.test");
      EXPECT_EQ(got["docker.image.signature.log_id"], sigstore::sigverify::HexEncode(h.pki.log_id()));
      EXPECT_FALSE(got["docker.image.signature.value"].empty());
    } else {
      EXPECT_EQ(got.count("docker.image.signature.value"), 0u);
    }
  }
  // The single line belongs to the third case; the two signed ones must not log it.
  EXPECT_EQ(log.WithMessage("Image signature verification failed; omitting Sigstore attributes").size(), 1u);
}

// What the agent runs with: no TrustedRootFn, so the verifiers take the
// trusted root from the TUF repository (here a fake one on loopback).
TEST(Factory, WithoutATrustedRootFnTheVerifiersTakeTheTrustedRootThroughTUF) {
  SigstoreHost h;
  namespace tt = sigstore::tuf::tuftest;
  // The initial root is signed with one key and the repository publishes with the other, so the
  // client has to follow the root to accept what the repository serves.
  tt::Key root_key = tt::NewKey(), online = tt::NewKey();
  tt::Repo repo;
  // The published content is the trusted root of the same PKI that signs the image below; another
  // one would not confirm the signature.
  repo.Publish(online, 1, h.pki.TrustedRootJSON());
  Environment env = h.Env();
  // Env() sets this function for the other tests. It has to be cleared, or the repository would
  // not be needed.
  env.TrustedRootFn = nullptr;
  env.SigstorePlatform.tuf.repository_url = repo.url();
  env.SigstorePlatform.tuf.tls = repo.tls();
  env.SigstorePlatform.tuf.initial_root = tt::Sign(tt::Repo::Root(1, {&root_key}, 1, online), {&root_key});
  // Lies in the test's own directory, so nothing is left over from an earlier run and the last
  // check can look for a fresh file.
  env.SigstorePlatform.tuf.cache_dir = h.root + "/tuf";

  const std::string repo_name = h.reg.host() + "/shop/web";
  const std::string plat = h.images.PutImage("shop/web", "v1", "one");
  h.images.SignLegacy("shop/web", plat, h.leaf);
  h.docker.Container(ID('e'), repo_name + "@" + plat, repo_name + "@" + plat);
  h.Cgroup(300, "/system.slice/docker-" + ID('e') + ".scope");

  mt::CapturedLog log;
  WorkloadAttestors out;
  // Kubernetes is off, which leaves Docker as the attestor that needs the verifier.
  ASSERT_FALSE(CreateWorkloadAttestor(xcontext::Context(), log.log(), h.Cache(h.Settings(), false), nullptr,
                                      runconfig::AttestationConfig{}, env, &out));
  auto r = h.Docker(out, 300);
  ASSERT_FALSE(r.Err) << r.Err.Message();
  // The subject can only appear if the trusted root arrived, because the signature is checked
  // against it.
  EXPECT_EQ(SigstoreHost::ByName(r.Attributes)["docker.image.signature.subject"], "ci@example.com");
  EXPECT_TRUE(std::filesystem::exists(h.root + "/tuf/timestamp.json")) << "fetched through TUF";
}

// A local user points their rootless engine's socket path (in a directory
// they own) at the rootful engine and names their cgroup after one of its
// containers: the rootful engine is not asked, the call fails, nothing is
// attested. The user's own engine is believed about the user's containers,
// but its word on images earns no signature.
TEST(Factory, AUsersSocketLinkedToTheRootfulEngineIsRefused) {
  SigstoreHost h;
  const std::string repo = h.reg.host() + "/shop/web";
  const std::string plat = h.images.PutImage("shop/web", "v1", "root's");
  h.images.SignLegacy("shop/web", plat, h.leaf);
  // The rootful engine really has this container with a signed image, so a request that got
  // through would be answered in full.
  h.docker.Container(ID('d'), repo + "@" + plat, repo + "@" + plat);
  std::filesystem::create_directories(h.root + "/user/1000");
  // The link sits exactly where the podman template points for uid 1000.
  std::filesystem::create_symlink(h.root + "/docker.sock", h.root + "/user/1000/podman.sock");
  std::filesystem::create_directories(h.root + "/user/1001");
  // Runs as uid 1001 at the path for that uid, so here the owner of the cgroup and the user behind
  // the socket agree.
  Engine own(h.root + "/user/1001/podman.sock", 1001);
  own.Container(ID('d'), repo + "@" + plat, repo + "@" + plat);

  runconfig::AttestationConfig cfg;
  cfg.Kubernetes.SkipKubeletVerification = true;
  mt::CapturedLog log;
  WorkloadAttestors out;
  ASSERT_FALSE(CreateWorkloadAttestor(xcontext::Context(), log.log(), h.Cache(h.Settings(), false), nullptr, cfg,
                                      h.Env(), &out));

  // Both scope names are tried, the docker and the libpod form, since the user may choose either
  // for their own cgroup.
  for (std::string slice : {"system.slice/docker-", "user.slice/libpod-"}) {
    SCOPED_TRACE(slice);
    h.Cgroup(200, "/user.slice/user-1000.slice/user@1000.service/" + slice + ID('d') + ".scope");
    auto r = h.Docker(out, 200);
    // A refusal is an error and not an empty success, so the caller can tell it from a process
    // without a container.
    EXPECT_EQ(xerrors::StatusCode(r.Err), xerrors::Code::kPermissionDenied) << r.Err.Message();
    // The text names both sides: who serves the socket and whom the cgroup path belongs to. It
    // expects uid 0 because h.docker was given no uid and runs as the test's own user.
    EXPECT_NE(r.Err.Message().find("is served by uid 0, not by uid 1000"), std::string::npos) << r.Err.Message();
    EXPECT_TRUE(r.Attributes.empty());
  }
  // The check must come before the first request, not after the answer.
  EXPECT_TRUE(h.docker.Paths().empty()) << "no request reached the rootful engine";

  // The user's own engine, with the same claims.
  h.Cgroup(201, "/user.slice/user-1001.slice/user@1001.service/user.slice/libpod-" + ID('d') + ".scope");
  auto r = h.Docker(out, 201);
  ASSERT_FALSE(r.Err) << r.Err.Message();
  auto got = SigstoreHost::ByName(r.Attributes);
  // The label comes from the user's own engine, which is enough for statements about the user's
  // own containers.
  EXPECT_EQ(got["docker.container.label.app"], ID('d'));
  // The image is signed and the engine names the right digest, yet no signature attribute may
  // appear, because a user could make the engine claim a digest that does not run.
  EXPECT_EQ(got.count("docker.image.signature.subject"), 0u);
  EXPECT_EQ(own.Paths().size(), 2u);
  // The rootful engine has the same container ID, so this shows that it was not asked as a second
  // source.
  EXPECT_TRUE(h.docker.Paths().empty());
}

}  // namespace
}  // namespace kelto::attestorfactory

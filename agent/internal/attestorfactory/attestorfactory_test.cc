#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "agent/internal/attestorfactory/agent.h"
#include "agent/internal/attestorfactory/conditional_attestor.h"
#include "common/grpcruntime/testing.h"

namespace kelto::attestorfactory {
namespace {

using namespace std::chrono_literals;
namespace mt = grpcruntime::testing;
using workloadattestor::Attestor;

struct Fake final : Attestor {
  explicit Fake(std::string v) : value(std::move(v)) {}
  xerrors::Error Attest(const xcontext::Context&, int pid, attribute::Attributes* out) override {
    calls++;
    out->push_back(attribute::Attribute{attribute::Origin("fake"), attribute::Name({"fake", "pid"}),
                                        std::to_string(pid) + value});
    return err;
  }
  std::string Name() const override { return "fake"; }
  std::string value;
  xerrors::Error err;
  std::atomic<int> calls{0};
};

TEST(ConditionalAttestor, ConstructionChecksInOrder) {
  auto inner = std::make_shared<Fake>("");
  Creator create = [](const xcontext::Context&, std::shared_ptr<Attestor>*) { return xerrors::Error(); };
  auto on = [] { return true; };
  mt::CapturedLog log;
  struct Case {
    std::shared_ptr<Attestor> inner;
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
    std::shared_ptr<conditionalAttestor> a;
    std::optional<xlog::ContextLogger> l;
    if (c.with_log) l = log.log();
    xerrors::Error err = NewConditionalAttestor(c.inner, c.name, l, c.enabled, c.create, &a);
    EXPECT_EQ(err ? err.Message() : "", c.want);
    EXPECT_EQ(a != nullptr, c.want.empty());
  }
}

// A creator that fails until told otherwise, then builds a fake.
struct Switchable {
  std::atomic<bool> on{false};
  std::atomic<bool> creatable{false};
  std::atomic<int> creations{0};
  std::shared_ptr<Fake> made = std::make_shared<Fake>("");
  Creator creator() {
    return [this](const xcontext::Context&, std::shared_ptr<Attestor>* out) {
      creations++;
      if (!creatable) return xerrors::New("engine unreachable");
      *out = made;
      return xerrors::Error();
    };
  }
};

TEST(ConditionalAttestor, SwitchedOnLaterCreatesOnFirstUseRetriesFailuresAndKeepsTheAttestor) {
  mt::CapturedLog log;
  Switchable s;
  std::shared_ptr<conditionalAttestor> a;
  ASSERT_FALSE(NewConditionalAttestor(nullptr, "docker", log.log(), [&] { return s.on.load(); }, s.creator(), &a));
  xcontext::Context ctx;
  attribute::Attributes attrs;

  // Off: nothing, and no creation.
  EXPECT_FALSE(a->Attest(ctx, 42, &attrs));
  EXPECT_TRUE(attrs.empty());
  EXPECT_EQ(s.creations, 0);

  // On with an unreachable engine: Unavailable, tried again on every call.
  s.on = true;
  for (int i = 1; i <= 2; ++i) {
    xerrors::Error err = a->Attest(ctx, 42, &attrs);
    EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kUnavailable);
    EXPECT_EQ(err.Message(), "rpc error: code = Unavailable desc = docker attestor not available: engine unreachable");
    EXPECT_EQ(s.creations, i);
  }
  EXPECT_EQ(log.WithMessage("Attestor initialization failed, will retry on next request").size(), 2u);

  // Reachable now: created once, used from then on.
  s.creatable = true;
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
  const int calls = s.made->calls;
  EXPECT_FALSE(a->Attest(ctx, 42, &attrs));
  EXPECT_TRUE(attrs.empty());
  EXPECT_EQ(s.made->calls, calls);
  s.on = true;
  EXPECT_FALSE(a->Attest(ctx, 42, &attrs));
  EXPECT_EQ(s.made->calls, calls + 1);
  EXPECT_EQ(log.WithMessage("Attestor initialized").size(), 1u);

  // The wrapped attestor's failure names the attestor and keeps its status.
  s.made->err = xerrors::Status(xerrors::Code::kDeadlineExceeded, "no container");
  xerrors::Error err = a->Attest(ctx, 42, &attrs);
  EXPECT_EQ(err.Message(), "attestor \"docker\": rpc error: code = DeadlineExceeded desc = no container");
  EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kDeadlineExceeded);
}

TEST(ConditionalAttestor, ConcurrentCallersCreateOnceAndAWaiterHonoursItsOwnContext) {
  mt::CapturedLog log;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> creations{0};
  auto made = std::make_shared<Fake>("");
  Creator slow = [&](const xcontext::Context&, std::shared_ptr<Attestor>* out) {
    creations++;
    released.wait();
    *out = made;
    return xerrors::Error();
  };
  std::shared_ptr<conditionalAttestor> a;
  ASSERT_FALSE(NewConditionalAttestor(nullptr, "kubernetes", log.log(), [] { return true; }, slow, &a));

  auto first = std::async(std::launch::async, [&] {
    attribute::Attributes attrs;
    return a->Attest(xcontext::Context(), 1, &attrs);
  });
  while (creations == 0) std::this_thread::sleep_for(1ms);

  // A caller whose deadline passes while another creates gives up in time.
  auto [ctx, cancel] = xcontext::WithTimeout(xcontext::Context(), 100ms);
  const auto start = std::chrono::steady_clock::now();
  attribute::Attributes attrs;
  xerrors::Error err = a->Attest(ctx, 2, &attrs);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kUnavailable);
  EXPECT_EQ(err.Message(), "rpc error: code = Unavailable desc = kubernetes attestor not available: context deadline exceeded");

  // Others wait and share the one creation.
  std::vector<std::future<xerrors::Error>> waiting;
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
  EXPECT_EQ(made->calls, 9);
  cancel();
}

struct FakeReference final : Attestor, agentidentity::ReferenceAttestor {
  xerrors::Error Attest(const xcontext::Context&, int, attribute::Attributes*) override { return {}; }
  xerrors::Error AttestReference(const xcontext::Context&, const agentidentity::PodReference& ref,
                                 attribute::Attributes* out) override {
    if (ref.UID.empty()) return xerrors::Status(xerrors::Code::kNotFound, "pod not found");
    out->push_back(attribute::Attribute{attribute::Origin("k8s"), attribute::Name({"k8s", "pod-uid"}), ref.UID});
    return {};
  }
  std::string Name() const override { return "kubernetes"; }
};

TEST(ConditionalAttestor, ReferenceAttestation) {
  std::atomic<bool> on{true};
  auto enabled = [&] { return on.load(); };
  std::shared_ptr<conditionalAttestor> ref, plain;
  ASSERT_FALSE(NewConditionalAttestor(std::make_shared<FakeReference>(), "kubernetes", std::nullopt, enabled,
                                      nullptr, &ref));
  ASSERT_FALSE(NewConditionalAttestor(std::make_shared<Fake>(""), "docker", std::nullopt, enabled, nullptr, &plain));
  xcontext::Context ctx;
  attribute::Attributes attrs;
  struct Case {
    conditionalAttestor* a;
    bool on;
    std::string uid;
    xerrors::Code code;
    std::string msg;
  } cases[] = {
      {ref.get(), true, "u-1", xerrors::Code::kOK, ""},
      {ref.get(), true, "", xerrors::Code::kNotFound, "reference attestation: rpc error: code = NotFound desc = pod not found"},
      {ref.get(), false, "u-1", xerrors::Code::kUnavailable,
       "rpc error: code = Unavailable desc = kubernetes attestation is disabled"},
      {plain.get(), true, "u-1", xerrors::Code::kUnimplemented,
       "rpc error: code = Unimplemented desc = docker attestor does not support reference attestation"},
  };
  for (const auto& c : cases) {
    on = c.on;
    xerrors::Error err = c.a->AttestReference(ctx, agentidentity::PodReference{"ns", "pod", c.uid}, &attrs);
    EXPECT_EQ(xerrors::StatusCode(err), c.code) << c.msg;
    EXPECT_EQ(err ? err.Message() : "", c.msg);
    if (!err) {
      EXPECT_EQ(attrs.size(), 1u);
    }
  }
}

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
  Environment env{.Env = procenv::Environ({}), .RootDir = "/nonexistent-root"};
  xerrors::Error err = CreateWorkloadAttestor(xcontext::Context(), log.log(), CacheWith(std::nullopt, std::nullopt),
                                              nullptr, runconfig::AttestationConfig{}, env, &out);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("\"disable-kubernetes-attestation\""), std::string::npos) << err.Message();
  EXPECT_FALSE(out.WithJWT);
}

TEST(Factory, GroupsShareTheSwitchedAttestorsAndDescribeTheCaller) {
  mt::CapturedLog log;
  WorkloadAttestors out;
  Environment env{.Env = procenv::Environ({}), .RootDir = "/nonexistent-root"};
  auto cache = CacheWith(false, false);
  ASSERT_FALSE(CreateWorkloadAttestor(xcontext::Context(), log.log(), cache, nullptr, runconfig::AttestationConfig{}, env,
                                      &out));
  for (const char* line : {"Linux attestation: enabled (runtime-configurable via Central Config)",
                           "Kubernetes attestation: disabled (will activate if enabled via Central Config)",
                           "Docker attestation: disabled (will activate if enabled via Central Config)"}) {
    EXPECT_EQ(log.WithMessage(line).size(), 1u) << line;
  }
  ASSERT_TRUE(out.WithJWT && out.WithoutJWT && out.Kubernetes);
  EXPECT_FALSE(out.Kubernetes->created());

  std::vector<workloadattestor::Result> results;
  ASSERT_FALSE(out.WithoutJWT->AttestDetailed(xcontext::Context(), ::getpid(), &results));
  std::vector<std::string> names;
  for (const auto& r : results) names.push_back(r.Attestor);
  EXPECT_EQ(names, (std::vector<std::string>{"linux", "kubernetes", "docker", "systemd"}));
  ASSERT_FALSE(results.empty());
  EXPECT_FALSE(results[0].Attributes.empty()) << "the linux attestor describes this process";
  EXPECT_TRUE(results[1].Attributes.empty());

  std::vector<workloadattestor::Result> with_jwt;
  ASSERT_FALSE(out.WithJWT->AttestDetailed(xcontext::Context(), ::getpid(), &with_jwt));
  ASSERT_EQ(with_jwt.size(), 5u);
  EXPECT_EQ(with_jwt[4].Attestor, "jwt");

  // Kubernetes switched on later on a host without it: Unavailable for the
  // calls that need it, and not created.
  agentconfig::Snapshot s;
  s.KubernetesEnabled = true;
  s.DockerEnabled = false;
  cache->Update(s);
  ASSERT_FALSE(out.WithJWT->AttestDetailed(xcontext::Context(), ::getpid(), &results));
  ASSERT_GE(results.size(), 2u);
  xerrors::Error err = results[1].Err;
  EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kUnavailable) << err.Message();
  EXPECT_NE(err.Message().find("kubernetes attestor not available: "), std::string::npos) << err.Message();
  attribute::Attributes attrs;
  EXPECT_FALSE(out.Kubernetes->created());
  err = out.Kubernetes->AttestReference(xcontext::Context(), agentidentity::PodReference{"ns", "p", "u"}, &attrs);
  EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kUnavailable);
}

TEST(Factory, AnExtensionCommandThatCannotRunFailsTheFactory) {
  mt::CapturedLog log;
  WorkloadAttestors out;
  runconfig::AttestationConfig cfg;
  cfg.Extension.Cmd = "/nonexistent/extension-attestor";
  xerrors::Error err = CreateWorkloadAttestor(xcontext::Context(), log.log(), CacheWith(false, false), nullptr, cfg,
                                              Environment{.Env = procenv::Environ({})}, &out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("failed to create extension workload attestor: ", 0), 0u) << err.Message();
  EXPECT_EQ(log.WithMessage("Enabling extension workload attestor").size(), 1u);
}

}  // namespace
}  // namespace kelto::attestorfactory

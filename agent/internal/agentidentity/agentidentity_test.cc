/*
 * Drives Source and the two self-attestors with fakes in place of streams, clock and mechanisms.
 * ScriptedSource plays prepared updates and errors to a Source running in its own thread, while
 * the test moves a fake clock to control the back-off. The self-attestor tests feed fixed
 * attributes or errors and check the report, the warnings and the exact error texts.
 */
#include "agent/internal/agentidentity/agentidentity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <thread>

#include "common/clock/fake.h"
#include "common/spiffe/spiffetest/spiffetest.h"
#include "tests/testutil/captured_log.h"
#include "tests/testutil/eventually.h"

namespace kelto::agentidentity {
namespace {

using namespace std::chrono_literals;
using Item = updatestream::UpdateOrErr<credrecords::X509SVIDUpdate>;

// Sets the ID alone, which is all the test compares.
credrecords::X509SVIDUpdate Update(const std::string& id) {
  credrecords::X509SVIDUpdate u;
  u.X509SVID.ID = spiffe::RequireIDFromString(id);
  return u;
}

// Each opened stream plays the next script: its items, then it stays open
// until closed. The stream holds only the latest item, so an update is
// followed by the next item only once `seen` says the reader has it: a fixed
// pause let a loaded machine lose the update under the error that followed.
struct ScriptedSource : updatestream::Source<credrecords::X509SVIDUpdate> {
  // Guards scripts, since streams are opened from the thread that runs Source::Run. The test fills
  // scripts before that thread starts.
  std::mutex mu;
  std::deque<std::vector<Item>> scripts;
  // Atomic because the test polls it while the runner's thread counts up.
  std::atomic<int> opens{0};
  // Left empty, it turns the waiting off. It is copied when a stream opens, so it has to be set
  // before Run starts.
  std::function<bool(const std::string& id)> seen;
  std::pair<updatestream::Stream<credrecords::X509SVIDUpdate>, updatestream::CloseFunc> OpenUpdateStream(
      const xcontext::Context& ctx) override {
    std::vector<Item> script;
    {
      std::lock_guard lk(mu);
      opens++;
      // With the scripts used up, the stream sends nothing and just stays open until its context
      // ends.
      if (!scripts.empty()) {
        script = scripts.front();
        scripts.pop_front();
      }
    }
    return updatestream::Open<credrecords::X509SVIDUpdate>(
        ctx,
        [script, seen = seen](const xcontext::Context& c,
                              const updatestream::SendFunc<credrecords::X509SVIDUpdate>& send) -> xerrors::Error {
          for (const Item& it : script) {
            // An error item ends the stream, so items placed after it in a script would not be
            // played.
            if (it.Err) return it.Err;
            send(*it.Update);
            const std::string id = it.Update->X509SVID.ID.String();
            if (seen) {
              EXPECT_TRUE(testutil::WaitedFor("the reader to take " + id, [&] { return seen(id); }));
            }
          }
          c.Wait();
          return c.Err();
        });
  }
};

// Follows one Source from no identity, through a first SVID and a retried failure, to a second
// SVID and the failure that ends Run.
TEST(SourceTest, ReadinessRotationAndRetries) {
  auto scripted = std::make_shared<ScriptedSource>();
  // The plain error of the first script makes Run back off and reopen; FailedPrecondition in the
  // second makes it return, which is what lets runner.join() finish.
  scripted->scripts = {
      {Item{Update("spiffe://example.org/agent"), {}}, Item{std::nullopt, xerrors::New("mint failed")}},
      {Item{Update("spiffe://example.org/agent2"), {}},
       Item{std::nullopt, xerrors::Status(xerrors::Code::kFailedPrecondition, "unusable")}},
  };
  auto fake = std::make_shared<clock::FakeBackend>();
  // The reader logs each update after storing it; the log, not the stored
  // identity, is what the stream's thread watches, so it reads nothing the
  // reader is writing.
  testutil::CapturedLog logs;
  Source source(logs.log(), scripted, clock::Clock(fake));
  scripted->seen = [&logs](const std::string& id) {
    for (const auto& e : logs.WithMessage("Updated agent serving identity")) {
      if (e.value("spiffeID", "") == id) return true;
    }
    return false;
  };

  std::shared_ptr<const spiffe::X509SVID> svid;
  EXPECT_EQ(source.GetX509SVID(&svid).String(), "agent serving identity is not yet available");
  // With no SVID yet and the context already ended, WaitReady must return the context's error
  // instead of blocking.
  auto [ended, cancel] = xcontext::WithCancel(xcontext::Context());
  cancel();
  EXPECT_EQ(source.WaitReady(ended).String(), "context canceled");

  xerrors::Error run_err;
  // This context is not cancelled anywhere, so the thread ends through the second script alone.
  // run_err is read after the join.
  std::thread runner([&] { run_err = source.Run(xcontext::Context()); });
  auto [ready_ctx, ready_cancel] = xcontext::WithTimeout(xcontext::Context(), testutil::kWaitLimit);
  EXPECT_FALSE(source.WaitReady(ready_ctx));
  ASSERT_FALSE(source.GetX509SVID(&svid));
  EXPECT_EQ(svid->ID.String(), "spiffe://example.org/agent");

  // The first stream failed: meanwhile the last SVID stays, and the stream
  // reopens only after the back-off (500 ms give or take half).
  std::this_thread::sleep_for(50ms);
  // The shortest wait is 500 ms less half, 250 ms, so moving the clock by 200 ms must not reopen
  // the stream.
  fake->Advance(200ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(scripted->opens, 1);
  ASSERT_FALSE(source.GetX509SVID(&svid));
  EXPECT_EQ(svid->ID.String(), "spiffe://example.org/agent");
  // The retry waits for the clock: move it on until the stream reopens.
  EXPECT_TRUE(testutil::WaitedFor(
      "the stream to open again",
      [&] {
        // Small repeated steps, because a single large one could come before Run has begun its
        // sleep and then not count towards it. The longest wait, 750 ms, is passed after at most
        // eight steps of 100 ms once the sleep has begun.
        if (scripted->opens >= 2) return true;
        fake->Advance(100ms);
        return false;
      },
      testutil::kWaitLimit, 2ms));
  runner.join();
  EXPECT_EQ(scripted->opens, 2);
  EXPECT_EQ(run_err.String().rfind("agent serving identity stream: ", 0), 0u) << run_err.String();
  // The code must survive the prefix that Run puts before the error.
  EXPECT_EQ(xerrors::StatusCode(run_err), xerrors::Code::kFailedPrecondition);
  // Run has returned, yet the last SVID can still be read.
  ASSERT_FALSE(source.GetX509SVID(&svid));
  EXPECT_EQ(svid->ID.String(), "spiffe://example.org/agent2");
}

// Gives the same results for any pid; the self-attestor calls AttestDetailed, so Attest is a bare
// stub.
struct FakeGroup : workloadattestor::DetailedAttestor {
  std::vector<workloadattestor::Result> results;
  xerrors::Error Attest(const xcontext::Context&, int, attribute::Attributes*) override { return {}; }
  xerrors::Error AttestDetailed(const xcontext::Context&, int, std::vector<workloadattestor::Result>* out) override {
    *out = results;
    return {};
  }
  std::string Name() const override { return "group"; }
};

// Splits the dotted name into segments, the first of which the collision check compares with
// "linux".
attribute::Attribute Attr(const std::string& dotted, const std::string& value) {
  attribute::Attribute a;
  EXPECT_FALSE(attribute::ParseName(dotted, &a.name));
  a.value = value;
  return a;
}

// An allow list that matches none of the attributes used here, so everything is redacted and the
// report would be empty.
struct AllowNone : endpoints::AttributeRedactor {
  std::shared_ptr<const attribute::Redactor> GetAttributeRedactor() const override {
    std::shared_ptr<const attribute::Redactor> r;
    EXPECT_FALSE(attribute::ParseAllowList({"nothing.matches"}, &r));
    return r;
  }
};

// Covers the argument checks, a group with one failing mechanism, and a report emptied by the
// allow list.
TEST(SelfAttestorTest, ProcessSelfAttestation) {
  std::shared_ptr<attestor::CallerAttestor> a;
  EXPECT_EQ(NewProcessSelfAttestor(xlog::NewNop(), std::make_shared<FakeGroup>(), 0, nullptr, &a).String(),
            "pid must be positive, got 0");
  EXPECT_EQ(NewProcessSelfAttestor(xlog::NewNop(), nullptr, 1, nullptr, &a).String(), "process attestor is required");
  EXPECT_EQ(NewPodSelfAttestor(nullptr, "u", nullptr, &a).String(), "reference attestor is required");

  auto sink = std::make_shared<xlog::CaptureSink>();
  xlog::Options o;
  o.sink = sink;
  auto group = std::make_shared<FakeGroup>();
  // One mechanism succeeds and one fails: the report keeps the single Linux attribute, which also
  // triggers the collision warning.
  group->results = {{"linux", {Attr("linux.user.name", "root")}, {}},
                    {"systemd", {}, xerrors::New("workload attestor \"systemd\" failed: no bus")}};
  ASSERT_FALSE(NewProcessSelfAttestor(xlog::New(o), group, 42, nullptr, &a));
  // Three rounds tell the two warnings apart: the failed mechanism is logged each time, three in
  // all, the collision once.
  for (int i = 0; i < 3; ++i) {
    attestor::Report r;
    ASSERT_FALSE(a->Attest({}, &r));
    ASSERT_EQ(r.Attributes.size(), 1u);
  }
  int failed = 0, collide = 0;
  for (const auto& line : sink->Lines()) {
    // Both texts must stand in the same log line, which ties the failure to the systemd mechanism.
    failed += line.find("Attestation mechanism failed while attesting the agent's own process") != std::string::npos &&
              line.find("\"attestor\":\"systemd\"") != std::string::npos;
    collide += line.find("may collide with theirs") != std::string::npos;
  }
  EXPECT_EQ(failed, 3);
  EXPECT_EQ(collide, 1) << "the collision warning comes once";

  ASSERT_FALSE(NewProcessSelfAttestor(xlog::NewNop(), group, 42, std::make_shared<AllowNone>(), &a));
  attestor::Report r;
  EXPECT_EQ(a->Attest({}, &r).String(), "attestation of agent process (pid=42) produced no attributes");
}

// The pod self-attestor names its pod by UID alone, through the Kubernetes
// attestor's reference attestation.
struct FakePods : ReferenceAttestor {
  // Records each request so the test can check which fields the self-attestor filled in.
  std::vector<PodReference> asked;
  xerrors::Error err;
  xerrors::Error AttestReference(const xcontext::Context&, const PodReference& ref,
                                 attribute::Attributes* out) override {
    asked.push_back(ref);
    if (err) return err;
    out->push_back(Attr("kubernetes.pod.uid", ref.UID));
    return {};
  }
};

TEST(SelfAttestorTest, PodSelfAttestation) {
  auto pods = std::make_shared<FakePods>();
  std::shared_ptr<attestor::CallerAttestor> a;
  EXPECT_EQ(NewPodSelfAttestor(pods, "", nullptr, &a).String(), "pod UID is required");
  ASSERT_FALSE(NewPodSelfAttestor(pods, "uid-7", nullptr, &a));
  attestor::Report r;
  ASSERT_FALSE(a->Attest({}, &r));
  ASSERT_EQ(pods->asked.size(), 1u);
  EXPECT_EQ(pods->asked[0].UID, "uid-7");
  // The joined string is empty only if both the namespace and the name are.
  EXPECT_EQ(pods->asked[0].Namespace + pods->asked[0].Name, "");
  ASSERT_EQ(r.Attributes.size(), 1u);

  // The attestor built above shares this fake, so the error applies to its next call. The status
  // code has to come through the added prefix.
  pods->err = xerrors::Status(xerrors::Code::kUnavailable, "kubernetes attestation is switched off");
  xerrors::Error err = a->Attest({}, &r);
  EXPECT_EQ(err.String().rfind("failed to attest agent pod (uid=uid-7): ", 0), 0u) << err.String();
  EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kUnavailable);

  // Cleared so that the failure below can come from the allow list alone.
  pods->err = {};
  ASSERT_FALSE(NewPodSelfAttestor(pods, "uid-7", std::make_shared<AllowNone>(), &a));
  EXPECT_EQ(a->Attest({}, &r).String(), "attestation of agent pod (uid=uid-7) produced no attributes");
}

}  // namespace
}  // namespace kelto::agentidentity

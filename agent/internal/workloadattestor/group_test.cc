/*
 * Checks how a group combines its attestors' answers, using in-process fakes: results keep the
 * list order, a failure stays in its own slot, and a failing extension fails the whole call. The
 * fakes record what they were given or whether they met one another, and the tests read those
 * fields after the group call has returned. The last two tests are about scheduling on the shared
 * executor: one needs the attestors to overlap, the other fills the executor with callers.
 */
#include "agent/internal/workloadattestor/group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/grpcruntime/testing.h"
#include "common/xcontext/executor.h"
#include "tests/testutil/eventually.h"

namespace kelto::workloadattestor {
namespace {

using namespace std::chrono_literals;

// The origin doubles as the first name segment, so A("a", "x", "1") prints as a:a.x="1" in the
// expected texts.
attribute::Attribute A(const std::string& origin, const std::string& name, const std::string& value) {
  return attribute::Attribute{attribute::Origin(origin), attribute::Name({origin, name}), value};
}

// Returns its attributes even along with an error, which lets a test check that the group discards
// them. seen_pid is atomic because the group may run a fake on an executor thread; its initial -1
// marks one that was not called.
struct Fake final : WorkloadAttestor {
  Fake(std::string n, attribute::Attributes a, xerrors::Error e = {}, std::chrono::milliseconds d = 0ms)
      : name(std::move(n)), attrs(std::move(a)), err(std::move(e)), delay(d) {}
  xerrors::Error Attest(const xcontext::Context&, int pid, attribute::Attributes* out) override {
    std::this_thread::sleep_for(delay);
    seen_pid = pid;
    *out = attrs;
    return err;
  }
  std::string Name() const override { return name; }
  std::string name;
  attribute::Attributes attrs;
  xerrors::Error err;
  std::chrono::milliseconds delay;
  std::atomic<int> seen_pid{-1};
};

// Keeps the attributes it was given and answers with their number, so one answer shows both that
// it ran and how much reached it. The answer is written even when err is set.
struct FakeExtension final : ExtensionAttestor {
  xerrors::Error Attest(const xcontext::Context&, int, const attribute::Attributes& found,
                        attribute::Attributes* out) override {
    given = found;
    calls++;
    *out = {A("ext", "count", std::to_string(found.size()))};
    return err;
  }
  std::string Name() const override { return "extension"; }
  attribute::Attributes given;
  int calls = 0;
  xerrors::Error err;
};

std::string Describe(const std::vector<Result>& rs) {
  std::string s;
  for (const Result& r : rs) {
    s += r.Attestor + "[";
    for (const auto& a : r.Attributes) s += a.String() + ";";
    s += "]" + (r.Err ? "!" + r.Err.Message() : "") + " ";
  }
  return s;
}

TEST(Group, ResultsFollowTheListOrderAndFailuresStayInTheirSlot) {
  const xerrors::Error denied = xerrors::Status(xerrors::Code::kInternal, "no proc");
  struct Case {
    std::string name;
    std::vector<std::shared_ptr<WorkloadAttestor>> attestors;
    bool with_extension;
    std::string want;
    std::string want_extension_input;  // names given to the extension
  };
  // The failing k8s fake hands out an attribute named leak, which must show up neither in its own
  // slot nor in the extension's input, so the count is 0. The slow case sleeps 100 ms in the first
  // slot, so the order cannot come from who finishes first.
  const std::vector<Case> cases = {
      {"empty", {}, false, "", ""},
      {"only an extension", {}, true, R"(extension[ext:ext.count="0";] )", ""},
      {"slow first still first",
       {std::make_shared<Fake>("slow", attribute::Attributes{A("a", "x", "1")}, xerrors::Error(), 100ms),
        std::make_shared<Fake>("fast", attribute::Attributes{A("b", "y", "2")})},
       false,
       R"(slow[a:a.x="1";] fast[b:b.y="2";] )",
       ""},
      {"every attestor fails, extension still runs with nothing",
       {std::make_shared<Fake>("k8s", attribute::Attributes{A("k", "leak", "1")}, denied),
        std::make_shared<Fake>("unix\"x", attribute::Attributes{}, xerrors::New("boom"))},
       true,
       R"(k8s[]!workload attestor "k8s" failed: rpc error: code = Internal desc = no proc )"
       R"(unix"x[]!workload attestor "unix\"x" failed: boom extension[ext:ext.count="0";] )",
       ""},
      {"duplicates are kept",
       {std::make_shared<Fake>("one", attribute::Attributes{A("a", "x", "1")}),
        std::make_shared<Fake>("two", attribute::Attributes{A("a", "x", "2")})},
       true,
       R"(one[a:a.x="1";] two[a:a.x="2";] extension[ext:ext.count="2";] )",
       R"(a:a.x="1";a:a.x="2";)"},
  };
  for (const Case& tc : cases) {
    auto ext = std::make_shared<FakeExtension>();
    auto g = Group({}, tc.attestors, tc.with_extension ? ext : nullptr);
    std::vector<Result> rs;
    ASSERT_FALSE(g->AttestDetailed(xcontext::Context(), 42, &rs)) << tc.name;
    EXPECT_EQ(Describe(rs), tc.want) << tc.name;
    std::string given;
    for (const auto& a : ext->given) given += a.String() + ";";
    EXPECT_EQ(given, tc.want_extension_input) << tc.name;
    for (const auto& a : tc.attestors) EXPECT_EQ(static_cast<Fake&>(*a).seen_pid, 42) << tc.name;
  }
  // A status stays reachable through the group's wrapping.
  auto g = Group({}, {std::make_shared<Fake>("k8s", attribute::Attributes{}, denied)}, nullptr);
  std::vector<Result> rs;
  ASSERT_FALSE(g->AttestDetailed(xcontext::Context(), 1, &rs));
  EXPECT_EQ(xerrors::StatusCode(rs[0].Err), xerrors::Code::kInternal);
}

TEST(Group, AttestJoinsSuccessesAndWarnsPerFailure) {
  grpcruntime::testing::CapturedLog log;
  auto g = Group(log.log(),
                 {std::make_shared<Fake>("bad", attribute::Attributes{}, xerrors::New("nope")),
                  std::make_shared<Fake>("good", attribute::Attributes{A("a", "x", "1"), A("a", "y", "2")}),
                  std::make_shared<Fake>("worse", attribute::Attributes{}, xerrors::New("never"))},
                 nullptr);
  attribute::Attributes out;
  ASSERT_FALSE(g->Attest(xcontext::Context(), 7, &out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].value, "2");
  auto warns = log.WithMessage("Failed to collect all attributes for PID");
  // Failing attestors do not fail Attest; each gives one warning. The warnings are written from
  // the finished results, so their order is that of the list and can be checked by index.
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0]["error"], "workload attestor \"bad\" failed: nope");
  EXPECT_EQ(warns[1]["error"], "workload attestor \"worse\" failed: never");
  EXPECT_EQ(warns[0]["pid"], 7);
  EXPECT_EQ(g->Name(), "group");
}

TEST(Group, FailingExtensionFailsTheCallWithItsStatus) {
  auto ext = std::make_shared<FakeExtension>();
  ext->err = xerrors::Status(xerrors::Code::kPermissionDenied, "denied");
  auto g = Group({}, {std::make_shared<Fake>("good", attribute::Attributes{A("a", "x", "1")})}, ext);
  std::vector<Result> rs;
  xerrors::Error err = g->AttestDetailed(xcontext::Context(), 1, &rs);
  EXPECT_EQ(err.Message(), "extension workload attestor failed: rpc error: code = PermissionDenied desc = denied");
  EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kPermissionDenied);
  attribute::Attributes out;
  EXPECT_EQ(g->Attest(xcontext::Context(), 1, &out).Message(), err.Message());
  // The good attestor's attribute is lost too: Attest assigns its output only on success, so the
  // list stays empty.
  EXPECT_TRUE(out.empty());
}

// Each meets the others before it answers: run one after the other, none
// would ever see the rest.
struct Rendezvous final : WorkloadAttestor {
  // Waits up to 10 s for the others and then answers without error either way, so attestors run
  // one by one show up in met and not as a failed call. met needs no lock of its own, because the
  // finishing slot and the waiting caller pass through the same mutex in the group before the test
  // reads it.
  explicit Rendezvous(std::atomic<int>& arrived, int n) : arrived_(arrived), n_(n) {}
  xerrors::Error Attest(const xcontext::Context&, int, attribute::Attributes* out) override {
    arrived_++;
    met = testutil::Eventually([&] { return arrived_ >= n_; }, 10s);
    *out = {A("a", "x", "1")};
    return {};
  }
  std::string Name() const override { return "rendezvous"; }
  std::atomic<int>& arrived_;
  int n_;
  bool met = false;
};

TEST(Group, AttestorsRunInParallelAndAFastFailureDoesNotCutTheCallShort) {
  std::atomic<int> arrived{0};
  std::vector<std::shared_ptr<Rendezvous>> rs4;
  std::vector<std::shared_ptr<WorkloadAttestor>> as;
  // The failing attestor takes slot 0, which runs on the calling thread, so the four others need
  // four executor threads at the same moment. Its error is there before they are done.
  as.push_back(std::make_shared<Fake>("fails", attribute::Attributes{}, xerrors::New("fast")));
  for (int i = 0; i < 4; ++i) {
    rs4.push_back(std::make_shared<Rendezvous>(arrived, 4));
    as.push_back(rs4.back());
  }
  auto g = Group({}, as, nullptr);
  std::vector<Result> rs;
  ASSERT_FALSE(g->AttestDetailed(xcontext::Context(), 1, &rs));
  ASSERT_EQ(rs.size(), 5u);
  EXPECT_TRUE(rs[0].Err);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(rs4[i]->met) << i;
    EXPECT_EQ(rs[i + 1].Attributes.size(), 1u) << "the slow ones finished";
  }
}

// Group calls made from every thread of the shared executor at once (as
// credential stream turns do) finish: their attestors cannot wait in the
// queue behind the very callers that wait for them.
TEST(Group, CallsFromAFullExecutorFinish) {
  xcontext::Executor& executor = xcontext::Executor::Shared();
  auto g = Group({},
                 {std::make_shared<Fake>("a", attribute::Attributes{A("a", "x", "1")}),
                  std::make_shared<Fake>("b", attribute::Attributes{A("b", "y", "2")}),
                  std::make_shared<Fake>("c", attribute::Attributes{A("c", "z", "3")})},
                 nullptr);
  // Twice as many callers as threads, so half of them are still queued while the first half fan
  // out. With 8 threads, the 8 running callers post 16 tasks behind 8 waiting callers and no
  // thread is free for them; the calls finish because a caller on an executor thread takes its own
  // unclaimed slots.
  const int callers = static_cast<int>(executor.max_threads()) * 2;
  const int hold = static_cast<int>(executor.max_threads());
  // Shared with the tasks, which outlive the test when it fails.
  struct Counts {
    std::atomic<int> arrived{0}, done{0}, complete{0};
  };
  auto n = std::make_shared<Counts>();
  for (int i = 0; i < callers; ++i) {
    executor.Post([n, g, hold] {
      // Hold every executor thread before any call fans out.
      n->arrived++;
      (void)testutil::Eventually([&] { return n->arrived >= hold; }, 10s);
      std::vector<Result> rs;
      // done rises even when a call fails, so a wrong result is reported by the complete count and
      // not as a timeout.
      if (!g->AttestDetailed(xcontext::Context(), 3, &rs) && rs.size() == 3 && !rs[2].Err) n->complete++;
      n->done++;
    });
  }
  ASSERT_EVENTUALLY(n->done == callers);
  EXPECT_EQ(n->complete, callers);
}

}  // namespace
}  // namespace kelto::workloadattestor

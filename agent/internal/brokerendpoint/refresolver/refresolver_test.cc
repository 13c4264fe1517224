/*
 * Exercises the registry, the pod resolver and the pid resolver through the Resolver interface,
 * with fakes standing in for the attestors. Where a workload is resolved, Validate first fills a
 * ParsedReference, Resolve then stores its pins in it, and Key reads them back. The pins live in
 * that parsed reference, so reusing one shows how a changed workload is refused, while validating
 * again starts without pins. The pid tests use real child processes and /proc, except where a
 * pinner that fails on request replaces the real one.
 */
#include "agent/internal/brokerendpoint/refresolver/refresolver.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <mutex>
#include <thread>

#include "agent/internal/peertracker/peertracker.h"
#include "protos/agent/v1/brokerapi/api.pb.h"
#include "tests/testutil/children.h"
#include "tests/testutil/eventually.h"

namespace kelto::refresolver {
namespace {

using xerrors::Code;
using namespace std::chrono_literals;

// An xerrors::Error is true when it holds an error, so EXPECT_FALSE here means that the dotted
// name parsed. The same reading applies to the other checks on returned errors below.
attribute::Attribute Attr(const std::string& dotted, const std::string& value) {
  attribute::Attribute a;
  EXPECT_FALSE(attribute::ParseName(dotted, &a.name));
  a.value = value;
  return a;
}

// Hands out a null redactor from a source that is not null. The pid test below still gets both of
// its attributes in the report, so a null redactor must leave them as they are.
struct NoRedactor : endpoints::AttributeRedactor {
  std::shared_ptr<const attribute::Redactor> GetAttributeRedactor() const override { return nullptr; }
};

// Answers every reference with the pod it currently has under that name.
struct FakePods : k8s::ReferenceAttestor {
  std::mutex mu;
  // When empty, the uid attribute is left out of the answer altogether, not sent with an empty
  // value.
  std::string uid = "uid-1";
  xerrors::Error err;
  // In call order, and including calls that then fail, because the reference is stored before err
  // is looked at.
  std::vector<k8s::PodReference> asked;
  xerrors::Error AttestReference(const xcontext::Context&, const k8s::PodReference& ref,
                                 attribute::Attributes* out) override {
    std::lock_guard lk(mu);
    asked.push_back(ref);
    if (err) return err;
    if (!uid.empty()) out->push_back(Attr("kubernetes.pod.uid", uid));
    out->push_back(Attr("kubernetes.pod.name", "web"));
    return {};
  }
};

// Gives the same answer for any process id. A test therefore changes the identity of a process by
// changing attrs between two calls to Resolve.
struct FakeProcesses : workloadattestor::WorkloadAttestor {
  std::mutex mu;
  attribute::Attributes attrs = {Attr("linux.user.id", "0")};
  xerrors::Error err;
  xerrors::Error Attest(const xcontext::Context&, int, attribute::Attributes* out) override {
    std::lock_guard lk(mu);
    if (err) return err;
    *out = attrs;
    return {};
  }
  std::string Name() const override { return "group"; }
};

// The key message stays unset when both namespace and name are empty, which makes a reference by
// uid alone. If either is given, both are written, so the validation table can send a half-filled
// key. PackFrom also writes the type URL, with the type.googleapis.com/ prefix that the registry
// looks up.
google::protobuf::Any PodRef(const std::string& plural, const std::string& group, const std::string& ns,
                             const std::string& name, const std::string& uid) {
  spiffe::broker::KubernetesObjectReference r;
  r.mutable_type()->set_plural(plural);
  r.mutable_type()->set_group(group);
  if (!ns.empty() || !name.empty()) {
    r.mutable_key()->set_namespace_(ns);
    r.mutable_key()->set_name(name);
  }
  r.set_uid(uid);
  google::protobuf::Any any;
  any.PackFrom(r);
  return any;
}

// Takes the number unchecked, so that tests can send 0 or a negative pid.
google::protobuf::Any PIDRef(int pid) {
  spiffe::broker::WorkloadPIDReference r;
  r.set_pid(pid);
  google::protobuf::Any any;
  any.PackFrom(r);
  return any;
}

// An error without a status comes back with a "(no status) " prefix, so a plain error cannot pass
// for a status that carries the same text.
std::string StatusMessage(const xerrors::Error& err) {
  const xerrors::StatusDetail* s = xerrors::FindStatus(err);
  return s ? s->message : "(no status) " + err.String();
}

TEST(RegistryTest, ConstructionAndLookup) {
  std::shared_ptr<const Resolver> pod, pid;
  auto redactor = std::make_shared<NoRedactor>();
  // Construction fails on a missing dependency, long before a reference arrives. These are plain
  // errors without a status, hence the comparison through String.
  EXPECT_EQ(NewKubernetesPodResolver(nullptr, redactor, &pod).String(), "refresolver: attestor must not be nil");
  EXPECT_EQ(NewKubernetesPodResolver(std::make_shared<FakePods>(), nullptr, &pod).String(),
            "refresolver: redactor must not be nil");
  EXPECT_EQ(NewPIDResolver(std::make_shared<FakeProcesses>(), redactor, nullptr, &pid).String(),
            "refresolver: process pinner must not be nil");
  ASSERT_FALSE(NewKubernetesPodResolver(std::make_shared<FakePods>(), redactor, &pod));
  ASSERT_FALSE(NewPIDResolver(std::make_shared<FakeProcesses>(), redactor, NewProcessPinner(), &pid));
  EXPECT_EQ(pod->TypeURL(), "type.googleapis.com/spiffe.broker.KubernetesObjectReference");
  EXPECT_EQ(pid->TypeURL(), "type.googleapis.com/spiffe.broker.WorkloadPIDReference");
  EXPECT_TRUE(pod->LocalOnly() && pid->LocalOnly());

  std::shared_ptr<const Registry> reg;
  // The third entry repeats the type URL of the first. Construction fails as a whole and does not
  // keep one of the two.
  EXPECT_EQ(Registry::New({pod, pid, pod}, &reg).String(),
            "refresolver: duplicate resolver registration for type URL "
            "\"type.googleapis.com/spiffe.broker.KubernetesObjectReference\"");
  ASSERT_FALSE(Registry::New({pod, pid}, &reg));

  spiffe::broker::WorkloadReference ref;
  std::shared_ptr<const Resolver> got;
  struct Case {
    const char* name;
    std::function<void(spiffe::broker::WorkloadReference&)> set;
    std::string want;  // empty: found
  } cases[] = {
      {"no reference", [](auto&) {}, "WORKLOAD_REFERENCE_INVALID: missing reference"},
      {"no type url", [](auto& r) { r.mutable_reference()->set_value("x"); },
       "WORKLOAD_REFERENCE_INVALID: missing reference type URL"},
      {"unknown type", [](auto& r) { r.mutable_reference()->set_type_url("type.googleapis.com/x.Y"); },
       "WORKLOAD_REFERENCE_INVALID: unrecognized reference type \"type.googleapis.com/x.Y\""},
      {"pid", [](auto& r) { *r.mutable_reference() = PIDRef(1); }, ""},
  };
  for (const Case& c : cases) {
    spiffe::broker::WorkloadReference r;
    c.set(r);
    xerrors::Error err = reg->ResolverFor(&r, &got);
    if (c.want.empty()) {
      ASSERT_FALSE(err) << c.name;
      // Compares pointers: the registry must hand back the very resolver it was built with.
      EXPECT_EQ(got, pid);
      continue;
    }
    EXPECT_EQ(xerrors::StatusCode(err), Code::kInvalidArgument) << c.name;
    EXPECT_EQ(StatusMessage(err), c.want) << c.name;
  }
  // A null reference gets the same answer as one whose Any was never set.
  EXPECT_EQ(StatusMessage(reg->ResolverFor(nullptr, &got)), "WORKLOAD_REFERENCE_INVALID: missing reference");
}

// The rules behind the table: a uid alone is enough, and so are namespace and name together. A
// namespace without a name counts as no key at all, while a name without a namespace has an error
// of its own. The type is compared exactly, so "Pods" fails, and the core group must be written
// "core" although Kubernetes itself spells it as the empty string.
TEST(PodResolverTest, ValidationTable) {
  auto pods = std::make_shared<FakePods>();
  std::shared_ptr<const Resolver> r;
  ASSERT_FALSE(NewKubernetesPodResolver(pods, std::make_shared<NoRedactor>(), &r));
  struct Case {
    const char* name;
    google::protobuf::Any ref;
    std::string want;  // empty: valid
  } cases[] = {
      {"uid only", PodRef("pods", "core", "", "", "u1"), ""},
      {"namespace and name", PodRef("pods", "core", "ns", "web", ""), ""},
      {"all three", PodRef("pods", "core", "ns", "web", "u1"), ""},
      {"namespace only", PodRef("pods", "core", "ns", "", ""),
       "WORKLOAD_REFERENCE_INVALID: at least one of key or uid must be set"},
      {"nothing", PodRef("pods", "core", "", "", ""),
       "WORKLOAD_REFERENCE_INVALID: at least one of key or uid must be set"},
      {"name without namespace", PodRef("pods", "core", "", "web", ""),
       "WORKLOAD_REFERENCE_INVALID: key.namespace is required when key.name is set"},
      {"plural case", PodRef("Pods", "core", "ns", "web", ""),
       "WORKLOAD_REFERENCE_INVALID: unsupported reference type \"Pods\"/\"core\", expected pods/core"},
      {"empty group", PodRef("pods", "", "ns", "web", ""),
       "WORKLOAD_REFERENCE_INVALID: unsupported reference type \"pods\"/\"\", expected pods/core"},
  };
  for (const Case& c : cases) {
    ParsedReference parsed;
    xerrors::Error err = r->Validate(c.ref, &parsed);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.String();
      continue;
    }
    EXPECT_EQ(xerrors::StatusCode(err), Code::kInvalidArgument) << c.name;
    EXPECT_EQ(StatusMessage(err), c.want) << c.name;
  }
  ParsedReference parsed;
  xerrors::Error err = r->Validate(PIDRef(3), &parsed);
  EXPECT_EQ(xerrors::StatusCode(err), Code::kInvalidArgument);
  // A search that may only match at position 0 is a test for a prefix. The full text of the
  // mismatch is compared in the malformed-reference test.
  EXPECT_EQ(StatusMessage(err).rfind("WORKLOAD_REFERENCE_INVALID: ", 0), 0u) << StatusMessage(err);
}

// A reference of the right type whose bytes do not parse says so, through
// the registry as the broker service reaches the resolvers.
TEST(RegistryTest, MalformedReferenceReportsTheParseFailure) {
  auto redactor = std::make_shared<NoRedactor>();
  std::shared_ptr<const Resolver> pod, pid;
  ASSERT_FALSE(NewKubernetesPodResolver(std::make_shared<FakePods>(), redactor, &pod));
  ASSERT_FALSE(NewPIDResolver(std::make_shared<FakeProcesses>(), redactor, NewProcessPinner(), &pid));
  std::shared_ptr<const Registry> reg;
  ASSERT_FALSE(Registry::New({pod, pid}, &reg));
  struct Case {
    std::string type_url, want;
  } cases[] = {
      {kPodReferenceTypeURL,
       "WORKLOAD_REFERENCE_INVALID: cannot parse spiffe.broker.KubernetesObjectReference: invalid wire-format data"},
      {kPIDReferenceTypeURL,
       "WORKLOAD_REFERENCE_INVALID: cannot parse spiffe.broker.WorkloadPIDReference: invalid wire-format data"},
  };
  for (const Case& c : cases) {
    spiffe::broker::WorkloadReference ref;
    ref.mutable_reference()->set_type_url(c.type_url);
    ref.mutable_reference()->set_value(std::string("\x0a\xff\xff\xff", 4));  // a length beyond the bytes
    std::shared_ptr<const Resolver> r;
    // The lookup goes by type URL alone and does not read the value, so it succeeds even for these
    // bytes. The failure belongs to Validate.
    ASSERT_FALSE(reg->ResolverFor(&ref, &r)) << c.type_url;
    ParsedReference parsed;
    xerrors::Error err = r->Validate(ref.reference(), &parsed);
    EXPECT_EQ(xerrors::StatusCode(err), Code::kInvalidArgument) << c.type_url;
    EXPECT_EQ(StatusMessage(err), c.want);
  }
  // A resolver handed the other type still names the mismatch.
  ParsedReference parsed;
  // The bytes are valid here and the type is not, so the message must name both types and must not
  // speak of a parse failure.
  EXPECT_EQ(StatusMessage(pod->Validate(PIDRef(3), &parsed)),
            "WORKLOAD_REFERENCE_INVALID: mismatched message type: got "
            "\"type.googleapis.com/spiffe.broker.WorkloadPIDReference\" want "
            "\"type.googleapis.com/spiffe.broker.KubernetesObjectReference\"");
}

// Covers the life of one pod reference, from no pin to a pinned uid to a refusal, and then how
// errors of the attestor reach the broker.
TEST(PodResolverTest, PinsTheFirstPodAndMapsAttestorErrors) {
  auto pods = std::make_shared<FakePods>();
  std::shared_ptr<const Resolver> r;
  ASSERT_FALSE(NewKubernetesPodResolver(pods, std::make_shared<NoRedactor>(), &r));
  ParsedReference parsed;
  ASSERT_FALSE(r->Validate(PodRef("pods", "core", "ns", "web", ""), &parsed));
  std::string key;
  // Validating is not enough for a key. The uid comes from attestation, and this reference names
  // the pod only by namespace and name.
  EXPECT_EQ(r->Key(parsed, &key).String(), "refresolver: pod reference has not been resolved");
  attestor::Report rep;
  ASSERT_FALSE(r->Resolve({}, parsed, &rep));
  EXPECT_EQ(pods->asked.back().Namespace, "ns");
  EXPECT_EQ(pods->asked.back().Name, "web");
  ASSERT_FALSE(r->Key(parsed, &key));
  // The key is the attested uid, not the name, so two pods that bear the same name in turn do not
  // share a cache entry.
  EXPECT_EQ(key, "uid-1");

  // The pod was replaced by another of the same name.
  pods->uid = "uid-2";
  // Same parsed reference, so the pin from the first Resolve is still there: uid-2 now meets the
  // pinned uid-1.
  xerrors::Error err = r->Resolve({}, parsed, &rep);
  EXPECT_EQ(xerrors::StatusCode(err), Code::kFailedPrecondition);
  EXPECT_EQ(StatusMessage(err), "pod uid \"uid-2\" does not match pinned uid \"uid-1\"");

  // NotFound and InvalidArgument keep their code and gain the prefix a broker looks for. This
  // holds through a wrap too, where the message becomes the whole wrapped text. Other codes, such
  // as Unavailable, pass without a prefix.
  struct Case {
    xerrors::Error from;
    Code code;
    std::string want;
  } cases[] = {
      {xerrors::Status(Code::kNotFound, "no pod"), Code::kNotFound, "WORKLOAD_NOT_FOUND: no pod"},
      {xerrors::Status(Code::kInvalidArgument, "bad"), Code::kInvalidArgument, "WORKLOAD_REFERENCE_INVALID: bad"},
      {xerrors::Wrap(xerrors::Status(Code::kNotFound, "no pod"), "reference attestation"), Code::kNotFound,
       "WORKLOAD_NOT_FOUND: reference attestation: rpc error: code = NotFound desc = no pod"},
      {xerrors::Status(Code::kUnavailable, "switched off"), Code::kUnavailable, "switched off"},
  };
  for (const Case& c : cases) {
    pods->err = c.from;
    ParsedReference p;
    // A fresh reference for each case, so that the uid-1 pinned above cannot turn the result into
    // a mismatch.
    ASSERT_FALSE(r->Validate(PodRef("pods", "core", "", "", "u"), &p));
    err = r->Resolve({}, p, &rep);
    EXPECT_EQ(xerrors::StatusCode(err), c.code) << c.want;
    EXPECT_EQ(StatusMessage(err), c.want);
  }
  pods->err = xerrors::New("plain failure");
  ParsedReference p;
  ASSERT_FALSE(r->Validate(PodRef("pods", "core", "", "", "u"), &p));
  // With no status to map, the error arrives unchanged.
  EXPECT_EQ(r->Resolve({}, p, &rep).String(), "plain failure");

  pods->err = {};
  pods->uid = "";
  // Attestation succeeds here but yields no uid. Without one there is nothing to pin or to build a
  // key from, so the workload counts as not found.
  err = r->Resolve({}, p, &rep);
  EXPECT_EQ(StatusMessage(err), "WORKLOAD_NOT_FOUND: resolved attributes carry no kubernetes.pod.uid");
}

using testutil::Reap;
using testutil::SpawnSleeper;

// Follows one child process through its life: refused ids first, then the pin, a changed identity
// under the same pid, a failing attestor, and finally the exit of the process.
TEST(PIDResolverTest, PinsTheProcessAndItsKubernetesIdentity) {
  auto procs = std::make_shared<FakeProcesses>();
  std::shared_ptr<const Resolver> r;
  ASSERT_FALSE(NewPIDResolver(procs, std::make_shared<NoRedactor>(), NewProcessPinner(), &r));
  ParsedReference parsed;
  for (int bad : {0, -4}) {
    xerrors::Error err = r->Validate(PIDRef(bad), &parsed);
    EXPECT_EQ(xerrors::StatusCode(err), Code::kInvalidArgument);
    EXPECT_EQ(StatusMessage(err),
              "WORKLOAD_REFERENCE_INVALID: pid must be a positive integer, got " + std::to_string(bad));
  }

  // The agent's own process, by its id or a thread's.
  std::atomic<pid_t> tid{0};
  std::atomic<bool> stop{false};
  // Keeps a second thread alive, because its id must exist while Validate looks at it. On Linux a
  // thread id can also be opened under /proc, so it would otherwise pass for a separate process.
  std::thread worker([&] {
    tid = gettid();
    while (!stop) std::this_thread::sleep_for(1ms);
  });
  // The id is known only once the thread has run, and 0 would be refused for another reason.
  EXPECT_EVENTUALLY(tid != 0);
  for (pid_t own : {getpid(), tid.load()}) {
    xerrors::Error err = r->Validate(PIDRef(own), &parsed);
    EXPECT_EQ(xerrors::StatusCode(err), Code::kPermissionDenied) << own;
    EXPECT_EQ(StatusMessage(err), "WORKLOAD_NOT_ENTITLED: pid " + std::to_string(own) + " is the agent's own process");
  }
  // Must come before the join, since the thread loops until it sees the flag.
  stop = true;
  worker.join();

  pid_t child = SpawnSleeper();
  ASSERT_FALSE(r->Validate(PIDRef(child), &parsed));
  std::string key;
  EXPECT_EQ(r->Key(parsed, &key).String(), "refresolver: pid reference has not been resolved");
  attestor::Report rep;
  procs->attrs = {Attr("kubernetes.pod.uid", "u1"), Attr("kubernetes.container.name", "app")};
  ASSERT_FALSE(r->Resolve({}, parsed, &rep));
  EXPECT_EQ(rep.Attributes.size(), 2u);
  ASSERT_FALSE(r->Key(parsed, &key));
  std::vector<std::string> stat;
  ASSERT_FALSE(peertracker::ReadTaskStatFields(child, &stat));
  // The fields count from zero, so index 21 is field 22 of /proc/<pid>/stat, the start time in
  // clock ticks. A child 4242 started at tick 98765 has the key "4242/98765", which a later
  // process under the same pid would not share.
  EXPECT_EQ(key, std::to_string(child) + "/" + stat[21]);

  procs->attrs = {Attr("kubernetes.pod.uid", "u1"), Attr("kubernetes.container.name", "sidecar")};
  // The pod is unchanged and only the container differs, which is enough to refuse. The failure
  // leaves the pins alone: the next check still reports u1 as the pinned uid.
  xerrors::Error err = r->Resolve({}, parsed, &rep);
  EXPECT_EQ(xerrors::StatusCode(err), Code::kFailedPrecondition);
  EXPECT_EQ(StatusMessage(err),
            "container \"sidecar\" does not match pinned container \"app\" for pid " + std::to_string(child));
  procs->attrs = {Attr("kubernetes.pod.uid", "u2")};
  EXPECT_EQ(StatusMessage(r->Resolve({}, parsed, &rep)),
            "pod uid \"u2\" does not match pinned uid \"u1\" for pid " + std::to_string(child));
  // Absent attributes are not compared.
  procs->attrs = {Attr("linux.user.id", "0")};
  EXPECT_FALSE(r->Resolve({}, parsed, &rep));

  procs->err = xerrors::New("no bus");
  err = r->Resolve({}, parsed, &rep);
  // The attestor's plain error becomes Unauthenticated, not NotFound, because the pinned process
  // is still there.
  EXPECT_EQ(xerrors::StatusCode(err), Code::kUnauthenticated);
  EXPECT_EQ(StatusMessage(err), "failed to attest pid: no bus");
  procs->err = {};

  Reap(child);
  err = r->Resolve({}, parsed, &rep);
  EXPECT_EQ(xerrors::StatusCode(err), Code::kNotFound);
  // Only the beginning is compared; what follows the colon is the cause reported by the pin.
  EXPECT_EQ(StatusMessage(err).rfind("WORKLOAD_NOT_FOUND: process " + std::to_string(child) + " has exited: ", 0), 0u)
      << StatusMessage(err);

  // A fresh reference to a pid with no process.
  ASSERT_FALSE(r->Validate(PIDRef(child), &parsed));
  // With no pin to verify, pinning itself fails, hence "no such process" where the pinned
  // reference above said "has exited".
  err = r->Resolve({}, parsed, &rep);
  EXPECT_EQ(xerrors::StatusCode(err), Code::kNotFound);
  EXPECT_EQ(StatusMessage(err), "WORKLOAD_NOT_FOUND: no such process " + std::to_string(child));
}

// Returns err and leaves the out pointer untouched, so it stands for pinners that fail, whatever
// the real platform can do.
struct FailingPinner : ProcessPinner {
  xerrors::Error err;
  xerrors::Error Pin(int64_t, std::shared_ptr<const ProcessPin>*) const override { return err; }
};

TEST(PIDResolverTest, PinnerFailures) {
  auto pinner = std::make_shared<FailingPinner>();
  std::shared_ptr<const Resolver> r;
  ASSERT_FALSE(NewPIDResolver(std::make_shared<FakeProcesses>(), std::make_shared<NoRedactor>(), pinner, &r));
  // The first two causes sit inside a join and a wrap, so the resolver has to match the sentinels
  // and not the text. For those two the broker gets a fixed message, while an unknown cause is
  // kept in an Internal error.
  struct Case {
    xerrors::Error err;
    Code code;
    std::string want;
  } cases[] = {
      {xerrors::Join(xerrors::New("unsupported platform"), ErrPinningUnsupported()), Code::kUnimplemented,
       "pid references require a platform with process pinning"},
      {xerrors::Wrap(ErrNoSuchProcess(), "pin"), Code::kNotFound, "WORKLOAD_NOT_FOUND: no such process 7"},
      {xerrors::New("permission denied"), Code::kInternal, "refresolver: could not pin process 7: permission denied"},
  };
  for (const Case& c : cases) {
    pinner->err = c.err;
    ParsedReference parsed;
    // Nothing needs to run under pid 7: Validate accepts the number and the pinner fails before a
    // process matters.
    ASSERT_FALSE(r->Validate(PIDRef(7), &parsed));
    attestor::Report rep;
    xerrors::Error err = r->Resolve({}, parsed, &rep);
    EXPECT_EQ(xerrors::StatusCode(err), c.code) << c.want;
    EXPECT_EQ(StatusMessage(err), c.want);
  }
}

// Inside a private pid namespace the next pid can be chosen, so a pinned
// pid can be handed to a new process on purpose.
TEST(PIDResolverTest, ReusedPidInPrivateNamespace) {
  // The test runs itself again inside the namespace. The variable tells the inner run to do the
  // work and keeps it from starting yet another one.
  if (std::getenv("KELTO_REFRESOLVER_PIDNS") == nullptr) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    // --fork is needed because unshare itself stays in the old pid namespace and only its children
    // enter the new one. --mount-proc gives them a /proc with the new ids, which the pinner reads.
    // Errors go to the same pipe, so the skip check below can see them.
    const std::string cmd = "KELTO_REFRESOLVER_PIDNS=1 unshare --pid --fork --mount-proc " + self +
                            " --gtest_filter=PIDResolverTest.ReusedPidInPrivateNamespace 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = pclose(p);
    if (out.find("unshare failed") != std::string::npos || out.find("unshare:") != std::string::npos) {
      GTEST_SKIP() << "no private pid namespace here: " << out;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    // Exit status 0 is not proof enough: a filter that matches no test, or a skipped test, also
    // ends with 0.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return;
  }
  auto procs = std::make_shared<FakeProcesses>();
  std::shared_ptr<const Resolver> r;
  ASSERT_FALSE(NewPIDResolver(procs, std::make_shared<NoRedactor>(), NewProcessPinner(), &r));
  pid_t first = SpawnSleeper();
  ParsedReference parsed;
  ASSERT_FALSE(r->Validate(PIDRef(first), &parsed));
  attestor::Report rep;
  ASSERT_FALSE(r->Resolve({}, parsed, &rep));
  Reap(first);
  std::this_thread::sleep_for(50ms);  // another start time, whatever the clock tick
  // The kernel continues after the number written here, so with first at 12 the file gets 11 and
  // the next process is 12. The stream is a temporary, closed and flushed at the end of the
  // statement, before the next spawn.
  std::ofstream(std::string("/proc/sys/kernel/ns_last_pid")) << (first - 1);
  pid_t second = SpawnSleeper();
  ASSERT_EQ(second, first) << "the pid namespace did not hand out the same pid";
  xerrors::Error err = r->Resolve({}, parsed, &rep);
  // A process does exist under the pid, so this is FailedPrecondition and not the NotFound of a
  // process that has exited.
  EXPECT_EQ(xerrors::StatusCode(err), Code::kFailedPrecondition);
  EXPECT_EQ(StatusMessage(err).rfind("pid " + std::to_string(first) + " no longer names the pinned process: ", 0), 0u)
      << StatusMessage(err);
  Reap(second);
}

}  // namespace
}  // namespace kelto::refresolver

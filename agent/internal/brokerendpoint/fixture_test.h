// What the broker tests share: a trust domain with its CA and bundles, the
// agent's serving SVID, fake minters, fake attestors over real processes,
// and a configuration cache holding the broker policy.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "agent/internal/brokerendpoint/server.h"
#include "agent/internal/brokerendpoint/service.h"
#include "agent/internal/config/cache.h"
#include "common/clock/fake.h"
#include "common/pemutil/pem.h"
#include "common/spiffe/spiffetest/spiffetest.h"
#include "common/telemetry/exposition.h"
#include "protos/agent/v1/brokerapi/api.pb.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/gate.h"
#include "tests/testutil/tempdir.h"

namespace kelto::brokerendpoint::testing {

using spiffe::RequireIDFromString;
using spiffe::RequireTrustDomainFromString;

// A dotted name is split into its parts: "test.workload" becomes {"test", "workload"}, the form
// FakeX509Minter compares against.
inline attribute::Attribute Attr(const std::string& dotted, const std::string& value) {
  attribute::Attribute a;
  EXPECT_FALSE(attribute::ParseName(dotted, &a.name));
  a.value = value;
  return a;
}

// Without a status the text gets a marker in front, so a comparison with an expected status
// message fails and still prints the error.
inline std::string StatusMessage(const xerrors::Error& err) {
  const xerrors::StatusDetail* s = xerrors::FindStatus(err);
  return s ? s->message : "(no status) " + err.String();
}

// Mints an SVID named after the workload's "test.workload" attribute.
struct FakeX509Minter : credrecords::X509SVIDMinter {
  // Borrowed, not copied: the CA must outlive the minter. Env ensures this by declaring ca before
  // x509.
  const spiffetest::CA& ca;
  std::atomic<int> mints{0};
  explicit FakeX509Minter(const spiffetest::CA& c) : ca(c) {}
  xerrors::Error MintX509SVID(const xcontext::Context&, const attestor::Report& report,
                              credrecords::MintX509SVIDResult* out) override {
    // Counted on entry; tests can tell from it whether an SVID was minted again or reused.
    mints++;
    std::string name = "unknown";
    for (const auto& a : report.Attributes) {
      if (a.name.size() == 2 && a.name[0] == "test" && a.name[1] == "workload") name = a.value;
    }
    out->SVID.ID = RequireIDFromString("spiffe://example.org/" + name);
    // A new key per call, so two mints for the same workload give distinguishable SVIDs.
    out->SVID.PrivateKey = spiffetest::NewKey();
    out->SVID.Certificates = {ca.IssueSVID(out->SVID.ID, out->SVID.PrivateKey)};
    out->KeySetID = "ks1";
    return {};
  }
};

struct FakeJWTMinter : JWTMinter {
  // MintJWTSVID reads id and err and writes audiences under this mutex, so a test that touches
  // them while calls may be running has to take it too.
  std::mutex mu;
  std::string id = "spiffe://example.org/jwt-workload";
  xerrors::Error err;
  std::vector<std::string> audiences;
  xerrors::Error MintJWTSVID(const xcontext::Context&, const std::vector<std::string>& aud, const attestor::Report&,
                             spiffe::ID* out, std::string* token) override {
    std::lock_guard lk(mu);
    // A configured error returns before audiences is updated, leaving the value from the last
    // successful call.
    if (err) return err;
    audiences = aud;
    *out = RequireIDFromString(id);
    *token = "header.payload.signature";
    return {};
  }
};

// Attests any live process as "test.workload" = "pid-<pid>". While held,
// every attestation waits for Release, deaf to cancellation.
struct FakeProcessAttestor : workloadattestor::WorkloadAttestor {
  std::atomic<int> calls{0};
  testutil::Gate gate;
  xerrors::Error Attest(const xcontext::Context&, int pid, attribute::Attributes* out) override {
    // The gate comes before the counter, so calls counts attestations that got through, not ones
    // still held.
    gate.Pass();
    calls++;
    // The pid is echoed into the value, which FakeX509Minter turns into the path of the SPIFFE ID.
    // This ties a minted SVID to the process it was minted for.
    out->push_back(Attr("test.workload", "pid-" + std::to_string(pid)));
    return {};
  }
  std::string Name() const override { return "group"; }
};

struct FakePodAttestor : k8s::ReferenceAttestor {
  xerrors::Error AttestReference(const xcontext::Context&, const k8s::PodReference& ref,
                                 attribute::Attributes* out) override {
    // A reference without a UID gets one made from its name: Name "web" gives "uid-web", while a
    // given UID is passed on unchanged.
    out->push_back(Attr("kubernetes.pod.uid", ref.UID.empty() ? "uid-" + ref.Name : ref.UID));
    // The "pod-" prefix keeps IDs minted for pods apart from the "pid-" ones of
    // FakeProcessAttestor.
    out->push_back(Attr("test.workload", "pod-" + ref.Name));
    return {};
  }
};

// decltype takes the parameter type from the snapshot's own field, so the helper follows a change
// to that field.
inline std::shared_ptr<const agentconfig::BrokerPolicySnapshot> Brokers(
    decltype(agentconfig::BrokerPolicySnapshot::Brokers) m) {
  auto p = std::make_shared<agentconfig::BrokerPolicySnapshot>();
  p->Brokers = std::move(m);
  return p;
}

// PackFrom stores the message's type URL next to its bytes; the type URL is how a receiver tells
// this reference from the one PodRef makes.
inline google::protobuf::Any PIDRef(int pid) {
  ::spiffe::broker::WorkloadPIDReference r;
  r.set_pid(pid);
  google::protobuf::Any any;
  any.PackFrom(r);
  return any;
}

inline google::protobuf::Any PodRef(const std::string& ns, const std::string& name) {
  ::spiffe::broker::KubernetesObjectReference r;
  // The UID is left unset, so the pod is identified by namespace and name.
  r.mutable_type()->set_plural("pods");
  r.mutable_type()->set_group("core");
  // The trailing underscore is protobuf's escape for a field whose name is a C++ keyword.
  r.mutable_key()->set_namespace_(ns);
  r.mutable_key()->set_name(name);
  google::protobuf::Any any;
  any.PackFrom(r);
  return any;
}

using testutil::WriteFile;

// Holds the state behind one broker server and the handles a test uses to change it. Declaration
// order matters: dir reads tmp, and x509 keeps a reference to ca. Configurations from MakeConfig
// point back into this object, so it must outlive any server built from them.
struct Env {
  testutil::TempDir tmp{"broker"};
  std::string dir = tmp.path();
  spiffetest::CA ca = spiffetest::CA::New(RequireTrustDomainFromString("example.org"));
  spiffetest::CA federated = spiffetest::CA::New(RequireTrustDomainFromString("other.org"));
  spiffe::KeyPtr jwtKey = spiffetest::NewKey();
  std::shared_ptr<bundlecache::Cache> bundles = std::make_shared<bundlecache::Cache>();
  // Starts at the real current time, the same time base in which freshly issued certificates are
  // dated.
  std::shared_ptr<clock::FakeBackend> fake = std::make_shared<clock::FakeBackend>(std::chrono::system_clock::now());
  std::shared_ptr<agentconfig::Cache> policy = std::make_shared<agentconfig::Cache>();
  std::shared_ptr<FakeX509Minter> x509 = std::make_shared<FakeX509Minter>(ca);
  std::shared_ptr<FakeJWTMinter> jwt = std::make_shared<FakeJWTMinter>();
  // Shared with the PID resolver built in the constructor, so holding its gate or reading calls
  // affects and observes the attestations made through the registry.
  std::shared_ptr<FakeProcessAttestor> procs = std::make_shared<FakeProcessAttestor>();
  std::shared_ptr<const refresolver::Registry> registry;
  // Null until Serve is called. Atomic because a test may replace the SVID while server threads
  // read it through SVIDSource.
  std::atomic<std::shared_ptr<const spiffe::X509SVID>> serving;
  telemetry::Registry reg;

  struct NoRedactor : endpoints::AttributeRedactor {
    std::shared_ptr<const attribute::Redactor> GetAttributeRedactor() const override { return nullptr; }
  };

  Env() {
    // Binding a Unix socket does not create its parent directory, so both must exist before a
    // server uses the paths in MakeConfig.
    std::filesystem::create_directories(dir + "/broker");
    std::filesystem::create_directories(dir + "/workload");
    std::shared_ptr<const refresolver::Resolver> pod, pid;
    auto redactor = std::make_shared<NoRedactor>();
    EXPECT_FALSE(refresolver::NewKubernetesPodResolver(std::make_shared<FakePodAttestor>(), redactor, &pod));
    EXPECT_FALSE(refresolver::NewPIDResolver(procs, redactor, refresolver::NewProcessPinner(), &pid));
    EXPECT_FALSE(refresolver::Registry::New({pod, pid}, &registry));
    // The starting policy has a single broker entry; a test that needs another calls SetPolicy
    // again.
    SetPolicy({{"spiffe://example.org/broker", {"*"}}});
  }

  std::string Sock() const { return dir + "/broker/broker.sock"; }

  // Builds a fresh Snapshot with nothing but the broker policy filled in, so earlier brokers are
  // not merged into the new map.
  void SetPolicy(decltype(agentconfig::BrokerPolicySnapshot::Brokers) m) {
    agentconfig::Snapshot s;
    s.BrokerPolicy = Brokers(std::move(m));
    policy->Update(s);
  }
  // Not called by the constructor, so a test decides when bundles first appear. The set is built
  // anew on each call: after a federated one, PublishBundles() publishes a set without other.org.
  void PublishBundles(bool federate = false) {
    auto set = std::make_shared<spiffe::BundleSet>();
    auto b = std::make_shared<spiffe::Bundle>(ca.trust_domain());
    b->AddX509Authority(ca.cert());
    EXPECT_FALSE(b->AddJWTAuthority("kid1", jwtKey));
    set->Add(b);
    if (federate) {
      auto f = std::make_shared<spiffe::Bundle>(federated.trust_domain());
      f->AddX509Authority(federated.cert());
      set->Add(f);
    }
    bundles->Update(bundlecache::State{set, nullptr});
  }
  // Issues a new key and certificate on each call, even for the same id, which makes it usable for
  // rotation.
  void Serve(const std::string& id) {
    auto svid = std::make_shared<spiffe::X509SVID>();
    svid->ID = RequireIDFromString(id);
    svid->PrivateKey = spiffetest::NewKey();
    svid->Certificates = {ca.IssueSVID(svid->ID, svid->PrivateKey)};
    // Stored last, once the SVID is complete, so a concurrent reader gets the old one or the new
    // one whole.
    serving.store(svid);
  }

  Config MakeConfig() {
    Config c;
    c.Log = xlog::NewNop();
    c.SocketPath = Sock();
    c.WorkloadAPISocketPath = dir + "/workload/agent.sock";
    c.SVIDSource = [this](std::shared_ptr<const spiffe::X509SVID>* out) -> xerrors::Error {
      // Loaded once, so the null check and the assignment see the same SVID even if Serve runs in
      // between.
      auto s = serving.load();
      if (!s) return xerrors::New("agent serving identity is not yet available");
      *out = s;
      return {};
    };
    c.BundleCache = bundles;
    c.Policy = PolicyOf<agentconfig::Cache>(policy);
    // A borrowed pointer: servers configured from the same Env record into one registry, which
    // Metric reads.
    c.Registerer = &reg;
    c.RefResolvers = registry;
    c.JWTMinter = jwt;
    c.X509Minter = x509;
    c.Clock = clock::Clock(fake);
    return c;
  }

  // The sample's value once it reaches want (recorded after a send
  // returns), or its value after a second.
  double MetricReaches(const std::string& sample, double want) const {
    double v = 0;
    // The outcome is ignored on purpose. On a timeout v holds the last value seen, so the caller's
    // comparison fails with the actual number.
    testutil::Eventually(
        [&] {
          v = Metric(sample);
          return v == want;
        },
        std::chrono::seconds(1), std::chrono::milliseconds(2));
    return v;
  }

  // The value of one sample line of the exposition ("name{labels}").
  double Metric(const std::string& sample) const {
    const std::string body = telemetry::ServeMetrics(reg, "", "", [](const std::string&) {}).body;
    size_t at = 0;
    // The added space ends the name, so "a_total" does not match "a_total_x 5"; the check below
    // also demands a line start, so it does not match inside "b_a_total 5".
    while ((at = body.find(sample + " ", at)) != std::string::npos) {
      if (at == 0 || body[at - 1] == '\n') return std::stod(body.substr(at + sample.size() + 1));
      at++;
    }
    // Marks an absent sample, as distinct from one present with value 0.
    return -1;
  }
};

// Serves one subscription in the callback form the server runs and waits
// for its end (run it on a thread of its own).
template <class Req, class R>
xerrors::Error Subscribe(const service& svc,
                         void (service::*start)(const Req&, grpcruntime::AsyncServerWriter<R>, grpcruntime::StreamDone)
                             const,
                         const Req& req, grpcruntime::ServerStream& st) {
  // Shared with the callback, so the promise stays alive while set_value is still returning, even
  // though get() may already have woken this function.
  auto result = std::make_shared<std::promise<xerrors::Error>>();
  std::future<xerrors::Error> ended = result->get_future();
  (svc.*start)(req, grpcruntime::AsyncServerWriter<R>(st),
               [result](xerrors::Error err) { result->set_value(std::move(err)); });
  // Blocks until the stream's end is reported, so svc, req and st stay valid for the whole
  // subscription. The end may be reported once; a second set_value would throw.
  return ended.get();
}

}  // namespace kelto::brokerendpoint::testing

// Costs on the Kubernetes attestation path: decoding the kubelet's pod list
// as it streams in and finding the caller's pod in it, and identifying a
// process's container from its /proc files; and the fan-out of a group
// call over its attestors.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "agent/internal/workloadattestor/group.h"
#include "agent/internal/workloadattestor/k8s/podlist.h"
#include "agent/internal/workloadattestor/utils/containerinfo/containerinfo.h"
#include "tests/testutil/tempdir.h"
#include "tests/testutil/threads.h"

namespace {

using namespace kelto;

std::string Hex64(int i) {
  char buf[65];
  snprintf(buf, sizeof buf, "%064x", i);
  return buf;
}

// A pod shaped like a real kubelet answer (managed fields, environment,
// volumes, conditions), about 10 KB.
std::string Pod(int i) {
  const std::string uid =
      "00000000-0000-0000-0000-" + std::string(12 - std::to_string(i).size(), '0') + std::to_string(i);
  std::string env;
  for (int e = 0; e < 66; ++e) {
    env += (e ? "," : "") + std::string(R"({"name":"SETTING_)") + std::to_string(e) +
           R"(","value":"some-fairly-long-configuration-value-)" + std::to_string(e) + R"("})";
  }
  std::string managed;
  for (int m = 0; m < 12; ++m) {
    managed +=
        (m ? "," : "") +
        std::string(R"({"manager":"kube-controller-manager","operation":"Update","apiVersion":"v1",)"
                    R"("time":"2024-01-01T00:00:00Z","fieldsType":"FieldsV1","fieldsV1":{"f:metadata":)"
                    R"({"f:labels":{".":{},"f:app":{},"f:pod-template-hash":{}},"f:ownerReferences":)"
                    R"({".":{},"k:{\"uid\":\"x\"}":{}}},"f:spec":{"f:containers":{"k:{\"name\":\"app\"}":{}}}}})");
  }
  return R"({"metadata":{"name":"app-)" + std::to_string(i) + R"(","namespace":"team-)" + std::to_string(i % 20) +
         R"(","uid":")" + uid +
         R"(","resourceVersion":"12345","labels":{"app":"app","pod-template-hash":"abc"},)"
         R"("annotations":{"kubectl.kubernetes.io/restartedAt":"2024-01-01T00:00:00Z"},)"
         R"("ownerReferences":[{"apiVersion":"apps/v1","kind":"ReplicaSet","name":"app-abc","uid":"rs","controller":true}],)"
         R"("managedFields":[)" +
         managed +
         R"(]},"spec":{"volumes":[{"name":"token","projected":{"sources":[)"
         R"({"serviceAccountToken":{"expirationSeconds":3607,"path":"token"}}]}}],"containers":[{"name":"app",)"
         R"("image":"registry.example/app:1.0","env":[)" +
         env +
         R"(],"resources":{"limits":{"cpu":"1","memory":"1Gi"}}}],)"
         R"("serviceAccountName":"app","nodeName":"node-1"},"status":{"phase":"Running","conditions":[)"
         R"({"type":"Ready","status":"True","lastTransitionTime":"2024-01-01T00:00:00Z"}],)"
         R"("containerStatuses":[{"name":"app","ready":true,"restartCount":0,"image":"registry.example/app:1.0",)"
         R"("imageID":"registry.example/app@sha256:)" +
         Hex64(i) + R"(","containerID":"containerd://)" + Hex64(i) +
         R"(","started":true,"state":{"running":{"startedAt":"2024-01-01T00:00:00Z"}}}]}})";
}

std::string List(int pods) {
  std::string out = R"({"kind":"PodList","apiVersion":"v1","metadata":{},"items":[)";
  for (int i = 0; i < pods; ++i) out += (i ? "," : "") + Pod(i);
  return out + "]}";
}

// Decodes the list in the pieces a transfer delivers, then looks the
// container up the way the attestor does. Reports the list's size and the
// most heap in use above the start while decoding, less the decoded pods.
void BM_DecodePodListAndFind(benchmark::State& state) {
  const std::string body = List(static_cast<int>(state.range(0)));
  const std::string want = "containerd://" + Hex64(static_cast<int>(state.range(0)) - 7);
  constexpr size_t kPiece = 16 << 10;
  // Memory, measured once outside the timing: the heap in use after each
  // piece, beyond what the decoded pods themselves take.
  size_t peak = 0, result = 0;
  {
    const size_t base = mallinfo2().uordblks;
    k8s::PodListDecoder d;
    for (size_t i = 0; i < body.size(); i += kPiece) {
      if (d.Feed(std::string_view(body).substr(i, kPiece))) state.SkipWithError("decode");
      peak = std::max(peak, mallinfo2().uordblks - base);
    }
    k8s::PodList pods;
    if (d.Finish(&pods)) state.SkipWithError("finish");
    result = mallinfo2().uordblks - base;
  }
  for (auto _ : state) {
    k8s::PodListDecoder d;
    for (size_t i = 0; i < body.size(); i += kPiece) {
      if (d.Feed(std::string_view(body).substr(i, kPiece))) state.SkipWithError("decode");
    }
    k8s::PodList pods;
    if (d.Finish(&pods)) state.SkipWithError("finish");
    const k8s::Pod* found = nullptr;
    for (const auto& p : pods) {
      for (const auto& cs : p.ContainerStatuses)
        if (cs.ContainerID == want) found = &p;
    }
    if (!found) state.SkipWithError("not found");
    benchmark::DoNotOptimize(found);
  }
  state.counters["list_MB"] = static_cast<double>(body.size()) / 1e6;
  state.counters["decoded_pods_MB"] = static_cast<double>(result) / 1e6;
  state.counters["peak_beyond_pods_KB"] = static_cast<double>(peak > result ? peak - result : 0) / 1e3;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodePodListAndFind)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

// Container identification of a process in a pod, from fixture /proc files
// (mount table without container cgroups, then the cgroup file), and of this
// process from the real /proc.
void BM_ContainerIdentification(benchmark::State& state) {
  const bool real = state.range(0) == 1;
  std::optional<testutil::TempDir> tmp;
  std::string root;
  int pid = getpid();
  if (!real) {
    root = tmp.emplace("cibench").path();
    pid = 4242;
    std::filesystem::create_directories(root + "/proc/4242");
    std::ofstream(root + "/proc/4242/mountinfo")
        << "1393 1392 0:352 / / rw,relatime master:1 - overlay overlay rw,lowerdir=/a:/b\n"
           "1394 1393 0:355 / /proc rw,nosuid,nodev,noexec,relatime - proc proc rw\n"
           "1395 1393 0:356 / /dev rw,nosuid - tmpfs tmpfs rw,size=65536k,mode=755\n"
           "1399 1393 0:30 / /sys/fs/cgroup ro,nosuid,nodev,noexec,relatime - cgroup2 cgroup rw,nsdelegate\n"
           "1400 1393 259:1 /var/lib/kubelet/pods/x/etc-hosts /etc/hosts rw,relatime - ext4 /dev/nvme0n1p1 rw\n";
    std::ofstream(root + "/proc/4242/cgroup")
        << "0::/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod2c48913c_b29f_11e7_9350_020968147796"
           ".slice/cri-containerd-"
        << Hex64(99) << ".scope\n";
  }
  containerinfo::Helper h;
  if (containerinfo::NewHelper(root, "", "", &h)) state.SkipWithError("helper");
  const xcontext::Context ctx;
  const xlog::ContextLogger log;
  for (auto _ : state) {
    std::string uid, id;
    if (h.GetPodUIDAndContainerID(ctx, pid, log, &uid, &id)) state.SkipWithError("scan");
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_ContainerIdentification)->Arg(0)->Arg(1)->ArgName("real_proc")->Unit(benchmark::kMicrosecond);

// An attestor that answers at once: what is measured is the group's own
// cost of running its attestors side by side.
class InstantAttestor final : public workloadattestor::WorkloadAttestor {
 public:
  xerrors::Error Attest(const xcontext::Context&, int, attribute::Attributes* out) override {
    static const attribute::Origin origin("bench");
    *out = {origin.MakeAttribute(attribute::Name({"bench", "x"}), "1")};
    return {};
  }
  std::string Name() const override { return "instant"; }
};

void BM_GroupFanOut(benchmark::State& state) {
  std::vector<std::shared_ptr<workloadattestor::WorkloadAttestor>> attestors;
  for (int i = 0; i < state.range(0); ++i) attestors.push_back(std::make_shared<InstantAttestor>());
  auto group = workloadattestor::Group(xlog::NewNop(), attestors, nullptr);
  for (auto _ : state) {
    std::vector<workloadattestor::Result> out;
    if (group->AttestDetailed(xcontext::Context(), 1, &out)) state.SkipWithError("attest");
  }
  // Idle executor threads stay a second, so this is what the calls used.
  state.counters["threads"] = static_cast<double>(testutil::ThreadCount());
}
BENCHMARK(BM_GroupFanOut)->Arg(1)->Arg(5)->ArgName("attestors")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

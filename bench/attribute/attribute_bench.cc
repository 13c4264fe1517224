// Costs on the attestation path: parsing attribute names (configuration and
// SPIFFE ID templates), redacting one caller's attributes against an allow
// list, and merging the attestors' attributes into one set.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "agent/internal/attribute/attribute.h"
#include "agent/internal/attribute/filter.h"
#include "agent/internal/attributes/attributes.h"

namespace kelto::attribute {
namespace {

// Times only fn(prepared input): the copy that hands each iteration its own
// input, and the frees afterwards, are left out. Pausing the benchmark
// timer instead costs more than what is measured here.
template <class Prepare, class Fn>
void TimeOnly(benchmark::State& state, Prepare prepare, Fn fn) {
  for (auto _ : state) {
    auto input = prepare();
    const auto start = std::chrono::steady_clock::now();
    auto out = fn(std::move(input));
    const auto stop = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(out);
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
}

const std::vector<std::string> kTypicalNames = {
    "linux.user.id",
    "kubernetes.pod.label.app",
    R"(kubernetes.pod.label."app.kubernetes.io/name")",
    "docker.image.signature.log_index",
    R"(kubernetes.pod.container."web".image.id)",
    "aws_iid.ec2.instance.tag.team",
};

void BM_ParseName(benchmark::State& state) {
  const std::string& text = kTypicalNames[static_cast<size_t>(state.range(0))];
  state.SetLabel(text);
  Name n;
  for (auto _ : state) {
    xerrors::Error err = ParseName(text, &n);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ParseName)->DenseRange(0, static_cast<int>(kTypicalNames.size()) - 1);

// One caller's attributes as the attestors make them: the Linux process, the
// pod with many labels and annotations, the container.
Attributes CallerAttributes(size_t n) {
  const attributes::BuildLinuxBuilder linux(Origin("linux"));
  const attributes::BuildKubernetesBuilder k8s(Origin("kubernetes"));
  const attributes::BuildDockerBuilder docker(Origin("docker"));
  Attributes a{
      linux.User_Id(1000),
      linux.User_Name("app"),
      linux.Group_Id(1000),
      linux.Group_Name("app"),
      linux.Binary_Path("/usr/bin/app"),
      linux.Binary_Sha256("ab12"),
      k8s.Pod_Name("web-7d9f"),
      k8s.Pod_Namespace("prod"),
      k8s.Pod_Uid("0b7e"),
      k8s.Pod_ServiceAccount("web"),
      k8s.Pod_Node_Name("node-3"),
      k8s.Pod_ImageCount(2),
      k8s.Pod_Container__Image_Name("web", "registry/web:1.2"),
      k8s.Pod_Container__Image_Id("web", "sha256:9f"),
      k8s.Namespace_Name("prod"),
      docker.Container_Image("registry/web:1.2"),
  };
  for (size_t i = 0; a.size() < n; ++i) {
    const std::string k = std::to_string(i);
    switch (i % 4) {
      case 0:
        a.push_back(k8s.Pod_Label("app.kubernetes.io/part-" + k, "v" + k));
        break;
      case 1:
        a.push_back(k8s.Pod_Annotation("example.com/note-" + k, "some longer annotation text " + k));
        break;
      case 2:
        a.push_back(docker.Container_Env("VAR_" + k, "value-" + k));
        break;
      default:
        a.push_back(k8s.Namespace_Label("team-" + k, "x"));
        break;
    }
  }
  std::shuffle(a.begin(), a.end(), std::mt19937(1));
  return a;
}

const std::vector<std::string> kAllowList = {
    "linux.user.*",
    "linux.group.id",
    "linux.binary.sha256",
    "kubernetes.pod.name",
    "kubernetes.pod.namespace",
    "kubernetes.pod.service_account",
    "kubernetes.pod.uid",
    "kubernetes.pod.node.name",
    R"(kubernetes.pod.label."app.kubernetes.io/*")",
    "kubernetes.pod.label.team",
    "kubernetes.pod.container.*.image.*",
    "kubernetes.namespace.name",
    "kubernetes.namespace.label.team-?",
    "docker.container.image",
    "docker.container.env.PATH",
    "docker.container.env.SERVICE_*",
    "docker.image.signature.*",
    "systemd.id",
    "jwt.claim.sub",
    "custom.*",
};

// The attributes are handed over, as the caller attestation does.
void BM_RedactAttributes(benchmark::State& state) {
  std::shared_ptr<const Redactor> r;
  if (ParseAllowList(kAllowList, &r)) {
    state.SkipWithError("allow list does not parse");
    return;
  }
  const Attributes in = CallerAttributes(static_cast<size_t>(state.range(0)));
  TimeOnly(
      state, [&] { return in; }, [&](Attributes batch) { return r->RedactAttributes(std::move(batch)); });
  state.counters["kept"] = static_cast<double>(r->RedactAttributes(in).kept.size());
  state.counters["patterns"] = static_cast<double>(kAllowList.size());
}
BENCHMARK(BM_RedactAttributes)->Arg(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same for a caller that keeps its list, so every attribute is copied.
void BM_RedactAttributesCopying(benchmark::State& state) {
  std::shared_ptr<const Redactor> r;
  if (ParseAllowList(kAllowList, &r)) {
    state.SkipWithError("allow list does not parse");
    return;
  }
  const Attributes in = CallerAttributes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Redaction out = r->RedactAttributes(in);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RedactAttributesCopying)->Arg(200)->Unit(benchmark::kMicrosecond);

// The attestors hand their attributes over: the merge itself.
void BM_NewSet(benchmark::State& state) {
  const Attributes in = CallerAttributes(static_cast<size_t>(state.range(0)));
  TimeOnly(
      state, [&] { return in; }, [](Attributes batch) { return NewSet(std::move(batch)); });
}
BENCHMARK(BM_NewSet)->Arg(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same from a list the caller keeps, so every attribute is copied.
void BM_NewSetCopying(benchmark::State& state) {
  const Attributes in = CallerAttributes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Set s = NewSet(std::span<const Attribute>(in));
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_NewSetCopying)->Arg(200)->Unit(benchmark::kMicrosecond);

// A second attestor's 200 attributes merged into a set that holds the first
// one's 200, a quarter of the names shared.
void BM_MergeIntoSet(benchmark::State& state) {
  const Attributes first = CallerAttributes(200);
  Attributes second = CallerAttributes(350);
  second.erase(second.begin(), second.begin() + 150);
  TimeOnly(
      state, [&] { return std::make_pair(NewSet(std::span<const Attribute>(first)), second); },
      [](std::pair<Set, Attributes> in) {
        in.first.Merge(std::move(in.second));
        return std::move(in.first);
      });
}
BENCHMARK(BM_MergeIntoSet)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One attribute at a time, as an attestor that merges as it goes.
void BM_MergeOneByOne(benchmark::State& state) {
  const Attributes in = CallerAttributes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Set s;
    for (const Attribute& a : in) s.Merge(a);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_MergeOneByOne)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelto::attribute

BENCHMARK_MAIN();

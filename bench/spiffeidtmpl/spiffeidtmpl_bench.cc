// Costs of SPIFFE ID templates: rendering a three-tag template into an ID
// (paid per issued SVID by whoever renders) and constructing a template with
// its checks (paid when a template is stored).
#include <benchmark/benchmark.h>

#include "agent/internal/spiffeidtmpl/default.h"
#include "agent/internal/spiffeidtmpl/template.h"

namespace kelto::spiffeidtmpl {
namespace {

constexpr const char* kThreeTags =
    "/{{cluster.name}}/ns/{{kubernetes.pod.namespace}}/sa/{{kubernetes.pod.service_account}}";

// Holds more attributes than kThreeTags uses, so rendering has to pick its values out of a larger
// set. The pod name serves the subscript benchmark.
Attributes ThreeTagValues() {
  Attributes a;
  (void)a.Add({{"cluster.name", "prod-eu-1"},
               {"kubernetes.pod.namespace", "payments"},
               {"kubernetes.pod.service_account", "ledger-writer"},
               {"kubernetes.pod.name", "ledger-writer-7d9f8b6c5-x2x4k"},
               {"kubernetes.pod.uid", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"}});
  return a;
}

void BM_RenderIDThreeTags(benchmark::State& state) {
  InitOrDie();
  std::unique_ptr<Template> t;
  // The template is built and checked once, outside the loop. The early return matters because t
  // cannot be rendered when construction fails.
  if (auto err = NewWithOptions(kThreeTags, {WithRequiredPrefix("cluster.name"), WithAllowedTags(ClusterTags())}, &t)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  const spiffe::TrustDomain td = spiffe::RequireTrustDomainFromString("example.org");
  const Attributes attrs = ThreeTagValues();
  for (auto _ : state) {
    // A fresh ID for each iteration keeps one rendering from reusing the storage of the last.
    spiffe::ID id;
    benchmark::DoNotOptimize(t->RenderID(td, attrs, &id));
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_RenderIDThreeTags);

void BM_RenderIDSubscriptTag(benchmark::State& state) {
  InitOrDie();
  std::unique_ptr<Template> t;
  // The subscript tag looks up one key, app, inside the kubernetes.pod.label map instead of a
  // plain attribute.
  if (auto err = New("/{{cluster.name}}/{{kubernetes.pod.label[app]}}/{{!kubernetes.pod.name}}", &t)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  const spiffe::TrustDomain td = spiffe::RequireTrustDomainFromString("example.org");
  // Not const here, because the label map must be added before rendering; it gives the subscript
  // tag the value "ledger".
  Attributes attrs = ThreeTagValues();
  (void)attrs.AddMap("kubernetes.pod.label", {{"app", "ledger"}});
  for (auto _ : state) {
    spiffe::ID id;
    benchmark::DoNotOptimize(t->RenderID(td, attrs, &id));
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_RenderIDSubscriptTag);

void BM_NewThreeTagsClusterTags(benchmark::State& state) {
  InitOrDie();
  for (auto _ : state) {
    std::unique_ptr<Template> t;
    // The option list and ClusterTags() are evaluated in the loop, so their cost counts along with
    // parsing and checking. Destroying the template at the end of the iteration counts too.
    benchmark::DoNotOptimize(
        NewWithOptions(kThreeTags, {WithRequiredPrefix("cluster.name"), WithAllowedTags(ClusterTags())}, &t));
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_NewThreeTagsClusterTags);

void BM_NewDefaultTemplate(benchmark::State& state) {
  InitOrDie();
  for (auto _ : state) {
    std::unique_ptr<Template> t;
    // No options are passed, so this shows construction without the extra tag and prefix options.
    // Fetching the default path is part of the timing.
    benchmark::DoNotOptimize(New(DefaultTemplate().PathTemplate(), &t));
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_NewDefaultTemplate);

void BM_NewAgentAttributeTag(benchmark::State& state) {
  InitOrDie();
  for (auto _ : state) {
    std::unique_ptr<Template> t;
    // Uses a single allowed-tag matcher for agent attributes in place of ClusterTags(), and asks
    // for no required prefix.
    benchmark::DoNotOptimize(NewWithOptions("/agent/{{aws_iid.account.id}}/{{aws_iid.ec2.instance.id}}",
                                            {WithAllowedTags({AgentAttributeTag()})}, &t));
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_NewAgentAttributeTag);

}  // namespace
}  // namespace kelto::spiffeidtmpl

BENCHMARK_MAIN();

// What registering the carried management-plane and chart definitions costs
// at process start: the runtime indexes each file's serialized descriptor
// (a full parse) in a static initializer, before main. Building a file's
// descriptors happens later, on the first lookup (a reflection request).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>

namespace {

using google::protobuf::DescriptorPool;

const std::vector<std::string> kFiles = {
    "audit/v1/options/options.proto",
    "common/v1/options/options.proto",
    "buf/validate/validate.proto",
    "options/options.proto",
    "api/v1/statisticsapi/api.proto",
    "api/v1/sessionapi/api.proto",
    "api/v1/clusterapi/api.proto",
    "private/events/api/v1/statusapi/api.proto",
    "private/signer/api/v1/clusterapi/api.proto",
    "proto/schema/schema.proto",
};

// The serialized descriptors of the carried files, and with imports those
// of the files they import that are not carried themselves.
std::vector<std::string> Serialized(bool imports) {
  std::vector<const google::protobuf::FileDescriptor*> files;
  for (const std::string& name : kFiles) {
    const auto* f = DescriptorPool::generated_pool()->FindFileByName(name);
    if (f == nullptr) return {};
    files.push_back(f);
  }
  if (imports) {
    for (size_t i = 0; i < files.size(); ++i) {
      for (int d = 0; d < files[i]->dependency_count(); ++d) {
        const auto* dep = files[i]->dependency(d);
        if (std::find(files.begin(), files.end(), dep) == files.end()) files.push_back(dep);
      }
    }
  }
  std::vector<std::string> out;
  for (const auto* f : files) {
    google::protobuf::FileDescriptorProto proto;
    f->CopyTo(&proto);
    out.push_back(proto.SerializeAsString());
  }
  return out;
}

// The start-up share: indexing every carried file, as the static
// initializers do.
void BM_IndexCarriedDefinitions(benchmark::State& state) {
  const std::vector<std::string> files = Serialized(false);
  if (files.empty()) {
    state.SkipWithError("a definition file is not registered");
    return;
  }
  size_t bytes = 0;
  for (const std::string& f : files) bytes += f.size();
  for (auto _ : state) {
    google::protobuf::EncodedDescriptorDatabase db;
    for (const std::string& f : files) benchmark::DoNotOptimize(db.Add(f.data(), static_cast<int>(f.size())));
  }
  state.counters["descriptor_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_IndexCarriedDefinitions)->Unit(benchmark::kMicrosecond);

// The first reflection request for a file: building its descriptors (and
// its imports') in a fresh pool.
void BM_BuildClusterAPIDescriptors(benchmark::State& state) {
  const std::vector<std::string> files = Serialized(true);
  if (files.empty()) {
    state.SkipWithError("a definition file is not registered");
    return;
  }
  for (auto _ : state) {
    google::protobuf::EncodedDescriptorDatabase db;
    for (const std::string& f : files) db.Add(f.data(), static_cast<int>(f.size()));
    DescriptorPool pool(&db, nullptr);
    benchmark::DoNotOptimize(pool.FindFileByName("api/v1/clusterapi/api.proto"));
  }
}
BENCHMARK(BM_BuildClusterAPIDescriptors)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();

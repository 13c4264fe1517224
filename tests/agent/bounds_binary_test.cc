// Hostile peers against the agent binary: local clients that make the
// resource Source and the SDS streams hold ever more, and a central service
// that announces chunk data far beyond what it sends. Each is refused at its
// bound with InvalidArgument, and the agent's resident memory, measured at
// its peak, grows by far less than the hostile input.
#include <dirent.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/core/base64.h"
#include "common/resource/chunk.h"
#include "common/resource/encoding.h"
#include "protos/envoy/service/secret/v3/sds.grpc.pb.h"
#include "protos/private/common/api/resource/v1/api.grpc.pb.h"
#include "protos/resource/agentconf/v1.h"
#include "tests/agent/agent_fixture.h"
#include "tests/testutil/eventually.h"

namespace {

namespace fs = std::filesystem;
namespace pb = ::com::kelto::private_::common::api::resource::v1;
namespace sds = ::envoy::service::secret::v3;
namespace disc = ::envoy::service::discovery::v3;
using namespace std::chrono_literals;
using namespace kelto::agenttest;

constexpr char kSecretType[] = "type.googleapis.com/envoy.extensions.transport_sockets.tls.v3.Secret";

// The agent this test started: the child of this process that runs the
// agent binary.
pid_t AgentPid() {
  const fs::path agent = fs::canonical(KELTO_AGENT_BINARY);
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream f(task.path() / "children");
    pid_t pid;
    while (f >> pid) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == agent) return pid;
    }
  }
  return -1;
}

// A figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
long StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Starts the peak ("VmHWM") over from the present size.
bool ResetPeak(pid_t pid) {
  return static_cast<bool>(std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5");
}

std::string ZlibOf(const std::string& data) {
  uLongf n = compressBound(data.size());
  std::string out(n, '\0');
  EXPECT_EQ(
      compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()), data.size(), 9),
      Z_OK);
  out.resize(n);
  return out;
}

// Sends requests made one at a time (make returns false when there are no
// more) until the stream refuses them, then reads to its end.
template <class Req, class Resp>
grpc::Status Drive(grpc::ClientReaderWriter<Req, Resp>& s, const std::function<bool(int, Req*)>& make) {
  Req req;
  for (int i = 0; make(i, &req); ++i) {
    if (!s.Write(req)) break;
  }
  s.WritesDone();
  Resp resp;
  while (s.Read(&resp)) {
  }
  return s.Finish();
}

grpc::Status Pull(const std::shared_ptr<grpc::Channel>& ch, const std::function<bool(int, pb::SinkRequest*)>& make) {
  auto stub = pb::Source::NewStub(ch);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  auto s = stub->PullResources(&ctx);
  return Drive<pb::SinkRequest, pb::SourceResponse>(*s, make);
}

grpc::Status Delta(const std::shared_ptr<grpc::Channel>& ch,
                   const std::function<bool(int, disc::DeltaDiscoveryRequest*)>& make) {
  auto stub = sds::SecretDiscoveryService::NewStub(ch);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  auto s = stub->DeltaSecrets(&ctx);
  return Drive<disc::DeltaDiscoveryRequest, disc::DeltaDiscoveryResponse>(*s, make);
}

grpc::Status StateOfTheWorld(const std::shared_ptr<grpc::Channel>& ch,
                             const std::function<bool(int, disc::DiscoveryRequest*)>& make) {
  auto stub = sds::SecretDiscoveryService::NewStub(ch);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  auto s = stub->StreamSecrets(&ctx);
  return Drive<disc::DiscoveryRequest, disc::DiscoveryResponse>(*s, make);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(AgentBounds, HostilePeersEndAtTheirBoundsAndMemoryStaysFlat) {
  Child::Options copts;
  copts.stdin_pipe = true;
  Deployment d("bounds", {}, copts);

  // The central service serves the agent's configuration and a workload
  // configuration, which the agent relays on its SPIFFE socket.
  kelto::agentconf::V1 v;
  ASSERT_FALSE(kelto::agentconf::UnmarshalJSON("{}", &v));
  kelto::resource::Encoding<kelto::agentconf::V1> enc;
  ASSERT_FALSE(v.Encode(&enc));
  const std::string wc_key = kelto::resource::CalculateChunkKey("workload configuration");
  nlohmann::json set = {{"resources",
                         {{{"kind", "agent"}, {"version", "v1"}, {"chunkKeys", enc.keys}},
                          {{"kind", "workloadconfig"}, {"version", "v1"}, {"chunkKeys", {wc_key}}}}},
                        {"chunkData", {{wc_key, kelto::core::Base64Encode("workload configuration")}}}};
  for (const auto& [key, bytes] : enc.data) set["chunkData"][key] = kelto::core::Base64Encode(bytes.view());
  std::ofstream(d.tmp / "set.json") << set.dump();
  ASSERT_TRUE(d.central->WriteStdin("publish-resources " + (d.tmp / "set.json").string() + "\n"));

  Child agent({}, d.env);
  ASSERT_TRUE(agent.WaitForStderr("Starting Workload and SDS APIs", 30s)) << agent.Stderr();
  auto ch = grpc::CreateChannel("unix:" + d.env["SPIFFE_SOCKET_PATH"], grpc::InsecureChannelCredentials());

  // An honest subscriber is served the relayed resource.
  bool served = false;
  ASSERT_TRUE(kelto::testutil::Eventually(
      [&] {
        auto stub = pb::Source::NewStub(ch);
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 2s);
        auto s = stub->PullResources(&ctx);
        pb::SinkRequest req;
        req.add_supported_kinds("workloadconfig");
        pb::SourceResponse resp;
        served = s->Write(req) && s->Read(&resp) && resp.resources_size() == 1;
        ctx.TryCancel();
        (void)s->Finish();
        return served;
      },
      20s, 100ms))
      << agent.Stderr();

  const pid_t pid = AgentPid();
  ASSERT_GT(pid, 0);
  const long before = StatusKiB(pid, "VmRSS");

  const std::string key(3'900'000, 'k');
  struct Hostile {
    const char* name;
    int streams;  // one after the other
    std::function<grpc::Status()> run;
    const char* want;
  };
  const Hostile table[] = {
      {"source: 50 known keys of 3.9 MB", 20,
       [&] {
         return Pull(ch, [&](int i, pb::SinkRequest* r) {
           r->Clear();
           r->add_supported_kinds("workloadconfig");
           r->add_known_chunk_keys(std::to_string(i) + key);
           r->set_more(true);
           return i < 50;
         });
       },
       "known chunk keys exceed 8388608 bytes in one session"},
      {"source: 20 requests of 400,000 short kinds", 1,
       [&] {
         return Pull(ch, [&](int i, pb::SinkRequest* r) {
           r->Clear();
           for (int k = 0; k < 400'000; ++k) r->add_supported_kinds("k" + std::to_string(i * 400'000 + k));
           r->set_more(true);
           return i < 20;
         });
       },
       "requested kinds exceed 65536 bytes in one session"},
      {"sds delta: 40 names of 4 MB", 4,
       [&] {
         return Delta(ch, [&](int i, disc::DeltaDiscoveryRequest* r) {
           r->Clear();
           r->set_type_url(kSecretType);
           r->add_resource_names_subscribe(std::to_string(i) + std::string(4'000'000, 'n'));
           return i < 40;
         });
       },
       "resource name longer than 2048 bytes"},
      {"sds delta: names of 2,000 bytes, 500 a request", 4,
       [&] {
         return Delta(ch, [&](int i, disc::DeltaDiscoveryRequest* r) {
           r->Clear();
           r->set_type_url(kSecretType);
           for (int k = 0; k < 500; ++k) {
             r->add_resource_names_subscribe(std::to_string(i * 500 + k) + std::string(2000, 'n'));
           }
           return i < 40;
         });
       },
       "subscribed resource names exceed 1048576 bytes"},
      {"sds state of the world: 100,000 short names", 4,
       [&] {
         return StateOfTheWorld(ch, [&](int i, disc::DiscoveryRequest* r) {
           r->Clear();
           r->set_type_url(kSecretType);
           for (int k = 0; k < 100'000; ++k) r->add_resource_names("n" + std::to_string(k));
           return i < 1;
         });
       },
       "more than 4096 subscribed resource names"},
  };
  // Each row's peak is measured from where the row began; what stays is
  // measured over the whole table.
  auto measure = [&](const std::string& name, const std::function<void()>& run) {
    const long start = StatusKiB(pid, "VmRSS");
    ASSERT_TRUE(ResetPeak(pid));
    run();
    const long peak = StatusKiB(pid, "VmHWM");
    std::cout << name << ": RSS " << start << " KiB, peak +" << (peak - start) / 1024 << " MiB\n";
    RecordProperty(name + " peak growth KiB", std::to_string(peak - start));
    if (kBoundMemory) {
      EXPECT_LT(peak - start, 64 * 1024) << name << ": KiB of growth at the peak";
    }
  };
  for (const Hostile& h : table) {
    measure(h.name, [&] {
      for (int n = 0; n < h.streams; ++n) {
        const grpc::Status st = h.run();
        EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << h.name << ": " << st.error_message();
        EXPECT_NE(st.error_message().find(h.want), std::string::npos) << h.name << ": " << st.error_message();
      }
    });
  }

  // The central service answers the agent's waiting pull with four chunks
  // announced at the largest 32-bit size, over 16 KiB of zlib that inflate
  // to 16 MiB: the pull fails naming the bound, and nothing is committed.
  nlohmann::json bomb = {{"newChunkKeys", {"k0", "k1", "k2", "k3"}},
                         {"newChunkSizes", {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX}},
                         {"compressedNewChunkData", kelto::core::Base64Encode(ZlibOf(std::string(16 << 20, '\0')))}};
  std::ofstream(d.tmp / "bomb.json") << nlohmann::json::array({bomb}).dump();
  measure("sink: four chunks of the largest size over a small zlib stream", [&] {
    const size_t updates = Count(agent.Stderr(), "Updating configuration cache");
    ASSERT_TRUE(d.central->WriteStdin("inject-resource-answer " + (d.tmp / "bomb.json").string() + "\n"));
    ASSERT_TRUE(agent.WaitForStderr("new chunk data of one response exceeds 16777216 bytes (8589934588 announced)"))
        << agent.Stderr();
    const std::string err = agent.Stderr();
    EXPECT_NE(err.find("Resource pull failed"), std::string::npos);
    EXPECT_EQ(Count(err, "Updating configuration cache"), updates) << "a failed pull committed";
  });

  const long after = StatusKiB(pid, "VmRSS");
  std::cout << "agent RSS before the table " << before << " KiB, after " << after << " KiB (+"
            << (after - before) / 1024 << " MiB)\n";
  RecordProperty("rss_before_kib", std::to_string(before));
  RecordProperty("rss_after_kib", std::to_string(after));
  if (kBoundMemory) {
    EXPECT_LT(after - before, 64 * 1024) << "KiB kept after the table";
  }

  // A session's new chunks are bounded too, at the largest configuration
  // the agent takes (128 MiB): responses of 16 MiB each, every one within
  // the response bound, fail the pull once their sum passes it. The agent
  // really holds up to that bound meanwhile, and no more.
  nlohmann::json flood = nlohmann::json::array();
  for (int i = 0; i < 9; ++i) {
    flood.push_back({{"newChunkKeys", {"f" + std::to_string(i)}},
                     {"newChunkSizes", {16 << 20}},
                     {"compressedNewChunkData", bomb["compressedNewChunkData"]},
                     {"more", true}});
  }
  std::ofstream(d.tmp / "flood.json") << flood.dump();
  const size_t updates = Count(agent.Stderr(), "Updating configuration cache");
  const long flood_start = StatusKiB(pid, "VmRSS");
  ASSERT_TRUE(ResetPeak(pid));
  ASSERT_TRUE(d.central->WriteStdin("inject-resource-answer " + (d.tmp / "flood.json").string() + "\n"));
  ASSERT_TRUE(agent.WaitForStderr("new chunk data and resources of one session exceed 134217728 bytes"))
      << agent.Stderr();
  const long flood_peak = StatusKiB(pid, "VmHWM");
  EXPECT_EQ(Count(agent.Stderr(), "Updating configuration cache"), updates) << "a failed pull committed";
  std::cout << "sink: a session of 9 responses of 16 MiB: RSS " << flood_start << " KiB, peak +"
            << (flood_peak - flood_start) / 1024 << " MiB\n";
  RecordProperty("sink session flood peak growth KiB", std::to_string(flood_peak - flood_start));
  if (kBoundMemory) {
    EXPECT_LT(flood_peak - flood_start, (128 + 64) * 1024) << "KiB of growth at the peak";
  }

  // Still serving honest subscribers.
  bool again = false;
  {
    auto stub = pb::Source::NewStub(ch);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    auto s = stub->PullResources(&ctx);
    pb::SinkRequest req;
    req.add_supported_kinds("workloadconfig");
    pb::SourceResponse resp;
    again = s->Write(req) && s->Read(&resp) && resp.resources_size() == 1;
    ctx.TryCancel();
    (void)s->Finish();
  }
  EXPECT_TRUE(again);
  Deployment::Stop(agent);
}

}  // namespace

// Streams of the SPIFFE socket torn down while their clients keep sending:
// the agent binary must neither crash nor touch freed memory (run under
// ASan too), whether the stream ends because its caller is gone, because its
// deadline passed, or because the agent stops.
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/core/base64.h"
#include "common/core/fd.h"
#include "common/resource/chunk.h"
#include "common/resource/encoding.h"
#include "protos/envoy/service/secret/v3/sds.grpc.pb.h"
#include "protos/private/common/api/resource/v1/api.grpc.pb.h"
#include "protos/resource/agentconf/v1.h"
#include "protos/spiffe/workloadapi/workload.grpc.pb.h"
#include "tests/agent/agent_fixture.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/x509svid_streams.h"

namespace {

namespace fs = std::filesystem;
namespace testutil = kelto::testutil;
using namespace std::chrono_literals;
using namespace kelto::agenttest;
using envoy::service::discovery::v3::DiscoveryRequest;
using envoy::service::discovery::v3::DiscoveryResponse;
using envoy::service::secret::v3::SecretDiscoveryService;
namespace core = kelto::core;
namespace rpb = com::kelto::private_::common::api::resource::v1;

constexpr char kSecretType[] = "type.googleapis.com/envoy.extensions.transport_sockets.tls.v3.Secret";

std::string Tail(const std::string& s, size_t n = 20000) {
  return s.size() > n ? s.substr(s.size() - n) : s;
}

// Markers of a crash or a sanitizer finding in the agent's output.
void ExpectNoCrashIn(const std::string& err) {
  for (const char* bad : {"pure virtual method called", "AddressSanitizer", "LeakSanitizer",
                          "runtime error:", "API misuse", "terminate called"}) {
    const size_t at = err.find(bad);
    EXPECT_EQ(at, std::string::npos) << bad << " in:\n" << (at == std::string::npos ? "" : err.substr(at, 20000));
  }
}

DiscoveryRequest SecretsRequest() {
  DiscoveryRequest r;
  r.set_type_url(kSecretType);
  r.add_resource_names("default");
  r.mutable_node()->set_id("teardown-test");
  return r;
}

// A connection to the socket at path made by a child process that exits
// once the agent has accepted it (and so looked at who called): the caller
// the agent knows for it is gone by the time anything is sent on it.
// Returns the connection, or -1.
int ConnectionOfAnExitedCaller(const std::string& path) {
  int sp[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls here: the test process has threads.
    ::close(sp[0]);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(1);
    // The server's first settings arrive once the agent accepted the
    // connection, which is after it identified the caller. They stay
    // unread, for the client that takes the connection over.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) ::_exit(2);
    char dummy = 0;
    iovec iov{&dummy, 1};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    ::_exit(::sendmsg(sp[1], &m, 0) == 1 ? 0 : 3);
  }
  ::close(sp[1]);
  int fd = -1;
  if (pid > 0) {
    char dummy = 0;
    iovec iov{&dummy, 1};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    if (::recvmsg(sp[0], &m, MSG_CMSG_CLOEXEC) == 1) {
      if (cmsghdr* c = CMSG_FIRSTHDR(&m); c && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
    }
    int st = 0;
    ::waitpid(pid, &st, 0);  // gone, and reaped: its process entry too
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  ::close(sp[0]);
  return fd;
}

// A value for the Source service of the socket to serve: the central
// service publishes the default agent configuration beside a workload
// configuration, which the agent relays to the socket.
void PublishWorkloadConfig(Deployment& d) {
  kelto::agentconf::V1 v;
  ASSERT_FALSE(kelto::agentconf::UnmarshalJSON("{}", &v));
  kelto::resource::Encoding<kelto::agentconf::V1> enc;
  ASSERT_FALSE(v.Encode(&enc));
  const std::string wl = "workload configuration for the teardown test";
  const std::string wl_key = kelto::resource::CalculateChunkKey(wl);
  nlohmann::json set = {{"resources",
                         {{{"kind", "agent"}, {"version", "v1"}, {"chunkKeys", enc.keys}},
                          {{"kind", "workloadconfig"}, {"version", "w1"}, {"chunkKeys", {wl_key}}}}},
                        {"chunkData", nlohmann::json::object()}};
  for (const auto& [key, bytes] : enc.data) set["chunkData"][key] = kelto::core::Base64Encode(bytes.view());
  set["chunkData"][wl_key] = kelto::core::Base64Encode(wl);
  std::ofstream(d.tmp / "set.json") << set.dump();
  ASSERT_TRUE(d.central->WriteStdin("publish-resources " + (d.tmp / "set.json").string() + "\n"));
}

rpb::SinkRequest PullRequest(bool more) {
  rpb::SinkRequest r;
  r.add_supported_kinds("workloadconfig");
  r.set_more(more);
  return r;
}

// Whether a pull from this (live) process gets the relayed workload
// configuration.
bool SourceServes(const std::string& sock) {
  auto stub = rpb::Source::NewStub(grpc::CreateChannel("unix:" + sock, grpc::InsecureChannelCredentials()));
  grpc::ClientContext c;
  c.set_deadline(std::chrono::system_clock::now() + 2s);
  auto s = stub->PullResources(&c);
  rpb::SourceResponse resp;
  const bool got = s->Write(PullRequest(false)) && s->Read(&resp);
  c.TryCancel();
  (void)s->Finish();
  return got && resp.resources_size() == 1 && resp.resources(0).kind() == "workloadconfig";
}

// Whether an SDS stream from this (live) process gets its certificate.
bool SecretsServed(const std::string& sock) {
  auto stub = SecretDiscoveryService::NewStub(grpc::CreateChannel("unix:" + sock, grpc::InsecureChannelCredentials()));
  grpc::ClientContext c;
  c.set_deadline(std::chrono::system_clock::now() + 2s);
  auto s = stub->StreamSecrets(&c);
  DiscoveryResponse resp;
  const bool got = s->Write(SecretsRequest()) && s->Read(&resp);
  c.TryCancel();
  (void)s->Finish();
  return got && resp.resources_size() == 1;
}

// A stream ends while a read of the agent is posted and request bytes
// keep arriving: on StreamSecrets because its caller exited (the liveness
// check fails and the agent closes the connection), on PullResources
// because its deadline passes while the sink keeps asking for more.
// 1,000 rounds each, every one on a connection of its own whose caller has
// exited.
TEST(AgentTeardown, StreamsEndingUnderIncomingRequestsOnAHandedOverConnection) {
  Child::Options copts;
  copts.stdin_pipe = true;
  Deployment d("teardown", {}, copts);
  Child agent({}, d.env);
  ASSERT_TRUE(agent.WaitForStderr("Starting Workload and SDS APIs", 30s)) << agent.Stderr();
  const std::string sock = d.env["SPIFFE_SOCKET_PATH"];
  ASSERT_TRUE(testutil::Eventually([&] { return SecretsServed(sock); }, 30s, 50ms)) << agent.Stderr();
  PublishWorkloadConfig(d);
  ASSERT_TRUE(testutil::Eventually([&] { return SourceServes(sock); }, 30s, 50ms)) << agent.Stderr();

  constexpr int kRounds = 1000;
  // One channel for the test's length: grpc's global shutdown, which the
  // last channel's end would bring every round, may wait seconds.
  auto keep = grpc::CreateChannel("unix:" + sock, grpc::InsecureChannelCredentials());
  struct Case {
    std::string name;
    // How the agent ends the stream (the connection's close, the deadline).
    grpc::StatusCode ended_by_agent;
    // Runs one round on a connection whose caller has exited; returns the
    // status the stream ended with.
    std::function<grpc::Status(const std::shared_ptr<grpc::Channel>&)> round;
  };
  const std::vector<Case> cases = {
      {"StreamSecrets", grpc::StatusCode::UNAVAILABLE,
       [](const std::shared_ptr<grpc::Channel>& ch) {
         auto stub = SecretDiscoveryService::NewStub(ch);
         grpc::ClientContext c;
         c.set_deadline(std::chrono::system_clock::now() + 10s);
         auto s = stub->StreamSecrets(&c);
         const DiscoveryRequest req = SecretsRequest();
         // Requests until the agent ends the stream (3,000 at most, the
         // bound of a round).
         int sent = 0;
         while (sent < 3000 && s->Write(req)) ++sent;
         if (sent == 3000) c.TryCancel();
         return s->Finish();
       }},
      {"PullResources", grpc::StatusCode::DEADLINE_EXCEEDED,
       [](const std::shared_ptr<grpc::Channel>& ch) {
         auto stub = rpb::Source::NewStub(ch);
         grpc::ClientContext c;
         c.set_deadline(std::chrono::system_clock::now() + 5ms);
         auto s = stub->PullResources(&c);
         const rpb::SinkRequest more = PullRequest(true);
         // Fewer than a session may hold: the deadline ends the stream.
         for (int i = 0; i < 900 && s->Write(more); ++i) {
         }
         return s->Finish();
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::map<grpc::StatusCode, int> codes;
    for (int round = 0; round < kRounds; ++round) {
      const int fd = ConnectionOfAnExitedCaller(sock);
      ASSERT_GE(fd, 0) << "round " << round << ": no connection; the agent's last words:\n" << Tail(agent.Stderr());
      const grpc::Status st = tc.round(grpc::CreateInsecureChannelFromFd("spiffe-socket", fd));
      ++codes[st.error_code()];
      if (round % 100 == 99) {
        // Still there and still serving a live caller. A loaded machine may
        // take longer than one call's 2 s to mint, so a few tries.
        ASSERT_TRUE(testutil::Eventually([&] { return SecretsServed(sock); }, 30s, 100ms)) << "round " << round << "\n"
                                                                                           << Tail(agent.Stderr());
      }
    }
    std::string seen;
    for (const auto& [code, n] : codes) seen += " " + std::to_string(code) + "x" + std::to_string(n);
    RecordProperty(tc.name + "_codes", seen);
    std::cerr << tc.name << " status codes (code x rounds):" << seen << "\n";
    // Most rounds end on the agent's side while requests still come.
    EXPECT_GE(codes[tc.ended_by_agent], kRounds / 2) << seen;
  }
  agent.Signal(SIGTERM);
  const Result r = agent.Wait(60s);
  std::cerr << "agent log: " << r.err.size() << " bytes, peak RSS " << r.peak_rss_kib << " KiB\n";
  EXPECT_EQ(r.status, 0) << Tail(r.err);
  ExpectNoCrashIn(r.err);
  // Most rounds' streams were served: the agent logged their end.
  for (const Case& tc : cases) {
    const std::string line = "\"grpc.method\":\"" + tc.name + "\"";
    int n = 0;
    for (size_t at = r.err.find(line); at != std::string::npos; at = r.err.find(line, at + 1)) ++n;
    std::cerr << tc.name << " streams served: " << n << "\n";
    EXPECT_GE(n, kRounds / 2) << tc.name;
  }
}

// An SDS client in grpc++'s callback form: one write and one read in
// flight at a time. It sends its request, then acknowledges the last
// response it got whenever Tick finds no write in flight, until the stream
// ends. Tick starts writes outside grpc++'s reactions, so the call is held
// open until CancelAndWait: a write must never reach a call that is done.
class AckingClient final : public grpc::ClientBidiReactor<DiscoveryRequest, DiscoveryResponse> {
 public:
  explicit AckingClient(SecretDiscoveryService::Stub& stub) {
    req_ = SecretsRequest();
    stub.async()->StreamSecrets(&ctx_, this);
    AddHold();
    writing_ = true;
    StartWrite(&req_);
    StartRead(&resp_);
    StartCall();
  }
  void Tick() {
    {
      std::lock_guard lk(mu_);
      if (writing_ || done_ || nonce_.empty()) return;
      writing_ = true;
      req_.set_version_info(version_);
      req_.set_response_nonce(nonce_);
    }
    StartWrite(&req_);
  }
  void OnWriteDone(bool ok) override {
    std::lock_guard lk(mu_);
    writing_ = !ok;  // a failed write ends the writing: the stream is over
    if (ok && !req_.response_nonce().empty()) ++acks_;
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;
    {
      std::lock_guard lk(mu_);
      version_ = resp_.version_info();
      nonce_ = resp_.nonce();
    }
    StartRead(&resp_);
  }
  void OnDone(const grpc::Status&) override {
    std::lock_guard lk(mu_);
    done_ = true;
    cv_.notify_all();
  }
  int Acks() {
    std::lock_guard lk(mu_);
    return acks_;
  }
  // After the last Tick.
  void CancelAndWait() {
    ctx_.TryCancel();
    RemoveHold();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_; });
  }

 private:
  grpc::ClientContext ctx_;
  DiscoveryRequest req_;
  DiscoveryResponse resp_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string version_, nonce_;
  bool writing_ = false;
  bool done_ = false;
  int acks_ = 0;
};

// SIGTERM while 100 SDS streams keep acknowledging: the agent ends every
// stream while reads of it are posted and requests arrive, and exits 0.
TEST(AgentTeardown, SigtermWhileSDSClientsSendACKs) {
  Deployment d("sigterm-sds");
  const std::string sock = d.env["SPIFFE_SOCKET_PATH"];
  constexpr int kClients = 100;
  constexpr int kStops = 4;
  for (int stop = 0; stop < kStops; ++stop) {
    SCOPED_TRACE("stop " + std::to_string(stop));
    const auto t0 = std::chrono::steady_clock::now();
    Child agent({}, d.env);
    ASSERT_TRUE(agent.WaitForStderr("Starting Workload and SDS APIs", 30s)) << agent.Stderr();
    ASSERT_TRUE(testutil::Eventually([&] { return SecretsServed(sock); }, 30s, 50ms)) << agent.Stderr();
    const auto t1 = std::chrono::steady_clock::now();

    auto stub =
        SecretDiscoveryService::NewStub(grpc::CreateChannel("unix:" + sock, grpc::InsecureChannelCredentials()));
    std::vector<std::unique_ptr<AckingClient>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<AckingClient>(*stub));
    // Each client acknowledges its last response every 10 ms, with one
    // write in flight at most; the pacing keeps the agent's log small.
    std::atomic<bool> stop_ticks{false};
    std::thread ticker([&] {
      while (!stop_ticks) {
        for (auto& c : clients) c->Tick();
        std::this_thread::sleep_for(10ms);
      }
    });
    const bool acking = testutil::Eventually(
        [&] {
          for (auto& c : clients) {
            if (c->Acks() < 3) return false;
          }
          return true;
        },
        // A hundred new streams each wait for their SVID; on two busy
        // processors that alone takes tens of seconds.
        90s, 10ms);
    EXPECT_TRUE(acking) << "every client acknowledging";
    const auto t2 = std::chrono::steady_clock::now();
    agent.Signal(SIGTERM);
    Result r = agent.Wait(60s);
    const auto t3 = std::chrono::steady_clock::now();
    auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::cerr << "ready " << ms(t1 - t0) << " ms, acking " << ms(t2 - t1) << " ms, exit " << ms(t3 - t2) << " ms, log "
              << r.err.size() << " bytes\n";
    stop_ticks = true;
    ticker.join();
    for (auto& c : clients) c->CancelAndWait();
    EXPECT_EQ(r.status, 0) << Tail(r.err);
    ExpectNoCrashIn(r.err);
    if (HasFailure()) break;
  }
}

// Whether the socket serves calls yet (the gate opens with the first
// bundles): a bundles stream from this process gets its first response.
// Nothing is minted for it.
bool BundlesServed(const std::string& sock) {
  auto stub = SpiffeWorkloadAPI::NewStub(grpc::CreateChannel("unix:" + sock, grpc::InsecureChannelCredentials()));
  grpc::ClientContext c;
  c.AddMetadata("workload.spiffe.io", "true");
  c.set_deadline(std::chrono::system_clock::now() + 2s);
  X509BundlesRequest req;
  auto s = stub->FetchX509Bundles(&c, req);
  X509BundlesResponse resp;
  const bool got = s->Read(&resp);
  c.TryCancel();
  (void)s->Finish();
  return got;
}

// SIGTERM while 40 X.509-SVID streams open with the default key type
// (rsa-2048) and a cold key pool: their keys are being made on the key
// executor, and the mints they hand on are queued. The agent must exit 0
// every time, with no crash at its exit. One agent per stop, 20 stops.
TEST(AgentTeardown, SigtermWhileRSAKeysAreMadeForOpeningStreams) {
  Deployment d("sigterm-rsa");
  const std::string sock = d.env["SPIFFE_SOCKET_PATH"];
  constexpr int kStreams = 40;
  constexpr int kStops = 20;
  std::vector<int> statuses;
  const auto t0 = std::chrono::steady_clock::now();
  for (int stop = 0; stop < kStops; ++stop) {
    SCOPED_TRACE("stop " + std::to_string(stop));
    Child agent({}, d.env);
    ASSERT_TRUE(agent.WaitForStderr("Received initial bundles", 30s)) << agent.Stderr();
    ASSERT_TRUE(testutil::Eventually([&] { return BundlesServed(sock); }, 30s, 20ms)) << agent.Stderr();
    size_t with_svid = 0;
    int64_t exit_ms = 0;
    Result r;
    {
      // The pool learns the key type from the first request: every one of
      // these finds it empty and has its key made on the request path.
      testutil::X509SVIDStreams streams(sock, kStreams, 10);
      // Keys are being made once the first stream has its SVID; most of
      // the others are still waiting for theirs.
      EXPECT_TRUE(streams.WaitFor([&] { return streams.WithSVIDLocked() >= 1 || streams.EndedLocked() > 0; }, 60s))
          << Tail(agent.Stderr());
      {
        auto lk = streams.Lock();
        with_svid = streams.WithSVIDLocked();
      }
      const auto signalled = std::chrono::steady_clock::now();
      agent.Signal(SIGTERM);
      r = agent.Wait(60s);
      exit_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled).count();
    }
    std::cerr << "stop " << stop << ": " << with_svid << " of " << kStreams << " streams had their SVID, exit "
              << r.status << " after " << exit_ms << " ms, peak RSS " << r.peak_rss_kib << " KiB\n";
    statuses.push_back(r.status);
    EXPECT_EQ(r.status, 0) << Tail(r.err);
    ExpectNoCrashIn(r.err);
  }
  const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  int clean = 0;
  std::string seen;
  for (int st : statuses) {
    clean += st == 0;
    seen += " " + std::to_string(st);
  }
  std::cerr << clean << " of " << statuses.size() << " stops exited 0 (" << seen << ") in " << secs << " s\n";
  RecordProperty("clean_stops", clean);
}

// A client that speaks just enough HTTP/2 to open streams and never reads
// their responses: its settings give every stream a flow-control window of
// 0 and it never sends a WINDOW_UPDATE, so a response the agent writes can
// never leave. It acknowledges the agent's settings, so the connection
// itself stays sound.
class FlowBlockedClient {
 public:
  // Connects to the socket at path and opens n streams of the method on
  // the connection, each with the extra headers and its request sent;
  // false on failure.
  bool Open(const std::string& path, int n, const std::string& method, const google::protobuf::Message& request,
            const std::vector<std::pair<std::string, std::string>>& extra_headers) {
    fd_ = core::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size());
    if (!fd_ || ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    // SETTINGS_ENABLE_PUSH 0, SETTINGS_INITIAL_WINDOW_SIZE 0.
    out += Frame(0x4, 0, 0, std::string("\x00\x02\x00\x00\x00\x00\x00\x04\x00\x00\x00\x00", 12));
    std::string body;
    if (!request.SerializeToString(&body)) return false;
    std::string msg(5, '\0');
    for (int i = 0; i < 4; ++i) msg[1 + i] = static_cast<char>((body.size() >> (8 * (3 - i))) & 0xff);
    msg += body;
    std::vector<std::pair<std::string, std::string>> headers = {{":method", "POST"},
                                                                {":scheme", "http"},
                                                                {":path", method},
                                                                {":authority", "localhost"},
                                                                {"content-type", "application/grpc"},
                                                                {"te", "trailers"}};
    headers.insert(headers.end(), extra_headers.begin(), extra_headers.end());
    for (int i = 0; i < n; ++i) {
      const uint32_t id = 2 * static_cast<uint32_t>(i) + 1;
      std::string block;
      for (const auto& [k, v] : headers) {
        // A literal field without indexing, new name, no Huffman coding.
        block += '\0';
        block += static_cast<char>(k.size());
        block += k;
        block += static_cast<char>(v.size());
        block += v;
      }
      out += Frame(0x1, 0x4 /* END_HEADERS */, id, block);
      out += Frame(0x0, 0, id, msg);
    }
    if (!WriteAll(out)) return false;
    return AckSettings();
  }

 private:
  static std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
    std::string f(9, '\0');
    f[0] = static_cast<char>((payload.size() >> 16) & 0xff);
    f[1] = static_cast<char>((payload.size() >> 8) & 0xff);
    f[2] = static_cast<char>(payload.size() & 0xff);
    f[3] = static_cast<char>(type);
    f[4] = static_cast<char>(flags);
    for (int i = 0; i < 4; ++i) f[5 + i] = static_cast<char>((stream >> (8 * (3 - i))) & 0xff);
    return f + payload;
  }

  bool WriteAll(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = ::send(fd_.get(), s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads frames until the agent's SETTINGS, and acknowledges them.
  bool AckSettings() {
    std::string in;
    const auto end = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      while (in.size() >= 9) {
        const size_t len =
            (static_cast<uint8_t>(in[0]) << 16) | (static_cast<uint8_t>(in[1]) << 8) | static_cast<uint8_t>(in[2]);
        if (in.size() < 9 + len) break;
        const uint8_t type = static_cast<uint8_t>(in[3]);
        const uint8_t flags = static_cast<uint8_t>(in[4]);
        in.erase(0, 9 + len);
        if (type == 0x4 && (flags & 0x1) == 0) return WriteAll(Frame(0x4, 0x1, 0, ""));
      }
      pollfd p{fd_.get(), POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      char buf[4096];
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
    }
  }

  core::UniqueFd fd_;
};

size_t Occurrences(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// 50 streams whose client never opens its flow-control window, each with
// its response written and stuck: SIGTERM ends them at the start of the
// stop, which then takes well under the 10 s graceful period. SDS, whose
// end waits for the write in flight, and the Workload API, whose call
// waits for it.
TEST(AgentTeardown, FlowBlockedStreamsDoNotHoldTheStop) {
  kelto::testutil::TempDir conf_dir("kelto-flowblocked-conf");
  const std::string conf = conf_dir.Path("agent.json");
  // Quick keys: the 50 mints are not what this measures.
  std::ofstream(conf) << R"({"x509SvidKeyType": "ec-p256"})";
  Deployment d("flow-blocked", {"--agent-config", conf});
  const std::string sock = d.env["SPIFFE_SOCKET_PATH"];
  const X509SVIDRequest x509_request;
  struct Case {
    const char* name;
    std::string method;
    const google::protobuf::Message& request;
    std::vector<std::pair<std::string, std::string>> headers;
    // Logged once per stream just before its response is written.
    const char* before_write;
  };
  const Case cases[] = {
      {"StreamSecrets",
       "/envoy.service.secret.v3.SecretDiscoveryService/StreamSecrets",
       SecretsRequest(),
       {},
       "Sending DiscoveryResponse"},
      {"FetchX509SVID",
       "/SpiffeWorkloadAPI/FetchX509SVID",
       x509_request,
       {{"workload.spiffe.io", "true"}},
       "Received X509-SVID"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Child agent({}, d.env);
    ASSERT_TRUE(agent.WaitForStderr("Starting Workload and SDS APIs", 30s)) << agent.Stderr();
    ASSERT_TRUE(testutil::Eventually([&] { return BundlesServed(sock); }, 30s, 20ms)) << agent.Stderr();

    constexpr int kConnections = 5;
    constexpr int kPerConnection = 10;
    constexpr size_t kStreams = kConnections * kPerConnection;
    std::vector<std::unique_ptr<FlowBlockedClient>> clients;
    for (int i = 0; i < kConnections; ++i) {
      clients.push_back(std::make_unique<FlowBlockedClient>());
      ASSERT_TRUE(clients.back()->Open(sock, kPerConnection, tc.method, tc.request, tc.headers))
          << "connection " << i << "\n"
          << Tail(agent.Stderr());
    }
    // Every stream has its response on the way, where it stays.
    ASSERT_TRUE(
        testutil::Eventually([&] { return Occurrences(agent.Stderr(), tc.before_write) >= kStreams; }, 60s, 50ms))
        << Occurrences(agent.Stderr(), tc.before_write) << " of " << kStreams << " responses on the way\n"
        << Tail(agent.Stderr());

    const auto t0 = std::chrono::steady_clock::now();
    agent.Signal(SIGTERM);
    const Result r = agent.Wait(60s);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    std::cerr << "stop with " << kStreams << " flow-blocked " << tc.name << " streams: " << ms << " ms, exit "
              << r.status << "\n";
    RecordProperty(std::string(tc.name) + "_stop_ms", static_cast<int>(ms));
    EXPECT_EQ(r.status, 0) << Tail(r.err);
    ExpectNoCrashIn(r.err);
    // The graceful period is 10 s, and a hard stop adds its grace; the stop
    // itself takes well under a second.
    EXPECT_LT(ms, 5000) << Tail(r.err);
  }
}
}  // namespace

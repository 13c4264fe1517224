// The broker socket's costs: a new mutual-TLS connection with one call, the
// relay's throughput against a plaintext Unix socket, many subscriptions
// over few workloads, and a subscription served from the reference cache.
#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <thread>

#include "agent/internal/brokerendpoint/fixture_test.h"
#include "agent/internal/brokerendpoint/service.h"
#include "common/grpcruntime/metadata.h"
#include "common/grpcruntime/testing.h"
#include "agent/internal/grpcserver/server.h"
#include "agent/internal/tlsrelay/tlsrelay.h"
#include "protos/agent/v1/brokerapi/api.grpc.pb.h"
#include "tests/testutil/children.h"
#include "tests/testutil/threads.h"

namespace kelto::brokerendpoint {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace pb = ::spiffe::broker;

using testutil::Reap;
using testutil::SpawnSleeper;

std::string Pem(const spiffe::CertPtr& c) {
  return pemutil::EncodeCertificate(c.get());
}

// Each call makes a new key and has the environment's CA sign an SVID for it, so benchmarks build
// the credentials once, before their timed loop, and reuse them for every channel.
std::shared_ptr<grpc::ChannelCredentials> ClientCreds(const Env& env, const std::string& id) {
  auto key = spiffetest::NewKey();
  std::string keyPem;
  (void)pemutil::EncodePKCS8PrivateKey(key.get(), &keyPem);
  const std::string certPem = Pem(env.ca.IssueSVID(RequireIDFromString(id), key));
  grpc::experimental::TlsChannelCredentialsOptions o;
  // The provider takes PEM text, not parsed objects: first the root that the server's chain must
  // lead to, then the client's own key and certificate for mutual TLS.
  o.set_certificate_provider(std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
      Pem(env.ca.cert()), std::vector<grpc::experimental::IdentityKeyCertPair>{{keyPem, certPem}}));
  // Both watches are needed for the provider to be used: this one takes the root from it, the next
  // one the client's key and certificate, without which the client would present no identity.
  o.watch_root_certs();
  o.watch_identity_key_cert_pairs();
  // The SVID names the agent by URI; the server's chain is checked by the
  // TLS layer against the root all the same.
  o.set_check_call_host(false);
  // With no verifier set, gRPC would use its host name verifier, which looks for the target's name
  // in the certificate.
  o.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  return grpc::experimental::TlsCredentials(o);
}

// gRPC normally shares connections between channels that have the same target and arguments. A
// local subchannel pool gives each channel its own, so a channel created in a later iteration
// can't reuse the connection of an earlier one. The -1 lifts the limit on the size of a received
// message.
grpc::ChannelArguments FreshConnection() {
  grpc::ChannelArguments a;
  a.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  a.SetMaxReceiveMessageSize(-1);
  return a;
}

void BM_NewMTLSConnectionUnaryCall(benchmark::State& state) {
  Env env;
  env.Serve("spiffe://example.org/agent");
  env.PublishBundles();
  // A failed setup returns here, before the server thread and the child process exist, so there is
  // nothing to stop or reap.
  std::unique_ptr<Server> server;
  if (Server::NewServer(env.MakeConfig(), &server)) {
    state.SkipWithError("NewServer");
    return;
  }
  auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context());
  std::thread run([&, c = ctx] { (void)server->Run(c); });
  // The server creates its socket on the other thread, so this polls for the file for about one
  // second (1000 waits of 1 ms). If the file never appears the loop just ends, and the first call
  // is left to report the failure.
  for (int i = 0; i < 1000 && !std::filesystem::exists(env.Sock()); ++i) std::this_thread::sleep_for(1ms);
  // The request refers to its workload by PID, so a live process has to exist for as long as calls
  // are made.
  const pid_t child = SpawnSleeper();
  auto creds = ClientCreds(env, "spiffe://example.org/broker");
  pb::FetchJWTSVIDRequest req;
  *req.mutable_reference()->mutable_reference() = PIDRef(child);
  req.add_audience("aud");
  std::vector<double> ms;
  for (auto _ : state) {
    // The channel connects lazily, so creating it is cheap and the connection, the handshake and
    // the call all fall into FetchJWTSVID. The clock therefore starts before the channel and stops
    // after the call.
    const auto t0 = std::chrono::steady_clock::now();
    auto ch = grpc::CreateCustomChannel("unix:" + env.Sock(), creds, FreshConnection());
    auto stub = pb::API::NewStub(ch);
    // A ClientContext serves one call only, so the metadata and the deadline are set anew in each
    // iteration.
    grpc::ClientContext cc;
    cc.AddMetadata("broker.spiffe.io", "true");
    cc.set_deadline(std::chrono::system_clock::now() + 10s);
    pb::FetchJWTSVIDResponse resp;
    grpc::Status st = stub->FetchJWTSVID(&cc, req, &resp);
    // The sample is taken before the channel and stub are destroyed, so the percentiles leave out
    // the teardown, while the benchmark's own real time includes it. A failed call's time is
    // stored too, before the loop breaks.
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!st.ok()) {
      state.SkipWithError(st.error_message().c_str());
      break;
    }
  }
  // The percentiles are picked by index from the sorted samples: with 200 of them, p50 is element
  // 100 and p90 is element 180. A single sample gives index 0 for both, and an empty list is
  // skipped.
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
  }
  // The context has to be cancelled before the join, because Run on the other thread was given
  // that context to know when to end.
  cancel();
  run.join();
  Reap(child);
}
BENCHMARK(BM_NewMTLSConnectionUnaryCall)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

// The same with a plaintext Unix socket and the middleware test service:
// what a new connection and one call cost without TLS.
void BM_NewPlainConnectionUnaryCall(benchmark::State& state) {
  // Only the socket path of this environment is used; no identity is served and no bundles are
  // published.
  Env env;
  const std::string sock = env.Sock();
  grpcruntime::testing::Handlers handlers;
  grpcserver::Server srv(grpcruntime::ServerOptions{});
  grpcruntime::testing::SyncTestService svc(srv.chain(), handlers);
  srv.RegisterService(&svc);
  int lfd = -1;
  if (grpcserver::ListenUnixSocket(sock, &lfd)) {
    state.SkipWithError("listen");
    return;
  }
  grpcserver::FdListener lis(lfd, sock);
  // Serve occupies this thread until the graceful shutdown at the end of the benchmark, which is
  // why the shutdown comes before the join.
  std::thread serve([&] { (void)srv.Serve(lis); });
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto ch = grpc::CreateCustomChannel("unix:" + sock, grpc::InsecureChannelCredentials(), FreshConnection());
    auto stub = grpcruntime::testing::pb::TestService::NewStub(ch);
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 10s);
    grpcruntime::testing::pb::Request req;
    req.set_text("x");
    grpcruntime::testing::pb::Response resp;
    grpc::Status st = stub->Unary(&cc, req, &resp);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!st.ok()) {
      state.SkipWithError(st.error_message().c_str());
      break;
    }
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) state.counters["p50_ms"] = ms[ms.size() / 2];
  srv.GracefulShutdownWithDeadline(2s);
  serve.join();
}
BENCHMARK(BM_NewPlainConnectionUnaryCall)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

// The relay as a listener of the gRPC server.
class RelayListener final : public grpcserver::Listener {
 public:
  // Holds a reference and does not own the relay, so the relay must outlive this adapter.
  explicit RelayListener(tlsrelay::Listener& l) : l_(l) {}
  xerrors::Error Accept(int* fd) override {
    // Whatever error the relay gives, the gRPC server is told that its listener is closed; the
    // relay's own error is not passed on.
    if (xerrors::Error err = l_.Accept(fd)) return grpcserver::ErrListenerClosed();
    return {};
  }
  xerrors::Error Close() override {
    l_.Close();
    return {};
  }
  std::string Addr() const override { return l_.Addr(); }

 private:
  tlsrelay::Listener& l_;
};

// Streams 16 responses of 1 MiB each per iteration, over the TLS relay
// (arg 1) or a plaintext Unix socket (arg 0).
void BM_StreamOneMiBMessages(benchmark::State& state) {
  const bool tls = state.range(0) == 1;
  Env env;
  env.Serve("spiffe://example.org/agent");
  env.PublishBundles();
  const std::string sock = env.Sock();
  grpcruntime::testing::Handlers handlers;
  const std::string mib(1 << 20, 'x');
  // The request's count sets how many copies of the same 1 MiB text are sent. The text is captured
  // by reference and built once, so its construction is not part of the streaming cost. The first
  // failed send ends the stream with that error.
  handlers.server_stream = [&mib](const grpcruntime::testing::pb::Request& req,
                                  grpcruntime::ServerWriter<grpcruntime::testing::pb::Response>& w) {
    grpcruntime::testing::pb::Response r;
    r.set_text(mib);
    for (int i = 0; i < req.count(); ++i) {
      if (xerrors::Error err = w.Send(r)) return err;
    }
    return xerrors::Error();
  };
  grpcserver::Server srv(grpcruntime::ServerOptions{}, [](grpc::ServerBuilder& b) { b.SetMaxSendMessageSize(-1); });
  grpcruntime::testing::SyncTestService svc(srv.chain(), handlers);
  srv.RegisterService(&svc);
  int lfd = -1;
  if (grpcserver::ListenUnixSocket(sock, &lfd)) {
    state.SkipWithError("listen");
    return;
  }
  // Declared before the listener that refers to it, so that it is destroyed after it. It stays
  // null in the plaintext case.
  std::unique_ptr<tlsrelay::Listener> relay;
  std::unique_ptr<grpcserver::Listener> lis;
  if (tls) {
    tlsrelay::Config cfg;
    // Loads the serving SVID once and takes both chain and key from that one object, so the two
    // belong together even if the environment's SVID is replaced meanwhile.
    cfg.identity = [&env](tlsrelay::Identity* out) {
      auto s = env.serving.load();
      out->chain = s->Certificates;
      out->key = s->PrivateKey;
      return xerrors::Error();
    };
    // Verifies the client's chain against the bundle of its trust domain, looked up in the
    // environment's bundles through the source below, and hands the client's SPIFFE ID back
    // through the second argument.
    cfg.verify_client = [&env](const std::vector<pemutil::CertPtr>& chain, spiffe::ID* id) {
      spiffe::X509BundleSource src = [&env](const spiffe::TrustDomain& td,
                                            std::shared_ptr<const spiffe::X509Bundle>* out) {
        return BundleForTrustDomain(*env.bundles, td, out);
      };
      return spiffe::VerifyX509SVID(chain, src, std::nullopt, id);
    };
    (void)tlsrelay::Listener::New(lfd, sock, cfg, &relay);
    lis = std::make_unique<RelayListener>(*relay);
  } else {
    lis = std::make_unique<grpcserver::FdListener>(lfd, sock);
  }
  std::thread serve([&] { (void)srv.Serve(*lis); });
  auto creds = tls ? ClientCreds(env, "spiffe://example.org/broker") : grpc::InsecureChannelCredentials();
  // One channel serves all iterations, so the connection and any handshake are paid by the first
  // stream, and the later ones measure throughput alone.
  auto ch = grpc::CreateCustomChannel("unix:" + sock, creds, FreshConnection());
  auto stub = grpcruntime::testing::pb::TestService::NewStub(ch);
  constexpr int kPerIteration = 16;
  for (auto _ : state) {
    grpc::ClientContext cc;
    grpcruntime::testing::pb::Request req;
    req.set_count(kPerIteration);
    auto reader = stub->ServerStream(&cc, req);
    grpcruntime::testing::pb::Response r;
    int n = 0;
    while (reader->Read(&r)) n++;
    grpc::Status st = reader->Finish();
    // The status alone is not enough: a stream that ended well with fewer than 16 messages would
    // make the byte count below too high.
    if (!st.ok() || n != kPerIteration) {
      state.SkipWithError(("stream: " + st.error_message()).c_str());
      break;
    }
  }
  // Counts message text only, without framing or TLS overhead: 10 iterations are 10 * 16 * 1 MiB =
  // 160 MiB.
  state.SetBytesProcessed(int64_t(state.iterations()) * kPerIteration * (1 << 20));
  srv.GracefulShutdownWithDeadline(2s);
  serve.join();
}
BENCHMARK(BM_StreamOneMiBMessages)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A served stream without grpc++.
struct Stream : grpcruntime::ServerStream {
  xcontext::Context ctx;
  xcontext::CancelFunc cancel;
  std::mutex mu;
  std::condition_variable cv;
  int sent = 0;
  // Each stream gets its own cancellable child of the base context, so one subscription can be
  // ended without touching the others.
  explicit Stream(const xcontext::Context& base) { std::tie(ctx, cancel) = xcontext::WithCancel(base); }
  const xcontext::Context& Context() const override { return ctx; }
  // Drops the message and only counts it; the waiting benchmark thread needs to know how many
  // responses were sent, not what they hold.
  xerrors::Error SendMsg(const grpcruntime::Message&) override {
    std::lock_guard lk(mu);
    sent++;
    cv.notify_all();
    return {};
  }
  // The client side of this stream has nothing to send, so a read reports its end at once.
  xerrors::Error RecvMsg(grpcruntime::Message*) override { return grpcruntime::EndOfStream(); }
  bool WaitFirst() { return WaitSent(1); }
  // The number is the total since the stream began, not since this call: after WaitFirst,
  // WaitSent(2) waits for one more response, and returns at once if it has already been sent.
  // Returns false after 30 seconds.
  bool WaitSent(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return sent >= n; });
  }
};

// Runs the service's subscription code in this process, without a listening socket or a gRPC
// client. The server object is never run; it is there for the entitlement, taint gate and
// reference cache that the service takes from it. Members are destroyed in reverse order, so the
// service goes before the chain, the server and the environment it was built from.
struct Harness {
  Env env;
  std::unique_ptr<Server> server;
  grpcruntime::ServerChain chain{grpcruntime::ServerOptions{}};
  std::unique_ptr<service> svc;
  int pair[2];
  xcontext::Context base;
  Harness() {
    env.PublishBundles();
    Config cfg = env.MakeConfig();
    (void)Server::NewServer(cfg, &server);
    ServiceDeps d{env.registry, server->entitlement(), env.jwt, env.x509, env.bundles,
                  cfg.Clock,    server->TaintGate(),   nullptr, {},       server->RefCache(),
                  cfg.Log,      NewMetrics(&env.reg)};
    (void)service::New(chain, std::move(d), &svc);
    // Nothing is sent over this pair. Its first descriptor gives the peer address a number that is
    // really open, for example "fd:7", and both ends stay open until the harness is destroyed.
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    grpcruntime::PeerInfo peer;
    peer.address = "fd:" + std::to_string(pair[0]);
    // Supplies what a real connection would have put into the context: the peer and the caller's
    // SPIFFE ID. Every subscription's context derives from this one.
    base = WithCallerID(grpcruntime::WithPeer(xcontext::Context(), peer),
                        RequireIDFromString("spiffe://example.org/broker"));
  }
  ~Harness() {
    close(pair[0]);
    close(pair[1]);
  }
  struct Sub {
    Stream stream;
    std::thread t;
    // Starts the subscription on its own thread, which stays in Subscribe while the stream is
    // open. The request is copied because it is local to this constructor; the harness and this
    // object are captured by address, so the harness must outlive the subscription, and the
    // subscription must not move.
    Sub(Harness& h, int pid) : stream(h.base) {
      pb::SubscribeToX509SVIDRequest req;
      *req.mutable_reference()->mutable_reference() = PIDRef(pid);
      t = std::thread(
          [this, &h, req] { (void)testing::Subscribe(*h.svc, &service::startSubscribeToX509SVID, req, stream); });
    }
    ~Sub() {
      // Cancelling first is what lets Subscribe return; a join before it would wait on an open
      // subscription.
      stream.cancel();
      t.join();
    }
  };
};

void BM_ThousandSubscriptionsOverHundredWorkloads(benchmark::State& state) {
  for (auto _ : state) {
    Harness h;
    std::vector<pid_t> children;
    for (int i = 0; i < 100; ++i) children.push_back(SpawnSleeper());
    // The baseline is read once the harness and the sleepers exist, so the deltas cover the
    // subscriptions alone.
    const double rss0 = testutil::ResidentKiB(), threads0 = testutil::ThreadCount();
    std::vector<std::unique_ptr<Harness::Sub>> subs;
    const auto t0 = std::chrono::steady_clock::now();
    // The remainder spreads the subscriptions evenly, ten to a workload: numbers 50, 150, 250 and
    // so on all refer to child 50.
    for (int i = 0; i < 1000; ++i) subs.push_back(std::make_unique<Harness::Sub>(h, children[i % 100]));
    bool ok = true;
    // Once one wait has failed, the short circuit skips the others, so a broken run costs one
    // 30-second timeout and not a thousand.
    for (auto& s : subs) ok = ok && s->stream.WaitFirst();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["mints"] = h.env.x509->mints.load();
    state.counters["rss_delta_MiB"] = double(testutil::ResidentKiB() - rss0) / 1024;
    // One harness thread per subscription waits for its end (the service's
    // own cost is in BM_ThousandOpenX509SVIDStreamsOverTheWire).
    state.counters["threads_delta"] = double(testutil::ThreadCount() - threads0);
    state.counters["all_first_updates_s"] = secs;
    if (!ok) state.SkipWithError("a subscription got no SVID");
    // Ends all subscriptions while their workloads are still alive; reaping the children first
    // would pull the processes away from under open subscriptions.
    subs.clear();
    for (pid_t p : children) Reap(p);
  }
}
// The counters are assigned, not summed, so a single iteration makes them describe exactly one
// run.
BENCHMARK(BM_ThousandSubscriptionsOverHundredWorkloads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Covers user and system time of all threads in this process, the harness's own included, but not
// the sleepers, which are separate processes.
double ProcessCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// 1,000 subscriptions over 100 workloads, then one bundle change: the time
// until every subscription has sent its new response, and the process's CPU
// per response (building it, the key's and the bundles' encoding included).
void BM_ThousandSubscriptionsOneBundleChange(benchmark::State& state) {
  for (auto _ : state) {
    Harness h;
    std::vector<pid_t> children;
    for (int i = 0; i < 100; ++i) children.push_back(SpawnSleeper());
    std::vector<std::unique_ptr<Harness::Sub>> subs;
    for (int i = 0; i < 1000; ++i) subs.push_back(std::make_unique<Harness::Sub>(h, children[i % 100]));
    bool ok = true;
    // Every subscription must have its first response before the clocks start, or the cost of
    // first responses would be counted as part of the change.
    for (auto& s : subs) ok = ok && s->stream.WaitFirst();
    const double cpu0 = ProcessCPUSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    h.env.PublishBundles(/*federate=*/true);
    // Waiting one after another still measures the slowest subscription: a wait whose response has
    // already been sent returns immediately.
    for (auto& s : subs) ok = ok && s->stream.WaitSent(2);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = ProcessCPUSeconds() - cpu0;
    state.counters["change_reaches_all_ms"] = secs * 1e3;
    // Spreads the CPU time over the 1,000 expected responses: 0.05 s of CPU gives 50 microseconds
    // each.
    state.counters["cpu_us_per_response"] = cpu * 1e6 / 1000;
    if (!ok) state.SkipWithError("a subscription missed the change");
    subs.clear();
    for (pid_t p : children) Reap(p);
  }
}
BENCHMARK(BM_ThousandSubscriptionsOneBundleChange)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// An open SubscribeToX509SVID stream of the callback client, which holds no
// thread of its own: the process's threads are the server's.
class OpenStream final : public grpc::ClientReadReactor<pb::SubscribeToX509SVIDResponse> {
 public:
  // gRPC keeps pointers to the context, request and response, so they are members and this object
  // must stay in place until OnDone. The first read may be queued before StartCall, which sets
  // everything in motion.
  OpenStream(pb::API::Stub* stub, int pid) {
    *req_.mutable_reference()->mutable_reference() = PIDRef(pid);
    cc_.AddMetadata("broker.spiffe.io", "true");
    stub->async()->SubscribeToX509SVID(&cc_, &req_, this);
    StartRead(&resp_);
    StartCall();
  }
  void OnReadDone(bool ok) override {
    // A false value means that no further message will come, so no new read is started and OnDone
    // follows.
    if (!ok) return;
    got_ = true;
    StartRead(&resp_);
  }
  void OnDone(const grpc::Status&) override {
    // Notifying with the lock held keeps Close from returning, and its caller from destroying the
    // condition variable, before the notification is finished.
    std::lock_guard lk(mu_);
    done_ = true;
    cv_.notify_all();
  }
  bool Got() const { return got_.load(); }
  // To be called before the object is destroyed: cancellation is asynchronous, so this waits, for
  // up to 30 seconds, until gRPC reports through OnDone that it has finished with the members.
  void Close() {
    cc_.TryCancel();
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 30s, [&] { return done_; });
  }

 private:
  grpc::ClientContext cc_;
  pb::SubscribeToX509SVIDRequest req_;
  pb::SubscribeToX509SVIDResponse resp_;
  // Set on a gRPC callback thread and polled from the benchmark's thread.
  std::atomic<bool> got_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// 1,000 SubscribeToX509SVID streams over 100 workloads open on one mutual-TLS
// connection to a running server: the threads and resident memory they add.
void BM_ThousandOpenX509SVIDStreamsOverTheWire(benchmark::State& state) {
  for (auto _ : state) {
    Env env;
    env.Serve("spiffe://example.org/agent");
    env.PublishBundles();
    std::unique_ptr<Server> server;
    if (Server::NewServer(env.MakeConfig(), &server)) {
      state.SkipWithError("NewServer");
      return;
    }
    auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context());
    std::thread run([&, c = ctx] { (void)server->Run(c); });
    for (int i = 0; i < 1000 && !std::filesystem::exists(env.Sock()); ++i) std::this_thread::sleep_for(1ms);
    std::vector<pid_t> children;
    for (int i = 0; i < 100; ++i) children.push_back(SpawnSleeper());
    auto ch = grpc::CreateCustomChannel("unix:" + env.Sock(), ClientCreds(env, "spiffe://example.org/broker"),
                                        FreshConnection());
    auto stub = pb::API::NewStub(ch);
    // Polls up to 3,000 times at 10 ms, about 30 seconds, until each stream has had a response,
    // then checks once more so that the result reflects the final state.
    auto served = [](const std::vector<std::unique_ptr<OpenStream>>& v) {
      for (int i = 0; i < 3000 && !std::all_of(v.begin(), v.end(), [](const auto& s) { return s->Got(); }); ++i) {
        std::this_thread::sleep_for(10ms);
      }
      return std::all_of(v.begin(), v.end(), [](const auto& s) { return s->Got(); });
    };
    // One stream first, so that the connection and the pools are up.
    std::vector<std::unique_ptr<OpenStream>> streams;
    streams.push_back(std::make_unique<OpenStream>(stub.get(), children[0]));
    bool ok = served(streams);
    std::this_thread::sleep_for(1500ms);  // idle pool threads end
    const double rss0 = testutil::ResidentKiB(), threads0 = testutil::ThreadCount();
    // The first stream stays open beside these, so 1,001 are open in the end, but the baseline
    // already holds it and the deltas are for 1,000.
    for (int i = 1; i <= 1000; ++i) streams.push_back(std::make_unique<OpenStream>(stub.get(), children[i % 100]));
    ok = ok && served(streams);
    // Read as soon as the last stream is served, before the pause below lets the pool shrink, to
    // catch the burst's thread count.
    const double peakThreads = testutil::ThreadCount();
    std::this_thread::sleep_for(1500ms);  // the burst's pool threads end
    state.counters["threads_delta"] = double(testutil::ThreadCount() - threads0);
    state.counters["threads_delta_at_burst"] = double(peakThreads - threads0);
    // Client and server share this process, so the figure contains both ends of each stream: a
    // growth of 20,000 KiB would be 20 KiB per stream.
    state.counters["rss_delta_KiB_per_stream"] = double(testutil::ResidentKiB() - rss0) / 1000;
    state.counters["mints"] = env.x509->mints.load();
    if (!ok) state.SkipWithError("a stream got no SVID");
    // The streams are closed while the server still runs; only then is it cancelled and joined,
    // and the workloads reaped last.
    for (auto& s : streams) s->Close();
    streams.clear();
    cancel();
    run.join();
    for (pid_t p : children) Reap(p);
  }
}
BENCHMARK(BM_ThousandOpenX509SVIDStreamsOverTheWire)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SubscribeFirstSVIDOnCacheHit(benchmark::State& state) {
  Harness h;
  const pid_t child = SpawnSleeper();
  {
    auto warm = std::make_unique<Harness::Sub>(h, child);  // keeps the entry claimed
    if (!warm->stream.WaitFirst()) state.SkipWithError("no first SVID");
    // Subscribe to first SVID only; the teardown of each subscription is
    // not timed.
    for (auto _ : state) {
      const auto t0 = std::chrono::steady_clock::now();
      // Lives until the end of the loop body, after SetIterationTime, so its cancel and join stay
      // outside the measured time. Starting its thread is inside.
      Harness::Sub s(h, child);
      if (!s.stream.WaitFirst()) {
        state.SkipWithError("no SVID");
        break;
      }
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    // Shows whether the cache was really hit: a count that grew with the iterations would mean
    // that subscriptions were minting their own SVIDs.
    state.counters["mints"] = h.env.x509->mints.load();
  }
  // The warm subscription ended with the block above, so no subscription refers to the child any
  // more.
  Reap(child);
}
BENCHMARK(BM_SubscribeFirstSVIDOnCacheHit)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace
}  // namespace kelto::brokerendpoint

BENCHMARK_MAIN();

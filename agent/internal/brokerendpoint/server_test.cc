/*
 * Exercises the broker endpoint from construction to shutdown: configuration checks, the
 * entitlement, the taint gate, the life of the socket file, TLS and call checks over the wire, and
 * open subscriptions. Tests take a working Config from Env and then steer or read back its fake
 * clock, policy, metrics and minters. A server that is to serve runs inside Running, on its own
 * thread, and clients connect after WaitListening has succeeded. Wire adds certificate files and a
 * child process that calls can refer to. Failures in set-up are injected through ServerPeer
 * between NewServer and Run.
 */
#include "agent/internal/brokerendpoint/server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <nlohmann/json.hpp>
#include <future>
#include <thread>

#include "agent/internal/brokerendpoint/fixture_test.h"
#include "agent/internal/grpcserver/server.h"
#include "agent/internal/tlsrelay/tlsrelay.h"
#include "protos/agent/v1/brokerapi/api.grpc.pb.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/threads.h"

namespace kelto::brokerendpoint {
namespace testing {
// Reaches the set-up steps of Run.
struct ServerPeer {
  // Returned by reference, so a test can copy the real step out and assign a wrapper in its place;
  // that has to happen before Run reaches the step.
  static Server::ChmodFn& Chmod(Server& s) { return s.chmod_; }
  static Server::NewRelayFn& NewRelay(Server& s) { return s.new_relay_; }
};
}  // namespace testing

namespace {

using namespace testing;
using namespace std::chrono_literals;

// Each case damages one fresh, working Config, so the change alone explains the result. The wanted
// text has three readings: empty means accepted, "dir" stands for the long directory message built
// below, and anything else is the exact error.
TEST(NewServerTest, Validation) {
  Env env;
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string want;  // empty: accepted
  } cases[] = {
      {"no socket", [](Config& c) { c.SocketPath.clear(); }, "socket path is required"},
      {"no workload socket", [](Config& c) { c.WorkloadAPISocketPath.clear(); },
       "workload API socket path is required"},
      {"no svid source", [](Config& c) { c.SVIDSource = nullptr; }, "SVID source is required"},
      {"no bundle cache", [](Config& c) { c.BundleCache = nullptr; }, "bundle cache is required"},
      {"no policy", [](Config& c) { c.Policy = nullptr; }, "policy source is required"},
      {"no resolvers", [](Config& c) { c.RefResolvers = nullptr; }, "reference resolver registry is required"},
      {"no jwt minter", [](Config& c) { c.JWTMinter = nullptr; }, "JWT minter is required"},
      {"no x509 minter", [](Config& c) { c.X509Minter = nullptr; }, "X509 minter is required"},
      {"first missing wins",
       [](Config& c) {
         // Two fields are missing at once, which pins the order of the checks: the bundle cache is
         // reported and the X509 minter is not.
         c.BundleCache = nullptr;
         c.X509Minter = nullptr;
       },
       "bundle cache is required"},
      {"sibling directories",
       [](Config& c) {
         // The directories /run/broker and /run/agent share the parent /run, which is allowed;
         // neither equals or contains the other.
         c.SocketPath = "/run/broker/b.sock";
         c.WorkloadAPISocketPath = "/run/agent/a.sock";
       },
       ""},
      {"same directory",
       [](Config& c) {
         c.SocketPath = "/run/agent/b.sock";
         c.WorkloadAPISocketPath = "/run/agent/a.sock";
       },
       "dir"},
      {"same directory uncleaned",
       [](Config& c) {
         // Once the doubled slash, the dot and "x/.." are dropped this is /run/agent/b.sock, the
         // same directory as the other socket. Comparing the raw texts would miss it.
         c.SocketPath = "/run//agent/./x/../b.sock";
         c.WorkloadAPISocketPath = "/run/agent/a.sock";
       },
       "dir"},
      {"inside",
       [](Config& c) {
         // The broker's directory /run/agent/sub lies beneath the Workload API socket's directory
         // /run/agent.
         c.SocketPath = "/run/agent/sub/b.sock";
         c.WorkloadAPISocketPath = "/run/agent/a.sock";
       },
       "dir"},
      {"around",
       [](Config& c) {
         // The reverse nesting: the broker's directory /run contains /run/agent, so the rule has
         // to be checked in both directions.
         c.SocketPath = "/run/b.sock";
         c.WorkloadAPISocketPath = "/run/agent/a.sock";
       },
       "dir"},
      {"dot-dot named subdirectory",
       [](Config& c) {
         // "..hidden" is an ordinary name that happens to begin with two dots. Seen from
         // /run/agent the directory is "..hidden", so a check that takes any leading ".." for a
         // step outside would wrongly accept it.
         c.SocketPath = "/run/agent/..hidden/b.sock";
         c.WorkloadAPISocketPath = "/run/agent/a.sock";
       },
       "dir"},
      {"relative beside absolute",
       [](Config& c) {
         // How a relative path lies to an absolute one depends on the working directory, so the
         // pair is refused instead of being presumed apart.
         c.SocketPath = "broker/b.sock";
         c.WorkloadAPISocketPath = "/run/agent/a.sock";
       },
       "dir"},
      {"relative siblings",
       [](Config& c) {
         // Two relative paths start from the same working directory and can be compared: "broker"
         // and "agent" are siblings.
         c.SocketPath = "broker/b.sock";
         c.WorkloadAPISocketPath = "agent/a.sock";
       },
       ""},
  };
  for (const Case& c : cases) {
    Config cfg = env.MakeConfig();
    // Without a registerer no metrics are made, so the many servers built in this loop leave
    // nothing in the fixture's registry.
    cfg.Registerer = nullptr;
    c.change(cfg);
    std::unique_ptr<Server> s;
    xerrors::Error err = Server::NewServer(cfg, &s);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.String();
    } else if (c.want == "dir") {
      // The message quotes both paths as configured, not as cleaned. NewServer takes its Config by
      // value, so cfg still holds those texts here.
      EXPECT_EQ(err.String(), core::Sprintf("broker socket %q must not share a directory with the Workload API socket "
                                            "%q, nor sit inside or around its directory",
                                            cfg.SocketPath, cfg.WorkloadAPISocketPath))
          << c.name;
    } else {
      EXPECT_EQ(err.String(), c.want) << c.name;
    }
  }
}

TEST(EntitlementTest, PolicyEntitlement) {
  Env env;
  // One broker holds the wildcard, the other a single reference type; the checks below need both
  // to tell "not listed for this type" from "not listed at all".
  env.SetPolicy(
      {{"spiffe://example.org/any", {"*"}}, {"spiffe://example.org/pods", {refresolver::kPodReferenceTypeURL}}});
  auto metrics = NewMetrics(&env.reg);
  auto e = NewPolicyEntitlement(PolicyOf<agentconfig::Cache>(env.policy), metrics);
  // The result is an error, so false means entitled. The PID type is not named in this broker's
  // entry and passes through "*" alone.
  EXPECT_FALSE(
      e->CheckEntitled({}, RequireIDFromString("spiffe://example.org/any"), refresolver::kPIDReferenceTypeURL));
  EXPECT_FALSE(
      e->CheckEntitled({}, RequireIDFromString("spiffe://example.org/pods"), refresolver::kPodReferenceTypeURL));
  // The broker is listed, but for pod references only, so the type decides the refusal.
  xerrors::Error err =
      e->CheckEntitled({}, RequireIDFromString("spiffe://example.org/pods"), refresolver::kPIDReferenceTypeURL);
  EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kPermissionDenied);
  EXPECT_EQ(StatusMessage(err),
            "WORKLOAD_NOT_ENTITLED: broker \"spiffe://example.org/pods\" may not use reference type "
            "\"type.googleapis.com/spiffe.broker.WorkloadPIDReference\"");
  // One denial from three checks: the two that passed count nothing.
  EXPECT_EQ(env.Metric("kelto_agent_broker_policy_denials_total{reason=\"not_entitled\"}"), 1);
  // Without a policy no broker is entitled.
  auto none = NewPolicyEntitlement(nullptr, nullptr);
  // The metrics are null as well, so this also covers a refusal that has no counter to raise.
  EXPECT_TRUE(none->CheckEntitled({}, RequireIDFromString("spiffe://example.org/any"), "x"));
}

// The fake clock stands still unless the test moves it, so the gate's burst and its refill can be
// measured apart: twenty calls pass at time zero, and the next one needs 50 ms of fake time.
TEST(TaintGateTest, TwentyAtOnceThenOneEveryFiftyMilliseconds) {
  Env env;
  std::unique_ptr<Server> s;
  ASSERT_FALSE(Server::NewServer(env.MakeConfig(), &s));
  const auto start = env.fake->Now();
  // No fake time passes during the loop, so all twenty calls are served from the burst.
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(s->TaintGate()(xcontext::Context())) << i;
  std::atomic<bool> passed{false};
  // The 21st call blocks until the fake clock moves, so it needs a thread of its own while this
  // one advances the clock.
  std::thread t([&] {
    EXPECT_FALSE(s->TaintGate()(xcontext::Context()));
    passed = true;
  });
  // This is real time. The gate must stay shut through it, which shows that it follows the
  // injected clock and not the system's.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(passed.load()) << "the 21st waits for the clock";
  // Each round adds 10 ms of fake time, then pauses for real so that the waiter can wake and set
  // the flag. Five rounds reach the 50 ms the call needs; the upper bound of 70 ms below allows
  // two more rounds for a late wake-up.
  for (int i = 0; i < 100 && !passed; ++i) {
    env.fake->Advance(10ms);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(passed.load());
  EXPECT_GE(env.fake->Now() - start, 50ms);
  EXPECT_LE(env.fake->Now() - start, 70ms);
  t.join();
}

// Runs a server on its own thread until Stop.
struct Running {
  std::unique_ptr<Server> server;
  xcontext::Context ctx;
  xcontext::CancelFunc cancel;
  // Written by the server's thread, so it may be read only after Stop has joined that thread.
  xerrors::Error err;
  std::thread t;
  bool stopped = false;

  // The thread starts last because its lambda reads server and ctx through this object; both must
  // be set by then.
  explicit Running(Config cfg) {
    EXPECT_FALSE(Server::NewServer(std::move(cfg), &server));
    std::tie(ctx, cancel) = xcontext::WithCancel(xcontext::Context());
    t = std::thread([this] { err = server->Run(ctx); });
  }
  ~Running() { Stop(); }
  // May be called twice, since the destructor calls it again after a test has stopped the server
  // itself; the flag prevents a second join. Cancelling comes before the join because Run serves
  // until its context ends.
  void Stop() {
    if (stopped) return;
    stopped = true;
    cancel();
    t.join();
  }
};

// Probes by connecting, because a socket file exists from bind on, before anything listens behind
// it. It gives up after 2000 tries 2 ms apart, about four seconds. A successful probe is closed
// without a TLS handshake, so the server sees one connection that ends at once.
bool WaitListening(const std::string& path) {
  for (int i = 0; i < 2000; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    usleep(2000);
  }
  return false;
}

// A socket file left at path by a process that is gone.
void LeaveSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Closing does not unlink, so the file that bind made stays behind with no listener, which is
  // what a process that died leaves.
  close(fd);
}

// Takes one path through four states: a regular file in the way, a stale socket that is replaced,
// the server's own socket removed at the stop, and a foreign socket that must survive the stop.
TEST(ServerTest, SocketLifeAndEnabledGauge) {
  Env env;
  env.Serve("spiffe://example.org/agent");
  env.PublishBundles();
  const std::string sock = env.Sock();

  // A regular file is never taken for a stale socket.
  WriteFile(sock, "keep me");
  {
    std::unique_ptr<Server> s;
    ASSERT_FALSE(Server::NewServer(env.MakeConfig(), &s));
    // Nothing cancels this context; Run returns by itself because it refuses the path before it
    // serves.
    xerrors::Error err = s->Run(xcontext::Context());
    EXPECT_EQ(err.String(), "removing stale broker socket: " + sock + " exists and is not a socket");
    EXPECT_TRUE(std::filesystem::is_regular_file(sock));
    // The path must be free again, since the bind in LeaveSocket fails when a file already exists
    // there.
    std::filesystem::remove(sock);
  }

  LeaveSocket(sock);
  EXPECT_EQ(env.Metric("kelto_agent_broker_endpoint_enabled"), 0) << "0 from construction on";
  {
    Running r(env.MakeConfig());
    ASSERT_TRUE(WaitListening(sock));
    // A connection can succeed a little before the gauge is raised, so it is polled for about two
    // seconds; the assertion below gives the verdict.
    for (int i = 0; i < 1000 && env.Metric("kelto_agent_broker_endpoint_enabled") != 1; ++i) usleep(2000);
    struct stat st {};
    ASSERT_EQ(lstat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask drops the file type bits and keeps the special and permission bits: 0770 gives
    // owner and group full access and others none.
    EXPECT_EQ(st.st_mode & 07777, 0770u);
    EXPECT_EQ(env.Metric("kelto_agent_broker_endpoint_enabled"), 1);
    EXPECT_EQ(env.Metric("kelto_agent_broker_subscriptions{method=\"/spiffe.broker.API/SubscribeToX509SVID\"}"), 0);
    r.Stop();
    EXPECT_FALSE(r.err) << r.err.String();
  }
  EXPECT_EQ(env.Metric("kelto_agent_broker_endpoint_enabled"), 0);
  EXPECT_FALSE(std::filesystem::exists(sock)) << "the server's own socket goes";

  // Another process replaced the socket while the server ran: it stays.
  {
    Running r(env.MakeConfig());
    ASSERT_TRUE(WaitListening(sock));
    // The server knows its own file by device and inode. The one bound next is a new inode at the
    // same path, so the name alone would not tell them apart.
    std::filesystem::remove(sock);
    LeaveSocket(sock);
    r.Stop();
  }
  EXPECT_TRUE(std::filesystem::exists(sock)) << "a replaced socket is left alone";
}

// Whether the process still holds a socket bound to path.
bool HoldsSocketOn(const std::string& path) {
  // Each entry's name is an open descriptor number. Descriptors that are not sockets, such as the
  // iterator's own, make getsockname fail and are passed over.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    sockaddr_un a{};
    socklen_t len = sizeof a;
    // An unnamed Unix socket reports a length that covers the family field alone, so the length is
    // checked before the path is compared.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sun_family == AF_UNIX &&
        len > offsetof(sockaddr_un, sun_path) && path == a.sun_path) {
      return true;
    }
  }
  return false;
}

// A set-up step that fails closes the listening socket once: a descriptor
// opened after the step gave up (it gets the freed number) stays open.
TEST(ServerTest, FailedSetUpClosesTheListenerOnce) {
  // Both cases fail after the socket is bound, but ownership differs: before the relay step the
  // server has to close the descriptor, while the relay constructor takes it even when it fails.
  Env env;
  env.Serve("spiffe://example.org/agent");
  env.PublishBundles();
  struct Case {
    const char* name;
    bool failChmod;  // else the relay fails
    std::string want;
  } cases[] = {
      {"permissions", true, "setting broker socket permissions: injected"},
      {"relay", false, "listening on broker socket: tlsrelay: an identity source is required"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Server> s;
    ASSERT_FALSE(Server::NewServer(env.MakeConfig(), &s));
    bool listening = false;
    int unrelated = -1;
    // The capture copies the real step before the assignment replaces it, so the wrapper can still
    // call it.
    ServerPeer::Chmod(*s) = [&, real = ServerPeer::Chmod(*s)](const std::string& path, const struct stat& created,
                                                              mode_t mode) -> xerrors::Error {
      // Recorded while the step runs, to prove that the listener was open at this point; otherwise
      // finding it closed at the end would prove nothing.
      listening = HoldsSocketOn(path);
      if (c.failChmod) return xerrors::New("injected");
      return real(path, created, mode);
    };
    ServerPeer::NewRelay(*s) = [&, real = ServerPeer::NewRelay(*s)](int fd, std::string addr, tlsrelay::Config cfg,
                                                                    std::unique_ptr<tlsrelay::Listener>* out) {
      // A missing identity makes the real relay constructor fail after it has taken the
      // descriptor, so its own clean-up is under test and not a stub's.
      cfg.identity = nullptr;
      xerrors::Error err = real(fd, std::move(addr), std::move(cfg), out);
      // The system hands out the lowest free number. If the listener was 9 and the relay closed
      // it, this descriptor becomes 9, and a second close of 9 by the server would hit it.
      unrelated = eventfd(0, EFD_CLOEXEC);  // takes the number the failure freed
      EXPECT_EQ(unrelated, fd) << "the relay closed the listener";
      return err;
    };
    auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context());
    cancel();  // a server that got past the step stops at once
    EXPECT_EQ(s->Run(ctx).String(), c.want) << c.name;
    EXPECT_TRUE(listening) << c.name;
    EXPECT_FALSE(HoldsSocketOn(env.Sock())) << c.name << ": the listener is closed";
    // Stays -1 in the permissions case, where the run ends before the relay step.
    if (unrelated >= 0) {
      // Reading the descriptor flags fails on a closed number, so this detects a second close
      // without changing anything.
      EXPECT_NE(fcntl(unrelated, F_GETFD), -1) << c.name << ": a descriptor opened since was closed too";
      close(unrelated);
    }
    EXPECT_FALSE(std::filesystem::exists(env.Sock())) << c.name;
  }
}

// A file put in the socket's place before its mode is set never has its
// mode changed, whether it came as a symbolic or a hard link.
TEST(ServerTest, PermissionsNeverReachAFilePlantedAtTheSocketPath) {
  // The swap happens inside the permission step, after the socket was created and its device and
  // inode were recorded. The real step must notice that the file at the path is another one and
  // leave both the planted entry and its target as they are.
  Env env;
  env.Serve("spiffe://example.org/agent");
  env.PublishBundles();
  const std::string victim = env.dir + "/victim";
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> plant;
  } cases[] = {
      {"symbolic link", [&](const std::string& path) { std::filesystem::create_symlink(victim, path); }},
      {"hard link", [&](const std::string& path) { std::filesystem::create_hard_link(victim, path); }},
  };
  for (const Case& c : cases) {
    WriteFile(victim, "secret");
    // 0600 differs from the 0770 meant for the socket, so a mode change that reached this file
    // would show.
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    std::unique_ptr<Server> s;
    ASSERT_FALSE(Server::NewServer(env.MakeConfig(), &s));
    ServerPeer::Chmod(*s) = [&, real = ServerPeer::Chmod(*s)](const std::string& path, const struct stat& created,
                                                              mode_t mode) {
      std::filesystem::remove(path);
      c.plant(path);
      return real(path, created, mode);
    };
    // Cancelled from the start: a server that got past the step stops at
    // once instead of serving.
    auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context());
    cancel();
    EXPECT_EQ(s->Run(ctx).String(),
              "setting broker socket permissions: " + env.Sock() + " is no longer the socket just created")
        << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
    // Looks at the entry itself and does not follow a symbolic link, so it is the planted link
    // that must still exist, not its target.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(env.Sock())))
        << c.name << ": not ours to remove";
    std::filesystem::remove(env.Sock());
    std::filesystem::remove(victim);
  }
}

// ---- wire checks with independent clients ----

struct Wire {
  Env env;
  // Paths of PEM files in the fixture's directory, not their contents; the command-line clients
  // read them from there.
  std::string ca, good, goodKey, stranger, strangerKey, evil, evilKey;
  // A live process for PID references to name; it does nothing but sleep.
  pid_t child = -1;

  Wire() {
    env.Serve("spiffe://example.org/agent");
    env.PublishBundles();
    ca = env.dir + "/ca.pem";
    WriteFile(ca, pemutil::EncodeCertificate(env.ca.cert().get()));
    std::tie(good, goodKey) = Client("good", env.ca, "spiffe://example.org/broker");
    std::tie(stranger, strangerKey) = Client("stranger", env.ca, "spiffe://example.org/stranger");
    // A second CA for the same trust domain name. Its SVID carries the very SPIFFE ID of the
    // accepted broker, so the signature alone sets the two apart.
    auto untrusted = spiffetest::CA::New(RequireTrustDomainFromString("example.org"));
    std::tie(evil, evilKey) = Client("evil", untrusted, "spiffe://example.org/broker");
    child = fork();
    if (child == 0) {
      // The child replaces itself at once and runs no test code. The 600 seconds bound its life
      // should the destructor never run, and _exit skips the exit handlers inherited from the test
      // process if the exec fails.
      execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Wire() {
    // The kill is followed by a wait, so that no zombie process is left behind.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  std::pair<std::string, std::string> Client(const std::string& name, const spiffetest::CA& issuer,
                                             const std::string& id) {
    auto key = spiffetest::NewKey();
    const std::string cert = env.dir + "/" + name + ".pem", keyFile = env.dir + "/" + name + ".key";
    WriteFile(cert, pemutil::EncodeCertificate(issuer.IssueSVID(RequireIDFromString(id), key).get()));
    std::string k;
    EXPECT_FALSE(pemutil::EncodePKCS8PrivateKey(key.get(), &k));
    WriteFile(keyFile, k);
    return {cert, keyFile};
  }
  // Collects standard output until the command closes it. The exit status is dropped, so callers
  // judge by the text alone, and error output appears only when the command redirects it.
  static std::string Run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
  }
  // The echo gives openssl one line and then the end of input, so that it finishes after the
  // handshake; the timeout ends it if the server does not answer.
  std::string SClient(const std::string& args) {
    return Run("echo | timeout 10 openssl s_client -unix " + env.Sock() + " -CAfile " + ca + " " + args + " 2>&1");
  }
};

// Reads the SPIFFE ID from the first certificate openssl printed. Missing markers, an unparsable
// certificate or one without an ID give an empty string, which fails the caller's comparison.
std::string ServerID(const std::string& out) {
  size_t b = out.find("-----BEGIN CERTIFICATE-----");
  size_t e = out.find("-----END CERTIFICATE-----");
  if (b == std::string::npos || e == std::string::npos) return "";
  pemutil::CertPtr cert;
  // 25 is the length of the end marker, so the piece runs from the start of the first marker
  // through the end of the last.
  if (pemutil::ParseCertificate(out.substr(b, e + 25 - b), &cert)) return "";
  spiffe::ID id;
  if (spiffe::IDFromCert(cert.get(), &id)) return "";
  return id.String();
}

TEST(ServerWireTest, TLSPolicyWithOpenSSLClient) {
  Wire w;
  Running r(w.env.MakeConfig());
  ASSERT_TRUE(WaitListening(w.env.Sock()));
  const std::string good = "-cert " + w.good + " -key " + w.goodKey;

  std::string out = w.SClient(good + " -alpn h2");
  EXPECT_NE(out.find("ALPN protocol: h2"), std::string::npos) << out;
  EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
  EXPECT_EQ(ServerID(out), "spiffe://example.org/agent");

  // A refused handshake agrees on no protocol, so the missing ALPN line is the sign of refusal.
  out = w.SClient(good + " -alpn h2 -tls1_1");
  EXPECT_EQ(out.find("ALPN protocol: h2"), std::string::npos) << "TLS 1.1 refused\n" << out;
  // Pinned to TLS 1.2, where the server judges the client's certificate before the handshake ends,
  // so the alert arrives during it. In TLS 1.3 the client may already consider the handshake done.
  out = w.SClient("-alpn h2 -tls1_2");
  EXPECT_NE(out.find("alert handshake failure"), std::string::npos) << "a client certificate is required\n" << out;
  // Tickets travel differently in the two versions: within the handshake in 1.2, after it in 1.3.
  // The ALPN check proves that the handshake succeeded, since a failed one would show no ticket
  // either.
  for (const char* v : {"-tls1_2", "-tls1_3"}) {
    out = w.SClient(good + " -alpn h2 " + v + " -sess_out " + w.env.dir + "/sess");
    EXPECT_EQ(out.find("TLS session ticket:"), std::string::npos) << v << "\n" << out;
    EXPECT_NE(out.find("ALPN protocol: h2"), std::string::npos) << v << "\n" << out;
  }

  // The serving identity rotates; the next handshake presents it at once.
  w.env.Serve("spiffe://example.org/agent-rotated");
  EXPECT_EQ(ServerID(w.SClient(good + " -alpn h2")), "spiffe://example.org/agent-rotated");
}

// The reference is serialized protobuf, whose bytes may not be valid JSON text, so the plan
// carries it as hex.
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Unsigned, so that the shift gives 0 to 15: byte 0xAF becomes index 10 and index 15, "af". A
  // negative char would index outside the table.
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

TEST(ServerWireTest, CallChecksWithNodeClient) {
  const std::string npm = std::string(KELTO_SOURCE_DIR) + "/tests/npm";
  if (!std::filesystem::exists(npm + "/node_modules/@grpc/grpc-js")) {
    GTEST_FAIL() << "tests/npm has no node_modules: run scripts/install-test-tools";
  }
  Wire w;
  // Declared before the server, so it outlives the callback that refers to it; atomic because the
  // server reads it on its own threads.
  std::atomic<bool> ready{true};
  Config cfg = w.env.MakeConfig();
  cfg.Ready = [&ready] { return ready.load(); };
  Running r(std::move(cfg));
  ASSERT_TRUE(WaitListening(w.env.Sock()));

  const google::protobuf::Any ref = PIDRef(w.child);
  // The outer "reference" is the request's reference message, the inner one the Any inside it.
  const nlohmann::json fetch = {
      {"audience", {"aud1"}},
      {"reference", {{"reference", {{"type_url", ref.type_url()}, {"value_hex", Hex(ref.value())}}}}}};
  // Fills in the common fetch request unless the call brings its own. Calls without a certificate
  // of their own use the listed broker's from the plan.
  auto call = [&](nlohmann::json c) {
    if (!c.contains("request")) c["request"] = fetch;
    return c;
  };
  // The checks below go by position: 0 lacks the header, 1 has it in the wrong case, 2 sends
  // "false" and then "true", 3 and 4 use reflection as an unlisted broker, 5 fetches as that
  // broker, and 6 comes from the other CA.
  nlohmann::json calls = nlohmann::json::array({
      call({{"kind", "fetch"}}),
      call({{"kind", "fetch"}, {"metadata", {{"broker.spiffe.io", {"TRUE"}}}}}),
      call({{"kind", "fetch"}, {"metadata", {{"broker.spiffe.io", {"false", "true"}}}}}),
      call({{"kind", "reflect"},
            {"version", "v1"},
            {"request", {{"list_services", ""}}},
            {"cert", w.stranger},
            {"key", w.strangerKey}}),
      call({{"kind", "reflect"},
            {"version", "v1alpha"},
            {"request", {{"file_containing_symbol", "spiffe.broker.API"}}},
            {"cert", w.stranger},
            {"key", w.strangerKey}}),
      call({{"kind", "fetch"},
            {"metadata", {{"broker.spiffe.io", {"true"}}}},
            {"cert", w.stranger},
            {"key", w.strangerKey}}),
      call({{"kind", "fetch"}, {"metadata", {{"broker.spiffe.io", {"true"}}}}, {"cert", w.evil}, {"key", w.evilKey}}),
  });
  auto run = [&](const nlohmann::json& calls) {
    nlohmann::json plan = {{"socket", w.env.Sock()},
                           {"ca", w.ca},
                           {"cert", w.good},
                           {"key", w.goodKey},
                           {"proto", std::string(KELTO_SOURCE_DIR) + "/protos/agent/v1/brokerapi/api.proto"},
                           {"reflectionProtos", "/usr/share/grpc-proto"},
                           {"calls", calls}};
    WriteFile(w.env.dir + "/plan.json", plan.dump());
    const std::string out = Wire::Run("timeout 60 node " + npm + "/broker_client.js " + w.env.dir + "/plan.json 2>&1");
    // Parsing without exceptions yields a discarded value on bad input, so the next check fails
    // and shows the script's raw output, such as an error message from node.
    nlohmann::json res = nlohmann::json::parse(out, nullptr, false);
    EXPECT_TRUE(res.is_array()) << out;
    return res;
  };
  nlohmann::json res = run(calls);
  ASSERT_EQ(res.size(), calls.size()) << res.dump();

  const std::string mustBe = "broker.spiffe.io header must be \"true\"";
  // The numbers are gRPC status codes: 3 is InvalidArgument, 7 PermissionDenied and 14
  // Unavailable.
  EXPECT_EQ(res[0]["code"], 3) << res[0].dump();
  EXPECT_EQ(res[0]["details"], mustBe);
  EXPECT_EQ(res[1]["code"], 3) << res[1].dump();
  EXPECT_EQ(res[1]["details"], mustBe);
  // A "false" ahead of the "true" does not spoil the call.
  EXPECT_EQ(res[2]["code"], 0) << res[2].dump();
  EXPECT_EQ(res[2]["response"]["svids"][0]["spiffe_id"], "spiffe://example.org/jwt-workload") << res[2].dump();

  // Reflection needs no header and no listing, in both versions.
  EXPECT_EQ(res[3]["code"], 0) << res[3].dump();
  std::vector<std::string> services;
  for (const auto& s : res[3]["response"]["list_services_response"]["service"]) services.push_back(s["name"]);
  EXPECT_EQ(services, (std::vector<std::string>{"grpc.reflection.v1.ServerReflection",
                                                "grpc.reflection.v1alpha.ServerReflection", "spiffe.broker.API"}));
  EXPECT_EQ(res[4]["code"], 0) << res[4].dump();
  EXPECT_FALSE(res[4]["response"]["file_descriptor_response"]["file_descriptor_proto"].empty()) << res[4].dump();

  // An unlisted broker is refused and counted.
  EXPECT_EQ(res[5]["code"], 7) << res[5].dump();
  EXPECT_EQ(res[5]["details"], "broker \"spiffe://example.org/stranger\" is not allowlisted");
  EXPECT_EQ(w.env.Metric("kelto_agent_broker_policy_denials_total{reason=\"not_allowlisted\"}"), 1);
  // A client SVID of an untrusted CA never completes the handshake.
  EXPECT_EQ(res[6]["code"], 14) << res[6].dump();

  // Calls 0 and 1, the missing and the miswritten header; call 5 is the one PermissionDenied
  // below.
  EXPECT_EQ(w.env.Metric("kelto_agent_broker_requests_total{method=\"/spiffe.broker.API/FetchJWTSVID\",status_code="
                         "\"InvalidArgument\"}"),
            2);
  EXPECT_EQ(w.env.Metric("kelto_agent_broker_requests_total{method=\"/spiffe.broker.API/FetchJWTSVID\",status_code="
                         "\"PermissionDenied\"}"),
            1);

  // Not ready: every call is refused, reflection included.
  ready = false;
  // Both calls succeeded a moment ago on this same server, so readiness is the one thing that
  // changed.
  res = run(nlohmann::json::array({calls[2], calls[3]}));
  ASSERT_EQ(res.size(), 2u);
  for (const auto& rr : res) {
    EXPECT_EQ(rr["code"], 14) << rr.dump();
    EXPECT_EQ(rr["details"], "service is not ready");
  }
  // One and not two, because the refused reflection call belongs to another method label.
  EXPECT_EQ(w.env.Metric("kelto_agent_broker_requests_total{method=\"/spiffe.broker.API/FetchJWTSVID\",status_code="
                         "\"Unavailable\"}"),
            1);
  EXPECT_GE(w.env.Metric("kelto_agent_broker_connections_total{status_code=\"ok\"}"), 6);
}

// ---- subscriptions over the wire ----

namespace pb = ::spiffe::broker;

// A grpc++ client credential with a broker SVID of the fixture's CA. The
// agent's SVID names it by URI only, so the host name is not checked; the
// chain still is, against the CA.
std::shared_ptr<grpc::ChannelCredentials> BrokerCreds(const Env& env, const std::string& id) {
  auto key = spiffetest::NewKey();
  std::string keyPem;
  EXPECT_FALSE(pemutil::EncodePKCS8PrivateKey(key.get(), &keyPem));
  const std::string certPem = pemutil::EncodeCertificate(env.ca.IssueSVID(RequireIDFromString(id), key).get());
  grpc::experimental::TlsChannelCredentialsOptions o;
  // The provider takes the root certificates first, then pairs in the order private key,
  // certificate chain.
  o.set_certificate_provider(std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
      pemutil::EncodeCertificate(env.ca.cert().get()),
      std::vector<grpc::experimental::IdentityKeyCertPair>{{keyPem, certPem}}));
  // The provider's contents are used only when watched: this line asks for the roots, the next for
  // the broker's own key and certificate.
  o.watch_root_certs();
  o.watch_identity_key_cert_pairs();
  o.set_check_call_host(false);
  o.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  return grpc::experimental::TlsCredentials(o);
}

// One open subscription of the callback client: no client thread waits on
// it either, so the process's threads are the server's.
class Subscriber {
 public:
  // The base hides the message types, so one vector can hold all three kinds of subscription.
  virtual ~Subscriber() = default;
  virtual int Got() const = 0;
  virtual void Cancel() = 0;
  // Gives up after ten seconds with false and leaves the status untouched.
  virtual bool WaitDone(grpc::Status* st) = 0;
};

// The object is both the reactor and the owner of the context, request and response that grpc++
// uses by address. It must therefore live until OnDone has run, so a test waits for WaitDone
// before letting it go. One read is pending at a time, and each completed read starts the next.
template <class Req, class Resp>
class SubscriberOf final : public Subscriber, grpc::ClientReadReactor<Resp> {
 public:
  using Start = std::function<void(grpc::ClientContext*, const Req*, grpc::ClientReadReactor<Resp>*)>;
  // The header must be in the context before the call starts. The read is queued first and begins
  // once StartCall sets the stream going.
  SubscriberOf(const Start& start, Req req) : req_(std::move(req)) {
    cc_.AddMetadata("broker.spiffe.io", "true");
    start(&cc_, &req_, this);
    this->StartRead(&resp_);
    this->StartCall();
  }
  int Got() const override { return got_.load(); }
  void Cancel() override { cc_.TryCancel(); }
  bool WaitDone(grpc::Status* st) override {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 10s, [&] { return done_; })) return false;
    *st = status_;
    return true;
  }

 private:
  void OnReadDone(bool ok) override {
    // A failed read means that no more messages come; without a new read the call runs on to
    // OnDone.
    if (!ok) return;
    got_++;
    this->StartRead(&resp_);
  }
  void OnDone(const grpc::Status& s) override {
    std::lock_guard lk(mu_);
    status_ = s;
    done_ = true;
    // Notified while the lock is held, so a waiter cannot return and destroy this object before
    // the notification is finished.
    cv_.notify_all();
  }

  grpc::ClientContext cc_;
  Req req_;
  Resp resp_;
  std::atomic<int> got_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  grpc::Status status_;
};

// A call stuck in an attestor that ignores cancellation cannot hold the
// broker's stop beyond the shutdown deadline and the grace, and finishes
// safely after the server is gone.
TEST(ServerStopTest, ACallThatIgnoresCancellationDoesNotHoldTheStop) {
  Wire w;
  // On the heap, so that the test can destroy the server while the call is still running.
  auto r = std::make_unique<Running>(w.env.MakeConfig());
  ASSERT_TRUE(WaitListening(w.env.Sock()));
  auto stub =
      pb::API::NewStub(grpc::CreateChannel("unix:" + w.env.Sock(), BrokerCreds(w.env, "spiffe://example.org/broker")));
  // Attestation of the caller's workload will block here, whatever happens to the call's context.
  w.env.procs->gate.Hold();
  grpc::Status status;
  std::thread call([&] {
    grpc::ClientContext cc;
    cc.AddMetadata("broker.spiffe.io", "true");
    pb::FetchJWTSVIDRequest req;
    *req.mutable_reference()->mutable_reference() = PIDRef(w.child);
    req.add_audience("aud");
    pb::FetchJWTSVIDResponse resp;
    status = stub->FetchJWTSVID(&cc, req, &resp);
  });
  // The call must be inside the gate before the stop begins, or the stop could end it without
  // meeting the stuck case.
  ASSERT_EVENTUALLY(w.env.procs->gate.Waiting() == 1);

  const auto start = std::chrono::steady_clock::now();
  // Stopping runs on another thread so that this one can give it a time limit.
  auto stopped = std::async(std::launch::async, [&] { r->Stop(); });
  const bool prompt = stopped.wait_for(grpcserver::kDefaultShutdownDeadline + grpcserver::kHardStopGrace + 3s) ==
                      std::future_status::ready;
  if (!prompt) w.env.procs->gate.Release();  // let it end rather than hang
  stopped.wait();
  ASSERT_TRUE(prompt) << "Run waited for the stuck call";
  // The lower bound shows that the stop did give the call its full deadline before turning to
  // force.
  EXPECT_GE(std::chrono::steady_clock::now() - start, grpcserver::kDefaultShutdownDeadline);
  EXPECT_FALSE(r->err) << r->err.String();
  r.reset();  // the server goes while the call still runs

  w.env.procs->gate.Release();
  call.join();
  // The client lost its connection in the forced stop and sees an error, although the server side
  // finishes the released call and counts it as OK.
  EXPECT_FALSE(status.ok());
  // The call's end is still counted, on the metrics it holds.
  EXPECT_EVENTUALLY(w.env.Metric("kelto_agent_broker_requests_total{method=\"/spiffe.broker.API/FetchJWTSVID\","
                                 "status_code=\"OK\"}") == 1);
}

// Compares the thread count with three streams open against 123. It then cancels every stream from
// the client side and checks that gauges and cache claims return to zero.
TEST(ServerStreamTest, OpenSubscriptionsHoldNoThreadAndEndWithTheirClient) {
  Wire w;
  Running r(w.env.MakeConfig());
  ASSERT_TRUE(WaitListening(w.env.Sock()));
  grpc::ChannelArguments args;
  // -1 lifts the client's limit on the size of a received message.
  args.SetMaxReceiveMessageSize(-1);
  // All subscriptions share this one channel.
  auto ch = grpc::CreateCustomChannel("unix:" + w.env.Sock(), BrokerCreds(w.env, "spiffe://example.org/broker"), args);
  auto stub = pb::API::NewStub(ch);

  std::vector<std::unique_ptr<Subscriber>> subs;
  // 0 opens an X.509-SVID subscription, 1 X.509 bundles and 2 JWT bundles, each for the same child
  // process.
  auto open = [&](int kind) {
    auto* async = stub->async();
    const google::protobuf::Any ref = PIDRef(w.child);
    if (kind == 0) {
      pb::SubscribeToX509SVIDRequest req;
      *req.mutable_reference()->mutable_reference() = ref;
      subs.push_back(std::make_unique<SubscriberOf<pb::SubscribeToX509SVIDRequest, pb::SubscribeToX509SVIDResponse>>(
          [async](auto* c, auto* q, auto* rr) { async->SubscribeToX509SVID(c, q, rr); }, req));
    } else if (kind == 1) {
      pb::SubscribeToX509BundlesRequest req;
      *req.mutable_reference()->mutable_reference() = ref;
      subs.push_back(
          std::make_unique<SubscriberOf<pb::SubscribeToX509BundlesRequest, pb::SubscribeToX509BundlesResponse>>(
              [async](auto* c, auto* q, auto* rr) { async->SubscribeToX509Bundles(c, q, rr); }, req));
    } else {
      pb::SubscribeToJWTBundlesRequest req;
      *req.mutable_reference()->mutable_reference() = ref;
      subs.push_back(
          std::make_unique<SubscriberOf<pb::SubscribeToJWTBundlesRequest, pb::SubscribeToJWTBundlesResponse>>(
              [async](auto* c, auto* q, auto* rr) { async->SubscribeToJWTBundles(c, q, rr); }, req));
    }
  };
  auto allServed = [&] {
    for (const auto& s : subs) {
      if (s->Got() == 0) return false;
    }
    return true;
  };
  auto gauge = [&](const char* method) {
    return w.env.Metric("kelto_agent_broker_subscriptions{method=\"" + std::string(method) + "\"}");
  };

  // One of each first, so that the connection, grpc++'s pools and the
  // executor are up before the count.
  for (int kind = 0; kind < 3; ++kind) open(kind);
  ASSERT_TRUE(testutil::WaitedFor("the first response of every subscription", allServed));
  const size_t before = testutil::ThreadCount();

  // Adds 120 streams, and with the first of each kind every gauge should read 41.
  constexpr int kPerKind = 40;
  for (int i = 0; i < kPerKind; ++i) {
    for (int kind = 0; kind < 3; ++kind) open(kind);
  }
  ASSERT_TRUE(testutil::WaitedFor("the first response of every subscription", allServed));
  EXPECT_EQ(gauge(kSubscribeToX509SVID), kPerKind + 1);
  EXPECT_EQ(gauge(kSubscribeToX509Bundles), kPerKind + 1);
  EXPECT_EQ(gauge(kSubscribeToJWTBundles), kPerKind + 1);
  // Pools may grow for a while under the burst; a thread per stream would
  // stay.
  size_t now = 0;
  EXPECT_TRUE(testutil::Eventually([&] {
    now = testutil::ThreadCount();
    // Allows fewer than 20 extra threads. If even one kind kept a thread per stream, its 40 new
    // streams would exceed that.
    return now < before + kPerKind / 2;
  })) << subs.size()
      << " open subscriptions: " << before << " threads before, " << now << " now";

  // Each client goes away: its stream ends, and with it its update stream
  // and its claim on the shared SVID.
  for (auto& s : subs) s->Cancel();
  for (auto& s : subs) {
    grpc::Status st;
    ASSERT_TRUE(s->WaitDone(&st));
    EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED) << st.error_message();
  }
  // The client may see its end before the server has closed the stream on its side, so the gauges
  // are polled.
  EXPECT_TRUE(testutil::WaitedFor("every gauge back at 0", [&] {
    return gauge(kSubscribeToX509SVID) == 0 && gauge(kSubscribeToX509Bundles) == 0 &&
           gauge(kSubscribeToJWTBundles) == 0;
  }));
  EXPECT_EQ(w.env.Metric("kelto_agent_broker_ref_cache_claims"), 0);
  // 41 subscriptions for one workload led to a single mint.
  EXPECT_EQ(w.env.x509->mints.load(), 1) << "every X509-SVID subscription shared one SVID";
}

}  // namespace
}  // namespace kelto::brokerendpoint

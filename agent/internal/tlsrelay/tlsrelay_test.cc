/*
 * Exercises the relay end to end over Unix sockets, with the openssl command as an outside client
 * for handshake policy and an in-process OpenSSL client for data. Fixture starts a listener that
 * trusts one test CA, while a second CA of the same trust domain signs what must be refused. The
 * tests play the server behind by calling Accept or watching Ready. The relay runs on its own
 * thread, so its counters are polled with a bound. The openssl program and Linux's /proc are
 * needed.
 */
#include "agent/internal/tlsrelay/tlsrelay.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/core/scope.h"
#include "common/pemutil/pem.h"
#include "common/spiffe/bundle.h"
#include "common/spiffe/spiffetest/spiffetest.h"
#include "common/spiffe/svid.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/tempdir.h"

namespace kelto::tlsrelay {
namespace {

using spiffe::RequireIDFromString;
using spiffe::RequireTrustDomainFromString;

// Non-blocking because the relay accepts until the call would block. A path longer than sun_path
// would be cut short by snprintf.
int ListenUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(fd, 64), 0);
  return fd;
}

// Blocking, unlike the listener, so that Client can make plain SSL calls without handling retries.
// The connect succeeds as soon as the kernel queues it, before the relay accepts.
int ConnectUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

using testutil::WriteFile;

// A running listener with client files on disk. The identity callback uses the CA, key, mutex and
// ID from the relay thread, so the listener must stop before those members are destroyed.
struct Fixture {
  testutil::TempDir tmp{"tlsrelay"};
  std::string dir = tmp.path();
  spiffetest::CA ca = spiffetest::CA::New(RequireTrustDomainFromString("example.org"));
  // Has the same trust domain as ca, so a refusal must come from the signing root and not from the
  // name.
  spiffetest::CA evil = spiffetest::CA::New(RequireTrustDomainFromString("example.org"));
  spiffe::KeyPtr server_key = spiffetest::NewKey();
  std::atomic<int> identity_calls{0};
  std::string server_id = "spiffe://example.org/agent";
  // Guards server_id, which the test changes while the relay thread may be reading it.
  std::mutex mu;
  std::unique_ptr<Listener> lis;
  std::string sock;

  Fixture() {
    sock = dir + "/broker.sock";
    Config cfg;
    cfg.identity = [this](Identity* out) {
      identity_calls++;
      std::lock_guard lk(mu);
      // Issued anew for each handshake from the current server_id, which is how a changed ID shows
      // up without a restart.
      out->chain = {ca.IssueSVID(RequireIDFromString(server_id), server_key)};
      out->key = server_key;
      return xerrors::Error();
    };
    spiffe::X509BundleSet set;
    // Only this CA's certificate is trusted; that of evil is left out.
    set.Add(std::make_shared<spiffe::X509Bundle>(ca.trust_domain(), std::vector<spiffe::CertPtr>{ca.cert()}));
    auto source = spiffe::X509BundleSourceOf(set);
    cfg.verify_client = [source](const std::vector<pemutil::CertPtr>& chain, spiffe::ID* id) {
      return spiffe::VerifyX509SVID(chain, source, std::nullopt, id);
    };
    // An error converts to true, so EXPECT_FALSE means that the call succeeded. The same reading
    // applies throughout these tests.
    EXPECT_FALSE(Listener::New(ListenUnix(sock), sock, cfg, &lis));
    WriteFile(dir + "/ca.pem", pemutil::EncodeCertificate(ca.cert().get()));
    WriteClient("good", ca, "spiffe://example.org/broker");
    // Claims the same ID as the good client and differs in issuer and key alone.
    WriteClient("evil", evil, "spiffe://example.org/broker");
  }
  // Joins the relay thread before any member its callbacks use is destroyed.
  ~Fixture() { lis.reset(); }
  void WriteClient(const std::string& name, const spiffetest::CA& issuer, const std::string& id) {
    auto key = spiffetest::NewKey();
    WriteFile(dir + "/" + name + ".pem",
              pemutil::EncodeCertificate(issuer.IssueSVID(RequireIDFromString(id), key).get()));
    std::string k;
    EXPECT_FALSE(pemutil::EncodePKCS8PrivateKey(key.get(), &k));
    WriteFile(dir + "/" + name + ".key", k);
  }
  // Runs openssl s_client against the socket and returns what it printed.
  std::string SClient(const std::string& args) {
    // The echo supplies one line and then end of input, so s_client leaves by itself; timeout
    // bounds a hang at 10 seconds. Alerts go to standard error, which is why it is merged into the
    // output.
    const std::string cmd =
        "echo | timeout 10 openssl s_client -unix " + sock + " -CAfile " + dir + "/ca.pem " + args + " 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
  }
};

// The SPIFFE ID of the server certificate s_client printed.
std::string ServerID(const std::string& out) {
  size_t b = out.find("-----BEGIN CERTIFICATE-----");
  size_t e = out.find("-----END CERTIFICATE-----");
  if (b == std::string::npos || e == std::string::npos) return "";
  pemutil::CertPtr cert;
  // The end marker is 25 characters long, so the cut runs from the start of the first block
  // through its last dash.
  if (pemutil::ParseCertificate(out.substr(b, e + 25 - b), &cert)) return "";
  spiffe::ID id;
  if (spiffe::IDFromCert(cert.get(), &id)) return "";
  return id.String();
}

TEST(TLSRelayTest, HandshakePolicyWithAnIndependentClient) {
  Fixture f;
  const std::string good = "-cert " + f.dir + "/good.pem -key " + f.dir + "/good.key";
  std::string out = f.SClient(good + " -alpn h2");
  EXPECT_NE(out.find("ALPN protocol: h2"), std::string::npos) << out;
  EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
  EXPECT_EQ(ServerID(out), "spiffe://example.org/agent");

  // Refusals: nothing reaches the server behind.
  // In TLS 1.2 the client hears the refusal of its certificate before it
  // finishes, so s_client prints the alert.
  for (int i = 0; i < 2000 && f.lis->Ready() != 1; ++i) usleep(1000);
  // This is the baseline for the refusals. Nobody calls Accept, so the first client's server end
  // stays queued although that client has already left.
  ASSERT_EQ(f.lis->Ready(), 1u);
  struct Refusal {
    std::string args;
    const char* want;  // in what s_client printed
  } refusals[] = {
      {good + " -alpn h2 -tls1_1", "alert"},
      {"-alpn h2 -tls1_2", "alert handshake failure"},
      {"-cert " + f.dir + "/evil.pem -key " + f.dir + "/evil.key -alpn h2 -tls1_2", "alert"},
      {"-cert " + f.dir + "/evil.pem -key " + f.dir + "/evil.key -alpn h2 -tls1_3", ""},
      {good + " -alpn http/1.1", "alert"},
  };
  // The printed text shows only the client's view. In TLS 1.3 a client finishes before the server
  // has judged its certificate, so for that case the count of ready connections below is what
  // matters.
  for (const Refusal& r : refusals) {
    out = f.SClient(r.args);
    EXPECT_NE(out.find(r.want), std::string::npos) << r.args << "\n" << out;
  }
  // A connection that must not appear cannot be waited for, so the relay gets 100 ms in which a
  // wrongly admitted one would show up.
  usleep(100000);
  EXPECT_EQ(f.lis->Ready(), 1u) << "no refused client reaches the server";

  // No ticket is issued in either version.
  for (const char* v : {"-tls1_2", "-tls1_3"}) {
    // The good client is admitted here, so these runs reach the stage at which a server would hand
    // out tickets.
    out = f.SClient(good + " -alpn h2 " + v + " -sess_out " + f.dir + "/sess");
    EXPECT_EQ(out.find("TLS session ticket:"), std::string::npos) << v << "\n" << out;
  }

  // Rotation: the next handshake presents the new identity.
  {
    // The listener keeps running; only the ID that the identity callback reads is changed.
    std::lock_guard lk(f.mu);
    f.server_id = "spiffe://example.org/agent-rotated";
  }
  out = f.SClient(good + " -alpn h2");
  EXPECT_EQ(ServerID(out), "spiffe://example.org/agent-rotated");
}

// A blocking client over OpenSSL that sends and reads through the relay.
struct Client {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  int fd = -1;
  Client(Fixture& f) {
    SSL_CTX_use_certificate_file(ctx, (f.dir + "/good.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, (f.dir + "/good.key").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(ctx, (f.dir + "/ca.pem").c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Wire format: each name is preceded by its length, so h2 takes three bytes.
    static const unsigned char alpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn);
    fd = ConnectUnix(f.sock);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // Success does not yet mean that the relay accepted the client certificate, since in TLS 1.3
    // the client is done first. Accept on the listener is what confirms it.
    EXPECT_EQ(SSL_connect(ssl), 1);
  }
  ~Client() {
    // SSL_set_fd does not hand over the socket, so it is closed separately, after the SSL object
    // that uses it.
    SSL_free(ssl);
    close(fd);
    SSL_CTX_free(ctx);
  }
};

// The descriptor from Accept is non-blocking: EAGAIN means the relay has not drained the pair yet,
// so the write is retried after 100 microseconds. A partial write advances off and the loop sends
// the rest.
void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t w = write(fd, s.data() + off, s.size() - off);
    if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
      usleep(100);
      continue;
    }
    ASSERT_GT(w, 0);
    off += static_cast<size_t>(w);
  }
}

// Returns exactly n bytes, or fewer if the stream ends or fails first. Each read is capped at what
// is missing, so later bytes stay in the socket.
std::string ReadN(int fd, size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
      usleep(100);
      continue;
    }
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

TEST(TLSRelayTest, RelaysBothWaysAndKnowsThePeer) {
  Fixture f;
  // Clients that leave at once (a liveness probe) cost the relay nothing:
  // its writes to them fail without a signal.
  for (int i = 0; i < 20; ++i) close(ConnectUnix(f.sock));
  for (int i = 0; i < 2000 && f.lis->Connections() != 0; ++i) usleep(1000);
  Client c(f);
  int server = -1;
  // Blocks until the relay has verified the client and queued its server end.
  ASSERT_FALSE(f.lis->Accept(&server));
  auto peer = f.lis->PeerByFd(server);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->id.String(), "spiffe://example.org/broker");

  // Larger than every buffer on the way, in both directions at once.
  std::string big(3 * 1024 * 1024, 'x');
  // A repeating run of 23 letters, which does not divide the buffer sizes. A 16384-byte block that
  // went missing would shift the pattern by 8 letters and be noticed.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  std::thread writer([&] {
    size_t off = 0;
    while (off < big.size()) {
      int w = SSL_write(c.ssl, big.data() + off, static_cast<int>(std::min<size_t>(big.size() - off, 65536)));
      ASSERT_GT(w, 0);
      off += static_cast<size_t>(w);
    }
  });
  // Plays the server: takes all 3145728 bytes and sends the same bytes back.
  std::thread echo([&] { WriteAll(server, ReadN(server, big.size())); });
  std::string back;
  char buf[65536];
  while (back.size() < big.size()) {
    int r = SSL_read(c.ssl, buf, sizeof buf);
    ASSERT_GT(r, 0);
    back.append(buf, static_cast<size_t>(r));
  }
  writer.join();
  echo.join();
  // Compared as a boolean so that a failure does not print megabytes of text.
  EXPECT_TRUE(back == big);

  // The client leaves: the server end reads end of file and the peer goes.
  SSL_shutdown(c.ssl);
  shutdown(c.fd, SHUT_RDWR);
  char one;
  // The read gives -1 with EAGAIN while the relay still holds its end, and 0 once that end is
  // closed.
  for (int i = 0; i < 2000 && read(server, &one, 1) != 0; ++i) usleep(1000);
  for (int i = 0; i < 2000 && f.lis->Connections() != 0; ++i) usleep(1000);
  EXPECT_EQ(f.lis->Connections(), 0u);
  // The relay removes the peer and lowers the count under one lock, so after a count of zero this
  // lookup has nothing to wait for. The server's descriptor is still open, which keeps its inode
  // from being reused.
  EXPECT_FALSE(f.lis->PeerByFd(server));
  close(server);
}

TEST(TLSRelayTest, SlowHandshakesAreDroppedAndCloseEndsAccept) {
  Fixture f;
  int idle = ConnectUnix(f.sock);  // never says hello
  // A connection counts from the moment it is accepted, so a silent client is enough to reach 1.
  for (int i = 0; i < 2000 && f.lis->Connections() == 0; ++i) usleep(1000);
  EXPECT_EQ(f.lis->Connections(), 1u);
  // The delay gives Accept time to block first. The result is the same in the other order, since
  // Accept checks for closing before it waits.
  std::thread closer([&] {
    usleep(50000);
    f.lis->Close();
  });
  int fd;
  EXPECT_TRUE(f.lis->Accept(&fd));
  closer.join();
  close(idle);
}

TEST(TLSRelayTest, NewOwnsTheListenerOnEveryPath) {
  testutil::TempDir tmp{"tlsrelay"};
  struct Case {
    const char* name;
    bool identity, verifier;
  } cases[] = {{"no identity", false, true}, {"no verifier", true, false}};
  for (const Case& c : cases) {
    Config cfg;
    // A stub is sufficient: New gives up over the absent callback before any thread starts, so it
    // is not called.
    if (c.identity) cfg.identity = [](Identity*) { return xerrors::Error(); };
    if (c.verifier)
      cfg.verify_client = [](const std::vector<pemutil::CertPtr>&, spiffe::ID*) { return xerrors::Error(); };
    // The position in the array names the socket, 0.sock and then 1.sock, so the second bind does
    // not meet the first file.
    const std::string sock = tmp.path() + "/" + std::to_string(&c - cases) + ".sock";
    const int fd = ListenUnix(sock);
    std::unique_ptr<Listener> lis;
    EXPECT_TRUE(Listener::New(fd, sock, cfg, &lis)) << c.name;
    EXPECT_FALSE(lis) << c.name;
    // Cleared so that the EBADF below can only come from fcntl.
    errno = 0;
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << c.name << ": the failed New closed the listener";
    EXPECT_EQ(errno, EBADF) << c.name;
  }
}

// The CPU time (user and system, in clock ticks) of one thread, read from
// a /proc stat file opened beforehand: while descriptors are exhausted
// nothing can be opened.
long ThreadTicks(int stat_fd) {
  char buf[1024];
  // Reading at offset 0 makes the kernel produce fresh figures each time, so one descriptor serves
  // both measurements. One byte is kept free for the terminator.
  ssize_t n = pread(stat_fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return -1;
  buf[n] = 0;
  // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return -1;
  long utime = 0, stime = 0;
  // Two characters past the parenthesis is field 3. Eleven suppressed conversions skip fields 3 to
  // 13, leaving 14 and 15; suppressed ones are not counted, hence the expected result of 2.
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) != 2) return -1;
  return utime + stime;
}

// Finds the thread by the name Loop gives itself; the directory name is its thread ID. Returns -1
// until the name is set, so callers have to poll.
int RelayThread() {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "tlsrelay") return std::stoi(e.path().filename().string());
  }
  return -1;
}

TEST(TLSRelayTest, ExhaustedDescriptorsDoNotSpinTheRelay) {
  Fixture f;
  int tid = -1;  // the thread names itself once it runs
  ASSERT_EVENTUALLY((tid = RelayThread()) > 0);
  const int stat_fd = open(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(stat_fd, 0);
  // Created before the limit is lowered, since no socket could be opened afterwards.
  int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);

  // Exhaust the descriptors under a lowered limit, restored on every way
  // out: the relay can accept nothing while the connection waits.
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  std::vector<int> fillers;
  // Runs twice on the normal path, once by hand and once through the guard. Clearing fillers keeps
  // the second run from closing numbers that may be in use again.
  auto restore = [&] {
    for (int fd : fillers) close(fd);
    fillers.clear();
    setrlimit(RLIMIT_NOFILE, &before);
  };
  rlimit low = before;
  // Just above the descriptors already held, so few fillers are needed: with 11 and 12 the limit
  // is 76. Only the soft limit moves, so raising it back needs no privilege.
  low.rlim_cur = static_cast<rlim_t>(std::max(client, stat_fd) + 64);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const core::ScopeGuard restoreOnReturn(restore);
  for (int fd; (fd = dup(0)) >= 0;) fillers.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", f.sock.c_str());
  // Needs no new descriptor in this process: the kernel queues the connection, and it is the
  // relay's accept that fails.
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);

  // Measured over a second: a relay that retries on every wake-up burns a
  // whole core.
  const long t0 = ThreadTicks(stat_fd);
  const auto w0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long t1 = ThreadTicks(stat_fd);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  // Ticks over ticks per second give CPU seconds, divided by elapsed time. At 100 ticks per
  // second, 3 ticks in one second are 0.03, below the 0.05 allowed.
  const double share = static_cast<double>(t1 - t0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / wall;
  EXPECT_EQ(f.lis->Connections(), 0u) << "nothing could be accepted";
  // Done before the remaining checks, so that reporting and the relay's next accept have
  // descriptors again.
  restore();
  // A failed reading is -1 and would distort the share computed above.
  ASSERT_GE(t0, 0);
  RecordProperty("relay_cpu_share_percent", std::to_string(share * 100));
  EXPECT_LT(share, 0.05) << "the relay thread used " << share * 100 << "% of a core";

  // With descriptors back, the waiting connection is taken.
  EXPECT_EVENTUALLY(f.lis->Connections() == 1u);
  close(client);
  close(stat_fd);
}

}  // namespace
}  // namespace kelto::tlsrelay

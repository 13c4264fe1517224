/*
 * Exercises the agent's Kerberos attestor against a KDC started for each fixture test, decoding
 * the AP-REQs it returns with the service's own keytab. The fixture writes the keytabs and
 * krb5.conf into a temporary directory, and the tests then judge behaviour from three sides: the
 * returned error, the KDC's count of AS exchanges and the captured log lines. Where a test needs a
 * slow, silent or oversized answer, a small socket server stands between the attestor and the KDC,
 * and krb5.conf is rewritten to point at it. A second fixture adds another realm. The tests at the
 * end need no KDC: they cover KDC lookup from profile text, SRV answer parsing and settings
 * validation.
 */
#include "agent/internal/loginattestor/kerberos/kerberos.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <krb5/krb5.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "agent/internal/loginattestor/kerberos/kdctransport.h"
#include "agent/internal/loginattestor/kerberos/kerberostest/kdc.h"
#include "agent/internal/loginattestor/kerberos/kerberostest/verify.h"
#include "agent/internal/loginattestor/krb5apreq/apreq.h"
#include "common/core/fd.h"
#include "common/xlog/sink.h"
#include "protos/agent/v1/sessionapi/api.pb.h"
#include "tests/testutil/captured_log.h"
#include "tests/testutil/tempdir.h"

namespace kelto::kerberos {
namespace {

using nlohmann::json;
namespace sessionapi = ::com::kelto::agent::v1::session;

// Carries no realm because New refuses an spn with one; under the fixture's krb5.conf the service
// falls into the agent's own realm, A.EXAMPLE.
constexpr char kSpn[] = "kelto/central.a.example";

using kerberostest::Verified;

::testing::AssertionResult Verify(const std::string& apreq, const std::string& keytab, Verified* out) {
  // An empty string means the AP-REQ was accepted; otherwise the text is the reason, which becomes
  // the message of the failed assertion.
  const std::string why = kerberostest::VerifyAPReq(apreq, keytab, out);
  if (why.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << why;
}

// Builds a challenge that passes the type, version and data checks, so a test can spoil exactly
// one field and know which check answered.
sessionapi::Challenge KerberosChallenge(const std::string& nonce) {
  sessionapi::Challenge c;
  c.set_type("kerberos");
  c.mutable_data()->set_version("1.0");
  c.mutable_data()->set_data(nonce);
  return c;
}

// One realm with the central service's principal and an agent host.
class KerberosKdcTest : public ::testing::Test {
 protected:
  // The order of the two agent entries matters: host/ goes into the keytab before NODE1$, so a
  // proof made as NODE1$ shows that the default choice goes by the form of the name and not by
  // position. The service key goes into a separate file, since the agent must work without it.
  void SetUp() override {
    kdc_.AddPrincipal(kSpn);
    kdc_.Keytab(kSpn, svc_keytab_);
    kdc_.AddPrincipal("host/node1.a.example");
    kdc_.AddPrincipal("NODE1$");
    kdc_.Keytab("host/node1.a.example", keytab_);
    kdc_.Keytab("NODE1$", keytab_);
    WriteConf("");
    kdc_.Start();
  }

  // The extra text lands right after the realm entry, still inside [realms]. A further realm can
  // therefore be passed bare, while any other section must bring its own header, as
  // "[domain_realm]" does. With DNS lookup off, the KDCs come from this file alone.
  void WriteConf(const std::string& extra) {
    dir_.Write("krb5.conf",
               "[libdefaults]\n default_realm = A.EXAMPLE\n dns_lookup_kdc = false\n"
               "[realms]\n" +
                   kdc_.RealmEntry() + extra);
  }

  // The two paths are always overwritten with the fixture's, while spn is filled in only when the
  // caller left it out. EXPECT is used because ASSERT cannot return from a function with a value;
  // if New fails, the test is marked failed but carries on with whatever pointer New left.
  std::shared_ptr<loginattestor::LoginAttestor> Make(json settings = json::object()) {
    settings["keytabPath"] = keytab_;
    settings["krb5ConfPath"] = dir_.Path("krb5.conf");
    if (!settings.contains("spn")) settings["spn"] = kSpn;
    std::shared_ptr<loginattestor::LoginAttestor> a;
    xerrors::Error err = New(&logs_.log(), settings, &a);
    EXPECT_FALSE(err) << err.Message();
    return a;
  }

  // With err given, the caller judges the outcome and nothing is asserted here; without it, a
  // failure marks the test failed. The return value is the serialized AP-REQ.
  std::string Proof(loginattestor::LoginAttestor& a, xerrors::Error* err = nullptr) {
    sessionapi::Proof p;
    xerrors::Error e = a.ProvideProof(xcontext::Context::Background(), &p);
    if (err) {
      *err = e;
    } else {
      EXPECT_FALSE(e) << e.Message();
    }
    return p.data().proof();
  }

  // Has to stay ahead of the two keytab paths: members are initialized in declaration order, and
  // both paths are computed from this directory.
  testutil::TempDir dir_{"kerberos"};
  kerberostest::Kdc kdc_{"A.EXAMPLE"};
  const std::string svc_keytab_ = dir_.Path("service.keytab");
  const std::string keytab_ = dir_.Path("krb5.keytab");
  testutil::CapturedLog logs_;
};

// One attestor makes a proof and then three answers. The proof must carry no checksum and each
// answer must carry its nonce byte for byte, all out of a single login.
TEST_F(KerberosKdcTest, ProofAndAnswerAreAcceptedByTheServiceKeytab) {
  auto a = Make();
  sessionapi::Proof p;
  ASSERT_FALSE(a->ProvideProof(xcontext::Context::Background(), &p));
  EXPECT_EQ(p.type(), "kerberos");
  EXPECT_EQ(p.data().version(), "1.0");
  Verified v;
  ASSERT_TRUE(Verify(p.data().proof(), svc_keytab_, &v));
  EXPECT_EQ(v.client, "NODE1$@A.EXAMPLE");
  EXPECT_FALSE(v.has_checksum);

  for (size_t size : {32u, 100u, 1u}) {
    std::string nonce(size, '\0');
    // Gives a pattern in which a changed, lost or reordered byte shows: 3, 10, 17 and so on. From
    // index 18 (18 * 7 + 3 = 129) bytes above 127 appear, so treating the nonce as text would be
    // noticed too.
    for (size_t i = 0; i < size; ++i) nonce[i] = static_cast<char>(i * 7 + 3);
    sessionapi::ChallengeResponse r;
    ASSERT_FALSE(a->RespondToChallenge(xcontext::Context::Background(), KerberosChallenge(nonce), &r));
    EXPECT_EQ(r.type(), "kerberos");
    EXPECT_EQ(r.data().version(), "1.0");
    Verified w;
    ASSERT_TRUE(Verify(r.data().data(), svc_keytab_, &w));
    EXPECT_TRUE(w.has_checksum);
    EXPECT_EQ(w.checksum_type, krb5apreq::kNonceChecksumType);
    EXPECT_EQ(w.checksum, nonce) << size;
  }
  EXPECT_EQ(logs_.Count("kerberos session established"), 1u);
  // One AS exchange for everything above.
  EXPECT_EQ(kdc_.AsIssued(), 1) << kdc_.Log();
}

TEST_F(KerberosKdcTest, ManyProofsWhileTicketsAreValidLogInOnce) {
  auto a = Make();
  for (int i = 0; i < 20; ++i) Proof(*a);
  // Twenty proofs with one AS exchange mean that the tickets were reused; the zero count of
  // retries below rules out failures that a fresh session covered up.
  EXPECT_EQ(kdc_.AsIssued(), 1) << kdc_.Log();
  EXPECT_EQ(logs_.Count("kerberos AP-REQ attempt failed, reloading keytab and retrying"), 0u);
}

// Each row breaks one thing and leaves right whatever is checked before it: no_data, for instance,
// has the correct type, so the missing data is what gets reported. The AS count of zero at the end
// proves that a bad challenge is turned away before any login takes place.
TEST_F(KerberosKdcTest, ChallengeChecksComeFirst) {
  auto a = Make();
  sessionapi::Challenge wrong_type = KerberosChallenge("n");
  wrong_type.set_type("ssh_pop");
  sessionapi::Challenge no_data;
  no_data.set_type("kerberos");
  sessionapi::Challenge wrong_version = KerberosChallenge("n");
  wrong_version.mutable_data()->set_version("2.0");
  const std::vector<std::pair<sessionapi::Challenge, std::string>> table = {
      {wrong_type, "unexpected challenge type: got ssh_pop, want kerberos"},
      {no_data, "challenge data is missing"},
      {wrong_version, "unexpected challenge version \"2.0\", expected \"1.0\""},
      {KerberosChallenge(""), "no kerberos challenge nonce received from signer"},
  };
  for (const auto& [c, want] : table) {
    sessionapi::ChallengeResponse r;
    EXPECT_EQ(a->RespondToChallenge(xcontext::Context::Background(), c, &r).Message(), want);
  }
  EXPECT_EQ(kdc_.AsIssued(), 0);
}

TEST_F(KerberosKdcTest, ClientPrincipalChoice) {
  // The keytab holds host/... first, then NODE1$.
  struct Case {
    std::string keytab_principals;  // added in this order
    std::string client_principal;
    // A client is written with its realm, as in "NODE1$@A.EXAMPLE". The last two rows expect
    // errors: a name absent from the keytab, and a name that is present but was given with its
    // realm, which does not match because clientPrincipal is compared without one.
    std::string want;  // the ticket's client, or the error
  };
  // SetUp does not create this one, and the KDC must know it before its key can be exported or a
  // login made with it.
  kdc_.AddPrincipal("other/x");
  const std::vector<Case> table = {
      {"host/node1.a.example NODE1$", "", "NODE1$@A.EXAMPLE"},
      {"other/x host/node1.a.example", "", "host/node1.a.example@A.EXAMPLE"},
      {"other/x", "", "other/x@A.EXAMPLE"},
      {"host/node1.a.example NODE1$", "host/node1.a.example", "host/node1.a.example@A.EXAMPLE"},
      {"host/node1.a.example", "nobody", "principal \"nobody\" not found in keytab"},
      {"host/node1.a.example", "host/node1.a.example@A.EXAMPLE",
       "principal \"host/node1.a.example@A.EXAMPLE\" not found in keytab"},
  };
  int n = 0;
  for (const Case& c : table) {
    SCOPED_TRACE(c.keytab_principals + " / " + c.client_principal);
    // Keytab adds to the file it is given, so each row needs a file of its own; with a shared one,
    // entries from earlier rows would still be there and change the choice.
    const std::string kt = dir_.Path("choice" + std::to_string(n++) + ".keytab");
    std::istringstream names(c.keytab_principals);
    for (std::string name; names >> name;) kdc_.Keytab(name, kt);
    json s = {{"spn", kSpn}, {"keytabPath", kt}, {"krb5ConfPath", dir_.Path("krb5.conf")}};
    if (!c.client_principal.empty()) s["clientPrincipal"] = c.client_principal;
    std::shared_ptr<loginattestor::LoginAttestor> a;
    ASSERT_FALSE(New(&logs_.log(), s, &a));
    sessionapi::Proof p;
    xerrors::Error err = a->ProvideProof(xcontext::Context::Background(), &p);
    // Looking for '@' alone is not enough to tell a principal from an error, because the last
    // row's error text quotes a name with a realm. Such a row is recognized by "not found" and
    // goes to the else branch.
    if (c.want.find('@') != std::string::npos && c.want.find("not found") == std::string::npos) {
      ASSERT_FALSE(err) << err.Message();
      Verified v;
      ASSERT_TRUE(Verify(p.data().proof(), svc_keytab_, &v));
      EXPECT_EQ(v.client, c.want);
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
  }
}

// The AS exchange succeeds and only the service ticket is refused. Asking twice shows that this
// refusal does not throw away the login: both calls fail with the same text, yet there is one
// established session and one AS exchange.
TEST_F(KerberosKdcTest, UnknownServicePrincipalIsNotRetriedAndKeepsTheSession) {
  auto a = Make({{"spn", "nosuch/central.a.example"}});
  for (int i = 0; i < 2; ++i) {
    xerrors::Error err;
    Proof(*a, &err);
    ASSERT_TRUE(err);
    EXPECT_TRUE(
        err.Message().starts_with("get service ticket for \"nosuch/central.a.example\" in realm A.EXAMPLE "
                                  "(the agent's own realm; krb5.conf has no [domain_realm] entry for the "
                                  "spn's host): (7) KDC_ERR_S_PRINCIPAL_UNKNOWN "))
        << err.Message();
  }
  EXPECT_EQ(logs_.Count("kerberos AP-REQ attempt failed, reloading keytab and retrying"), 0u);
  EXPECT_EQ(logs_.Count("kerberos session established"), 1u);
  EXPECT_EQ(kdc_.AsIssued(), 1);
}

// Calls back on the line that carries a message, from the logging thread.
class HookSink final : public xlog::Sink {
 public:
  HookSink(std::string msg, std::function<void()> f) : msg_(std::move(msg)), f_(std::move(f)) {}
  // Matches the serialized JSON field with its closing quote, so a longer message that merely
  // starts with the same words is not a hit. The callback finishes before Write returns, so the
  // code that logged the line goes on only after the callback's effect is in place.
  xerrors::Error Write(std::string_view line) override {
    if (line.find("\"msg\":\"" + msg_ + "\"") != std::string_view::npos) {
      ++hits;
      f_();
    }
    return {};
  }
  xerrors::Error Sync() override { return {}; }
  int hits = 0;

 private:
  std::string msg_;
  std::function<void()> f_;
};

TEST_F(KerberosKdcTest, UnreachableKdcIsRetriedOnceWithAFreshLogin) {
  // SetUp has already started the KDC, so it is taken down here to make the first attempt fail.
  kdc_.Stop();
  // The KDC comes up when the first attempt has failed and been reported.
  auto sink = std::make_shared<HookSink>("kerberos AP-REQ attempt failed, reloading keytab and retrying",
                                         [&] { kdc_.Start(); });
  xlog::Options o;
  o.level = xlog::Level::kDebug;
  o.sink = sink;
  const xlog::ContextLogger log = xlog::New(o);
  std::shared_ptr<loginattestor::LoginAttestor> a;
  ASSERT_FALSE(New(&log, {{"spn", kSpn}, {"keytabPath", keytab_}, {"krb5ConfPath", dir_.Path("krb5.conf")}}, &a));
  sessionapi::Proof p;
  xerrors::Error err = a->ProvideProof(xcontext::Context::Background(), &p);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(sink->hits, 1);
  Verified v;
  EXPECT_TRUE(Verify(p.data().proof(), svc_keytab_, &v));
  // Only the second attempt reached a KDC, hence one exchange although two logins were tried.
  EXPECT_EQ(kdc_.AsIssued(), 1);

  // Unreachable for both attempts: the second failure comes back.
  kdc_.Stop();
  // Needs a new attestor, since the first one still holds valid tickets and could answer without a
  // KDC. This one logs to the fixture's log, where the first left nothing, so a count of 1 below
  // is this attestor's single retry.
  auto b = Make();
  err = b->ProvideProof(xcontext::Context::Background(), &p);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("kerberos login: ")) << err.Message();
  EXPECT_EQ(logs_.Count("kerberos AP-REQ attempt failed, reloading keytab and retrying"), 1u);

  // An ended context: no retry.
  auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context::Background());
  // Cancelled before the call, so the attempt fails for the caller's own reason. The retry count
  // has to stay at the 1 left by the previous step.
  cancel();
  EXPECT_TRUE(b->ProvideProof(ctx, &p));
  EXPECT_EQ(logs_.Count("kerberos AP-REQ attempt failed, reloading keytab and retrying"), 1u);
}

TEST_F(KerberosKdcTest, NoCredentialCacheFileIsWritten) {
  const std::string default_cc = "/tmp/krb5cc_" + std::to_string(::getuid());
  // This is the library's usual file cache for the current user, who may have one from a login
  // unrelated to the test. If it was there beforehand, its presence proves nothing and the check
  // is skipped.
  const bool existed = std::filesystem::exists(default_cc);
  auto a = Make();
  Proof(*a);
  if (!existed) {
    EXPECT_FALSE(std::filesystem::exists(default_cc));
  }
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().filename().string().find("krb5cc"), std::string::npos) << e.path();
  }
}

TEST_F(KerberosKdcTest, ConcurrentProofsShareOneLoginAndSurviveResets) {
  // Tickets that expire within the test force retryable failures, each
  // followed by a reset, while other threads use the same session.
  kdc_.Run("modprinc -maxlife \"3 seconds\" NODE1$");
  auto a = Make();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Running for five seconds with three-second tickets guarantees an expiry along the way, which
  // is why at least two AS exchanges are expected. No thread may see an error: the retry with a
  // fresh session has to absorb each one.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      while (std::chrono::steady_clock::now() < end) {
        sessionapi::Proof p;
        if (a->ProvideProof(xcontext::Context::Background(), &p)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(kdc_.AsIssued(), 2) << "the tickets were expected to expire during the test";
}

// A KDC address the test controls: a UDP socket and a TCP listener bound to
// one loopback port for the fixture's life, so that nothing else can take
// the port. Over TCP it either relays each request to a real KDC, or is
// hostile: it accepts and never answers, or announces a 2 GiB reply.
class FakeKdc {
 public:
  // kSilent counts a datagram and drops it; kTooBig answers with the Kerberos error that tells a
  // client to repeat the request over TCP.
  enum class Udp { kSilent, kTooBig };
  enum class Tcp { kRelay, kSilent, kHugeLength };

  // Binding is tried up to 50 times because the port the kernel hands out for UDP may be taken for
  // TCP. The thread starts last, after the sockets and the stop pipe exist, and both throws come
  // before it, so a failed construction leaves no running thread. The callback runs on that
  // thread, not on the test's.
  FakeKdc(Udp udp, Tcp tcp, int relay_port, std::function<void()> on_first_request = nullptr)
      : udp_mode_(udp), tcp_mode_(tcp), relay_port_(relay_port), on_first_(std::move(on_first_request)) {
    for (int tries = 0; tries < 50 && !listen_; ++tries) Bind();
    if (!listen_) throw std::runtime_error("no loopback port for both UDP and TCP");
    core::UniqueFd ends[2];
    if (!core::OpenPipe(ends)) throw std::runtime_error("pipe");
    stop_r_ = std::move(ends[0]);
    stop_w_ = std::move(ends[1]);
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeKdc() {
    // The byte makes the stop pipe readable and so wakes the poll, which has no timeout. The join
    // must follow before the members go away, because the thread uses the sockets and counters
    // until it returns.
    [[maybe_unused]] ssize_t n = ::write(stop_w_.get(), "x", 1);
    thread_.join();
  }

  int port() const { return port_; }
  int udp_requests() const { return udp_requests_; }
  int tcp_requests() const { return tcp_requests_; }

 private:
  // Port 0 lets the kernel pick a free UDP port; getsockname writes the pick back into the same
  // address, which the TCP bind then reuses. The members are set only once both sockets are bound,
  // so after a failed try listen_ is still empty, which is what the constructor loops on, and the
  // local descriptors are closed.
  void Bind() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    core::UniqueFd u(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    socklen_t len = sizeof a;
    if (::bind(u.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(u.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    core::UniqueFd t(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(t.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(t.get(), 16) != 0) return;
    port_ = ntohs(a.sin_port);
    udp_ = std::move(u);
    listen_ = std::move(t);
  }

  // exchange returns the old value, so the callback runs for the first request only, whichever
  // transport brings it. Both callers raise their counter beforehand, so a test woken by the
  // callback already finds the request counted.
  void First() {
    if (on_first_ && !fired_.exchange(true)) on_first_();
  }

  static bool ReadFull(int fd, char* p, size_t n) {
    // recv may deliver a message in pieces, so reading goes on until n bytes are in. A closed
    // connection (0) and an error (-1) both end it with false.
    while (n > 0) {
      const ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  static bool WriteFull(int fd, const std::string& s) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the whole test program. A partial send counts as failure.
    return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // One framed message from fd.
  static bool ReadFrame(int fd, std::string* out) {
    unsigned char len[4];
    if (!ReadFull(fd, reinterpret_cast<char*>(len), 4)) return false;
    // Kerberos over TCP puts a four-byte big-endian length before each message: 00 00 01 2c means
    // 300 bytes follow, and out ends up with 304. The prefix is kept so the relay can forward the
    // frame unchanged. Each byte is widened before its shift so that a high first byte does not
    // run into the sign bit of int.
    const uint32_t n = (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) | (uint32_t{len[2]} << 8) | len[3];
    out->assign(reinterpret_cast<char*>(len), 4);
    out->resize(4 + n);
    return ReadFull(fd, out->data() + 4, n);
  }

  void ServeTcp(core::UniqueFd c) {
    ++tcp_requests_;
    First();
    if (tcp_mode_ == Tcp::kSilent) {
      // Letting the descriptor go out of scope would close it, and the client would see an end of
      // stream instead of silence. Keeping it makes the client wait.
      held_.push_back(std::move(c));
      return;
    }
    if (tcp_mode_ == Tcp::kHugeLength) {
      // The explicit length 4 is needed because the literal contains zero bytes; without it the
      // string would end after the first one. Read as a big-endian length, 0x80000000 is 2^31
      // bytes, or 2 GiB. The body never follows.
      WriteFull(c.get(), std::string("\x80\x00\x00\x00", 4));
      held_.push_back(std::move(c));
      return;
    }
    // Relays one request and one reply, with a new connection to the KDC for each. On a failure at
    // any step the function just returns, which closes the client's connection without an answer.
    std::string req, rep;
    if (!ReadFrame(c.get(), &req)) return;
    core::UniqueFd k(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(relay_port_));
    if (::connect(k.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    if (WriteFull(k.get(), req) && ReadFrame(k.get(), &rep)) WriteFull(c.get(), rep);
  }

  void ServeUdp() {
    // Large enough for the biggest UDP datagram, so no request is truncated.
    char buf[65536];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(udp_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return;
    ++udp_requests_;
    First();
    if (udp_mode_ != Udp::kTooBig) return;
    krb5_context kctx = nullptr;
    if (krb5_init_context(&kctx)) return;
    krb5_error e{};
    // The message carries the protocol's error number, while the library's constant is that number
    // plus the base of its error table. Subtracting the base gives back the number, 52.
    e.error = KRB5KRB_ERR_RESPONSE_TOO_BIG - ERROR_TABLE_BASE_krb5;
    // The server name is a mandatory field of a Kerberos error message, so it has to be set for
    // the message to be encoded.
    krb5_parse_name(kctx, "krbtgt/A.EXAMPLE@A.EXAMPLE", &e.server);
    krb5_data out{};
    if (krb5_mk_error(kctx, &e, &out) == 0) {
      ::sendto(udp_.get(), out.data, out.length, 0, reinterpret_cast<sockaddr*>(&from), len);
      krb5_free_data_contents(kctx, &out);
    }
    krb5_free_principal(kctx, e.server);
    krb5_free_context(kctx);
  }

  // One thread serves everything in turn. The stop pipe is looked at first, so waiting requests do
  // not delay shutdown, and an interrupted poll is simply repeated.
  void Run() {
    while (true) {
      pollfd fds[3] = {{stop_r_.get(), POLLIN, 0}, {udp_.get(), POLLIN, 0}, {listen_.get(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) continue;
      if (fds[0].revents) return;
      if (fds[1].revents) ServeUdp();
      if (fds[2].revents) {
        core::UniqueFd c(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (c) ServeTcp(std::move(c));
      }
    }
  }

  const Udp udp_mode_;
  const Tcp tcp_mode_;
  // Used only with Tcp::kRelay; the hostile modes are handed a port as well but never connect to
  // it.
  const int relay_port_;
  std::function<void()> on_first_;
  std::atomic<bool> fired_{false};
  int port_ = 0;
  core::UniqueFd udp_, listen_, stop_r_, stop_w_;
  std::vector<core::UniqueFd> held_;  // hostile connections kept open
  // Atomic because the test's thread reads the counters while the server thread may still be
  // raising them.
  std::atomic<int> udp_requests_{0};
  std::atomic<int> tcp_requests_{0};
  std::thread thread_;
};

// Stands in for the fixture's own realm entry, so that the given address is the only KDC the
// attestor can find for A.EXAMPLE.
std::string FakeRealm(const std::string& kdc) {
  return " A.EXAMPLE = {\n  kdc = " + kdc + "\n }\n";
}

TEST_F(KerberosKdcTest, TcpToTheKdcWhenAskedForOrWhenUdpAnswersTooBig) {
  struct Case {
    std::string name;
    FakeKdc::Udp udp;
    std::string libdefaults;  // added to [libdefaults]
    std::string prefix;       // of the kdc entry
    // The first two rows leave UDP silent and expect no datagram: a limit of 1 byte makes any
    // request too large to prefer UDP, and a tcp/ prefix rules it out. In the third row UDP must
    // be tried first, since its answer is what causes the move to TCP.
    bool want_udp;            // whether a datagram is expected at all
  };
  const std::vector<Case> table = {
      {"udp_preference_limit = 1", FakeKdc::Udp::kSilent, " udp_preference_limit = 1\n", "", false},
      {"tcp/ entry", FakeKdc::Udp::kSilent, "", "tcp/", false},
      {"UDP answers RESPONSE_TOO_BIG", FakeKdc::Udp::kTooBig, "", "", true},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    FakeKdc fake(c.udp, FakeKdc::Tcp::kRelay, kdc_.port());
    dir_.Write("krb5.conf", "[libdefaults]\n default_realm = A.EXAMPLE\n dns_lookup_kdc = false\n" + c.libdefaults +
                                "[realms]\n" + FakeRealm(c.prefix + "127.0.0.1:" + std::to_string(fake.port())));
    auto a = Make();
    sessionapi::Proof p;
    xerrors::Error err = a->ProvideProof(xcontext::Context::Background(), &p);
    ASSERT_FALSE(err) << err.Message();
    Verified v;
    EXPECT_TRUE(Verify(p.data().proof(), svc_keytab_, &v));
    // At least the AS and the TGS exchange went over TCP.
    EXPECT_GE(fake.tcp_requests(), 2);
    if (c.want_udp) {
      EXPECT_GE(fake.udp_requests(), 1);
    } else {
      EXPECT_EQ(fake.udp_requests(), 0);
    }
  }
}

// The silent KDC is listed first and the working one second. The 30-second limit only keeps a hang
// from blocking the test run. A zero retry count shows that moving on to the next KDC happens
// within one attempt, not through a fresh session.
TEST_F(KerberosKdcTest, ASilentKdcIsPassedOverForTheNextOne) {
  FakeKdc fake(FakeKdc::Udp::kSilent, FakeKdc::Tcp::kSilent, kdc_.port());
  dir_.Write("krb5.conf",
             "[libdefaults]\n default_realm = A.EXAMPLE\n dns_lookup_kdc = false\n[realms]\n"
             " A.EXAMPLE = {\n  kdc = 127.0.0.1:" +
                 std::to_string(fake.port()) + "\n  kdc = 127.0.0.1:" + std::to_string(kdc_.port()) + "\n }\n");
  auto a = Make();
  auto [ctx, cancel] = xcontext::WithTimeout(xcontext::Context::Background(), std::chrono::seconds(30));
  sessionapi::Proof p;
  xerrors::Error err = a->ProvideProof(ctx, &p);
  ASSERT_FALSE(err) << err.Message();
  Verified v;
  EXPECT_TRUE(Verify(p.data().proof(), svc_keytab_, &v));
  // Proves that the silent entry was really asked, and not skipped in favour of the second.
  EXPECT_GE(fake.udp_requests(), 1);
  EXPECT_EQ(kdc_.AsIssued(), 1);
  EXPECT_EQ(logs_.Count("kerberos AP-REQ attempt failed, reloading keytab and retrying"), 0u);
}

TEST_F(KerberosKdcTest, KdcNamedByHostName) {
  // "localhost" comes from the hosts file, through the bounded lookup.
  dir_.Write("krb5.conf", "[libdefaults]\n default_realm = A.EXAMPLE\n dns_lookup_kdc = false\n[realms]\n" +
                              FakeRealm("localhost:" + std::to_string(kdc_.port())));
  auto a = Make();
  auto [ctx, cancel] = xcontext::WithTimeout(xcontext::Context::Background(), std::chrono::seconds(30));
  sessionapi::Proof p;
  xerrors::Error err = a->ProvideProof(ctx, &p);
  ASSERT_FALSE(err) << err.Message();
  Verified v;
  EXPECT_TRUE(Verify(p.data().proof(), svc_keytab_, &v));
}

TEST_F(KerberosKdcTest, HostileKdcCannotHoldTheLoginPastItsDeadline) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    FakeKdc::Udp udp;
    FakeKdc::Tcp tcp;
    std::string libdefaults;
    std::string want;  // in the error
  };
  const std::vector<Case> table = {
      {"UDP never answers", FakeKdc::Udp::kSilent, FakeKdc::Tcp::kSilent, "", "context deadline exceeded"},
      {"TCP accepts and never answers", FakeKdc::Udp::kSilent, FakeKdc::Tcp::kSilent, " udp_preference_limit = 1\n",
       "context deadline exceeded"},
      // The reply is refused at its length: the KDC counts as unreachable.
      {"TCP announces 2 GiB", FakeKdc::Udp::kSilent, FakeKdc::Tcp::kHugeLength, " udp_preference_limit = 1\n",
       "kerberos login: Cannot contact any KDC"},
  };
  const auto deadline = 2s;
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    FakeKdc fake(c.udp, c.tcp, kdc_.port());
    dir_.Write("krb5.conf", "[libdefaults]\n default_realm = A.EXAMPLE\n dns_lookup_kdc = false\n" + c.libdefaults +
                                "[realms]\n" + FakeRealm("127.0.0.1:" + std::to_string(fake.port())));
    auto a = Make();
    // The clock starts after Make because New contacts no KDC; the login, and with it the waiting,
    // takes place inside ProvideProof.
    const auto start = std::chrono::steady_clock::now();
    auto [ctx, cancel] = xcontext::WithTimeout(xcontext::Context::Background(), deadline);
    sessionapi::Proof p;
    xerrors::Error err = a->ProvideProof(ctx, &p);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    cancel();
    std::cout << c.name << ": returned after " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
              << " ms with a deadline of " << std::chrono::milliseconds(deadline).count() << " ms\n";
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    // One second of slack over the two-second deadline allows for scheduling, while a wait that
    // ignored the deadline would still be caught.
    EXPECT_LT(elapsed, deadline + 1s);
    // Ties the failure to the fake KDC's behaviour: an error raised before any request was sent
    // would satisfy the time limit too.
    EXPECT_GE(fake.udp_requests() + fake.tcp_requests(), 1);
  }
}

TEST_F(KerberosKdcTest, CancellingTheLoginEndsAnExchangeInFlight) {
  // Without a deadline only the cancellation can end the wait for a KDC
  // that never answers.
  auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context::Background());
  // The callback cancels from the server thread when the first datagram arrives, so the request is
  // certainly under way at that moment. The context is declared before the fake KDC and so
  // outlives its thread, which may call cancel until it is joined.
  FakeKdc fake(FakeKdc::Udp::kSilent, FakeKdc::Tcp::kSilent, kdc_.port(), [&cancel] { cancel(); });
  dir_.Write("krb5.conf", "[libdefaults]\n default_realm = A.EXAMPLE\n dns_lookup_kdc = false\n[realms]\n" +
                              FakeRealm("127.0.0.1:" + std::to_string(fake.port())));
  auto a = Make();
  sessionapi::Proof p;
  xerrors::Error err = a->ProvideProof(ctx, &p);
  EXPECT_EQ(err.Message(), "kerberos login: context canceled");
  // No datagram is repeated after the cancellation.
  EXPECT_EQ(fake.udp_requests(), 1);
  EXPECT_EQ(logs_.Count("kerberos AP-REQ attempt failed, reloading keytab and retrying"), 0u);
}

// The central service in a second realm that trusts the agent's realm.
class KerberosCrossRealmTest : public KerberosKdcTest {
 protected:
  void SetUp() override {
    KerberosKdcTest::SetUp();
    kdc_b_.AddPrincipal("kelto/central.b.example");
    kdc_b_.Keytab("kelto/central.b.example", svc_b_keytab_);
    kdc_.AddPrincipalWithPassword("krbtgt/B.EXAMPLE@A.EXAMPLE", "kelto-cross");
    kdc_b_.AddPrincipalWithPassword("krbtgt/B.EXAMPLE@A.EXAMPLE", "kelto-cross");
    kdc_b_.Start();
  }
  kerberostest::Kdc kdc_b_{"B.EXAMPLE"};
  const std::string svc_b_keytab_ = dir_.Path("service-b.keytab");
};

TEST_F(KerberosCrossRealmTest, ServiceRealmFromDomainRealmOrServerRealm) {
  struct Case {
    std::string domain_realm;  // [domain_realm] lines
    std::string spn;
    std::string server_realm;
    // Also decides what a row checks: with a source, the proof must succeed and the session's log
    // line must name B.EXAMPLE and that source; without one, only the error text is compared.
    std::string want_source;  // empty: want_error
    std::string want_error;
  };
  // The rows name the realm by exact host, by a domain with a leading dot, and by serverRealm with
  // an empty mapping. In the last one the mapping would fit if the spn were in lowercase, and the
  // attestor explains the mismatch instead of sending the request to the wrong realm.
  const std::vector<Case> table = {
      {" central.b.example = B.EXAMPLE\n", "kelto/central.b.example", "", "krb5.conf [domain_realm]", ""},
      {" .b.example = B.EXAMPLE\n", "kelto/central.b.example", "", "krb5.conf [domain_realm]", ""},
      {"", "kelto/central.b.example", "B.EXAMPLE", "the serverRealm config key", ""},
      {" central.b.example = B.EXAMPLE\n", "kelto/CENTRAL.B.EXAMPLE", "", "",
       "krb5.conf [domain_realm] maps \"central.b.example\" to B.EXAMPLE but the spn spells the host "
       "\"CENTRAL.B.EXAMPLE\", and the lookup is case-sensitive: spell the host in the spn in lowercase, or set "
       "serverRealm"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.spn + " " + c.domain_realm + c.server_realm);
    WriteConf(kdc_b_.RealmEntry() + "[domain_realm]\n" + c.domain_realm);
    // A log per row, so that exactly one "session established" line can be demanded from each.
    testutil::CapturedLog logs;
    json s = {{"spn", c.spn}, {"keytabPath", keytab_}, {"krb5ConfPath", dir_.Path("krb5.conf")}};
    if (!c.server_realm.empty()) s["serverRealm"] = c.server_realm;
    std::shared_ptr<loginattestor::LoginAttestor> a;
    ASSERT_FALSE(New(&logs.log(), s, &a));
    sessionapi::Proof p;
    xerrors::Error err = a->ProvideProof(xcontext::Context::Background(), &p);
    if (c.want_source.empty()) {
      EXPECT_EQ(err.Message(), c.want_error);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    Verified v;
    ASSERT_TRUE(Verify(p.data().proof(), svc_b_keytab_, &v));
    EXPECT_EQ(v.client, "NODE1$@A.EXAMPLE");
    auto est = logs.WithMessage("kerberos session established");
    ASSERT_EQ(est.size(), 1u);
    EXPECT_EQ(est[0].value("serviceRealm", ""), "B.EXAMPLE");
    EXPECT_EQ(est[0].value("serviceRealmSource", ""), c.want_source);
  }
  // With the upper-case spelling and serverRealm, the library is asked for
  // the name as spelled: the service realm has only the lower-case one.
  WriteConf(kdc_b_.RealmEntry() + "[domain_realm]\n central.b.example = B.EXAMPLE\n");
  // Creates the principal in the very spelling that the table's last row was refused for; with
  // serverRealm set, the mapping and its letter case no longer matter.
  kdc_b_.AddPrincipal("kelto/CENTRAL.B.EXAMPLE");
  kdc_b_.Keytab("kelto/CENTRAL.B.EXAMPLE", svc_b_keytab_);
  testutil::CapturedLog logs;
  std::shared_ptr<loginattestor::LoginAttestor> a;
  ASSERT_FALSE(New(&logs.log(),
                   {{"spn", "kelto/CENTRAL.B.EXAMPLE"},
                    {"serverRealm", "B.EXAMPLE"},
                    {"keytabPath", keytab_},
                    {"krb5ConfPath", dir_.Path("krb5.conf")}},
                   &a));
  sessionapi::Proof p;
  xerrors::Error err = a->ProvideProof(xcontext::Context::Background(), &p);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(logs.WithMessage("kerberos session established").at(0).value("serviceRealmSource", ""),
            "the serverRealm config key");
}

TEST_F(KerberosCrossRealmTest, UnknownRealmIsExplained) {
  // The home realm trusts C.EXAMPLE, but krb5.conf names no KDC for it.
  kdc_.AddPrincipalWithPassword("krbtgt/C.EXAMPLE@A.EXAMPLE", "kelto-cross-c");
  WriteConf("[domain_realm]\n central.c.example = C.EXAMPLE\n");
  auto a = Make({{"spn", "kelto/central.c.example"}});
  xerrors::Error err;
  Proof(*a, &err);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("(add a [realms] entry for C.EXAMPLE to krb5.conf, or ensure its KDC is "
                               "discoverable by DNS SRV lookup)"),
            std::string::npos)
      << err.Message();
  // Not a verdict of a KDC: retried once.
  EXPECT_EQ(logs_.Count("kerberos AP-REQ attempt failed, reloading keytab and retrying"), 1u);

  // Without the trust the home KDC does not know the cross-realm principal:
  // a permanent failure.
  WriteConf(kdc_b_.RealmEntry() + "[domain_realm]\n central.d.example = D.EXAMPLE\n");
  auto b = Make({{"spn", "kelto/central.d.example"}});
  Proof(*b, &err);
  EXPECT_NE(err.Message().find("(7) KDC_ERR_S_PRINCIPAL_UNKNOWN"), std::string::npos) << err.Message();
  // Still the 1 from the first half: the home KDC's verdict on D.EXAMPLE was not retried.
  EXPECT_EQ(logs_.Count("kerberos AP-REQ attempt failed, reloading keytab and retrying"), 1u);
}

TEST(KdcLocationTest, EntriesOfTheRealm) {
  struct Case {
    std::string kdc_lines;  // the realm's body
    // Zero means the entries were found. The other two codes come with an empty list, even in the
    // proxy row, where kdc1.example alone would have been usable: a single proxy entry hands the
    // whole realm to the library.
    krb5_error_code want_code;
    std::vector<std::string> want;  // "proto:host:port", proto a/u/t
  };
  // Port 88 is filled in where none is given, and a prefix is accepted in either case. An address
  // such as 2001:db8::2 without brackets is taken whole, its last group not being read as a port.
  // Ports 0 and 65536 lie just outside the valid range of 1 to 65535.
  const std::vector<Case> table = {
      {"  kdc = kdc1.example\n  kdc = 10.0.0.2:750\n", 0, {"a:kdc1.example:88", "a:10.0.0.2:750"}},
      {"  kdc = tcp/kdc1.example:89\n  kdc = UDP/kdc2.example\n", 0, {"t:kdc1.example:89", "u:kdc2.example:88"}},
      {"  kdc = [2001:db8::1]:8888\n  kdc = 2001:db8::2\n  kdc = [::1]\n",
       0,
       {"a:2001:db8::1:8888", "a:2001:db8::2:88", "a:::1:88"}},
      // Entries that name no usable host are skipped.
      {"  kdc = host:0\n  kdc = host:65536\n  kdc = host:x\n  kdc = [::1\n  kdc = :88\n  kdc = ok\n", 0, {"a:ok:88"}},
      // A KDC proxy is the library's to reach.
      {"  kdc = kdc1.example\n  kdc = https://proxy.example/KdcProxy\n", kLeaveToLibrary, {}},
      // No KDC and no DNS lookup: the realm cannot be located.
      {"  admin_server = kdc1.example\n", KRB5_REALM_UNKNOWN, {}},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.kdc_lines);
    Profile profile;
    ASSERT_FALSE(Profile::Parse(
        "[libdefaults]\n dns_lookup_kdc = false\n[realms]\n R.EXAMPLE = {\n" + c.kdc_lines + " }\n", &profile));
    std::vector<KdcEntry> got;
    EXPECT_EQ(LocateKdcs(profile, xcontext::Context::Background(), "R.EXAMPLE", &got), c.want_code);
    std::vector<std::string> text;
    for (const auto& e : got) {
      const char p = e.proto == KdcEntry::Proto::kAny ? 'a' : e.proto == KdcEntry::Proto::kUdp ? 'u' : 't';
      // The colons of an IPv6 address are left as they are, so "[::1]" with the default port reads
      // "a:::1:88": the letter, then "::1", then the port.
      text.push_back(std::string(1, p) + ":" + e.host + ":" + e.port);
    }
    EXPECT_EQ(text, c.want);
  }
}

// A DNS answer to "_kerberos._udp.R.EXAMPLE." SRV with the given records.
struct Srv {
  uint16_t priority, weight, port;
  std::string target;
};
// Assembles the DNS message by hand: the header, the question, then one answer record per entry,
// in the order given so that the parser has sorting to do.
std::string SrvAnswer(const std::vector<Srv>& records) {
  const auto u16 = [](std::string* s, uint16_t v) {
    s->push_back(static_cast<char>(v >> 8));
    s->push_back(static_cast<char>(v & 0xff));
  };
  // Writes a name as length-prefixed labels closed by a zero byte: "a.r.example" becomes 1 a 1 r 7
  // example 0, 13 bytes in all. A lone "." has no labels and leaves just the zero byte, the root
  // name.
  const auto name = [](std::string* s, const std::string& dotted) {
    std::istringstream in(dotted);
    for (std::string label; std::getline(in, label, '.');) {
      if (label.empty()) continue;
      s->push_back(static_cast<char>(label.size()));
      *s += label;
    }
    s->push_back('\0');
  };
  std::string m;
  // The twelve-byte header: id, flags of a successful response, one question, the number of
  // answers, and no authority or additional records.
  for (uint16_t v :
       {uint16_t{0}, uint16_t{0x8180}, uint16_t{1}, static_cast<uint16_t>(records.size()), uint16_t{0}, uint16_t{0}})
    u16(&m, v);
  name(&m, "_kerberos._udp.R.EXAMPLE.");
  u16(&m, 33);
  u16(&m, 1);
  for (const Srv& r : records) {
    // A compression pointer: the two top bits mark it, and the rest is offset 12, where the
    // question's name starts right behind the header.
    u16(&m, 0xc00c);  // the question's name
    u16(&m, 33);
    u16(&m, 1);
    // Together with the next value this is the 32-bit time to live, high half first: 300 seconds.
    u16(&m, 0);
    u16(&m, 300);
    // Built separately because its length has to be written ahead of it.
    std::string rdata;
    u16(&rdata, r.priority);
    u16(&rdata, r.weight);
    u16(&rdata, r.port);
    name(&rdata, r.target);
    u16(&m, static_cast<uint16_t>(rdata.size()));
    m += rdata;
  }
  return m;
}

TEST(KdcLocationTest, SrvRecordsInPriorityThenWeightOrder) {
  const std::string answer = SrvAnswer({
      {10, 5, 88, "b.r.example"},
      {0, 1, 750, "a.r.example"},
      {10, 50, 88, "c.r.example"},
      {0, 0, 88, "."},  // no service at this priority
  });
  const auto parse = [](const std::string& a) {
    std::vector<KdcEntry> got;
    ParseSrvAnswer(reinterpret_cast<const unsigned char*>(a.data()), static_cast<int>(a.size()), KdcEntry::Proto::kTcp,
                   &got);
    std::vector<std::string> text;
    for (const auto& e : got) {
      EXPECT_EQ(e.proto, KdcEntry::Proto::kTcp);
      text.push_back(e.host + ":" + e.port);
    }
    return text;
  };
  // A lower priority number comes first, so a.r.example leads. Between the two records of priority
  // 10 the heavier one wins, 50 before 5. The record whose target is the root name is dropped.
  EXPECT_EQ(parse(answer), (std::vector<std::string>{"a.r.example:750", "c.r.example:88", "b.r.example:88"}));
  // Whatever does not parse adds nothing.
  for (size_t cut : {size_t{0}, size_t{5}, answer.size() / 2, answer.size() - 1}) {
    std::vector<KdcEntry> got;
    ParseSrvAnswer(reinterpret_cast<const unsigned char*>(answer.data()), static_cast<int>(cut), KdcEntry::Proto::kAny,
                   &got);
    EXPECT_TRUE(got.empty()) << cut;
  }
}

TEST(KerberosSettingsTest, ValidationOrderAndTexts) {
  // Each row is valid up to the rule it tests, so the text identifies the check that fired. "/kt "
  // is absolute, for example, and so gets as far as the whitespace rule for paths; "kelto/" splits
  // into "kelto" and an empty component.
  const std::vector<std::pair<json, std::string>> table = {
      {json::object(), "spn is required"},
      {{{"spn", "kelto/central example"}}, "spn \"kelto/central example\" must not contain whitespace"},
      {{{"spn", "kelto/central@A.EXAMPLE"}},
       "spn \"kelto/central@A.EXAMPLE\" must not include a realm; use "
       "\"kelto/central\""},
      {{{"spn", "kelto/"}}, "spn \"kelto/\" has an empty component"},
      {{{"spn", "kelto//x"}}, "spn \"kelto//x\" has an empty component"},
      {{{"spn", "k/x"}, {"serverRealm", "A B"}}, "serverRealm \"A B\" must not contain whitespace"},
      {{{"spn", "k/x"}, {"serverRealm", "A@B"}},
       "serverRealm \"A@B\" must be a bare realm name, without \"@\" or "
       "\"/\""},
      {{{"spn", "k/x"}, {"keytabPath", "rel/kt"}}, "keytabPath \"rel/kt\" must be an absolute path"},
      {{{"spn", "k/x"}, {"keytabPath", "/kt "}}, "keytabPath \"/kt \" must not have leading or trailing whitespace"},
      {{{"spn", "k/x"}, {"krb5ConfPath", "krb5.conf"}}, "krb5ConfPath \"krb5.conf\" must be an absolute path"},
      {{{"spn", "k/x"}, {"bogus", 1}},
       "decoding failed due to the following error(s):\n\n'config' has invalid keys: "
       "bogus"},
  };
  // A logger that discards its output is needed because New refuses a null one, and that error
  // would hide the settings' errors.
  const xlog::ContextLogger nop = xlog::NewNop();
  for (const auto& [settings, want] : table) {
    std::shared_ptr<loginattestor::LoginAttestor> a;
    EXPECT_EQ(New(&nop, settings, &a).Message(), "parse kerberos config: " + want) << settings;
  }
  std::shared_ptr<loginattestor::LoginAttestor> a;
  // The settings are valid here, so the missing logger is the only fault, and its message comes
  // without the "parse kerberos config" prefix.
  EXPECT_EQ(New(nullptr, {{"spn", "k/x"}}, &a).Message(), "logger is required");
}

}  // namespace
}  // namespace kelto::kerberos

/*
 * Runs the Kerberos login attestor against test KDCs and checks what it sends, how often it logs
 * in and how it explains failures. The fixture prepares principals, keytabs and a krb5.conf in a
 * temporary directory, Make builds an attestor from them, and Verify opens the resulting AP-REQ
 * with the service's keytab. The KDC's count of AS exchanges and the captured log lines tell a
 * reused session from a retry or a new login. A derived fixture adds a second realm for the
 * cross-realm cases, and the closing test checks settings errors without any KDC.
 */
#include "agent/internal/agentattestation/agent/implementations/kerberos/kerberos.h"

#include <gtest/gtest.h>
#include <krb5/krb5.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include "agent/internal/agentattestation/agent/implementations/kerberos/kerberostest/kdc.h"
#include "agent/internal/agentattestation/agent/implementations/kerberos/kerberostest/verify.h"
#include "agent/internal/agentattestation/common/krb5/apreq.h"
#include "common/xlog/sink.h"
#include "protos/agent/v1/sessionapi/api.pb.h"
#include "tests/testutil/captured_log.h"
#include "tests/testutil/tempdir.h"

namespace kelto::kerberos {
namespace {

using nlohmann::json;
namespace sessionapi = ::com::kelto::agent::v1::session;

// Written without a realm, because the attestor refuses a service name that includes one.
constexpr char kSpn[] = "kelto/central.a.example";

using kerberostest::Verified;

::testing::AssertionResult Verify(const std::string& apreq, const std::string& keytab, Verified* out) {
  // The helper returns an empty text on success and the reason otherwise. Turning that into an
  // AssertionResult makes the reason appear in the output of ASSERT_TRUE.
  const std::string why = kerberostest::VerifyAPReq(apreq, keytab, out);
  if (why.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << why;
}

// Builds a challenge the attestor accepts as long as the nonce is not empty; tests of bad
// challenges start from it and spoil a single field.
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
  // A principal has to exist before its key can be exported to a keytab. The agent's keytab gets
  // the host/ key first and NODE1$ second, so a test that sees NODE1$ as the client knows the
  // attestor did not simply take the first entry.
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

  // The extra text lands right after this realm's entry, still inside [realms]. A caller can
  // therefore begin it with further realm entries before opening a section such as [domain_realm].
  // DNS lookup is off, so KDCs are found through this file alone.
  void WriteConf(const std::string& extra) {
    dir_.Write("krb5.conf",
               "[libdefaults]\n default_realm = A.EXAMPLE\n dns_lookup_kdc = false\n"
               "[realms]\n" +
                   kdc_.RealmEntry() + extra);
  }

  // Overwrites keytabPath and krb5ConfPath but leaves a given spn alone. Tests that need another
  // keytab must call New themselves.
  std::shared_ptr<agent::LoginAttestor> Make(json settings = json::object()) {
    settings["keytabPath"] = keytab_;
    settings["krb5ConfPath"] = dir_.Path("krb5.conf");
    if (!settings.contains("spn")) settings["spn"] = kSpn;
    std::shared_ptr<agent::LoginAttestor> a;
    xerrors::Error err = New(&logs_.log(), settings, &a);
    // EXPECT is used because ASSERT macros work only in functions that return void. After a
    // failure the returned pointer may be null.
    EXPECT_FALSE(err) << err.Message();
    return a;
  }

  // A caller that passes err takes over the judgement of the result; without it, an error fails
  // the test here.
  std::string Proof(agent::LoginAttestor& a, xerrors::Error* err = nullptr) {
    sessionapi::Proof p;
    xerrors::Error e = a.ProvideProof(xcontext::Context::Background(), &p);
    if (err) {
      *err = e;
    } else {
      EXPECT_FALSE(e) << e.Message();
    }
    return p.data().proof();
  }

  // Must be declared first: the keytab paths below are computed from it during construction, and
  // members are destroyed in reverse order, so the directory outlasts the KDC.
  testutil::TempDir dir_{"kerberos"};
  kerberostest::Kdc kdc_{"A.EXAMPLE"};
  const std::string svc_keytab_ = dir_.Path("service.keytab");
  const std::string keytab_ = dir_.Path("krb5.keytab");
  testutil::CapturedLog logs_;
};

TEST_F(KerberosKdcTest, ProofAndAnswerAreAcceptedByTheServiceKeytab) {
  auto a = Make();
  sessionapi::Proof p;
  ASSERT_FALSE(a->ProvideProof(xcontext::Context::Background(), &p));
  EXPECT_EQ(p.type(), "kerberos");
  EXPECT_EQ(p.data().version(), "1.0");
  Verified v;
  ASSERT_TRUE(Verify(p.data().proof(), svc_keytab_, &v));
  EXPECT_EQ(v.client, "NODE1$@A.EXAMPLE");
  // The opening proof carries no checksum, while the answers to challenges below carry one that
  // holds the nonce.
  EXPECT_FALSE(v.has_checksum);

  // Lengths other than 32 show that the nonce is passed through whole, with no fixed size assumed.
  for (size_t size : {32u, 100u, 1u}) {
    std::string nonce(size, '\0');
    // Gives the bytes 3, 10, 17 and so on. From index 18, where the value is 129, bytes above 127
    // occur as well, so the nonce is not plain text.
    for (size_t i = 0; i < size; ++i) nonce[i] = static_cast<char>(i * 7 + 3);
    sessionapi::ChallengeResponse r;
    ASSERT_FALSE(a->RespondToChallenge(xcontext::Context::Background(), KerberosChallenge(nonce), &r));
    EXPECT_EQ(r.type(), "kerberos");
    EXPECT_EQ(r.data().version(), "1.0");
    Verified w;
    ASSERT_TRUE(Verify(r.data().data(), svc_keytab_, &w));
    EXPECT_TRUE(w.has_checksum);
    EXPECT_EQ(w.checksum_type, krb5::kNonceChecksumType);
    // The checksum field holds the nonce itself and not a digest of it, so the two must be equal
    // byte for byte.
    EXPECT_EQ(w.checksum, nonce) << size;
  }
  // One session line for the proof and the three answers together shows that RespondToChallenge
  // uses the session ProvideProof opened.
  EXPECT_EQ(logs_.Count("kerberos session established"), 1u);
  // One AS exchange for everything above.
  EXPECT_EQ(kdc_.AsIssued(), 1) << kdc_.Log();
}

// Checks both counts: one AS exchange shows the ticket was reused, and no retry line shows that
// this was not reached by way of a failed attempt.
TEST_F(KerberosKdcTest, ManyProofsWhileTicketsAreValidLogInOnce) {
  auto a = Make();
  for (int i = 0; i < 20; ++i) Proof(*a);
  EXPECT_EQ(kdc_.AsIssued(), 1) << kdc_.Log();
  EXPECT_EQ(logs_.Count("kerberos AP-REQ attempt failed, reloading keytab and retrying"), 0u);
}

// A malformed challenge must be refused before any Kerberos traffic. Each entry has one fault: the
// type, the missing data, the version or the empty nonce.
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
  // No AS exchange took place, so the checks ran ahead of the login.
  EXPECT_EQ(kdc_.AsIssued(), 0);
}

// With no clientPrincipal, NODE1$ wins over host/node1.a.example, and that one wins over other/x,
// although the winner stands second in the keytab both times. A configured name must match an
// entry as written without its realm.
TEST_F(KerberosKdcTest, ClientPrincipalChoice) {
  // The keytab holds host/... first, then NODE1$.
  struct Case {
    std::string keytab_principals;  // added in this order
    std::string client_principal;
    std::string want;  // the ticket's client, or the error
  };
  // SetUp creates only the host/ and NODE1$ principals, so this one has to be added before its key
  // can be exported.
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
    // Exporting adds to an existing keytab, so each case needs a file of its own; otherwise
    // entries of earlier cases would take part in the choice.
    const std::string kt = dir_.Path("choice" + std::to_string(n++) + ".keytab");
    std::istringstream names(c.keytab_principals);
    for (std::string name; names >> name;) kdc_.Keytab(name, kt);
    // Calls New directly, since Make would replace this keytab path with the fixture's.
    json s = {{"spn", kSpn}, {"keytabPath", kt}, {"krb5ConfPath", dir_.Path("krb5.conf")}};
    if (!c.client_principal.empty()) s["clientPrincipal"] = c.client_principal;
    std::shared_ptr<agent::LoginAttestor> a;
    ASSERT_FALSE(New(&logs_.log(), s, &a));
    sessionapi::Proof p;
    xerrors::Error err = a->ProvideProof(xcontext::Context::Background(), &p);
    // Tells a principal from an error text. The "@" alone is not enough, because the last row's
    // error quotes a name with a realm, so the text must also lack "not found".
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

// An answer from the KDC that the service is unknown is final: asking again with a fresh login
// would not change it. The second round on the same attestor shows that the session survives the
// error.
TEST_F(KerberosKdcTest, UnknownServicePrincipalIsNotRetriedAndKeepsTheSession) {
  auto a = Make({{"spn", "nosuch/central.a.example"}});
  for (int i = 0; i < 2; ++i) {
    xerrors::Error err;
    Proof(*a, &err);
    ASSERT_TRUE(err);
    // Compares only the beginning, up to the error's code and name, and leaves the rest of the
    // text open.
    EXPECT_TRUE(
        err.Message().starts_with("get service ticket for \"nosuch/central.a.example\" in realm A.EXAMPLE "
                                  "(the agent's own realm; krb5.conf has no [domain_realm] entry for the "
                                  "spn's host): (7) KDC_ERR_S_PRINCIPAL_UNKNOWN "))
        << err.Message();
  }
  EXPECT_EQ(logs_.Count("kerberos AP-REQ attempt failed, reloading keytab and retrying"), 0u);
  EXPECT_EQ(logs_.Count("kerberos session established"), 1u);
  // Two failed proofs but a single AS exchange: the ticket from the first round served the second.
  EXPECT_EQ(kdc_.AsIssued(), 1);
}

// Calls back on the line that carries a message, from the logging thread.
class HookSink final : public xlog::Sink {
 public:
  HookSink(std::string msg, std::function<void()> f) : msg_(std::move(msg)), f_(std::move(f)) {}
  // Looks for the message as a quoted JSON field, so a longer message that merely starts with the
  // same words does not count. The callback finishes before Write returns, which lets a test
  // change the surroundings between two steps of the code that logs.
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
  // SetUp has already started the KDC, so it is stopped here to make the first attempt fail.
  kdc_.Stop();
  // The KDC comes up when the first attempt has failed and been reported.
  auto sink = std::make_shared<HookSink>("kerberos AP-REQ attempt failed, reloading keytab and retrying",
                                         [&] { kdc_.Start(); });
  // This attestor gets a logger of its own, because the fixture's captured log cannot call back.
  // It also keeps the retry line of this part out of logs_, where the later counts are taken.
  xlog::Options o;
  o.level = xlog::Level::kDebug;
  o.sink = sink;
  const xlog::ContextLogger log = xlog::New(o);
  std::shared_ptr<agent::LoginAttestor> a;
  ASSERT_FALSE(New(&log, {{"spn", kSpn}, {"keytabPath", keytab_}, {"krb5ConfPath", dir_.Path("krb5.conf")}}, &a));
  sessionapi::Proof p;
  xerrors::Error err = a->ProvideProof(xcontext::Context::Background(), &p);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(sink->hits, 1);
  Verified v;
  EXPECT_TRUE(Verify(p.data().proof(), svc_keytab_, &v));
  // The first attempt never reached a KDC, so the one exchange belongs to the retry.
  EXPECT_EQ(kdc_.AsIssued(), 1);

  // Unreachable for both attempts: the second failure comes back.
  kdc_.Stop();
  // The first attestor to write to logs_ in this test, so the retry line counted below is its own.
  auto b = Make();
  err = b->ProvideProof(xcontext::Context::Background(), &p);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("kerberos login: ")) << err.Message();
  EXPECT_EQ(logs_.Count("kerberos AP-REQ attempt failed, reloading keytab and retrying"), 1u);

  // An ended context: no retry.
  auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context::Background());
  cancel();
  EXPECT_TRUE(b->ProvideProof(ctx, &p));
  // The count still stands at one from the call before, so the cancelled call added no retry.
  EXPECT_EQ(logs_.Count("kerberos AP-REQ attempt failed, reloading keytab and retrying"), 1u);
}

TEST_F(KerberosKdcTest, NoCredentialCacheFileIsWritten) {
  // The place where the Kerberos library keeps its file cache for a user by default on Unix
  // systems.
  const std::string default_cc = "/tmp/krb5cc_" + std::to_string(::getuid());
  // The user running the test may have a cache there already. Its presence then proves nothing, so
  // the check is made only when the file was absent beforehand.
  const bool existed = std::filesystem::exists(default_cc);
  auto a = Make();
  Proof(*a);
  if (!existed) {
    EXPECT_FALSE(std::filesystem::exists(default_cc));
  }
  // Also looks through the test directory, in case a cache was put beside the keytab or krb5.conf.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().filename().string().find("krb5cc"), std::string::npos) << e.path();
  }
}

TEST_F(KerberosKdcTest, ConcurrentProofsShareOneLoginAndSurviveResets) {
  // Tickets that expire within the test force retryable failures, each
  // followed by a reset, while other threads use the same session.
  kdc_.Run("modprinc -maxlife \"3 seconds\" NODE1$");
  // Created after the lifetime was cut, so that its very first ticket is already a short one.
  auto a = Make();
  std::vector<std::thread> threads;
  // Failures are counted in the threads and judged after the join, which gives one clear result
  // instead of a message for each failed proof.
  std::atomic<int> failures{0};
  // Five seconds outlast the three-second tickets, so at least one expiry falls inside the loop.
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
  // One login at the start and at least one after the first tickets ran out. Fewer would mean the
  // test never exercised a reset.
  EXPECT_GE(kdc_.AsIssued(), 2) << "the tickets were expected to expire during the test";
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
  // Base class members are built before these, so dir_ is ready for use here.
  const std::string svc_b_keytab_ = dir_.Path("service-b.keytab");
};

TEST_F(KerberosCrossRealmTest, ServiceRealmFromDomainRealmOrServerRealm) {
  struct Case {
    std::string domain_realm;  // [domain_realm] lines
    std::string spn;
    std::string server_realm;
    std::string want_source;  // empty: want_error
    std::string want_error;
  };
  // Covers an exact host mapping, a mapping of a whole domain by its leading dot, no mapping but a
  // serverRealm, and a host whose capitals keep it from matching a lower-case mapping.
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
    // The second realm's entry comes first because the text is added inside [realms]; the mapping
    // follows in its own section. Written before New, so the attestor is created with this case's
    // file in place.
    WriteConf(kdc_b_.RealmEntry() + "[domain_realm]\n" + c.domain_realm);
    // A new log for each case keeps the single "session established" line checked below apart from
    // those of earlier cases.
    testutil::CapturedLog logs;
    json s = {{"spn", c.spn}, {"keytabPath", keytab_}, {"krb5ConfPath", dir_.Path("krb5.conf")}};
    if (!c.server_realm.empty()) s["serverRealm"] = c.server_realm;
    std::shared_ptr<agent::LoginAttestor> a;
    ASSERT_FALSE(New(&logs.log(), s, &a));
    sessionapi::Proof p;
    xerrors::Error err = a->ProvideProof(xcontext::Context::Background(), &p);
    // An empty source marks a row that must fail, and there the whole error text is compared.
    if (c.want_source.empty()) {
      EXPECT_EQ(err.Message(), c.want_error);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    Verified v;
    // Opened with the keytab of the service in B, which shows that the ticket came from the second
    // realm.
    ASSERT_TRUE(Verify(p.data().proof(), svc_b_keytab_, &v));
    // The client keeps its home realm even though the service belongs to B.
    EXPECT_EQ(v.client, "NODE1$@A.EXAMPLE");
    auto est = logs.WithMessage("kerberos session established");
    ASSERT_EQ(est.size(), 1u);
    EXPECT_EQ(est[0].value("serviceRealm", ""), "B.EXAMPLE");
    EXPECT_EQ(est[0].value("serviceRealmSource", ""), c.want_source);
  }
  // With the upper-case spelling and serverRealm, the library is asked for
  // the name as spelled: the service realm has only the lower-case one.
  WriteConf(kdc_b_.RealmEntry() + "[domain_realm]\n central.b.example = B.EXAMPLE\n");
  // Principal names are case-sensitive, so this is a separate principal from the lower-case one
  // made in SetUp, and it needs its own key in the keytab.
  kdc_b_.AddPrincipal("kelto/CENTRAL.B.EXAMPLE");
  kdc_b_.Keytab("kelto/CENTRAL.B.EXAMPLE", svc_b_keytab_);
  testutil::CapturedLog logs;
  std::shared_ptr<agent::LoginAttestor> a;
  ASSERT_FALSE(New(&logs.log(),
                   {{"spn", "kelto/CENTRAL.B.EXAMPLE"},
                    {"serverRealm", "B.EXAMPLE"},
                    {"keytabPath", keytab_},
                    {"krb5ConfPath", dir_.Path("krb5.conf")}},
                   &a));
  sessionapi::Proof p;
  xerrors::Error err = a->ProvideProof(xcontext::Context::Background(), &p);
  ASSERT_FALSE(err) << err.Message();
  // The file has a lower-case mapping to the same realm, yet the source reported is serverRealm,
  // so the configured key decided the realm.
  EXPECT_EQ(logs.WithMessage("kerberos session established").at(0).value("serviceRealmSource", ""),
            "the serverRealm config key");
}

TEST_F(KerberosCrossRealmTest, UnknownRealmIsExplained) {
  // The home realm trusts C.EXAMPLE, but krb5.conf names no KDC for it.
  kdc_.AddPrincipalWithPassword("krbtgt/C.EXAMPLE@A.EXAMPLE", "kelto-cross-c");
  // Maps the host to C.EXAMPLE without a [realms] entry for it, and DNS lookup is off, so the
  // library has no way to find that realm's KDC.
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
  // This time the home KDC has no krbtgt principal for D.EXAMPLE, so the refusal is an answer from
  // a KDC and not a failure to reach one.
  auto b = Make({{"spn", "kelto/central.d.example"}});
  Proof(*b, &err);
  EXPECT_NE(err.Message().find("(7) KDC_ERR_S_PRINCIPAL_UNKNOWN"), std::string::npos) << err.Message();
  // Still the one line that the first attestor logged; the second gave up without a retry.
  EXPECT_EQ(logs_.Count("kerberos AP-REQ attempt failed, reloading keytab and retrying"), 1u);
}

// Needs no fixture, because New must refuse these settings before any login. Each row is valid but
// for one fault, so the message shows which rule caught it.
TEST(KerberosSettingsTest, ValidationOrderAndTexts) {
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
  const xlog::ContextLogger nop = xlog::NewNop();
  for (const auto& [settings, want] : table) {
    std::shared_ptr<agent::LoginAttestor> a;
    // The expected texts are stored without the prefix they share, which is added here.
    EXPECT_EQ(New(&nop, settings, &a).Message(), "parse kerberos config: " + want) << settings;
  }
  std::shared_ptr<agent::LoginAttestor> a;
  // The settings are valid, so the missing logger is the sole fault, and its message carries no
  // "parse kerberos config" prefix.
  EXPECT_EQ(New(nullptr, {{"spn", "k/x"}}, &a).Message(), "logger is required");
}

}  // namespace
}  // namespace kelto::kerberos

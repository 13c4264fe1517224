// The SPIFFE socket end to end: a real server on a temporary Unix socket,
// the real Linux attestor and credential streams, a fake central service
// behind the credential client, and an independent Python client (stubs
// generated at run time from the public Workload API definition).
#include "agent/internal/endpoints/endpoints.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <iostream>
#include <future>
#include <thread>
#include <poll.h>
#include <signal.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "agent/internal/peertracker/peertracker.h"
#include "agent/internal/grpcserver/server.h"
#include "common/resource/source.h"
#include "common/resource/synctest.h"
#include "agent/internal/workloadattestor/group.h"
#include "agent/internal/workloadattestor/linux/attestor.h"
#include "common/grpcruntime/testing.h"
#include "common/spiffe/jwk.h"
#include "common/telemetry/exposition.h"
#include "common/spiffe/spiffetest/spiffetest.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/gate.h"
#include "tests/testutil/threads.h"

namespace kelto::endpoints {
namespace {

namespace fs = std::filesystem;
namespace mt = grpcruntime::testing;
using json = nlohmann::json;
using namespace std::chrono_literals;
using spiffe::RequireIDFromString;
using spiffe::RequireTrustDomainFromString;

const std::string kClient = std::string(KELTO_TESTDATA) + "/workload_client.py";

std::string B64URL(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  int val = 0, bits = -6;
  for (unsigned char c : in) {
    val = (val << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(t[(val >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  if (bits > -6) out.push_back(t[((val << 8) >> (bits + 8)) & 0x3F]);
  return out;
}

// A compact ES256 JWS, as the central service signs JWT-SVIDs (and, typed
// "wit+jwt", WIT-SVIDs).
std::string SignES256(EVP_PKEY* key, const std::string& kid, const json& claims, const std::string& typ = "JWT") {
  const std::string input =
      B64URL(json{{"alg", "ES256"}, {"kid", kid}, {"typ", typ}}.dump()) + "." + B64URL(claims.dump());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t n = 0;
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(md, nullptr, &n, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string der(n, '\0');
  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &n,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  EVP_MD_CTX_free(md);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n));
  std::string raw(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(sig);
  return input + "." + B64URL(raw);
}

void WriteKeyPEM(const pemutil::KeyPtr& key, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  ::chmod(path.c_str(), 0644);
}

// The caller's SPIFFE ID follows its uid, so that the tests see who was
// attested.
spiffe::ID IDFor(const attestor::Report& r) {
  for (const auto& a : r.Attributes) {
    if (a.name.size() >= 2 && a.name[a.name.size() - 2] == "user" && a.name.back() == "id") {
      return RequireIDFromString("spiffe://example.org/uid/" + a.value);
    }
  }
  return RequireIDFromString("spiffe://example.org/unknown");
}

// The central service's side of the credential client.
struct FakeSigner final : signerclient::Client {
  std::mutex mu;
  const spiffetest::CA* ca = nullptr;
  pemutil::KeyPtr jwt_key;
  pemutil::KeyPtr wit_key;  // signs WIT-SVIDs as "w1"
  std::atomic<int> x509_mints{0};
  xerrors::Error MintJWTSVID(const xcontext::Context&, const std::vector<std::string>& audiences,
                             const attestor::Report& report, spiffe::ID* id, std::string* token) override {
    *id = IDFor(report);
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    *token =
        SignES256(jwt_key.get(), "k1", {{"sub", id->String()}, {"aud", audiences}, {"exp", now + 300}, {"iat", now}});
    return {};
  }
  xerrors::Error MintWITSVID(const xcontext::Context&, const spiffe::JWK& confirmation, const attestor::Report& report,
                             signerclient::MintWITSVIDResult* out) override {
    std::string cnf;
    if (auto err = spiffe::MarshalJWK(confirmation, &cnf)) return err;
    out->ID = IDFor(report);
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    out->ExpiresAt = now + 1h;
    out->Token = SignES256(wit_key.get(), "w1",
                           {{"sub", out->ID.String()},
                            {"iat", now.time_since_epoch().count()},
                            {"exp", (now + 1h).time_since_epoch().count()},
                            {"cnf", {{"jwk", json::parse(cnf)}}}},
                           "wit+jwt");
    out->KeySetID = "ks";
    return {};
  }
  xerrors::Error MintX509SVID(const xcontext::Context&, const pemutil::KeyPtr& key, const attestor::Report& report,
                              signerclient::MintX509SVIDResult* out) override {
    std::lock_guard lk(mu);
    out->SVID.ID = IDFor(report);
    out->SVID.Certificates = {ca->IssueSVID(out->SVID.ID, key)};
    out->SVID.PrivateKey = key;
    out->KeySetID = "ks";
    x509_mints++;
    return {};
  }
};

// The Linux attestor, optionally slowed down so that a caller can exit
// while it runs, or held at its gate.
struct SlowAttestor final : workloadattestor::WorkloadAttestor {
  std::shared_ptr<workloadattestor::WorkloadAttestor> inner = [] {
    std::unique_ptr<workloadattestor::linux::Attestor> a;
    // Creating the Linux attestor contacts nothing and cannot fail.
    (void)workloadattestor::linux::Attestor::Create(xcontext::Context(), {}, &a);
    return a;
  }();
  std::atomic<int> before_ms{0}, after_ms{0};
  testutil::Gate gate;
  xerrors::Error Attest(const xcontext::Context& ctx, int pid, attribute::Attributes* out) override {
    gate.Pass();
    std::this_thread::sleep_for(std::chrono::milliseconds(before_ms.load()));
    if (xerrors::Error err = inner->Attest(ctx, pid, out)) return err;
    std::this_thread::sleep_for(std::chrono::milliseconds(after_ms.load()));
    return {};
  }
  std::string Name() const override { return "linux"; }
};

// A running client whose output lines are read as they come.
class Client {
 public:
  Client(const std::string& args, const std::string& as = "", const std::string& input = "") {
    std::string cmd = as + " /usr/bin/python3 " + kClient + " " + args;
    if (!input.empty()) cmd = "printf '%s' '" + input + "' | " + cmd;
    f_ = ::popen(cmd.c_str(), "r");
  }
  ~Client() { Wait(); }
  // The next output line as JSON; null at the end.
  json Next() {
    char buf[65536];
    if (!f_ || !std::fgets(buf, sizeof buf, f_)) return nullptr;
    return json::parse(buf);
  }
  std::vector<json> All() {
    std::vector<json> out;
    for (json j = Next(); !j.is_null(); j = Next()) out.push_back(j);
    return out;
  }
  int Wait() {
    if (!f_) return status_;
    const int st = ::pclose(f_);
    f_ = nullptr;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return status_;
  }

 private:
  FILE* f_ = nullptr;
  int status_ = -1;
};

struct ECKeys final : credrecords::X509SVIDKeyTypeProvider {
  std::string GetX509SVIDKeyType() const override { return "ec-p256"; }
};

struct Socket {
  spiffe::TrustDomain td = RequireTrustDomainFromString("example.org");
  spiffe::TrustDomain fed = RequireTrustDomainFromString("federated.test");
  spiffetest::CA ca1 = spiffetest::CA::New(td);
  spiffetest::CA ca2 = spiffetest::CA::New(td);
  spiffetest::CA fed_ca = spiffetest::CA::New(fed);
  pemutil::KeyPtr jwt_key = spiffetest::NewKey();
  pemutil::KeyPtr fed_jwt_key = spiffetest::NewKey();
  pemutil::KeyPtr stranger_key = spiffetest::NewKey();
  // The WIT authorities of the agent's trust domain, by key ID.
  std::vector<std::pair<std::string, pemutil::KeyPtr>> wit_keys = {{"w1", spiffetest::NewKey()}};
  pemutil::KeyPtr fed_wit_key = spiffetest::NewKey();
  std::shared_ptr<bundlecache::Cache> cache = std::make_shared<bundlecache::Cache>();
  std::shared_ptr<FakeSigner> signer = std::make_shared<FakeSigner>();
  std::shared_ptr<SlowAttestor> attestor = std::make_shared<SlowAttestor>();
  std::shared_ptr<middleware::Readiness> gate = std::make_shared<middleware::Readiness>();
  mt::CapturedLog log;
  telemetry::Registry metrics;
  std::string dir, path;
  std::unique_ptr<Endpoints> e;
  xcontext::CancelFunc stop;
  std::future<xerrors::Error> run;

  explicit Socket(bool legacy_validation = false, std::shared_ptr<resource::SourceStore> source = nullptr) {
    char tmpl[] = "/tmp/spiffesockXXXXXX";
    dir = ::mkdtemp(tmpl);
    ::chmod(dir.c_str(), 0755);
    path = dir + "/agent.sock";
    WriteKeyPEM(jwt_key, dir + "/k1.pem");
    WriteKeyPEM(fed_jwt_key, dir + "/f1.pem");
    WriteKeyPEM(stranger_key, dir + "/stranger.pem");
    signer->ca = &ca1;
    signer->jwt_key = jwt_key;
    signer->wit_key = wit_keys[0].second;
    Publish({&ca1});
    e = std::make_unique<Endpoints>(Config{.Addr = {"unix", path},
                                           .Attestor = workloadattestor::Group(log.log(), {attestor}, nullptr),
                                           .Log = log.log(),
                                           .SignerClient = signer,
                                           .BundleCache = cache,
                                           .HackUseLegacyEnvoyValidation = legacy_validation,
                                           .MetricsRegisterer = &metrics,
                                           .Readiness = gate,
                                           .KeyTypeProvider = std::make_shared<ECKeys>(),
                                           .WorkloadConfigSourceStore = std::move(source)});
    auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context());
    stop = cancel;
    run = std::async(std::launch::async, [this, ctx = ctx] { return e->ListenAndServe(ctx); });
    testutil::Eventually([&] { return fs::exists(path); }, 5s, 10ms);
  }
  ~Socket() {
    stop();
    run.wait();
    fs::remove_all(dir);
  }

  // The agent's trust domain with these authorities, and the federated one.
  void Publish(std::vector<const spiffetest::CA*> authorities) {
    auto own = std::make_shared<spiffe::Bundle>(td);
    for (const auto* c : authorities) own->AddX509Authority(c->cert());
    EXPECT_FALSE(own->AddJWTAuthority("k1", jwt_key));
    // Bundles hold public keys, as they come from the central service.
    for (const auto& [kid, key] : wit_keys) EXPECT_FALSE(own->AddWITAuthority(kid, Public(key)));
    auto other = std::make_shared<spiffe::Bundle>(fed);
    other->AddX509Authority(fed_ca.cert());
    EXPECT_FALSE(other->AddJWTAuthority("f1", fed_jwt_key));
    EXPECT_FALSE(other->AddWITAuthority("fw1", Public(fed_wit_key)));
    auto set = std::make_shared<spiffe::BundleSet>();
    set->Add(own);
    set->Add(other);
    cache->Update(bundlecache::State{set, nullptr});
  }
  static pemutil::KeyPtr Public(const pemutil::KeyPtr& key) {
    pemutil::KeyPtr pub;
    EXPECT_FALSE(spiffe::PublicKeyOf(key, &pub));
    return pub;
  }
  // The value of one series in the metrics text; -1 when absent.
  double Metric(const std::string& series) const {
    const std::string body = telemetry::ServeMetrics(metrics, "", "", [](const std::string&) {}).body;
    const size_t at = body.find("\n" + series + " ");
    return at == std::string::npos ? -1 : std::stod(body.substr(at + series.size() + 2));
  }
  std::string Args(const std::string& cmd, const std::string& rest = "") const {
    return cmd + " " + path + (rest.empty() ? "" : " " + rest);
  }
};

TEST(SPIFFESocket, SocketReplacedOnlyWhenItIsASocketAndOpenToEveryUser) {
  Socket s;
  struct stat st;
  ASSERT_EQ(::lstat(s.path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0777u);

  struct Case {
    std::string name;
    std::function<void(const std::string& path)> prepare;
    runconfig::NetworkAddress addr;  // path filled in
    std::string want;                // error text contains; empty: starts
  } cases[] = {
      {"stale socket",
       [](const std::string& p) {
         int fd = -1;
         (void)grpcserver::ListenUnixSocket(p, &fd);
         ::close(fd);
       },
       {"unix", ""},
       ""},
      {"regular file", [](const std::string& p) { std::ofstream(p) << "keep me"; }, {"unix", ""}, "not a socket"},
      {"tcp network", [](const std::string&) {}, {"tcp", ""}, "unknown network tcp"},
      {"pipe network", [](const std::string&) {}, {"pipe", ""}, "unsupported platform"},
  };
  for (auto& c : cases) {
    const std::string p = s.dir + "/" + std::to_string(&c - cases) + ".sock";
    c.prepare(p);
    c.addr.Address = p;
    std::unique_ptr<grpcserver::Listener> lis;
    xerrors::Error err = CreateListener(xcontext::Context(), s.log.log(), c.addr, &lis);
    if (c.want.empty()) {
      ASSERT_FALSE(err) << c.name << ": " << err.Message();
      ASSERT_EQ(::lstat(p.c_str(), &st), 0);
      EXPECT_TRUE(S_ISSOCK(st.st_mode)) << c.name;
      EXPECT_EQ(st.st_mode & 07777, 0777u) << c.name;
      (void)lis->Close();
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.name << ": " << err.Message();
    }
  }
  std::ifstream kept(s.dir + "/1.sock");
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "keep me") << "a file that is not a socket is left alone";
}

TEST(SPIFFESocket, GateThenSVIDsBundlesAndValidationForAnIndependentClient) {
  Socket s;
  // Before the first bundles: every method refused, unscrubbed.
  for (const json& j : Client(s.Args("every-method")).All()) {
    EXPECT_EQ(j["code"], "UNAVAILABLE") << j.dump();
    EXPECT_EQ(j["details"], "service is not ready") << j.dump();
  }
  s.gate->SetReady(true);

  // Without the security header: InvalidArgument.
  json nohdr = Client(s.Args("no-header")).Next();
  EXPECT_EQ(nohdr["code"], "INVALID_ARGUMENT") << nohdr.dump();

  // X.509-SVID: verified by openssl against the bundle; pushed again on a
  // bundle change and on rotation.
  {
    Client c(s.Args("x509", "3"));
    json first = c.Next();
    ASSERT_TRUE(first.is_object());
    EXPECT_EQ(first["spiffe_id"], "spiffe://example.org/uid/" + std::to_string(::getuid()));
    EXPECT_TRUE(first["verified"].get<bool>()) << first["why"];
    EXPECT_EQ(first["svids"], 1);
    EXPECT_GT(first["key_len"].get<int>(), 0);
    EXPECT_EQ(first["federated"], json::array({"spiffe://federated.test"}));
    EXPECT_EQ(first["bundle_certs"], 1);

    s.Publish({&s.ca1, &s.ca2});  // a new authority
    json second = c.Next();
    ASSERT_TRUE(second.is_object());
    EXPECT_EQ(second["bundle_certs"], 2);
    EXPECT_EQ(second["leaf"], first["leaf"]) << "same SVID, new bundle";

    {
      std::lock_guard lk(s.signer->mu);
      s.signer->ca = &s.ca2;
    }
    s.Publish({&s.ca2});  // the old authority goes: the SVID must rotate
    json third = c.Next();
    for (int i = 0; i < 3 && third.is_object() && third["leaf"] == first["leaf"]; ++i) third = c.Next();
    ASSERT_TRUE(third.is_object());
    EXPECT_NE(third["leaf"], first["leaf"]);
    EXPECT_TRUE(third["verified"].get<bool>()) << third["why"];
    EXPECT_EQ(third["bundle_certs"], 1);
  }

  // Bundles: the own trust domain is there; JWKS for JWT bundles.
  json xb = Client(s.Args("x509bundles", "1")).Next();
  EXPECT_EQ(xb["bundles"], (json{{"spiffe://example.org", 1}, {"spiffe://federated.test", 1}})) << xb.dump();
  json jb = Client(s.Args("jwtbundles")).Next();
  ASSERT_TRUE(jb["bundles"].contains("spiffe://example.org")) << jb.dump();
  const json& keys = jb["bundles"]["spiffe://example.org"]["keys"];
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0]["kid"], "k1");
  EXPECT_EQ(keys[0]["kty"], "EC");

  // A minted JWT-SVID validates; then a table of independently signed tokens.
  json minted = Client(s.Args("jwtsvid", "aud1 aud2")).Next();
  ASSERT_TRUE(minted.contains("token")) << minted.dump();
  EXPECT_EQ(minted["spiffe_id"], "spiffe://example.org/uid/" + std::to_string(::getuid()));

  const std::string sign = std::string(KELTO_TESTDATA) + "/sign_tokens.py";
  FILE* f = ::popen(("/usr/bin/python3 " + sign + " " + s.dir).c_str(), "r");
  ASSERT_TRUE(f);
  std::string tokens = "minted aud1 " + minted["token"].get<std::string>() + "\n";
  char buf[8192];
  while (std::fgets(buf, sizeof buf, f)) tokens += buf;
  ::pclose(f);
  std::map<std::string, json> got;
  for (const json& j : Client(s.Args("validate"), "", tokens).All()) got[j["case"]] = j;
  struct Want {
    std::string code;
    std::string details;  // contains
  };
  const std::map<std::string, Want> want = {
      {"minted", {"OK", ""}},
      {"good", {"OK", ""}},
      {"federated", {"OK", ""}},
      {"expired", {"INVALID_ARGUMENT", "token has expired"}},
      {"wrong_audience", {"INVALID_ARGUMENT", "expected audience"}},
      {"wrong_key", {"INVALID_ARGUMENT", "failed to validate JWT"}},
      {"unknown_trust_domain", {"INVALID_ARGUMENT", "failed to validate JWT"}},
      {"no_exp", {"INVALID_ARGUMENT", "failed to validate JWT"}},
      {"alg_none", {"INVALID_ARGUMENT", "failed to validate JWT"}},
  };
  ASSERT_EQ(got.size(), want.size()) << tokens;
  for (const auto& [name, w] : want) {
    const json& j = got[name];
    EXPECT_EQ(j["code"], w.code) << name << ": " << j.dump();
    if (!w.details.empty()) {
      EXPECT_NE(j["details"].get<std::string>().find(w.details), std::string::npos) << name << ": " << j.dump();
    }
  }
  EXPECT_EQ(got["good"]["claims"], json::array({"aud", "exp", "sub"})) << "only aud, exp and sub are kept";
  EXPECT_EQ(got["good"]["spiffe_id"], "spiffe://example.org/workload");
}

// The WIT methods for a client that shares nothing with the agent: the WIT
// bundles as one key set per trust domain, pushed again on a change; a
// WIT-SVID whose signature the served WIT bundle verifies and whose private
// key is the one the token confirms; a requested SPIFFE ID that does not
// parse refused, one that parses ignored.
TEST(SPIFFESocket, WITSVIDsAndWITBundlesForAnIndependentClient) {
  Socket s;
  s.gate->SetReady(true);
  const std::string own_id = "spiffe://example.org/uid/" + std::to_string(::getuid());

  {
    Client c(s.Args("witbundles", "2"));
    const json first = c.Next();
    ASSERT_TRUE(first.is_object());
    const json& bundles = first["bundles"];
    ASSERT_EQ(bundles.size(), 2u) << first.dump();
    const json& own = bundles["spiffe://example.org"]["keys"];
    ASSERT_EQ(own.size(), 1u) << first.dump();
    EXPECT_EQ(own[0]["kid"], "w1");
    EXPECT_EQ(own[0]["kty"], "EC");
    EXPECT_FALSE(own[0].contains("d")) << "public keys only";
    EXPECT_EQ(bundles["spiffe://federated.test"]["keys"][0]["kid"], "fw1");
    EXPECT_FALSE(bundles["spiffe://example.org"].contains("x5c"));

    s.wit_keys.emplace_back("w2", spiffetest::NewKey());
    s.Publish({&s.ca1});
    const json second = c.Next();
    ASSERT_TRUE(second.is_object());
    std::set<std::string> kids;
    for (const json& k : second["bundles"]["spiffe://example.org"]["keys"]) kids.insert(k["kid"]);
    EXPECT_EQ(kids, (std::set<std::string>{"w1", "w2"})) << second.dump();
  }

  struct Case {
    const char* name;
    std::string requested;
    std::string code;  // empty: a WIT-SVID
  };
  const Case cases[] = {
      {"no requested ID", "", ""},
      {"another workload's ID: the minted one is served", "spiffe://example.org/other", ""},
      {"not a SPIFFE ID", "not-a-spiffe-id", "INVALID_ARGUMENT"},
      {"no path, wrong scheme", "https://example.org/x", "INVALID_ARGUMENT"},
  };
  const std::string opened = "kelto_agent_workload_api_connections_total{status_code=\"ok\"}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double opened_before = s.Metric(opened);
    const json j = Client(s.Args("witsvid", "1" + (c.requested.empty() ? "" : " " + c.requested))).Next();
    ASSERT_TRUE(j.is_object());
    // Counted (a served WIT-SVID also opened the client's WIT bundles
    // stream), and the open gauge back to none once the streams ended.
    EXPECT_TRUE(testutil::Eventually([&] { return s.Metric("kelto_agent_workload_api_connections") == 0; }));
    EXPECT_EQ(s.Metric(opened), opened_before + (c.code.empty() ? 2 : 1));
    if (!c.code.empty()) {
      EXPECT_EQ(j["code"], c.code) << j.dump();
      EXPECT_NE(j["details"].get<std::string>().find("invalid requested SPIFFE ID"), std::string::npos) << j.dump();
      continue;
    }
    EXPECT_EQ(j["spiffe_id"], own_id) << j.dump();
    EXPECT_EQ(j["svids"], 1);
    EXPECT_TRUE(j["verified"].get<bool>()) << j["why"];
    EXPECT_EQ(j["typ"], "wit+jwt");
    EXPECT_EQ(j["sub"], own_id);
    EXPECT_TRUE(j["key_private"].get<bool>()) << "the workload gets the private key";
    EXPECT_TRUE(j["key_confirmed"].get<bool>()) << "the key handed over is the one the token is bound to";
    EXPECT_EQ(j["key_alg"], "ES256");
  }
}

TEST(SPIFFESocket, CallersOfDifferentUsersAreAttestedAsThemselves) {
  Socket s;
  s.gate->SetReady(true);
  struct Case {
    std::string as;
    std::string uid;
  } cases[] = {
      {"", std::to_string(::getuid())},
      {"setpriv --reuid=1000 --regid=1000 --clear-groups", "1000"},
      {"setpriv --reuid=1001 --regid=2002 --clear-groups", "1001"},
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (const auto& c : cases) clients.push_back(std::make_unique<Client>(s.Args("x509", "1"), c.as));
  for (size_t i = 0; i < clients.size(); ++i) {
    json j = clients[i]->Next();
    ASSERT_TRUE(j.is_object()) << cases[i].as;
    EXPECT_EQ(j["spiffe_id"], "spiffe://example.org/uid/" + cases[i].uid) << j.dump();
    EXPECT_TRUE(j["verified"].get<bool>());
  }
}

TEST(SPIFFESocket, ACallerThatExitsDuringAttestationLosesItsConnectionAndTheLogKeepsTheCause) {
  // Whether it is gone before or after the attestors read its process, the
  // liveness check after them refuses the call and closes the connection,
  // so whoever holds it sees the connection end; the call's log line keeps
  // the refusal from before the scrubbing.
  struct Case {
    std::string name;
    int before_ms, after_ms;
  } cases[] = {
      {"exits before its process is read", 1500, 0},
      {"exits after its process was read", 0, 1500},
  };
  for (const auto& c : cases) {
    Socket s;
    s.gate->SetReady(true);
    s.attestor->before_ms = c.before_ms;
    s.attestor->after_ms = c.after_ms;
    json j = Client(s.Args("orphan-jwtsvid", "0.5")).Next();
    EXPECT_EQ(j["code"], "UNAVAILABLE") << c.name << ": " << j.dump();
    // The client can see its connection end before the call's line is
    // written.
    json line;
    const bool found = testutil::Eventually([&] {
      for (const auto& l : s.log.Entries()) {
        if (l.value("grpc.method", "") != "FetchJWTSVID") continue;
        line = l;
        return true;
      }
      return false;
    });
    ASSERT_TRUE(found) << c.name << ": " << s.log.Text();
    // Closing the connection cancels the call, and a callback-form call
    // hears of it at once: it may end as Canceled before the scrubbed
    // Internal is logged. Either way the cause stays.
    const std::string code = line.value("grpc.code", "");
    EXPECT_TRUE(code == "Internal" || code == "Canceled") << c.name << ": " << line.dump();
    EXPECT_EQ(line.value("grpc.orig.code", ""), "Unauthenticated") << c.name << ": " << line.dump();
    EXPECT_NE(line.value("grpc.orig.msg", "").find("could not verify existence of the original caller"),
              std::string::npos)
        << c.name << ": " << line.dump();
  }
}

TEST(SPIFFESocket, StoppingWithAHundredOpenStreamsReturnsPromptly) {
  Socket s;
  s.gate->SetReady(true);
  Client c(s.Args("hold", "100"));
  json open = c.Next();
  ASSERT_EQ(open["open"], 100) << open.dump();
  const auto start = std::chrono::steady_clock::now();
  s.stop();
  ASSERT_EQ(s.run.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(s.run.get());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 10s);
  std::cout << "stopped with 100 open streams in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  // Each stream ends, cleanly or with its connection.
  json ended = c.Next();
  EXPECT_EQ(ended["ended"].value("OK", 0) + ended["ended"].value("UNAVAILABLE", 0), 100) << ended.dump();
  EXPECT_EQ(s.log.WithMessage("Stopped Workload and SDS APIs").size(), 1u);
  s.run = std::async(std::launch::deferred, [] { return xerrors::Error(); });
}

// An attestor stuck in a call, deaf to cancellation, cannot hold the stop
// beyond the shutdown deadline and the hard stop's grace; what the stuck
// call uses stays alive after the endpoints are gone, until it returns.
TEST(SPIFFESocket, AHandlerThatIgnoresCancellationDoesNotHoldTheStop) {
  auto s = std::make_unique<Socket>();
  s->gate->SetReady(true);
  s->attestor->gate.Hold();
  Client c(s->Args("jwtsvid", "aud"));
  ASSERT_EVENTUALLY(s->attestor->gate.Waiting() == 1);
  const std::weak_ptr<SlowAttestor> attestor = s->attestor;
  const auto start = std::chrono::steady_clock::now();
  s->stop();
  const auto bound = grpcserver::kDefaultShutdownDeadline + grpcserver::kHardStopGrace;
  const bool returned = s->run.wait_for(bound + 3s) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - start;
  if (!returned) s->attestor->gate.Release();  // let it end rather than hang
  ASSERT_TRUE(returned) << "ListenAndServe waited for the stuck handler";
  EXPECT_FALSE(s->run.get());
  EXPECT_GE(took, grpcserver::kDefaultShutdownDeadline);
  std::cout << "stopped with a stuck handler in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms\n";
  s->run = std::async(std::launch::deferred, [] { return xerrors::Error(); });

  // The agent goes on to destroy everything; the stuck call still runs.
  std::shared_ptr<SlowAttestor> held = s->attestor;
  s.reset();
  EXPECT_EQ(held->gate.Waiting(), 1);
  held->gate.Release();
  held.reset();
  json j = c.Next();
  EXPECT_NE(j.value("code", ""), "OK") << j.dump();
  EXPECT_EVENTUALLY(attestor.expired()) << "freed once the stuck call returned";
}

// Serving fails (accepting fails for good) while a PullResources stream is
// open: the stop that follows touches nothing already gone.
TEST(SPIFFESocket, AcceptFailureWithAnOpenPullStream) {
  auto cache = resource::NewSourceCache();
  cache->SetSource(resource::synctest::OneChunkContainer("v1"));
  Socket s(false, cache);
  s.gate->SetReady(true);
  // A raw connection first: accepted before the stream's, and closed later
  // to wake the listener.
  const int raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", s.path.c_str());
  ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto stub = resource::pb::Source::NewStub(grpc::CreateChannel("unix:" + s.path, grpc::InsecureChannelCredentials()));
  std::atomic<int64_t> sessions{0};
  auto puller = std::make_unique<resource::synctest::ReactorPuller>(*stub, &sessions);
  ASSERT_EVENTUALLY(sessions >= 1);
  ASSERT_EQ(puller->Version(), "v1");

  // The listening socket becomes something that is not a socket.
  int lfd = -1;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    sockaddr_un b{};
    socklen_t len = sizeof b;
    int listening = 0;
    socklen_t ol = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&b), &len) == 0 && b.sun_family == AF_UNIX &&
        s.path == b.sun_path && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ol) == 0 && listening) {
      lfd = fd;
    }
  }
  ASSERT_GE(lfd, 0);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::dup3(null, lfd, O_CLOEXEC), lfd);
  ::close(null);
  ::close(raw);

  ASSERT_EQ(s.run.wait_for(20s), std::future_status::ready);
  xerrors::Error err = s.run.get();
  EXPECT_NE(err.String().find("accept"), std::string::npos) << err.String();
  s.run = std::async(std::launch::deferred, [] { return xerrors::Error(); });
  s.e.reset();
  puller->CancelAndWait();
}

// A Workload API stream that waits for its next update holds no thread:
// 200 more open X.509-SVID streams leave the server's thread count where
// its shared pools put it, far below a thread per stream.
TEST(SPIFFESocket, OpenStreamsHoldNoThread) {
  Socket s;
  s.gate->SetReady(true);
  Client few(s.Args("hold", "10"));
  ASSERT_EQ(few.Next()["open"], 10);
  const long base = static_cast<long>(testutil::ThreadCount());
  Client many(s.Args("hold", "200"));
  ASSERT_EQ(many.Next()["open"], 200);
  const long with_streams = static_cast<long>(testutil::ThreadCount());
  // The shared executor (at most 16) and grpc++ may add a few threads of
  // their own while the streams open.
  EXPECT_LT(with_streams - base, 40) << base << " -> " << with_streams;
  s.stop();
  ASSERT_EQ(s.run.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(s.run.get());
  json ended = many.Next();
  EXPECT_EQ(ended["ended"].value("OK", 0) + ended["ended"].value("UNAVAILABLE", 0), 200) << ended.dump();
  few.Next();
  s.run = std::async(std::launch::deferred, [] { return xerrors::Error(); });
}

TEST(AttestorAdapter, ReportsAndRefusals) {
  struct Fixed final : workloadattestor::WorkloadAttestor {
    xerrors::Error err;
    xerrors::Error Attest(const xcontext::Context&, int, attribute::Attributes* out) override {
      out->push_back(attribute::Attribute{attribute::Origin("t"), attribute::Name({"user", "id"}), "7"});
      out->push_back(attribute::Attribute{attribute::Origin("t"), attribute::Name({"user", "name"}), "bob"});
      return err;
    }
    std::string Name() const override { return "t"; }
  };
  auto fixed = std::make_shared<Fixed>();
  AttestorAdapter a(fixed, nullptr);
  attestor::Report r;
  xerrors::Error err = a.Attest(xcontext::Context(), &r);
  EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kInternal);
  EXPECT_NE(err.Message().find("peer tracker watcher missing from context"), std::string::npos);
}

// The Envoy-like client: commands in, events out, both as JSON lines.
class SDSClient {
 public:
  explicit SDSClient(const std::string& sock) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::setenv("NODE_PATH", KELTO_NPM_MODULES, 1);
      ::execlp("node", "node", (std::string(KELTO_TESTDATA) + "/sds_client.js").c_str(), sock.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~SDSClient() {
    Send({{"op", "quit"}});
    ::close(to_);
    int st;
    ::waitpid(pid_, &st, 0);
    ::close(from_);
  }
  void Send(const json& cmd) {
    const std::string line = cmd.dump() + "\n";
    EXPECT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The next event, or null when none came within the time.
  json Next(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        json j = json::parse(buf_.substr(0, nl));
        buf_.erase(0, nl + 1);
        return j;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return nullptr;
      char b[65536];
      const ssize_t n = ::read(from_, b, sizeof b);
      if (n <= 0) return nullptr;
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  // Responses on one stream until every named secret has arrived.
  std::vector<json> ResponsesUntil(const std::string& id, std::set<std::string> names) {
    std::vector<json> got;
    while (!names.empty()) {
      json j = Next();
      if (j.is_null()) break;
      EXPECT_EQ(j["id"], id) << j.dump();
      if (j["event"] != "response") {
        ADD_FAILURE() << j.dump();
        break;
      }
      for (const auto& r : j["resources"]) names.erase(r["name"].get<std::string>());
      got.push_back(j);
    }
    EXPECT_TRUE(names.empty());
    return got;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

bool IsNonce(const json& n) {
  const std::string s = n.get<std::string>();
  return s.size() == 8 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(SDS, BothFormsThroughTheirEdgeCases) {
  for (const std::string form : {"sotw", "delta"}) {
    SCOPED_TRACE(form);
    const bool delta = form == "delta";
    Socket s;
    s.gate->SetReady(true);
    SDSClient c(s.path);
    c.Send({{"op", "open"}, {"id", "a"}, {"form", form}});
    c.Send({{"op", "send"}, {"id", "a"}, {"req", delta ? json{{"resource_names_subscribe", {"*"}}} : json::object()}});

    // Both secrets arrive, possibly one response each; versions count.
    std::vector<json> first = c.ResponsesUntil("a", {"default", "ROOTCA"});
    ASSERT_FALSE(first.empty());
    int version = 0;
    for (const json& r : first) {
      EXPECT_EQ(r["version"], std::to_string(++version));
      EXPECT_TRUE(IsNonce(r["nonce"])) << r["nonce"];
      EXPECT_EQ(r["type_url"], "type.googleapis.com/envoy.extensions.transport_sockets.tls.v3.Secret");
      for (const json& res : r["resources"]) {
        if (delta) {
          EXPECT_EQ(res["resource_version"], res["computed_version"]) << "versions recomputed independently match";
        }
        if (res["name"] == "default") {
          EXPECT_NE(res["cert_chain"].get<std::string>().find("BEGIN CERTIFICATE"), std::string::npos);
          EXPECT_NE(res["private_key"].get<std::string>().find("PRIVATE KEY"), std::string::npos);
        } else {
          EXPECT_EQ(res["validator"], "envoy.tls.cert_validator.spiffe");
          ASSERT_EQ(res["trust_domains"].size(), 2u) << res.dump();
          EXPECT_EQ(res["trust_domains"][0]["name"], "example.org");
          EXPECT_EQ(res["trust_domains"][1]["name"], "federated.test");
        }
      }
    }
    std::string nonce = first.back()["nonce"];
    const std::string stale = first.front()["nonce"];

    // ACK: nothing new to send. An unchanged bundle sends nothing either.
    c.Send(
        {{"op", "send"}, {"id", "a"}, {"req", {{"response_nonce", nonce}, {"version_info", first.back()["version"]}}}});
    s.Publish({&s.ca1});
    EXPECT_TRUE(c.Next(700ms).is_null()) << "an unchanged bundle sends nothing";

    // A changed bundle sends a new "ROOTCA".
    s.Publish({&s.ca1, &s.ca2});
    json changed = c.Next();
    ASSERT_EQ(changed["event"], "response") << changed.dump();
    EXPECT_EQ(changed["version"], std::to_string(++version));
    if (delta) {
      ASSERT_EQ(changed["resources"].size(), 1u);
      EXPECT_EQ(changed["resources"][0]["name"], "ROOTCA");
    } else {
      EXPECT_EQ(changed["resources"].size(), 2u) << "state of the world: everything wanted";
    }
    nonce = changed["nonce"];

    // A stale nonce is ignored with a warning (when several responses went
    // out before; otherwise use a made-up one). The incremental form applies
    // the changes a stale request carries (SDS.IncrementalChangesApply...),
    // so its ignored request carries none.
    const std::string old = stale != nonce ? stale : "00000000";
    c.Send({{"op", "send"},
            {"id", "a"},
            {"req",
             delta ? json{{"response_nonce", old}} : json{{"response_nonce", old}, {"resource_names", {"ROOTCA"}}}}});
    EXPECT_TRUE(c.Next(500ms).is_null());
    EXPECT_FALSE(s.log.WithMessage("Unexpected response nonce; ignoring request").empty());

    // Dropping "default": state of the world sends only "ROOTCA"; the
    // incremental form sends the removal alone.
    c.Send({{"op", "send"},
            {"id", "a"},
            {"req", delta ? json{{"response_nonce", nonce},
                                 {"resource_names_unsubscribe", {"*"}},
                                 {"resource_names_subscribe", {"ROOTCA"}}}
                          : json{{"response_nonce", nonce}, {"resource_names", {"ROOTCA"}}}}});
    json dropped = c.Next();
    ASSERT_EQ(dropped["event"], "response") << dropped.dump();
    EXPECT_EQ(dropped["version"], std::to_string(++version));
    if (delta) {
      EXPECT_EQ(dropped["removed"], json::array({"default"})) << dropped.dump();
      // Re-subscribing "ROOTCA" answers it again, even unchanged.
      ASSERT_EQ(dropped["resources"].size(), 1u) << dropped.dump();
      EXPECT_EQ(dropped["resources"][0]["name"], "ROOTCA");
    } else {
      ASSERT_EQ(dropped["resources"].size(), 1u) << dropped.dump();
      EXPECT_EQ(dropped["resources"][0]["name"], "ROOTCA");
    }

    // An empty type URL ends the stream with InvalidArgument.
    c.Send({{"op", "send"}, {"id", "a"}, {"req", {{"type_url", ""}, {"response_nonce", dropped["nonce"]}}}});
    json st = c.Next();
    EXPECT_EQ(st["event"], "status") << st.dump();
    EXPECT_EQ(st["code"], "INVALID_ARGUMENT");
    EXPECT_EQ(st["details"], "unexpected typeUrl \"\"");
  }
}

// A proxy may put its subscription changes on the ACK of an older response;
// the incremental form has no resend of the full state, so those changes
// apply whatever the nonce.
TEST(SDS, IncrementalChangesApplyWhateverTheNonce) {
  Socket s;
  s.gate->SetReady(true);
  SDSClient c(s.path);
  c.Send({{"op", "open"}, {"id", "d"}, {"form", "delta"}});
  c.Send({{"op", "send"}, {"id", "d"}, {"req", {{"resource_names_subscribe", {"ROOTCA"}}}}});
  const json r1 = c.Next();
  ASSERT_EQ(r1["event"], "response") << r1.dump();
  ASSERT_EQ(r1["resources"].size(), 1u) << r1.dump();
  EXPECT_EQ(r1["resources"][0]["name"], "ROOTCA");

  c.Send({{"op", "send"},
          {"id", "d"},
          {"req", {{"response_nonce", r1["nonce"]}, {"resource_names_subscribe", {"default"}}}}});
  const json r2 = c.Next();
  ASSERT_EQ(r2["event"], "response") << r2.dump();
  ASSERT_EQ(r2["resources"].size(), 1u) << r2.dump();
  EXPECT_EQ(r2["resources"][0]["name"], "default");

  // r1's nonce is stale now; the unsubscription still applies.
  c.Send({{"op", "send"},
          {"id", "d"},
          {"req", {{"response_nonce", r1["nonce"]}, {"resource_names_unsubscribe", {"default"}}}}});
  const json r3 = c.Next();
  ASSERT_EQ(r3["event"], "response") << r3.dump();
  EXPECT_EQ(r3["removed"], json::array({"default"})) << r3.dump();
  EXPECT_TRUE(r3["resources"].empty()) << r3.dump();

  // And a subscription on a stale nonce delivers the secret.
  c.Send({{"op", "send"},
          {"id", "d"},
          {"req", {{"response_nonce", r2["nonce"]}, {"resource_names_subscribe", {"default"}}}}});
  const json r4 = c.Next();
  ASSERT_EQ(r4["event"], "response") << r4.dump();
  ASSERT_EQ(r4["resources"].size(), 1u) << r4.dump();
  EXPECT_EQ(r4["resources"][0]["name"], "default");
  EXPECT_NE(r4["resources"][0]["cert_chain"].get<std::string>().find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_EQ(r4["version"], "4");
  EXPECT_TRUE(s.log.WithMessage("Unexpected response nonce; ignoring request").empty());
}

TEST(SDS, FetchSecretsRootCAOnlyAndStreamEndStopsMinting) {
  Socket s;
  SDSClient c(s.path);
  // Before the first bundles, SDS is refused like every other method.
  c.Send({{"op", "fetch"}});
  json early = c.Next();
  EXPECT_EQ(early["code"], "UNAVAILABLE") << early.dump();
  EXPECT_EQ(early["details"], "service is not ready");
  c.Send({{"op", "open"}, {"id", "early"}, {"form", "delta"}});
  c.Send({{"op", "send"}, {"id", "early"}, {"req", {{"resource_names_subscribe", {"*"}}}}});
  early = c.Next();
  EXPECT_EQ(early["code"], "UNAVAILABLE") << early.dump();
  EXPECT_EQ(early["details"], "service is not ready");
  if (json more = c.Next(300ms); more.is_object()) {
    EXPECT_EQ(more["event"], "end") << more.dump();
  }

  s.gate->SetReady(true);
  c.Send({{"op", "fetch"}});
  json f = c.Next();
  EXPECT_EQ(f["code"], "UNIMPLEMENTED") << f.dump();
  EXPECT_EQ(f["details"], "method FetchSecrets not implemented");

  // A stream that wants only "ROOTCA" never attests or mints.
  c.Send({{"op", "open"}, {"id", "r"}, {"form", "sotw"}});
  c.Send({{"op", "send"}, {"id", "r"}, {"req", {{"resource_names", {"ROOTCA"}}}}});
  ASSERT_EQ(c.ResponsesUntil("r", {"ROOTCA"}).size(), 1u);
  EXPECT_EQ(s.signer->x509_mints, 0);

  // A stream with "default" mints; once it ends, a change that would make
  // an open stream mint again mints nothing.
  c.Send({{"op", "open"}, {"id", "d"}, {"form", "delta"}});
  c.Send({{"op", "send"}, {"id", "d"}, {"req", {{"resource_names_subscribe", {"default"}}}}});
  c.ResponsesUntil("d", {"default"});
  EXPECT_EQ(s.signer->x509_mints, 1);
  c.Send({{"op", "cancel"}, {"id", "d"}});
  json end = c.Next();
  EXPECT_EQ(end["id"], "d") << end.dump();
  EXPECT_EQ(end["code"], "CANCELLED") << end.dump();
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lk(s.signer->mu);
    s.signer->ca = &s.ca2;
  }
  s.Publish({&s.ca2});     // the old SVID no longer verifies
  json rootca = c.Next();  // the ROOTCA-only stream sees the new bundle
  while (rootca.is_object() && rootca["id"] == "d") rootca = c.Next();
  EXPECT_EQ(rootca["id"], "r") << rootca.dump();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(s.signer->x509_mints, 1) << "the ended stream's credential stream was closed";
}

// An open SDS stream costs memory, not a thread: a hundred Envoy-like
// streams, each holding its secret, leave the agent's thread count about
// where one stream left it. A bundle change still reaches every "ROOTCA"
// stream.
TEST(SDS, OpenStreamsHoldNoThread) {
  Socket s;
  s.gate->SetReady(true);
  SDSClient c(s.path);
  c.Send({{"op", "open"}, {"id", "warm"}, {"form", "sotw"}});
  c.Send({{"op", "send"}, {"id", "warm"}, {"req", json::object()}});
  ASSERT_FALSE(c.ResponsesUntil("warm", {"default", "ROOTCA"}).empty());
  std::this_thread::sleep_for(200ms);
  const long before = static_cast<long>(testutil::ThreadCount());

  // Even streams want "default" (state of the world), odd ones "ROOTCA"
  // (incremental), as a proxy's two streams do.
  constexpr int kStreams = 100;
  for (int i = 0; i < kStreams; ++i) {
    const std::string id = std::to_string(i);
    const bool delta = i % 2 == 1;
    c.Send({{"op", "open"}, {"id", id}, {"form", delta ? "delta" : "sotw"}});
    c.Send({{"op", "send"},
            {"id", id},
            {"req", delta ? json{{"resource_names_subscribe", {"ROOTCA"}}} : json{{"resource_names", {"default"}}}}});
  }
  // The responses of all streams, interleaved: each stream's first names
  // the one secret it asked for.
  auto await_all = [&](bool rootca_only) {
    std::set<std::string> waiting;
    for (int i = 0; i < kStreams; ++i) {
      if (!rootca_only || i % 2 == 1) waiting.insert(std::to_string(i));
    }
    while (!waiting.empty()) {
      json j = c.Next();
      if (j.is_null()) break;
      if (j["event"] != "response") {
        ADD_FAILURE() << j.dump();
        break;
      }
      const std::string id = j["id"];
      if (id == "warm") continue;
      ASSERT_EQ(j["resources"].size(), 1u) << j.dump();
      EXPECT_EQ(j["resources"][0]["name"], std::stoi(id) % 2 == 1 ? "ROOTCA" : "default") << j.dump();
      waiting.erase(id);
    }
    EXPECT_TRUE(waiting.empty()) << waiting.size() << " streams did not answer";
  };
  await_all(false);
  const long open = static_cast<long>(testutil::ThreadCount());
  EXPECT_LT(open - before, kStreams * 2 / 5)
      << "threads: " << before << " before, " << open << " with the streams open";
  std::cout << kStreams << " more SDS streams: " << before << " threads before, " << open << " after\n";
  EXPECT_EQ(s.signer->x509_mints, 1 + kStreams / 2);

  s.Publish({&s.ca1, &s.ca2});
  await_all(true);
}

TEST(SDS, LegacyValidationFormAndMutualTLSWithTheSecrets) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "spiffe validator");
    Socket s(legacy);
    s.gate->SetReady(true);
    SDSClient c(s.path);
    c.Send({{"op", "open"}, {"id", "a"}, {"form", "sotw"}});
    c.Send({{"op", "send"}, {"id", "a"}, {"req", json::object()}});
    for (const json& r : c.ResponsesUntil("a", {"default", "ROOTCA"})) {
      for (const json& res : r["resources"]) {
        if (res["name"] != "ROOTCA") continue;
        EXPECT_EQ(res.contains("trusted_ca"), legacy) << res.dump();
        EXPECT_EQ(res.contains("trust_domains"), !legacy) << res.dump();
      }
    }
    c.Send({{"op", "write"}, {"dir", s.dir}});
    ASSERT_EQ(c.Next()["event"], "written");

    // openssl on both ends, each presenting the "default" secret and
    // verifying the other with "ROOTCA".
    const std::string d = s.dir + "/";
    const std::string server_cmd = "exec </dev/null openssl s_server -www -naccept 1 -accept 127.0.0.1:0 -cert " + d +
                                   "cert.pem -key " + d + "key.pem -CAfile " + d +
                                   "ca.pem -Verify 1 -verify_return_error 2>&1";
    FILE* srv = ::popen(("cd " + s.dir + " && " + server_cmd).c_str(), "r");
    ASSERT_TRUE(srv);
    char line[512];
    int port = 0;
    while (port == 0 && std::fgets(line, sizeof line, srv)) {
      std::string l = line;
      if (auto at = l.find("ACCEPT 127.0.0.1:"); at != std::string::npos) port = std::stoi(l.substr(at + 17));
      if (auto at = l.find("ACCEPT 0.0.0.0:"); at != std::string::npos) port = std::stoi(l.substr(at + 15));
    }
    ASSERT_GT(port, 0);
    const std::string client_cmd = "echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -cert " +
                                   d + "cert.pem -key " + d + "key.pem -CAfile " + d +
                                   "ca.pem -verify_return_error -brief 2>&1";
    FILE* cli = ::popen(client_cmd.c_str(), "r");
    std::string out;
    while (std::fgets(line, sizeof line, cli)) out += line;
    const int cst = ::pclose(cli);
    ::pclose(srv);
    EXPECT_EQ(WEXITSTATUS(cst), 0) << out;
    EXPECT_NE(out.find("Verification: OK"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace kelto::endpoints

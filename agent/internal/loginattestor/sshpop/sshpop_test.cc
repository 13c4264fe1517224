#include "agent/internal/loginattestor/sshpop/sshpop.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/core/base64.h"
#include "common/pemutil/pem.h"
#include "protos/agent/v1/sessionapi/api.pb.h"
#include "tests/testutil/tempdir.h"

namespace kelto::sshpop {
namespace {

namespace session = ::com::kelto::agent::v1::session;
using nlohmann::json;

std::string Slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void Shell(const std::string& cmd) {
  ASSERT_EQ(std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()), 0) << cmd;
}

session::Challenge Challenge(const std::string& type, std::optional<std::string> version, const std::string& data) {
  session::Challenge c;
  c.set_type(type);
  if (version) {
    c.mutable_data()->set_version(*version);
    c.mutable_data()->set_data(data);
  }
  return c;
}

std::string NonceJson(size_t n) {
  return R"({"nonce":")" + core::Base64Encode(std::string(n, 's')) + "\"}";
}

// Host keys and certificates made by ssh-keygen; the public keys exported
// by ssh-keygen as PKCS#8 are the verifier's.
class SshPopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir("sshpop");
    const std::string d = dir_->path();
    Shell("ssh-keygen -q -t ed25519 -N '' -f " + d + "/ca");
    for (const char* t : {"rsa", "ed25519", "ecdsa"}) {
      const std::string k = d + "/host_" + t;
      Shell(std::string("ssh-keygen -q -t ") + t + (std::string(t) == "rsa" ? " -b 2048" : "") + " -N '' -f " + k);
      Shell("ssh-keygen -q -s " + d + "/ca -I host -h -n host.example " + k + ".pub");
      // ssh-keygen exports no Ed25519 key; that one is read from the .pub.
      if (std::string(t) != "ed25519") Shell("ssh-keygen -e -m PKCS8 -f " + k + ".pub > " + k + ".pkcs8");
    }
    Shell("ssh-keygen -q -t ed25519 -N secret -f " + d + "/encrypted");
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string P(const std::string& f) { return dir_->path() + "/" + f; }
  std::shared_ptr<loginattestor::LoginAttestor> Make(const std::string& key) {
    std::shared_ptr<loginattestor::LoginAttestor> a;
    EXPECT_FALSE(New(&log_, {{"hostKeyPath", P(key)}, {"hostCertPath", P(key + "-cert.pub")}}, &a));
    return a;
  }
  static testutil::TempDir* dir_;
  xlog::ContextLogger log_;
};
testutil::TempDir* SshPopTest::dir_ = nullptr;

TEST_F(SshPopTest, DefaultsAndSettings) {
  EXPECT_EQ(Resolve({}).HostKeyPath, "/etc/ssh/ssh_host_rsa_key");
  EXPECT_EQ(Resolve({}).HostCertPath, "/etc/ssh/ssh_host_rsa_key-cert.pub");
  EXPECT_EQ(Resolve({.HostKeyPath = "/k/ed25519"}).HostCertPath, "/etc/ssh/ssh_host_rsa_key-cert.pub");
  std::shared_ptr<loginattestor::LoginAttestor> a;
  EXPECT_EQ(New(nullptr, json::object(), &a).Message(), "logger is required");
  EXPECT_FALSE(New(&log_, json::object(), &a));
  EXPECT_EQ(New(&log_, {{"hostKeyPath", "/k"}, {"x", 1}, {"a", 2}}, &a).Message(),
            "parse config: decoding failed due to the following error(s):\n\n'config' has invalid keys: a, x");
}

TEST_F(SshPopTest, ProofIsTheCertificateLine) {
  const std::string cert = Slurp(P("host_rsa-cert.pub"));
  const std::string fields = cert.substr(0, cert.find(' ', cert.find(' ') + 1));
  testutil::WriteFile(P("commented-cert.pub"), "# host certificate\n\nnot a key\n" + cert);
  std::shared_ptr<loginattestor::LoginAttestor> a;
  ASSERT_FALSE(New(&log_, {{"hostCertPath", P("commented-cert.pub")}}, &a));
  session::Proof p;
  ASSERT_FALSE(a->ProvideProof(xcontext::Context::Background(), &p));
  EXPECT_EQ(p.type(), "ssh_pop");
  EXPECT_EQ(p.data().version(), "1.0");
  EXPECT_EQ(p.data().proof(), fields + "\n");
  EXPECT_EQ(fields.substr(0, fields.find(' ')), "ssh-rsa-cert-v01@openssh.com");

  struct Case {
    std::string file;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"host_rsa.pub", "host certificate: expected an SSH certificate, got a plain public key"},
      {"host_rsa", "load host certificate: parse authorized key: ssh: no key found"},
      {"none", "load host certificate: "},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(New(&log_, {{"hostCertPath", P(c.file)}}, &a));
    xerrors::Error err = a->ProvideProof(xcontext::Context::Background(), &p);
    ASSERT_TRUE(err) << c.file;
    EXPECT_EQ(err.Message().substr(0, c.want_prefix.size()), c.want_prefix) << err.Message();
  }
}

TEST_F(SshPopTest, AnswersVerifyWithTheExportedPublicKey) {
  struct Case {
    const char* key;
    const char* format;
    const EVP_MD* md;
  };
  const Case cases[] = {
      {"host_rsa", "ssh-rsa", EVP_sha1()},
      {"host_ed25519", "ssh-ed25519", nullptr},
      {"host_ecdsa", "ecdsa-sha2-nistp256", EVP_sha256()},
  };
  const std::string server_nonce(32, 's');
  for (const auto& c : cases) {
    session::ChallengeResponse r;
    ASSERT_FALSE(Make(c.key)->RespondToChallenge(xcontext::Context::Background(),
                                                 Challenge("ssh_pop", "1.0", NonceJson(32)), &r))
        << c.key;
    EXPECT_EQ(r.type(), "ssh_pop");
    EXPECT_EQ(r.data().version(), "1.0");
    EXPECT_EQ(r.data().data().rfind(R"({"nonce":")", 0), 0u);
    json j = json::parse(r.data().data());
    std::string agent_nonce, wire;
    ASSERT_TRUE(core::Base64Decode(j["nonce"].get<std::string>(), &agent_nonce));
    ASSERT_TRUE(core::Base64Decode(j["signature"].get<std::string>(), &wire));
    // string format, string blob
    auto get = [&wire](size_t* off) {
      const auto* b = reinterpret_cast<const uint8_t*>(wire.data()) + *off;
      size_t n = (size_t(b[0]) << 24) | (size_t(b[1]) << 16) | (size_t(b[2]) << 8) | b[3];
      std::string s = wire.substr(*off + 4, n);
      *off += 4 + n;
      return s;
    };
    size_t off = 0;
    const std::string format = get(&off), blob = get(&off);
    EXPECT_EQ(off, wire.size());
    EXPECT_EQ(format, c.format);
    std::string msg = server_nonce + agent_nonce;
    unsigned char d[32];
    SHA256(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), d);
    std::string sig = blob;
    if (std::string(c.format).starts_with("ecdsa")) {
      size_t o = 0;
      auto get_blob = [&blob](size_t* o) {
        const auto* b = reinterpret_cast<const uint8_t*>(blob.data()) + *o;
        size_t n = (size_t(b[0]) << 24) | (size_t(b[1]) << 16) | (size_t(b[2]) << 8) | b[3];
        std::string s = blob.substr(*o + 4, n);
        *o += 4 + n;
        return s;
      };
      std::string rr = get_blob(&o), ss = get_blob(&o);
      ECDSA_SIG* es = ECDSA_SIG_new();
      ECDSA_SIG_set0(es, BN_bin2bn(reinterpret_cast<const unsigned char*>(rr.data()), rr.size(), nullptr),
                     BN_bin2bn(reinterpret_cast<const unsigned char*>(ss.data()), ss.size(), nullptr));
      unsigned char* der = nullptr;
      int n = i2d_ECDSA_SIG(es, &der);
      sig.assign(reinterpret_cast<char*>(der), n);
      OPENSSL_free(der);
      ECDSA_SIG_free(es);
    }
    if (std::string(c.format) == "ssh-rsa") {
      EXPECT_EQ(blob.size(), 256u);
    }
    if (std::string(c.format) == "ssh-ed25519") {
      EXPECT_EQ(blob.size(), 64u);
    }
    EVP_PKEY* k = nullptr;
    if (c.md) {
      std::string pem = Slurp(P(std::string(c.key) + ".pkcs8"));
      BIO* bio = BIO_new_mem_buf(pem.data(), pem.size());
      k = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
    } else {
      // "ssh-ed25519 <base64 of string type, string key>"
      std::string line = Slurp(P(std::string(c.key) + ".pub")), raw;
      const size_t b = line.find(' ') + 1;
      ASSERT_TRUE(core::Base64Decode(line.substr(b, line.find(' ', b) - b), &raw));
      k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                      reinterpret_cast<const unsigned char*>(raw.data()) + raw.size() - 32, 32);
    }
    ASSERT_NE(k, nullptr) << c.key;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, c.md, nullptr, k), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(), d, 32), 1) << c.key;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(k);
  }
}

TEST_F(SshPopTest, ChallengeCheckOrder) {
  struct Case {
    const char* name;
    const char* key;  // a key file that would fail, so a late read shows
    session::Challenge challenge;
    std::string want;
  };
  const Case cases[] = {
      {"type", "none", Challenge("static_key", std::nullopt, ""),
       "unexpected challenge type: got static_key, want ssh_pop"},
      {"no data", "none", Challenge("ssh_pop", std::nullopt, ""), R"(unexpected challenge version "", expected "1.0")"},
      {"version", "none", Challenge("ssh_pop", "2.0", ""), R"(unexpected challenge version "2.0", expected "1.0")"},
      {"empty", "none", Challenge("ssh_pop", "1.0", ""), "challenge data is required"},
      {"json", "none", Challenge("ssh_pop", "1.0", "nul"), "unmarshal challenge: invalid JSON payload"},
      {"nonce", "none", Challenge("ssh_pop", "1.0", NonceJson(16)),
       "invalid challenge nonce: expected 32 bytes, got 16"},
      {"encrypted key", "encrypted", Challenge("ssh_pop", "1.0", NonceJson(32)),
       "load private key: ssh: this private key is passphrase protected"},
      {"a certificate in place of the key", "host_rsa-cert.pub", Challenge("ssh_pop", "1.0", NonceJson(32)),
       "load private key: ssh: no key found"},
  };
  for (const auto& c : cases) {
    std::shared_ptr<loginattestor::LoginAttestor> a;
    ASSERT_FALSE(New(&log_, {{"hostKeyPath", P(c.key)}}, &a));
    session::ChallengeResponse r;
    xerrors::Error err = a->RespondToChallenge(xcontext::Context::Background(), c.challenge, &r);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.want) << c.name;
  }
}

TEST_F(SshPopTest, PemHostKeysSignToo) {
  // The same RSA key written as PKCS#1 PEM by ssh-keygen.
  Shell("cp " + P("host_rsa") + " " + P("pem_rsa") + " && ssh-keygen -q -p -N '' -m PEM -f " + P("pem_rsa"));
  ASSERT_EQ(Slurp(P("pem_rsa")).rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  pemutil::KeyPtr a, b;
  ASSERT_FALSE(ParsePrivateKey(Slurp(P("pem_rsa")), &a));
  ASSERT_FALSE(ParsePrivateKey(Slurp(P("host_rsa")), &b));
  EXPECT_EQ(EVP_PKEY_eq(a.get(), b.get()), 1);
}

}  // namespace
}  // namespace kelto::sshpop

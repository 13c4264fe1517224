/*
 * Exercises the certificate table with real certificates generated at run time. A fixture writes a
 * JSON document that mixes good, shared, empty, dangling and unparsable entries and decodes it
 * through FromJSON. The tests then compare certificate pointers and ParsedCount to show that
 * parsing happens once per reference, also under concurrent first lookups, and match the error
 * messages of failing ones.
 */
#include "agent/internal/awsec2certs/awsec2certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/httpclient/httptest/certs.h"

namespace kelto::awsec2certs {
namespace {

using json = nlohmann::json;

// A self-signed RSA certificate in PEM form, made for the fixture.
std::string RSACertPEM(const char* cn) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* x = X509_new();
  // Version numbers are encoded from zero, so 2 stands for X.509 v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // The validity runs from now to 3600 seconds later, which outlasts the test.
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // The issuer equals the subject because the certificate is signed with its own key.
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, key);
  // Signing comes after the other fields are set, since the signature covers them.
  X509_sign(x, key, EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  // BIO_get_mem_data lends a pointer into the BIO's own buffer, so the text is copied before
  // BIO_free.
  std::string pem(data, n);
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(key);
  return pem;
}

// A generated document of the table's form: us-east-1 with both kinds, the
// two China regions sharing their "rsa" certificate, and broken entries.
struct Fixture {
  // Members are initialised in order of declaration, so these texts exist before the constructor
  // body refers to them.
  std::string rsa = RSACertPEM("rsa us-east-1"), rsa2048 = RSACertPEM("rsa2048 us-east-1"), cn = RSACertPEM("rsa cn"),
              ec = httptest::TestCA("ec").cert_pem();
  std::shared_ptr<RegionsCerts> table;
  Fixture() {
    json certs = json::object();
    for (const auto* pem : {&rsa, &rsa2048, &cn, &ec})
      certs[Ref(*pem)] = {{"pem", *pem}, {"notAfter", "2028-07-02T08:35:39Z"}};
    // The upper-case "PEM" relies on the match without regard to case. Its body is valid base64
    // but decodes to three zero bytes, which are no certificate, so decoding the document succeeds
    // and the lookup fails.
    certs["broken"] = {{"PEM", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}};
    // "Regions" and one "Ref" are capitalised on purpose, and the member "unknown" must be
    // ignored.
    json doc = {{"certificates", certs},
                {"Regions",
                 {{"us-east-1", {{"rsa", {{"ref", Ref(rsa)}}}, {"rsa2048", {{"Ref", Ref(rsa2048)}}}}},
                  {"cn-north-1", {{"rsa", {{"ref", Ref(cn)}}}, {"rsa2048", {{"ref", ""}}}}},
                  {"cn-northwest-1", {{"rsa", {{"ref", Ref(cn)}}}}},
                  {"eu-test-1", {{"rsa", {{"ref", Ref(ec)}}}, {"rsa2048", {{"ref", "missing"}}}}},
                  {"eu-broken-1", {{"rsa", {{"ref", "broken"}}}}}}},
                {"unknown", 1}};
    // An Error converts to true when it holds a failure, so EXPECT_FALSE asserts success here and
    // in the tests below.
    EXPECT_FALSE(RegionsCerts::FromJSON(doc.dump(2), &table));
  }
};

// The zeroed buffer makes a certificate without a common name read as an empty string.
std::string SubjectCN(const pemutil::CertPtr& c) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(c.get()), NID_commonName, buf, sizeof buf);
  return buf;
}

TEST(AWSEC2CertsTest, LookupsParseOnceAndShareCertificates) {
  Fixture f;
  EXPECT_EQ(Ref(f.rsa).size(), 27u);
  pemutil::CertPtr a, b;
  ASSERT_FALSE(f.table->GetRSACertificate("us-east-1", &a));
  EXPECT_EQ(SubjectCN(a), "rsa us-east-1");
  ASSERT_FALSE(f.table->GetRSACertificate("us-east-1", &b));
  // Equal pointers show that the second lookup returned the stored certificate instead of parsing
  // again.
  EXPECT_EQ(a.get(), b.get());
  ASSERT_FALSE(f.table->GetRSA2048Certificate("us-east-1", &b));
  EXPECT_EQ(SubjectCN(b), "rsa2048 us-east-1");
  EXPECT_EQ(f.table->ParsedCount(), 2u);

  // The second region finds the certificate parsed, its PEM entry gone.
  ASSERT_FALSE(f.table->GetRSACertificate("cn-north-1", &a));
  ASSERT_FALSE(f.table->GetRSACertificate("cn-northwest-1", &b));
  EXPECT_EQ(a.get(), b.get());
  // Five lookups so far, but three distinct references: the two of us-east-1 and the one the China
  // regions share.
  EXPECT_EQ(f.table->ParsedCount(), 3u);

  pemutil::KeyPtr key;
  ASSERT_FALSE(f.table->GetRSAPublicKey("us-east-1", &key));
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
}

TEST(AWSEC2CertsTest, LookupFailures) {
  Fixture f;
  struct Case {
    std::string region;
    bool rsa2048;
    std::string want;  // or its start when it ends with ": "
  };
  // The second and third cases differ in the data, a kind that is absent and a kind with an empty
  // reference, but must give the same message.
  const Case cases[] = {
      {"mars-1", false, R"(unknown AWS EC2 region: "mars-1")"},
      {"cn-northwest-1", true, R"(certificate not found for AWS EC2 region "cn-northwest-1", kind "rsa2048")"},
      {"cn-north-1", true, R"(certificate not found for AWS EC2 region "cn-north-1", kind "rsa2048")"},
      {"eu-test-1", true, R"(internal error: certificate PEM not found for region "eu-test-1", kind "rsa2048")"},
      {"eu-broken-1", false, R"(parse X.509 certificate for region="eu-broken-1", kind="rsa": )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region);
    pemutil::CertPtr cert;
    for (int attempt = 0; attempt < 2; ++attempt) {  // a failed parse keeps its PEM entry
      const std::string msg =
          (c.rsa2048 ? f.table->GetRSA2048Certificate(c.region, &cert) : f.table->GetRSACertificate(c.region, &cert))
              .Message();
      // The parser's own text follows this prefix and is not pinned; rfind from position 0 returns
      // 0 just when msg starts with it.
      if (c.want.ends_with(": ")) {
        EXPECT_EQ(msg.rfind(c.want, 0), 0u) << msg;
      } else {
        EXPECT_EQ(msg, c.want);
      }
    }
  }
  pemutil::KeyPtr key;
  // The EC certificate itself parses, so the failure comes from the key type check in
  // GetRSAPublicKey.
  EXPECT_EQ(f.table->GetRSAPublicKey("eu-test-1", &key).Message(), "expected RSA public key, got id-ecPublicKey");

  // A default-constructed table never went through FromJSON. The null output is harmless because
  // the initialised check returns before out is touched.
  EXPECT_EQ(RegionsCerts().GetRSACertificate("us-east-1", nullptr).Message(), "regions-certs instance not initialized");
  std::shared_ptr<RegionsCerts> t;
  EXPECT_EQ(RegionsCerts::FromJSON("{", &t).Message().rfind("unmarshal AWS EC2 certificate data: ", 0), 0u);
  EXPECT_EQ(
      RegionsCerts::FromJSON(R"({"regions":{"r":[]}})", &t).Message().rfind("unmarshal AWS EC2 certificate data: ", 0),
      0u);
}

TEST(AWSEC2CertsTest, ConcurrentFirstLookupsParseOnce) {
  Fixture f;
  // Sized before the threads start, so the references they capture stay valid and each thread
  // writes an element of its own.
  std::vector<pemutil::CertPtr> got(8);
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&] { EXPECT_FALSE(f.table->GetRSACertificate("us-east-1", &g)); });
  // Joining first is what makes reading got from this thread free of a data race.
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g.get(), got[0].get());
  EXPECT_EQ(f.table->ParsedCount(), 1u);
}

TEST(AWSEC2CertsTest, BuiltinTableHoldsNoCertificates) {
  std::shared_ptr<RegionsCerts> a, b;
  ASSERT_FALSE(Builtin(&a));
  ASSERT_FALSE(Builtin(&b));
  EXPECT_EQ(a.get(), b.get());
  pemutil::CertPtr cert;
  // The built-in document decodes without error but lists no regions, so the lookup fails at its
  // first step.
  EXPECT_EQ(a->GetRSACertificate("us-east-1", &cert).Message(), R"(unknown AWS EC2 region: "us-east-1")");
}

}  // namespace
}  // namespace kelto::awsec2certs

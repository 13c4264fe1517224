/*
 * Checks the PEM readers and writers against OpenSSL: keys, certificates and a request are
 * generated at run time, written with OpenSSL's own PEM functions, and then either parsed by the
 * code under test or compared byte for byte with what its encoders produce. The generated objects
 * live in one shared fixture, built on first use, from which the tests borrow raw pointers, so no
 * test depends on another having run before it. Most failure cases take good text or DER, change
 * one thing in it and check the error message along with the empty outputs.
 */
#include "common/pemutil/pem.h"
#include "tests/testutil/tempdir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

namespace kelto::pemutil {
namespace {

using ::testing::StartsWith;

// ---- fixtures made with OpenSSL at test time ----

EvpPkeyPtr GenKey(const std::string& kind) {
  EVP_PKEY* k = nullptr;
  // EVP_PKEY_Q_keygen is variadic and reads the RSA key size as a size_t, so the literal carries
  // that type; a plain int would be read with the wrong width on 64-bit platforms.
  if (kind == "rsa")
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  else if (kind == "p256")
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  else if (kind == "p384")
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  else if (kind == "ed25519")
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  else if (kind == "x25519")
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  // An unknown kind and a failed generation both leave k null and are reported here. The failure
  // is not fatal, because ASSERT macros cannot be used in a function that returns a value, so the
  // caller then gets an empty pointer.
  if (k == nullptr) ADD_FAILURE() << "keygen " << kind;
  return EvpPkeyPtr(k);
}

// Ed25519 hashes internally, and OpenSSL's signing calls want a null digest for it. RSA and both
// EC curves use SHA-256, P-384 included.
const EVP_MD* DigestFor(EVP_PKEY* key) {
  return EVP_PKEY_is_a(key, "ED25519") ? nullptr : EVP_sha256();
}

// Makes a certificate whose subject and issuer are the same name and whose embedded key is also
// the signing key. The signature covers the other fields, so signing has to be the last step.
X509Ptr SelfSigned(EVP_PKEY* key, const std::string& cn, long serial) {
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  // X509_gmtime_adj sets the time to now plus an offset in seconds, so the certificate is valid
  // for one hour from its creation.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  // This pointer refers to the name inside the certificate: adding an entry changes the
  // certificate directly, and it must not be freed. X509_set_issuer_name below copies it, so the
  // CN has to be added first.
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The first -1 has OpenSSL measure the string itself, the second appends the entry at the end,
  // and 0 starts a new name component.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key);
  // X509_sign returns the signature size, or 0 on failure, hence the comparison with 0 and not
  // with 1.
  EXPECT_GT(X509_sign(cert.get(), key, DigestFor(key)), 0);
  return cert;
}

X509ReqPtr MakeCSR(EVP_PKEY* key) {
  X509ReqPtr req(X509_REQ_new());
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("csr"), -1, -1, 0);
  X509_REQ_set_pubkey(req.get(), key);
  // Signed last, over the name and public key set above. The block parsing test later verifies
  // this signature with the same key to show that the request survived intact.
  EXPECT_GT(X509_REQ_sign(req.get(), key, DigestFor(key)), 0);
  return req;
}

// Runs an OpenSSL PEM writer into memory.
std::string WritePEM(const std::function<int(BIO*)>& write) {
  // The memory BIO is released when the function returns, so the result has to be a copy of its
  // content.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  EXPECT_EQ(write(bio.get()), 1);
  char* data = nullptr;
  // Gives a pointer into the BIO's own buffer, which has no terminating zero; the string is
  // therefore built from pointer and length.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(n));
}

std::string CertPEM(X509* c) {
  return WritePEM([&](BIO* b) { return PEM_write_bio_X509(b, c); });
}
// The null cipher and password arguments leave the key unencrypted. This writer emits PKCS#8 under
// the label "PRIVATE KEY" whatever the key type.
std::string PKCS8PEM(EVP_PKEY* k) {
  return WritePEM([&](BIO* b) { return PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
}
// "RSA PRIVATE KEY" (PKCS#1) or "EC PRIVATE KEY" (SEC 1).
std::string TraditionalPEM(EVP_PKEY* k) {
  return WritePEM(
      [&](BIO* b) { return PEM_write_bio_PrivateKey_traditional(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
}
// Takes a full key pair too and writes just its public half, which lets the tests compare it with
// EncodePublicKey on the same key.
std::string PublicPEM(EVP_PKEY* k) {
  return WritePEM([&](BIO* b) { return PEM_write_bio_PUBKEY(b, k); });
}
std::string CSRPEM(X509_REQ* r) {
  return WritePEM([&](BIO* b) { return PEM_write_bio_X509_REQ(b, r); });
}

std::string CertDER(const X509* c) {
  unsigned char* der = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself and returns its length; the
  // buffer is ours and goes back through OPENSSL_free once copied.
  int n = i2d_X509(c, &der);
  std::string out(reinterpret_cast<char*>(der), size_t(n));
  OPENSSL_free(der);
  return out;
}

// A P-256 key pair whose public point belongs to another key.
EvpPkeyPtr MismatchedP256(EVP_PKEY* priv_of) {
  EvpPkeyPtr other = GenKey("p256");
  // EVP_PKEY_get_bn_param allocates the number when given a null pointer, so this function owns it
  // and frees it at the end.
  BIGNUM* priv = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(priv_of, OSSL_PKEY_PARAM_PRIV_KEY, &priv), 1);
  // An uncompressed P-256 point takes 65 bytes, a form byte and two coordinates of 32 bytes, so
  // the buffer has room to spare.
  unsigned char pub[128];
  size_t pub_len = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(other.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &pub_len), 1);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0);
  // The builder keeps only a pointer to the number until OSSL_PARAM_BLD_to_param copies it, so
  // priv must stay alive until then. The same holds for pub in the next push.
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, pub_len);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
  // EVP_PKEY_fromdata does not compare the two halves, which is what makes this key possible.
  // Written out as PEM, it carries the mismatch to ParsePrivateKey.
  EXPECT_EQ(EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params), 1);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(priv);
  return EvpPkeyPtr(key);
}

// Keys and certificates are costly to make (RSA above all): made once.
struct Fixtures {
  // Members are initialised in the order of their declaration. The certificates and the request
  // below are signed with these keys, so the keys have to stay first.
  EvpPkeyPtr rsa = GenKey("rsa"), p256 = GenKey("p256"), p384 = GenKey("p384"), ed25519 = GenKey("ed25519"),
             x25519 = GenKey("x25519");
  X509Ptr cert1 = SelfSigned(p256.get(), "one", 1), cert2 = SelfSigned(rsa.get(), "two", 2),
          cert3 = SelfSigned(ed25519.get(), "three", 3);
  X509ReqPtr csr = MakeCSR(p384.get());

  EVP_PKEY* Key(const std::string& kind) const {
    if (kind == "rsa") return rsa.get();
    if (kind == "p256") return p256.get();
    if (kind == "p384") return p384.get();
    if (kind == "ed25519") return ed25519.get();
    // Any name not matched above ends here as well, not just "x25519".
    return x25519.get();
  }
};
const Fixtures& F() {
  // Built on the first call and not deleted, so the raw pointers handed to the tests stay valid
  // until the process ends.
  static const Fixtures* f = new Fixtures();
  return *f;
}

// A private key really holds its private half: what it signs, the original
// key verifies.
void ExpectSignsLike(EVP_PKEY* parsed, EVP_PKEY* original) {
  const std::string msg = "message";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The one-shot EVP_DigestSign is used because Ed25519 does not support feeding the message in
  // pieces; the same calls then serve all key types.
  ASSERT_EQ(EVP_DigestSignInit(sctx.get(), nullptr, DigestFor(parsed), nullptr, parsed), 1);
  size_t len = 0;
  // A null signature buffer asks only for the largest possible size. The second call does the
  // signing and overwrites len with the size really used.
  ASSERT_EQ(EVP_DigestSign(sctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()),
            1);
  std::string sig(len, '\0');
  ASSERT_EQ(EVP_DigestSign(sctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(msg.data()), msg.size()),
            1);
  // DER-encoded ECDSA signatures vary in length: a P-256 one may take up to 72 bytes but often
  // takes 70 or 71. The unused tail has to go, or verification would fail.
  sig.resize(len);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> vctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  ASSERT_EQ(EVP_DigestVerifyInit(vctx.get(), nullptr, DigestFor(original), nullptr, original), 1);
  EXPECT_EQ(EVP_DigestVerify(vctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()),
            1);
}

// Replaces only the first match. Text that is not found is a test failure and leaves the string as
// it was, so a case cannot silently run on unchanged input.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

class TempFile {
 public:
  explicit TempFile(const std::string& content) : path_(dir_.Write("file", content)) {}
  const std::string& path() const { return path_; }

 private:
  // Declared before path_, because the constructor uses dir_ to write the file whose path path_
  // then holds; swapping the two would use dir_ before it is constructed.
  testutil::TempDir dir_{"pemutil_test"};
  std::string path_;
};

// ---- reading ----

TEST(ParseBlocksTest, ParsesEveryKnownLabelAndKeepsOthersAndHeaders) {
  const auto& f = F();
  // Seven blocks with loose text before, between and after them. Their indexes below follow text
  // order: 0 certificate, 1 request, 2 public key, 3 to 5 the three private key forms, 6 a label
  // whose content is not parsed.
  std::string pem = "# bundle written by hand\n" + CertPEM(f.cert1.get()) + "between blocks\n" + CSRPEM(f.csr.get()) +
                    PublicPEM(f.p384.get()) + PKCS8PEM(f.ed25519.get()) + TraditionalPEM(f.rsa.get()) +
                    TraditionalPEM(f.p256.get()) +
                    "-----BEGIN MESSAGE-----\n"
                    "Proc-Type: 4,TEST\n"
                    "Comment :  a: b  \n"
                    "\n"
                    "aGVsbG8=\n"
                    "-----END MESSAGE-----\n"
                    "trailing words\n";
  std::vector<Block> blocks;
  ASSERT_FALSE(internal::ParseBlocks(pem, 0, {}, &blocks));
  ASSERT_EQ(blocks.size(), 7u);

  EXPECT_EQ(blocks[0].Type, "CERTIFICATE");
  auto* cert = std::get_if<CertPtr>(&blocks[0].Object);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_cmp(cert->get(), f.cert1.get()), 0);

  EXPECT_EQ(blocks[1].Type, "CERTIFICATE REQUEST");
  auto* csr = std::get_if<CsrPtr>(&blocks[1].Object);
  ASSERT_NE(csr, nullptr);
  EXPECT_EQ(X509_REQ_verify(csr->get(), f.p384.get()), 1);

  EXPECT_EQ(blocks[2].Type, "PUBLIC KEY");
  auto* pub = std::get_if<PublicKey>(&blocks[2].Object);
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(pub->key.get(), f.p384.get()), 1);

  // Listed in the order the private keys appear in the text, so entry i belongs to block 3 + i.
  const std::pair<const char*, EVP_PKEY*> keys[] = {
      {"PRIVATE KEY", f.ed25519.get()}, {"RSA PRIVATE KEY", f.rsa.get()}, {"EC PRIVATE KEY", f.p256.get()}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(keys[i].first);
    EXPECT_EQ(blocks[3 + i].Type, keys[i].first);
    auto* priv = std::get_if<PrivateKey>(&blocks[3 + i].Object);
    ASSERT_NE(priv, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(priv->key.get(), keys[i].second), 1);
    EXPECT_TRUE(blocks[3 + i].Headers.empty());
  }

  EXPECT_EQ(blocks[6].Type, "MESSAGE");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(blocks[6].Object));
  // The header line "Comment :  a: b  " is split at its first colon, and blanks around name and
  // value are dropped, which gives "Comment" and "a: b"; the second colon stays in the value.
  EXPECT_EQ(blocks[6].Headers, (std::map<std::string, std::string>{{"Proc-Type", "4,TEST"}, {"Comment", "a: b"}}));
}

TEST(ParseCertificatesTest, CommentsLineEndingsAndOrder) {
  const auto& f = F();
  const std::string two = CertPEM(f.cert1.get()) + CertPEM(f.cert2.get());
  // Replace changes one match only, so in the third input just the first BEGIN line gets CRLF and
  // two blanks, while the other lines keep a plain line feed: line endings may be mixed within one
  // text.
  const std::string inputs[] = {
      two, "# comment before\n\n" + two + "# comment after\n",
      Replace(Replace(two, "\n", "\r\n"), "-----\r\n", "-----  \r\n"),  // CRLF and blanks after a boundary
      two.substr(0, two.size() - 1),                                    // no final line feed
  };
  for (const auto& in : inputs) {
    SCOPED_TRACE(in);
    std::vector<CertPtr> certs;
    ASSERT_FALSE(ParseCertificates(in, &certs));
    ASSERT_EQ(certs.size(), 2u);
    EXPECT_EQ(CertDER(certs[0].get()), CertDER(f.cert1.get()));
    EXPECT_EQ(CertDER(certs[1].get()), CertDER(f.cert2.get()));
  }

  CertPtr one;
  ASSERT_FALSE(ParseCertificate("leading text\n" + CertPEM(f.cert3.get()), &one));
  EXPECT_EQ(CertDER(one.get()), CertDER(f.cert3.get()));
}

TEST(ParsePrivateKeyTest, EveryKeyTypeAndFormSignsLikeTheOriginal) {
  const auto& f = F();
  struct Case {
    std::string kind;
    std::string pem;
    std::string label;
  };
  std::vector<Case> cases;
  // X25519 is left out because it cannot sign. Ed25519 appears only here, in PKCS#8, as it has no
  // traditional form like the PKCS#1 and SEC 1 ones added below.
  for (std::string kind : {"rsa", "p256", "p384", "ed25519"}) {
    cases.push_back({kind, PKCS8PEM(f.Key(kind)), "PRIVATE KEY"});
  }
  cases.push_back({"rsa", TraditionalPEM(f.rsa.get()), "RSA PRIVATE KEY"});
  cases.push_back({"p256", TraditionalPEM(f.p256.get()), "EC PRIVATE KEY"});
  cases.push_back({"p384", TraditionalPEM(f.p384.get()), "EC PRIVATE KEY"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.label);
    // Makes sure OpenSSL's writer chose the intended label; otherwise a case could pass without
    // touching the parser it is meant for.
    ASSERT_THAT(c.pem, StartsWith("-----BEGIN " + c.label + "-----\n"));
    KeyPtr key;
    ASSERT_FALSE(ParsePrivateKey(c.pem, &key));
    // EVP_PKEY_eq compares parameters and public halves, so it says nothing about the private
    // half; the signature check below covers that.
    EXPECT_EQ(EVP_PKEY_eq(key.get(), f.Key(c.kind)), 1);
    KeyPtr signer;
    xerrors::Error err = ParseSigner(c.pem, &signer);
    ASSERT_FALSE(err) << err.Message();
    ExpectSignsLike(signer.get(), f.Key(c.kind));

    TempFile file(c.pem);
    KeyPtr loaded;
    ASSERT_FALSE(LoadPrivateKey(file.path(), &loaded));
    EXPECT_EQ(EVP_PKEY_eq(loaded.get(), f.Key(c.kind)), 1);
  }
}

TEST(ParseSignerTest, RefusesKeysThatCannotSign) {
  const std::string pem = PKCS8PEM(F().x25519.get());
  KeyPtr key;
  // X25519 is a key agreement algorithm, so the key parses as a valid private key and is refused
  // only by the extra type check in ParseSigner.
  ASSERT_FALSE(ParsePrivateKey(pem, &key));  // a private key all the same
  xerrors::Error err = ParseSigner(pem, &key);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "expected a signing key (RSA, ECDSA or Ed25519); got X25519 key");
}

TEST(LoadTest, ReadsFilesAndReturnsReadErrors) {
  const auto& f = F();
  TempFile file("# roots\n" + CertPEM(f.cert1.get()) + CertPEM(f.cert2.get()));
  std::vector<CertPtr> certs;
  ASSERT_FALSE(LoadCertificates(file.path(), &certs));
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(X509_cmp(certs[1].get(), f.cert2.get()), 0);

  const std::string missing = file.path() + ".missing";
  xerrors::Error err = LoadCertificates(missing, &certs);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open " + missing + ": No such file or directory");
  EXPECT_NE(err.StackTrace(), nullptr);
  KeyPtr key;
  // A directory can be opened for reading but not read, so this reaches the read error, where the
  // missing file above reaches the open error.
  err = LoadPrivateKey("/", &key);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "read /: Is a directory");

  // Reading an empty file succeeds; the error comes from the parser and therefore names no path.
  TempFile empty("");
  EXPECT_EQ(LoadPrivateKey(empty.path(), &key).Message(), "no PEM blocks");
}

// Every failure of the readers, by input.
TEST(ParseErrorsTest, Messages) {
  const auto& f = F();
  const std::string cert1 = CertPEM(f.cert1.get()), cert2 = CertPEM(f.cert2.get());
  const std::string der1 = CertDER(f.cert1.get());
  std::string corrupt_der = CertDER(f.cert2.get());
  corrupt_der[0] = 0x02;  // an INTEGER tag where the certificate SEQUENCE belongs
  // The relabelled cases rename BEGIN and END together. Changing only one would fail on the
  // mismatched END line and not on the content.
  const std::string pkcs8 = PKCS8PEM(f.rsa.get());
  // Well-formed DER under the wrong label.
  const std::string pkcs8_as_pkcs1 =
      Replace(Replace(pkcs8, "BEGIN PRIVATE KEY", "BEGIN RSA PRIVATE KEY"), "END PRIVATE KEY", "END RSA PRIVATE KEY");
  const std::string spki = PublicPEM(f.rsa.get());
  std::string pkcs1_public;
  {
    unsigned char* der = nullptr;
    // For RSA this gives a sequence of just modulus and exponent. Under the label "RSA PRIVATE
    // KEY" it is valid DER that lacks the version and the private fields.
    int n = i2d_PublicKey(f.rsa.get(), &der);  // RSAPublicKey
    ASSERT_GT(n, 0);
    pkcs1_public = std::string(reinterpret_cast<char*>(der), size_t(n));
    OPENSSL_free(der);
  }

  // PKCS#1 RSAPrivateKey with one bit of its modulus (bytes 11 to 267 of a
  // 2048-bit key) flipped: still well-formed DER.
  std::string damaged_rsa;
  {
    unsigned char* der = nullptr;
    int n = i2d_PrivateKey(f.rsa.get(), &der);
    ASSERT_GT(n, 100);
    std::string bad(reinterpret_cast<char*>(der), size_t(n));
    OPENSSL_free(der);
    // The outer sequence header takes bytes 0 to 3, the version 4 to 6 and the modulus header 7 to
    // 10, so the modulus starts at byte 11. Byte 40 lies well inside it: tags and lengths stay
    // intact, and only the consistency check can notice the change.
    bad[40] ^= 0x01;
    damaged_rsa = EncodeBlock("RSA PRIVATE KEY", bad);
  }
  EvpPkeyPtr mismatched = MismatchedP256(f.p256.get());

  // Selects the reader a case runs. kAny calls ParseBlocks with no limit on label or count, so
  // unknown labels such as "A" get as far as the framing and base64 checks.
  enum Fn { kCert, kCerts, kKey, kAny };
  struct Case {
    const char* name;
    Fn fn;
    std::string input;
    std::string want;  // exact message, or its start when `prefix`
    bool prefix = false;
  };
  // Block numbers in the messages count from 1 in text order. The bad public key, 30 03 02 01 01,
  // is a sequence holding the integer 1: valid DER, but no public key. In the base64 cases "QQ=="
  // would be the correct form of one byte; "QQ=" lacks a padding character, "Q===" has too few
  // bits for a byte, and "QQ==QUFB" goes on after its padding.
  const Case cases[] = {
      {"empty", kCerts, "", "no PEM blocks"},
      {"empty one", kCert, "", "no PEM blocks"},
      {"empty key", kKey, "", "no PEM blocks"},
      {"text only", kAny, "# nothing here\njust words\n", "no PEM blocks"},
      {"two for one", kCert, cert1 + cert2, "expected 1 PEM blocks; got 2"},
      {"two keys", kKey, pkcs8 + pkcs8, "expected 1 PEM blocks; got 2"},
      {"certificate as key", kKey, cert1,
       R"(expected block type ["PRIVATE KEY" "RSA PRIVATE KEY" "EC PRIVATE KEY"]; got "CERTIFICATE")"},
      {"key among certificates", kCerts, cert1 + pkcs8, R"(expected block type "CERTIFICATE"; got "PRIVATE KEY")"},
      {"corrupted second certificate", kCerts, cert1 + EncodeBlock("CERTIFICATE", corrupt_der),
       R"(unable to parse "CERTIFICATE" PEM block 2: malformed certificate: )", true},
      {"trailing bytes after certificate", kCert, EncodeBlock("CERTIFICATE", der1 + "x"),
       R"(unable to parse "CERTIFICATE" PEM block 1: malformed certificate: trailing data)"},
      {"empty certificate body", kCert, "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n",
       R"(unable to parse "CERTIFICATE" PEM block 1: malformed certificate: )", true},
      {"PKCS#8 labelled PKCS#1", kKey, pkcs8_as_pkcs1,
       R"(unable to parse "RSA PRIVATE KEY" PEM block 1: malformed PKCS#1 RSA private key: )", true},
      {"RSA labelled EC", kKey,
       Replace(Replace(TraditionalPEM(f.rsa.get()), "BEGIN RSA", "BEGIN EC"), "END RSA", "END EC"),
       R"(unable to parse "EC PRIVATE KEY" PEM block 1: malformed SEC 1 EC private key: )", true},
      {"public key labelled private", kKey,
       Replace(Replace(spki, "BEGIN PUBLIC KEY", "BEGIN PRIVATE KEY"), "END PUBLIC KEY", "END PRIVATE KEY"),
       R"(unable to parse "PRIVATE KEY" PEM block 1: malformed PKCS#8 private key: )", true},
      {"PKCS#1 public key labelled private", kKey, EncodeBlock("RSA PRIVATE KEY", pkcs1_public),
       R"(unable to parse "RSA PRIVATE KEY" PEM block 1: malformed PKCS#1 RSA private key: )", true},
      {"damaged RSA modulus", kKey, damaged_rsa,
       R"(unable to parse "RSA PRIVATE KEY" PEM block 1: malformed PKCS#1 RSA private key: inconsistent key (signature check failed))"},
      {"EC public point of another key (SEC 1)", kKey, TraditionalPEM(mismatched.get()),
       R"(unable to parse "EC PRIVATE KEY" PEM block 1: malformed SEC 1 EC private key: inconsistent key )", true},
      {"EC public point of another key (PKCS#8)", kKey, PKCS8PEM(mismatched.get()),
       R"(unable to parse "PRIVATE KEY" PEM block 1: malformed PKCS#8 private key: inconsistent key )", true},
      {"bad public key", kAny, EncodeBlock("PUBLIC KEY", "\x30\x03\x02\x01\x01"),
       R"(unable to parse "PUBLIC KEY" PEM block 1: malformed PKIX public key: )", true},
      {"bad request", kAny, cert1 + EncodeBlock("CERTIFICATE REQUEST", der1),
       R"(unable to parse "CERTIFICATE REQUEST" PEM block 2: malformed certificate request: )", true},
      // Framing.
      {"no END line", kCerts, cert1 + "-----BEGIN CERTIFICATE-----\nMIIB\n",
       R"(malformed "CERTIFICATE" PEM block 2: no END line)"},
      {"BEGIN inside a block", kCerts, Replace(cert1, "-----END CERTIFICATE-----\n", "") + cert2,
       R"(malformed "CERTIFICATE" PEM block 1: no END line)"},
      {"END label differs", kAny, "-----BEGIN A-----\nQQ==\n-----END B-----\n",
       R"(malformed "A" PEM block 1: END line "-----END B-----" does not match)"},
      {"words after END", kAny, "-----BEGIN A-----\nQQ==\n-----END A----- more\n",
       R"(malformed "A" PEM block 1: END line "-----END A----- more" does not match)"},
      {"BEGIN without dashes", kAny, "-----BEGIN A\nQQ==\n-----END A-----\n",
       R"(malformed PEM block 1: invalid BEGIN line "-----BEGIN A")"},
      {"empty label", kAny, "-----BEGIN -----\n-----END -----\n",
       R"(malformed PEM block 1: invalid BEGIN line "-----BEGIN -----")"},
      {"bad base64 character", kAny, "-----BEGIN A-----\nQQ?=\n-----END A-----\n",
       R"(malformed "A" PEM block 1: invalid base64 data)"},
      {"short padding", kAny, "-----BEGIN A-----\nQQ=\n-----END A-----\n",
       R"(malformed "A" PEM block 1: invalid base64 data)"},
      {"too much padding", kAny, "-----BEGIN A-----\nQ===\n-----END A-----\n",
       R"(malformed "A" PEM block 1: invalid base64 data)"},
      {"padding inside", kAny, "-----BEGIN A-----\nQQ==QUFB\n-----END A-----\n",
       R"(malformed "A" PEM block 1: invalid base64 data)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    xerrors::Error err;
    // The outputs are created anew for each case, so whatever they hold after the call was put
    // there by that call.
    CertPtr cert;
    std::vector<CertPtr> certs;
    KeyPtr key;
    std::vector<Block> blocks;
    switch (c.fn) {
      case kCert:
        err = ParseCertificate(c.input, &cert);
        break;
      case kCerts:
        err = ParseCertificates(c.input, &certs);
        break;
      case kKey:
        err = ParsePrivateKey(c.input, &key);
        break;
      case kAny:
        err = internal::ParseBlocks(c.input, 0, {}, &blocks);
        break;
    }
    ASSERT_TRUE(err);
    if (c.prefix) {
      EXPECT_THAT(err.Message(), StartsWith(c.want));
      EXPECT_GT(err.Message().size(), c.want.size());  // the parser's own reason follows
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
    // No partial result on failure.
    EXPECT_EQ(cert, nullptr);
    // This matters most where a good certificate comes before the bad block, as in "corrupted
    // second certificate": the first one must not be handed out alone.
    EXPECT_TRUE(certs.empty());
    EXPECT_EQ(key, nullptr);
    EXPECT_TRUE(blocks.empty());
  }
}

TEST(ParseErrorsTest, ParserFailureStaysReachableAsCause) {
  std::string der = CertDER(F().cert1.get());
  // Half of the bytes are gone while the outer length still promises them all, so the certificate
  // parser itself has to fail.
  der.resize(der.size() / 2);
  std::vector<CertPtr> certs;
  xerrors::Error err = ParseCertificates(EncodeBlock("CERTIFICATE", der), &certs);
  ASSERT_TRUE(err);
  auto causes = err.Unwrap();
  ASSERT_EQ(causes.size(), 1u);
  EXPECT_THAT(causes[0].Message(), StartsWith("malformed certificate: "));
  // The outer message is the block's position followed by the cause's text, so the reason is
  // readable without unwrapping.
  EXPECT_EQ(err.Message(), R"(unable to parse "CERTIFICATE" PEM block 1: )" + causes[0].Message());
}

// ---- writing ----

// The standard text form: same bytes as OpenSSL's own PEM writer, 64
// characters a line, a line feed after the END line.
void ExpectStandardForm(const std::string& pem) {
  ASSERT_FALSE(pem.empty());
  EXPECT_EQ(pem.back(), '\n');
  std::vector<std::string> lines;
  size_t start = 0;
  // Collects the lines without their line feeds. As the text ends in a line feed, the last entry
  // is the END line and nothing is left over.
  for (size_t nl; (nl = pem.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(pem.substr(start, nl - start));
  }
  ASSERT_GE(lines.size(), 2u);
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    if (i + 2 < lines.size())
      EXPECT_EQ(lines[i].size(), 64u) << i;
    else
      EXPECT_LE(lines[i].size(), 64u) << i;
    EXPECT_EQ(lines[i].find(':'), std::string::npos);  // no header lines
  }
}

TEST(EncodeTest, CertificatesMatchOpenSSLAndRoundTrip) {
  const auto& f = F();
  for (X509* c : {f.cert1.get(), f.cert2.get(), f.cert3.get()}) {
    const std::string pem = EncodeCertificate(c);
    EXPECT_EQ(pem, CertPEM(c));
    ExpectStandardForm(pem);
  }

  EXPECT_EQ(EncodeCertificates({}), "");
  EXPECT_EQ(EncodeCertificate(nullptr), "");

  std::vector<CertPtr> chain;
  // The order three, one, two differs from that of the serial numbers, so a writer or reader that
  // sorted the certificates would be caught.
  for (X509* c : {f.cert3.get(), f.cert1.get(), f.cert2.get()}) {
    // Each CertPtr frees its certificate when it goes away. The extra reference keeps the shared
    // fixture's own certificate alive for the other tests.
    X509_up_ref(c);
    chain.emplace_back(c, X509_free);
  }
  const std::string pem = EncodeCertificates(chain);
  EXPECT_EQ(pem, CertPEM(f.cert3.get()) + CertPEM(f.cert1.get()) + CertPEM(f.cert2.get()));
  std::vector<CertPtr> back;
  ASSERT_FALSE(ParseCertificates(pem, &back));
  ASSERT_EQ(back.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(CertDER(back[i].get()), CertDER(chain[i].get())) << i;
}

TEST(EncodeTest, KeysMatchOpenSSLAndRoundTrip) {
  const auto& f = F();
  for (std::string kind : {"rsa", "p256", "p384", "ed25519", "x25519"}) {
    SCOPED_TRACE(kind);
    EVP_PKEY* k = f.Key(kind);

    std::string pub;
    // The key passed in holds both halves, so matching OpenSSL's public key text also shows that
    // no private part is written.
    ASSERT_FALSE(EncodePublicKey(k, &pub));
    EXPECT_EQ(pub, PublicPEM(k));
    ExpectStandardForm(pub);
    std::vector<Block> blocks;
    ASSERT_FALSE(internal::ParseBlocks(pub, 1, {}, &blocks));
    auto* pk = std::get_if<PublicKey>(&blocks[0].Object);
    ASSERT_NE(pk, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(pk->key.get(), k), 1);

    std::string priv;
    ASSERT_FALSE(EncodePKCS8PrivateKey(k, &priv));
    EXPECT_EQ(priv, PKCS8PEM(k));
    ExpectStandardForm(priv);
    KeyPtr back;
    // ParsePrivateKey and not ParseSigner, because the list includes X25519.
    ASSERT_FALSE(ParsePrivateKey(priv, &back));
    EXPECT_EQ(EVP_PKEY_eq(back.get(), k), 1);
    // And once more: the parsed key encodes to the same text.
    std::string again;
    ASSERT_FALSE(EncodePKCS8PrivateKey(back.get(), &again));
    EXPECT_EQ(again, priv);
  }
}

TEST(EncodeTest, KeyEncoderFailures) {
  std::vector<Block> blocks;
  ASSERT_FALSE(internal::ParseBlocks(PublicPEM(F().p256.get()), 1, {}, &blocks));
  // Parsed from a "PUBLIC KEY" block, so it has no private half for the PKCS#8 encoder to write.
  const KeyPtr public_only = std::get<PublicKey>(blocks[0].Object).key;

  // A marker value: finding it unchanged after each failed call shows that the encoders write to
  // the output only on success.
  std::string out = "untouched";
  xerrors::Error err = EncodePKCS8PrivateKey(public_only.get(), &out);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("unable to marshal PKCS8 private key: "));
  EXPECT_EQ(out, "untouched");

  EXPECT_EQ(EncodePKCS8PrivateKey(nullptr, &out).Message(), "unable to marshal PKCS8 private key: no key");
  EXPECT_EQ(EncodePublicKey(nullptr, &out).Message(), "unable to marshal PKIX public key: no key");
  EXPECT_EQ(out, "untouched");
}

TEST(EncodeTest, BlockBodiesOfEveryLengthMatchOpenSSL) {
  // Lengths around the base64 group (3) and line (48 bytes = 64 characters)
  // boundaries.
  for (size_t n : {0, 1, 2, 3, 4, 47, 48, 49, 95, 96, 97, 200}) {
    SCOPED_TRACE(n);
    std::string data;
    // Starts 11, 48, 85 and wraps at 256. As 37 is odd, no value repeats within 256 bytes, so
    // among at most 200 bytes a dropped or swapped one changes the text.
    for (size_t i = 0; i < n; ++i) data.push_back(static_cast<char>(i * 37 + 11));
    const std::string mine = EncodeBlock("TEST DATA", data);
    // OpenSSL's writer refuses an empty body.
    const std::string theirs = n == 0 ? "-----BEGIN TEST DATA-----\n-----END TEST DATA-----\n" : WritePEM([&](BIO* b) {
      return PEM_write_bio(b, "TEST DATA", "", reinterpret_cast<const unsigned char*>(data.data()),
                           static_cast<long>(n)) > 0
                 ? 1
                 : 0;
    });
    EXPECT_EQ(mine, theirs);
    ExpectStandardForm(mine);
    std::vector<Block> blocks;
    // Reading the text back checks the framing. For n = 0 it also shows that an empty body is
    // accepted under a label whose content is not parsed, whereas an empty "CERTIFICATE" block is
    // an error.
    ASSERT_FALSE(internal::ParseBlocks(mine, 1, {}, &blocks));
    EXPECT_EQ(blocks[0].Type, "TEST DATA");
  }
}

}  // namespace
}  // namespace kelto::pemutil

/*
 * Plays the server's side of two TPM logins, each in two steps whose functions return an empty
 * string on success and a reason otherwise. The proof step decodes base64 fields from JSON, parses
 * the TPM structures with Reader, verifies the AK's signature over its statement, and has
 * MakeCredential wrap a random secret in the challenge. The secret is stored under the exact
 * challenge text, so the answer step must be given that text unchanged. It takes the secret out
 * again, which lets a challenge be answered once.
 */
#include "tests/centralservice/tpm_checks.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelto::centralservice {
namespace {

using nlohmann::json;

std::optional<std::string> Unb64(const std::string& s) {
  if (s.size() % 4) return std::nullopt;
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so its result is a multiple of 3 and the padding
  // must come off: "TQ==" decodes to n = 3, pad = 2, leaving the single byte "M".
  size_t pad = 0;
  if (!s.empty() && s.back() == '=') ++pad;
  if (s.size() > 1 && s[s.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string B64(const std::string& s) {
  std::string out(4 * ((s.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                  static_cast<int>(s.size()));
  return out;
}

// A missing name, a value that is not a string and bad base64 all give nullopt, so callers test
// once for all three; an empty string gives an empty value.
std::optional<std::string> Field(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return Unb64(it->get<std::string>());
}

std::string Sha256(const std::string& s) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(d), n);
}

// Big-endian reader over TPM encodings.
struct Reader {
  std::string_view b;
  // Once false it stays false, so a caller may read a whole run of fields and test it once at the
  // end. The view above borrows its bytes: the string given must outlive the reader.
  bool ok = true;
  uint32_t N(int bytes) {
    if (b.size() < static_cast<size_t>(bytes)) {
      ok = false;
      return 0;
    }
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(b[i]);
    b.remove_prefix(bytes);
    return v;
  }
  // Reads a two-byte length and then that many bytes: 00 03 61 62 63 gives "abc". A length beyond
  // the remaining bytes gives "" and clears ok, while a truly empty field gives "" with ok
  // unchanged.
  std::string Sized() {
    const uint32_t n = N(2);
    if (!ok || b.size() < n) {
      ok = false;
      return "";
    }
    std::string s(b.substr(0, n));
    b.remove_prefix(n);
    return s;
  }
};

// ParsePublic fills the rsa_ fields for type 0x0001 and the ecc_ fields for 0x0023; the other pair
// stays at its defaults. An rsa_e of 0 stands for 65537, which KeyOf puts in.
struct Public {
  uint16_t type = 0;
  uint32_t attrs = 0;
  std::string rsa_n;
  uint32_t rsa_e = 0;
  std::string ecc_x, ecc_y;
};

// TPMT_PUBLIC of an RSA or ECC key.
std::optional<Public> ParsePublic(const std::string& bytes) {
  // Fields whose values are not needed are still read, because each one fixes where the next
  // begins. An algorithm of 0x0010 (NULL) has no parameters after it, so the reads that follow one
  // are conditional.
  Reader r{bytes};
  Public p;
  p.type = static_cast<uint16_t>(r.N(2));
  r.N(2);  // nameAlg
  p.attrs = r.N(4);
  r.Sized();                     // authPolicy
  if (r.N(2) != 0x0010) r.N(4);  // symmetric: key bits and mode unless NULL
  if (p.type == 0x0001) {
    if (r.N(2) != 0x0010) r.N(2);
    r.N(2);  // key bits
    p.rsa_e = r.N(4);
    p.rsa_n = r.Sized();
  } else if (p.type == 0x0023) {
    const uint32_t scheme = r.N(2);
    if (scheme != 0x0010) r.N(2);
    if (scheme == 0x001A) r.N(2);
    if (r.N(2) != 0x0003) return std::nullopt;  // NIST P-256 only here
    if (r.N(2) != 0x0010) r.N(2);
    p.ecc_x = r.Sized();
    p.ecc_y = r.Sized();
  } else {
    return std::nullopt;
  }
  // Leftover bytes are refused too: the input must be exactly one public area, the same bytes that
  // NameOf hashes.
  if (!r.ok || !r.b.empty()) return std::nullopt;
  return p;
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Key KeyOf(const Public& p) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  // Declared out here because the builder keeps only references to pushed data; point, n and e
  // must live until OSSL_PARAM_BLD_to_param has copied them.
  std::string point;
  const char* kind = "RSA";
  if (p.type == 0x0001) {
    n = BN_bin2bn(reinterpret_cast<const unsigned char*>(p.rsa_n.data()), static_cast<int>(p.rsa_n.size()), nullptr);
    e = BN_new();
    BN_set_word(e, p.rsa_e ? p.rsa_e : 65537);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  } else {
    kind = "EC";
    point = std::string(1, '\x04') + p.ecc_x + p.ecc_y;
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, kind, nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return Key(key);
}

// The TPM name of a public area: SHA-256's algorithm identifier, then the
// digest.
std::string NameOf(const std::string& pub) {
  // The explicit length keeps the leading zero byte, which would otherwise end the literal. The
  // name is 2 + 32 = 34 bytes.
  return std::string("\x00\x0b", 2) + Sha256(pub);
}

bool Verify(EVP_PKEY* key, const std::string& msg, const std::string& sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

X509* Der(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// Runs tpm2_makecredential offline; the credential blob and the encrypted
// seed without their size fields.
bool MakeCredential(const std::string& ek_pub, const std::string& ak_name, const std::string& secret, std::string* blob,
                    std::string* seed, bool keep_sizes = false) {
  char tmpl[] = "/tmp/kelto-makecred-XXXXXX";
  if (!::mkdtemp(tmpl)) return false;
  const std::filesystem::path dir = tmpl;
  std::string sized = std::string(1, static_cast<char>(ek_pub.size() >> 8)) +
                      std::string(1, static_cast<char>(ek_pub.size() & 0xff)) + ek_pub;
  // Each temporary stream closes at the end of its statement, so the files are complete before the
  // command runs.
  std::ofstream(dir / "ek.pub", std::ios::binary) << sized;
  std::ofstream(dir / "secret", std::ios::binary) << secret;
  std::string hex;
  static const char kDigits[] = "0123456789abcdef";
  for (unsigned char c : ak_name) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  const std::string cmd = "tpm2_makecredential -T none -u " + (dir / "ek.pub").string() + " -s " +
                          (dir / "secret").string() + " -n " + hex + " -o " + (dir / "cred").string() +
                          " >/dev/null 2>&1";
  const int st = std::system(cmd.c_str());
  std::ifstream f(dir / "cred", std::ios::binary);
  std::string out((std::istreambuf_iterator<char>(f)), {});
  // Comes after the output is read and before the status is tested, so the directory is removed
  // whether or not the command succeeded.
  std::filesystem::remove_all(dir);
  if (st != 0) return false;
  Reader r{out};
  if (r.N(4) != 0xBADCC0DE || r.N(4) != 1) return false;
  // Taken before Sized moves the reader on, so this view still starts at the size field: for a
  // 68-byte body, keep_sizes cuts 70 bytes. CheckTpmEKProof asks for the sizes, CheckTpmDevIDProof
  // does not.
  const std::string_view rest = r.b;
  *blob = r.Sized();
  if (keep_sizes) *blob = std::string(rest.substr(0, blob->size() + 2));
  const std::string_view rest2 = r.b;
  *seed = r.Sized();
  if (keep_sizes) *seed = std::string(rest2.substr(0, seed->size() + 2));
  return r.ok;
}

std::mutex secrets_mu;
std::map<std::string, std::string> secrets;  // challenge text -> secret

// The public area of an RSA EK made by the profile's default template,
// around the modulus of the EK's key.
std::optional<std::string> EKPublicOf(EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) {
    return std::nullopt;
  }
  std::string mod(256, '\0');
  const int len = BN_bn2binpad(n, reinterpret_cast<unsigned char*>(mod.data()), 256);
  BN_free(n);
  if (len != 256) return std::nullopt;
  static const unsigned char kPolicy[32] = {0x83, 0x71, 0x97, 0x67, 0x44, 0x84, 0xB3, 0xF8, 0x1A, 0x90, 0xCC,
                                            0x8D, 0x46, 0xA5, 0xD7, 0x24, 0xFD, 0x52, 0xD7, 0x6E, 0x06, 0x52,
                                            0x0B, 0x64, 0xF2, 0xA1, 0xDA, 0x1B, 0x33, 0x14, 0x69, 0xAA};
  // Laid out in the order ParsePublic reads; the closing 0x0020 is the size of the 32-byte policy
  // appended next. The explicit lengths are needed because the literals contain zero bytes.
  std::string p("\x00\x01\x00\x0b\x00\x03\x00\xb2\x00\x20", 10);
  p.append(reinterpret_cast<const char*>(kPolicy), 32);
  // The final 0x0100 announces the 256 bytes of mod. The four zero bytes before it are the
  // exponent field, 0 for the default.
  p.append("\x00\x06\x00\x80\x00\x43\x00\x10\x08\x00\x00\x00\x00\x00\x01\x00", 16);
  return p + mod;
}

// The "tpm-devid-parent-qualified-name <hex>" line of a DevID trust file.
std::optional<std::string> ParentQualifiedName(const std::string& trust) {
  static const std::string kKey = "tpm-devid-parent-qualified-name ";
  const size_t at = trust.find(kKey);
  if (at == std::string::npos) return std::nullopt;
  const size_t start = at + kKey.size();
  // On a last line without a newline find returns npos, and substr clips the huge count to the end
  // of the text.
  const std::string hex = trust.substr(start, trust.find('\n', start) - start);
  std::string out;
  // Expects hex digits; setting bit 0x20 folds case, so 'B' and 'b' both give 11.
  auto nibble = [](char ch) { return ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>((nibble(hex[i]) << 4) | nibble(hex[i + 1]));
  }
  return out;
}

std::mutex ek_mu;
std::map<std::string, std::string> ek_secrets;  // challenge text -> secret

}  // namespace

std::string CheckTpmEKProof(const std::string& proof, std::string* challenge) {
  // With exceptions turned off, a parse error yields a discarded value, which fails is_object. On
  // the mutable j, operator[] adds null for a missing key, so that fails its type test as well.
  json j = json::parse(proof, nullptr, false);
  if (!j.is_object() || !j["ak"].is_object() || !j["sessionID"].is_string()) return "malformed tpm_ek proof";
  auto pem = Field(j, "ekCert");
  auto pub = Field(j["ak"], "Public");
  auto create_data = Field(j["ak"], "CreateData");
  auto attest = Field(j["ak"], "CreateAttestation");
  auto sig = Field(j["ak"], "CreateSignature");
  if (!pem || !pub || !create_data || !attest || !sig) return "malformed tpm_ek proof";
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  Key ek;
  if (pem->find("-----BEGIN CERTIFICATE-----") == 0) {
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (x) ek.reset(X509_get_pubkey(x));
    X509_free(x);
  } else if (pem->find("-----BEGIN PUBLIC KEY-----") == 0) {
    ek.reset(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
  }
  BIO_free(bio);
  if (!ek) return "malformed EK";
  auto ek_pub = EKPublicOf(ek.get());
  if (!ek_pub) return "EK is not RSA 2048";
  auto ak = ParsePublic(*pub);
  // Each bit of the mask must be set: 0x00050072 passes, while 0x00040072 leaves 0x00040032 and
  // fails. The restricted bit matters because a TPM will not let such a key sign outside data that
  // poses as its own statement, which the creation check below relies on.
  if (!ak || ak->type != 0x0001 || (ak->attrs & 0x00050032) != 0x00050032) {
    return "AK is not a restricted TPM-resident signing key";
  }
  // TPMS_ATTEST of TPM2_CertifyCreation over the AK itself.
  Reader a{*attest};
  if (a.N(4) != 0xFF544347 || a.N(2) != 0x801A) return "not a TPM-generated creation statement";
  a.Sized();
  a.Sized();
  // Skips 4 + 4 + 4 + 4 + 1 + 4 + 4 = 25 bytes, the clock information and firmware version; N
  // returns 32 bits, so 8-byte values take two reads.
  a.N(4), a.N(4), a.N(4), a.N(4), a.N(1), a.N(4), a.N(4);
  const std::string object_name = a.Sized();
  const std::string creation_hash = a.Sized();
  if (!a.ok || object_name != NameOf(*pub)) return "creation statement names another object";
  if (creation_hash != Sha256(*create_data)) return "creation hash does not match the creation data";
  Reader s{*sig};
  if (s.N(2) != 0x0014 || s.N(2) != 0x000B) return "creation signature is not RSASSA-SHA256";
  const std::string raw = s.Sized();
  Key ak_key = KeyOf(*ak);
  if (!s.ok || !ak_key || !Verify(ak_key.get(), *attest, raw)) return "creation signature does not verify";
  std::string secret(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()), 32);
  std::string blob, seed;
  // The secret is encrypted to the EK and bound to the AK's name, so giving it back shows that one
  // TPM holds both keys. Up to here the AK has only vouched for itself; this links it to the EK.
  if (!MakeCredential(*ek_pub, NameOf(*pub), secret, &blob, &seed, true)) return "tpm2_makecredential failed";
  *challenge = json{{"ec", {{"Credential", B64(blob)}, {"Secret", B64(seed)}}}, {"sessionID", j["sessionID"]}}.dump();
  std::lock_guard lock(ek_mu);
  ek_secrets[*challenge] = secret;
  return "";
}

std::string CheckTpmEKAnswer(const std::string& challenge, const std::string& answer) {
  std::string secret;
  {
    std::lock_guard lock(ek_mu);
    auto it = ek_secrets.find(challenge);
    if (it == ek_secrets.end()) return "unknown challenge";
    secret = it->second;
    // Erased before the answer is looked at, so a wrong answer uses up the challenge too.
    ek_secrets.erase(it);
  }
  json a = json::parse(answer, nullptr, false);
  auto released = a.is_object() ? Field(a, "secret") : std::nullopt;
  if (!released) return "malformed tpm_ek answer";
  if (*released != secret) return "activated secret does not match";
  return "";
}

std::string CheckTpmDevIDProof(const std::string& trust, const std::string& proof, std::string* challenge) {
  json j = json::parse(proof, nullptr, false);
  if (!j.is_object() || !j["devidCerts"].is_array() || j["devidCerts"].empty()) return "malformed tpm_devid proof";
  auto devid_pub = Field(j, "devidPub");
  auto ek_pub = Field(j, "ekPub");
  auto ak_pub = Field(j, "akPub");
  auto attest = Field(j, "certifiedDevID");
  auto sig = Field(j, "certificationSig");
  if (!devid_pub || !ek_pub || !ak_pub || !attest || !sig || !j["sessionID"].is_string()) {
    return "malformed tpm_devid proof";
  }
  // The DevID certificate chains to the trusted CA and holds the key of
  // the proof's public area.
  auto leaf_der = Unb64(j["devidCerts"][0].get<std::string>());
  if (!leaf_der) return "malformed tpm_devid proof";
  std::unique_ptr<X509, decltype(&X509_free)> leaf(Der(*leaf_der), X509_free);
  // The PEM reader skips text outside the BEGIN and END lines, so the parent-name line may share
  // this text with the certificate.
  BIO* bio = BIO_new_mem_buf(trust.data(), static_cast<int>(trust.size()));
  std::unique_ptr<X509, decltype(&X509_free)> ca(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), X509_free);
  BIO_free(bio);
  // One signature check against the CA's own key, so the first listed certificate must be issued
  // by it directly.
  if (!leaf || !ca || X509_verify(leaf.get(), X509_get0_pubkey(ca.get())) != 1) {
    return "DevID certificate not signed by the trusted CA";
  }
  auto devid = ParsePublic(*devid_pub);
  if (!devid) return "malformed DevID public area";
  Key devid_key = KeyOf(*devid);
  if (!devid_key || EVP_PKEY_eq(devid_key.get(), X509_get0_pubkey(leaf.get())) != 1) {
    return "DevID public area does not match the certificate";
  }
  auto ak = ParsePublic(*ak_pub);
  if (!ak || ak->type != 0x0001) return "malformed AK public area";
  // fixedTPM, fixedParent, sensitiveDataOrigin, restricted, sign.
  if ((ak->attrs & 0x00050032) != 0x00050032) return "AK is not a restricted TPM-resident signing key";
  if (!ParsePublic(*ek_pub)) return "malformed EK public area";
  // TPMS_ATTEST of TPM2_Certify naming the DevID key.
  Reader a{*attest};
  if (a.N(4) != 0xFF544347 || a.N(2) != 0x8017) return "not a TPM-generated certify statement";
  a.Sized();
  a.Sized();
  a.N(4), a.N(4), a.N(4), a.N(4), a.N(1), a.N(4), a.N(4);  // clockInfo, firmwareVersion
  const std::string certified_name = a.Sized();
  const std::string qualified_name = a.Sized();
  if (!a.ok || !a.b.empty() || certified_name != NameOf(*devid_pub)) return "certified name is not the DevID key's";
  // The qualified name ties the key to its parent: SHA-256 over the
  // parent's qualified name and the key's name. A trust file that names the
  // storage root key the DevID key was made under pins it.
  if (qualified_name.size() != 34 || qualified_name.compare(0, 2, std::string("\x00\x0b", 2)) != 0) {
    return "certified qualified name is not a SHA-256 name";
  }
  if (auto parent = ParentQualifiedName(trust)) {
    // Hashes the parent's name and the key's name, 34 + 34 = 68 bytes for SHA-256 names, and puts
    // the algorithm identifier in front. Without the line in the trust text this check is skipped.
    if (qualified_name != std::string("\x00\x0b", 2) + Sha256(*parent + certified_name)) {
      return "certified qualified name is not the DevID key's under its storage root key";
    }
  }
  Reader s{*sig};
  if (s.N(2) != 0x0014 || s.N(2) != 0x000B) return "certification signature is not RSASSA-SHA256";
  const std::string raw = s.Sized();
  Key ak_key = KeyOf(*ak);
  if (!s.ok || !ak_key || !Verify(ak_key.get(), *attest, raw)) return "certification signature does not verify";
  // The nonce goes out in the clear to be signed by the DevID key; the secret leaves only in
  // encrypted form, to be released through the EK and AK.
  std::string nonce(32, '\0'), secret(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), 32);
  RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()), 32);
  std::string blob, seed;
  if (!MakeCredential(*ek_pub, NameOf(*ak_pub), secret, &blob, &seed)) return "tpm2_makecredential failed";
  *challenge = json{{"devidNonce", B64(nonce)},
                    {"credActivation", {{"credential", B64(blob)}, {"secret", B64(seed)}}},
                    {"sessionID", j["sessionID"]}}
                   .dump();
  std::lock_guard lock(secrets_mu);
  secrets[*challenge] = secret;
  return "";
}

// Asks for two things: a DevID signature over the tagged nonce, and the secret. The proof must be
// the one CheckTpmDevIDProof accepted for this challenge, since the DevID key is read from it
// again without repeating those checks.
std::string CheckTpmDevIDAnswer(const std::string& proof, const std::string& challenge, const std::string& answer) {
  std::string secret;
  {
    std::lock_guard lock(secrets_mu);
    auto it = secrets.find(challenge);
    if (it == secrets.end()) return "unknown challenge";
    secret = it->second;
    secrets.erase(it);
  }
  json p = json::parse(proof, nullptr, false);
  json c = json::parse(challenge, nullptr, false);
  json a = json::parse(answer, nullptr, false);
  if (!p.is_object() || !c.is_object() || !a.is_object()) return "malformed tpm_devid answer";
  auto devid_pub = Field(p, "devidPub");
  auto nonce = Field(c, "devidNonce");
  auto sig = Field(a, "devidSig");
  auto released = Field(a, "credActivationSecret");
  if (!devid_pub || !nonce || !sig || !released) return "malformed tpm_devid answer";
  auto devid = ParsePublic(*devid_pub);
  // An area that does not parse gives an empty Key, which the next test reports as a failed
  // signature.
  Key key = devid ? KeyOf(*devid) : Key();
  // RSASSA signs with PKCS #1 v1.5 and ECDSA arrives as DER: both are what
  // OpenSSL's default verification takes.
  if (!key || !Verify(key.get(), std::string(kDevIDNonceTag) + *nonce, *sig)) return "DevID signature does not verify";
  if (*released != secret) return "activated secret does not match";
  return "";
}

}  // namespace kelto::centralservice

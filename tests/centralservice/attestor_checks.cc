/*
 * Plays the verifying side of several agent attestation exchanges, so a test can tell whether an
 * agent's proofs and answers hold up. A login takes two calls: CheckProofAndChallenge judges the
 * proof against the expected trust material and issues a challenge, then CheckAnswer judges the
 * reply with that same proof and challenge. No state is kept between the calls, so the caller has
 * to carry both strings over. Both return an empty string for success and a reason otherwise, as
 * do most of the helpers. The cryptography is done with OpenSSL, while some checks start a node or
 * python3 child process and read its result.
 */
#include "tests/centralservice/attestor_checks.h"

#include "tests/centralservice/kerberos_check.h"
#include "tests/centralservice/tpm_checks.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clusterversionkey/proof.h"

// Handed to posix_spawnp so that the node and python3 children inherit this process's environment.
extern char** environ;

namespace kelto::centralservice {
namespace {

using nlohmann::json;

// The context every cluster-version-key proof is signed under; the service
// keeps its own copy of the agreed value.
constexpr char kProofContext[] = "kelto-cvk-proof-1";

// The free function is a template argument, so a unique_ptr using this deleter carries no extra
// pointer. Its type must return void, which is why Bio uses BIO_free_all: BIO_free returns an int
// and would not match.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

// Each started group of 3 bytes becomes 4 characters, so 32 bytes give 4 * ((32 + 2) / 3) = 44.
// EVP_EncodeBlock also writes a NUL after the text, which lands on the string's own terminator.
std::string B64(const std::string& s) {
  std::string out(4 * ((s.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                  static_cast<int>(s.size()));
  return out;
}

// Returns nothing for text whose length is not a multiple of 4 or that the decoder refuses.
std::optional<std::string> Unb64(const std::string& s) {
  if (s.size() % 4) return std::nullopt;
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here. A 32-byte
  // value arrives as 44 characters ending in one '=': n is 33, pad is 1, and 32 bytes remain.
  size_t pad = 0;
  if (!s.empty() && s.back() == '=') ++pad;
  if (s.size() > 1 && s[s.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// A missing name, a value that is not a string and bad base64 all give the same empty result, so
// callers need a single test. The decoded length is not checked here; callers that need 32 bytes
// test it themselves.
std::optional<std::string> Field(const json& j, const char* name) {
  if (!j.is_object() || !j.contains(name) || !j[name].is_string()) return std::nullopt;
  return Unb64(j[name].get<std::string>());
}

// Passing false makes the parser return a discarded value instead of throwing. Only objects are
// let through because callers index the result by name, which throws on an array or a number,
// while a name missing from an object just reads as null.
std::optional<json> Parse(const std::string& s) {
  json j = json::parse(s, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Gives the 32 raw digest bytes, not hex, since the result is verified against or signed over
// directly.
std::string Sha256(const std::string& a) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), d);
  return std::string(reinterpret_cast<char*>(d), 32);
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : bytes) {
    out += kDigits[ch >> 4];
    out += kDigits[ch & 15];
  }
  return out;
}

std::string Nonce() {
  std::string n(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(n.data()), 32);
  return n;
}

// --- static_key -----------------------------------------------------------------

std::string RawEd25519Public(const std::string& pem) {
  // The trust material may be a private or a public key in PEM form. The first read consumes its
  // BIO, so the second attempt needs a new one over the same text.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key k(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!k) {
    Bio again(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    k.reset(PEM_read_bio_PUBKEY(again.get(), nullptr, nullptr, nullptr));
  }
  unsigned char raw[32];
  size_t len = 32;
  // The empty result for an unreadable or non-Ed25519 key can never equal the 32-byte key the
  // caller compares it with, so such trust material matches no proof.
  if (!k || EVP_PKEY_get_raw_public_key(k.get(), raw, &len) != 1 || len != 32) return "";
  return std::string(reinterpret_cast<char*>(raw), 32);
}

// Lets a node script decide, with exit status 0 as the only success; failing to start node or
// dying from a signal counts as a refusal. The binary values travel as base64 because a process
// argument ends at its first NUL byte.
bool NodeVerify(const std::string& pub, const std::string& msg, const std::string& sig) {
  std::vector<std::string> args = {"node",       KELTO_ED25519PH_VERIFIER, KELTO_NPM_DIR, B64(pub), B64(msg), B64(sig),
                                   kProofContext};
  std::vector<char*> argv;
  // argv holds pointers into the strings of args, so args must stay alive and unchanged until the
  // spawn. The closing null pointer marks the end of the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "node", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  // Tries again when a signal interrupts the wait, so the child is reaped and status is filled in
  // before it is read.
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// --- http_dns -----------------------------------------------------------------------

struct Fetched {
  int status = 0;
  std::string cache_control;
  std::string body;
};

// One GET with Python's urllib, which reports an HTTP error status as an
// exception carrying it.
std::optional<Fetched> PyGet(const std::string& url) {
  // Prints exactly three lines: status, Cache-Control, body in hex. Hex keeps newlines and NULs in
  // the body from breaking that layout, and the error branch prints an empty second line to keep
  // it too. Other failures, such as a refused connection, end the script with a nonzero exit,
  // which becomes an empty result below.
  static constexpr char kScript[] =
      "import sys, urllib.request, urllib.error\n"
      "try:\n"
      "    r = urllib.request.urlopen(sys.argv[1], timeout=5)\n"
      "    print(r.status); print(r.headers.get('Cache-Control', '')); print(r.read().hex())\n"
      "except urllib.error.HTTPError as e:\n"
      "    print(e.code); print(''); print(e.read().hex())\n";
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output becomes the pipe's write end; it has no use for the read end.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<std::string> args = {"python3", "-c", kScript, url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, "python3", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  // Reading ends only when no write end is left open, so the parent's own copy has to be closed
  // before this loop or it would wait forever. Output is drained before waitpid because a child
  // blocked on a full pipe would never exit.
  std::string out;
  char buf[4096];
  ssize_t n;
  while (rc == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // Checked only after both pipe ends are closed, so a failed spawn leaks no descriptors.
  if (rc != 0) return std::nullopt;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  // With "200\nno-store\n6162\n", a is 3 and b is 12: the status is 200, the header is the 8
  // characters from index 4, and the hex is the 4 characters from index 13, which decode to "ab".
  // Fewer than two newlines means the script's output is incomplete.
  const size_t a = out.find('\n'), b = a == std::string::npos ? a : out.find('\n', a + 1);
  if (b == std::string::npos) return std::nullopt;
  Fetched f;
  f.status = std::atoi(out.substr(0, a).c_str());
  f.cache_control = out.substr(a + 1, b - a - 1);
  const std::string hex = out.substr(b + 1, out.find('\n', b + 1) - b - 1);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) f.body += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return f;
}

std::string CheckHttpChallenge(const std::string& proof, const std::string& challenge, const std::string& answer) {
  auto p = Parse(proof);
  if (!p || !(*p)["hostname"].is_string() || !(*p)["port"].is_number_integer()) return "malformed http_dns proof";
  // The answer is itself the token: its 32 bytes, written as 64 lower-case hex digits, form the
  // last part of the URL the agent must be serving.
  if (answer.size() != 32) return "http_dns answer is not 32 bytes";
  static const char kDigits[] = "0123456789abcdef";
  std::string id;
  for (unsigned char c : answer) id += {kDigits[c >> 4], kDigits[c & 15]};
  const std::string url = "http://" + (*p)["hostname"].get<std::string>() + ":" +
                          std::to_string((*p)["port"].get<int64_t>()) +
                          "/.well-known/tavrino/agentattestation/http_challenge/" + id;
  auto first = PyGet(url);
  if (!first) return "fetching the challenge failed";
  if (first->status != 200) return "challenge fetch answered " + std::to_string(first->status);
  if (first->cache_control != "no-store") return "challenge fetch without Cache-Control: no-store";
  if (first->body != challenge) return "challenge fetch returned other bytes";
  // The challenge may be served once only, so the same URL must now give a 404 with an empty body.
  // This depends on nothing else having fetched it before the first request above.
  auto second = PyGet(url);
  if (!second || second->status != 404 || !second->body.empty()) return "challenge served more than once";
  return "";
}

// --- x509pop -----------------------------------------------------------------------

std::vector<Cert> ProofCertificates(const std::string& proof) {
  // One bad entry discards the whole list, so an empty result means malformed and a partial chain
  // is never returned. Order is kept: callers take element 0 as the agent's own certificate and
  // the rest as intermediates.
  std::vector<Cert> out;
  auto j = Parse(proof);
  if (!j || !(*j)["certificates"].is_array()) return out;
  for (const auto& c : (*j)["certificates"]) {
    if (!c.is_string()) return {};
    auto der = Unb64(c.get<std::string>());
    if (!der) return {};
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
    Cert x(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
    if (!x) return {};
    out.push_back(std::move(x));
  }
  return out;
}

// The chain must not be empty, since element 0 is read without a test; the caller rules that out
// first.
std::string ChainsTo(const std::vector<Cert>& chain, const std::string& trust_pem) {
  std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>> store(X509_STORE_new());
  Bio bio(BIO_new_mem_buf(trust_pem.data(), static_cast<int>(trust_pem.size())));
  int roots = 0;
  // Reads certificates until the PEM text yields no more. The store takes its own reference to
  // each, so the local one is released straight away.
  while (X509* ca = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store.get(), ca);
    X509_free(ca);
    ++roots;
  }
  if (!roots) return "no trusted certificates";
  // Frees the stack but not its certificates, which still belong to chain. Freeing them here as
  // well would release them twice.
  struct FreeStack {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
  };
  std::unique_ptr<STACK_OF(X509), FreeStack> inter(sk_X509_new_null());
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(inter.get(), chain[i].get());
  std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
  // Certificates sent by the agent go in as untrusted intermediates: they can help build a path,
  // but it has to end at something in the store.
  X509_STORE_CTX_init(ctx.get(), store.get(), chain[0].get(), inter.get());
  if (X509_verify_cert(ctx.get()) != 1) {
    return std::string("certificate chain: ") + X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
  }
  return "";
}

// Takes a finished SHA-256 digest and does not hash again. The signature digest is set so that
// OpenSSL knows which hash the value came from.
bool VerifyDigest(EVP_PKEY* key, const std::string& digest, const std::string& sig, bool pss) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
    return false;
  }
  if (pss) {
    // Exactly the largest salt: emLen - hLen - 2.
    const int em_len = (EVP_PKEY_get_bits(key) - 1 + 7) / 8;
    // A 2048-bit key gives em_len = (2048 - 1 + 7) / 8 = 256, so the salt must be 256 - 34 = 222
    // bytes. Naming an exact length makes OpenSSL refuse a signature made with any other.
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), em_len - 34) != 1) {
      return false;
    }
  }
  return EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                         reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
}

// OpenSSL verifies ECDSA signatures in DER form, while both callers hold r and s as separate
// big-endian numbers. ECDSA_SIG_set0 takes over the two BIGNUMs, so freeing es frees them too; the
// DER buffer is allocated by OpenSSL and released separately.
std::string EcdsaDer(const std::string& r, const std::string& s) {
  ECDSA_SIG* es = ECDSA_SIG_new();
  ECDSA_SIG_set0(es, BN_bin2bn(reinterpret_cast<const unsigned char*>(r.data()), static_cast<int>(r.size()), nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()), nullptr));
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(es, &der);
  ECDSA_SIG_free(es);
  std::string out = n > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)) : "";
  OPENSSL_free(der);
  return out;
}

// --- ssh_pop -------------------------------------------------------------------------

struct Wire {
  // The bytes not yet read. Values handed out are views into the same buffer and not copies, so
  // the buffer must outlive them.
  std::string_view s;
  // Reads a 4-byte big-endian length and then that many bytes: 00 00 00 0b followed by
  // "ssh-ed25519" yields 11 bytes and moves on by 15. On failure neither the position nor the
  // output changes.
  bool Str(std::string_view* out) {
    if (s.size() < 4) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = (size_t(b[0]) << 24) | (size_t(b[1]) << 16) | (size_t(b[2]) << 8) | b[3];
    // Subtracting on the left cannot wrap, as at least 4 bytes are known to be there, whereas 4 +
    // n could overflow a 32-bit size_t.
    if (s.size() - 4 < n) return false;
    *out = s.substr(4, n);
    s.remove_prefix(4 + n);
    return true;
  }
  bool Skip(size_t n) {
    if (s.size() < n) return false;
    s.remove_prefix(n);
    return true;
  }
};

// Reads the bytes as unsigned, so the leading zero that SSH puts before a number with its top bit
// set makes no difference. The caller owns the result.
BIGNUM* Bn(std::string_view v) {
  return BN_bin2bn(reinterpret_cast<const unsigned char*>(v.data()), static_cast<int>(v.size()), nullptr);
}

// Gives a null Key if a step fails. The builder stays with the caller; only the parameters made
// from it are freed here.
Key FromData(const char* alg, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, alg, nullptr));
  EVP_PKEY* k = nullptr;
  if (params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1) {
    EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params);
  }
  OSSL_PARAM_free(params);
  return Key(k);
}

// The public key of a plain key's fields, after its type name.
Key SshPublicKey(std::string_view type, Wire& w) {
  // Leaves w just past the key's own fields, which lets the certificate parser carry on with what
  // follows them. The type must come without the certificate suffix.
  if (type == "ssh-ed25519") {
    std::string_view pk;
    if (!w.Str(&pk) || pk.size() != 32) return nullptr;
    return Key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pk.data()), 32));
  }
  std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>> bld(OSSL_PARAM_BLD_new());
  if (type == "ssh-rsa") {
    std::string_view e, n;
    // SSH sends the exponent before the modulus. The builder keeps only references to the two
    // numbers until FromData turns them into parameters, so they are freed after that call and not
    // before.
    if (!w.Str(&e) || !w.Str(&n)) return nullptr;
    BIGNUM *be = Bn(e), *bn = Bn(n);
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be);
    Key k = FromData("RSA", bld.get());
    BN_free(be);
    BN_free(bn);
    return k;
  }
  if (type == "ecdsa-sha2-nistp256") {
    std::string_view curve, q;
    // SSH and OpenSSL name the same curve differently: nistp256 on the wire, prime256v1 below. The
    // length 0 in the next call makes OpenSSL measure the name itself.
    if (!w.Str(&curve) || !w.Str(&q) || curve != "nistp256") return nullptr;
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, q.data(), q.size());
    return FromData("EC", bld.get());
  }
  return nullptr;
}

bool SshVerify(EVP_PKEY* key, const std::string& msg, std::string_view wire_sig) {
  Wire w{wire_sig};
  std::string_view format, blob;
  if (!w.Str(&format) || !w.Str(&blob) || !w.s.empty()) return false;
  const EVP_MD* md = nullptr;
  std::string sig(blob);
  const int id = EVP_PKEY_get_base_id(key);
  // The key's type decides the hash, and the format named in the signature must agree with it. The
  // ssh-rsa format means SHA-1; Ed25519 leaves md null because it takes no separate digest.
  if (id == EVP_PKEY_RSA) {
    if (format != "ssh-rsa") return false;
    md = EVP_sha1();
  } else if (id == EVP_PKEY_ED25519) {
    if (format != "ssh-ed25519") return false;
  } else if (id == EVP_PKEY_EC) {
    if (format != "ecdsa-sha2-nistp256") return false;
    // The ECDSA blob holds two further length-prefixed numbers, which are repacked as DER for
    // OpenSSL.
    Wire b{blob};
    std::string_view r, s;
    if (!b.Str(&r) || !b.Str(&s)) return false;
    sig = EcdsaDer(std::string(r), std::string(s));
    md = EVP_sha256();
  } else {
    return false;
  }
  MdCtx ctx(EVP_MD_CTX_new());
  return EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

// The host key of the proof's certificate, after checking that the trusted
// CA signed it as a host certificate.
std::string HostKeyOfProof(const std::string& trust_pub_line, const std::string& proof, Key* host) {
  auto fields = [](const std::string& line, std::string* type, std::string* blob) {
    const size_t a = line.find(' ');
    if (a == std::string::npos) return false;
    // The base64 ends at a space, a newline or the end of the text, so a CA line may carry a
    // trailing comment.
    size_t b = line.find_first_of(" \n", a + 1);
    auto d = Unb64(line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1));
    if (!d) return false;
    *type = line.substr(0, a);
    *blob = std::move(*d);
    return true;
  };
  std::string ca_type, ca_blob, type, blob;
  if (!fields(trust_pub_line, &ca_type, &ca_blob)) return "unreadable CA key";
  // The only newline must be the last character. The answer check for ssh_pop relies on this when
  // it drops the final byte of the proof.
  if (proof.empty() || proof.back() != '\n' || proof.find('\n') != proof.size() - 1) return "proof is not one line";
  if (!fields(proof, &type, &blob)) return "proof is not a key line";
  constexpr std::string_view kSuffix = "-cert-v01@openssh.com";
  if (!type.ends_with(kSuffix)) return "proof is not a certificate";
  Wire w{blob};
  std::string_view inner, nonce, key_id, principals, crit, ext, reserved, sig_key, sig;
  // The type name is repeated inside the blob and must match the one in front of it. The
  // certificate's nonce comes next, before the key's fields.
  if (!w.Str(&inner) || inner != type || !w.Str(&nonce)) return "malformed certificate";
  *host = SshPublicKey(std::string_view(type).substr(0, type.size() - kSuffix.size()), w);
  if (!*host) return "unsupported or malformed host key";
  uint32_t cert_type = 0;
  // Passes over the 8-byte serial number and makes sure the 4 bytes of the certificate type are
  // there.
  if (!w.Skip(8) || w.s.size() < 4) return "malformed certificate";
  cert_type = (uint32_t(uint8_t(w.s[0])) << 24) | (uint32_t(uint8_t(w.s[1])) << 16) | (uint32_t(uint8_t(w.s[2])) << 8) |
              uint8_t(w.s[3]);
  w.Skip(4);
  if (!w.Str(&key_id) || !w.Str(&principals) || !w.Skip(16) || !w.Str(&crit) || !w.Str(&ext) || !w.Str(&reserved) ||
      !w.Str(&sig_key)) {
    return "malformed certificate";
  }
  // The CA signs everything before the signature field, its own key included, so this cut has to
  // be made after sig_key is read and before sig is. If 87 of 500 bytes are left, the first 413
  // are the signed part.
  const std::string signed_part = blob.substr(0, blob.size() - w.s.size());
  if (!w.Str(&sig) || !w.s.empty()) return "malformed certificate signature";
  // In OpenSSH certificates type 1 is a user and type 2 a host.
  if (cert_type != 2) return "not a host certificate";
  if (sig_key != ca_blob) return "certificate not signed by the trusted CA";
  Wire ck{sig_key};
  std::string_view ck_type;
  if (!ck.Str(&ck_type)) return "malformed CA key";
  Key ca = SshPublicKey(ck_type, ck);
  if (!ca || !SshVerify(ca.get(), signed_part, sig)) return "bad CA signature on the certificate";
  return "";
}

}  // namespace

// The meaning of trust depends on the check: a PEM key for static_key, PEM roots for x509pop, the
// CA's public key line for ssh_pop, the whole expected proof for http_dns, the tenant domain for
// azure_imds. For the last two an empty value skips the comparison. In the cases handled here,
// challenge is written only on success.
std::string CheckProofAndChallenge(AttestorCheck check, const std::string& trust, const std::string& proof,
                                   std::string* challenge) {
  const std::string nonce = Nonce();
  switch (check) {
    case AttestorCheck::kEcho:
      return "not a checked attestor";
    case AttestorCheck::kStaticKey: {
      auto j = Parse(proof);
      auto pub = j ? Field(*j, "public_key") : std::nullopt;
      if (!pub || pub->size() != 32) return "malformed static_key proof";
      if (*pub != RawEd25519Public(trust)) return "unregistered static key";
      *challenge = json{{"nonce", B64(nonce)}}.dump();
      return "";
    }
    case AttestorCheck::kX509Pop: {
      auto chain = ProofCertificates(proof);
      if (chain.empty()) return "malformed x509pop proof";
      if (auto why = ChainsTo(chain, trust); !why.empty()) return why;
      // The leaf's key type names the challenge member. CheckAnswer works it out again from the
      // same certificate, so both sides look under the same name.
      const bool rsa = EVP_PKEY_get_base_id(X509_get0_pubkey(chain[0].get())) == EVP_PKEY_RSA;
      json c = {{rsa ? "rsa_signature" : "ecdsa_signature", {{"nonce", B64(nonce)}}}};
      *challenge = c.dump();
      return "";
    }
    case AttestorCheck::kKerberos:
      return CheckKerberosProof(trust, proof, challenge);
    case AttestorCheck::kSshPop: {
      Key host;
      if (auto why = HostKeyOfProof(trust, proof, &host); !why.empty()) return why;
      *challenge = json{{"nonce", B64(nonce)}}.dump();
      return "";
    }
    case AttestorCheck::kHttpChallenge: {
      auto p = Parse(proof);
      if (!p || !(*p)["hostname"].is_string() || !(*p)["port"].is_number_integer()) return "malformed http_dns proof";
      if (!trust.empty() && proof != trust) return "unexpected http_dns proof";
      // Raw bytes, so the fetch must give them back exactly.
      *challenge = nonce;
      return "";
    }
    case AttestorCheck::kTpmDevID:
      return CheckTpmDevIDProof(trust, proof, challenge);
    case AttestorCheck::kTpmEK:
      return CheckTpmEKProof(proof, challenge);
    case AttestorCheck::kAzureIMDS: {
      auto p = Parse(proof);
      if (!p || !(*p)["tenant_domain"].is_string() || (*p)["tenant_domain"].get<std::string>().empty()) {
        return "malformed azure_imds proof";
      }
      if (!trust.empty() && (*p)["tenant_domain"] != trust) return "unexpected tenant domain";
      *challenge = json{{"nonce", Hex(nonce)}}.dump();
      return "";
    }
  }
  return "unknown check";
}

// Except for Kerberos, trust is not consulted here, so the proof must be the very one
// CheckProofAndChallenge accepted; its key is read again but not compared with the trusted one
// again.
std::string CheckAnswer(AttestorCheck check, const std::string& proof, const std::string& challenge,
                        const std::string& answer, bool fast_ed25519ph, const std::string& trust) {
  // Not JSON: the nonce is raw bytes, the answer an AP-REQ.
  if (check == AttestorCheck::kKerberos) return CheckKerberosAnswer(trust, proof, challenge, answer);
  if (check == AttestorCheck::kHttpChallenge) return CheckHttpChallenge(proof, challenge, answer);
  auto c = Parse(challenge);
  auto a = Parse(answer);
  if (!c || !a) return "malformed challenge or answer";
  switch (check) {
    case AttestorCheck::kEcho:
      return "not a checked attestor";
    case AttestorCheck::kStaticKey: {
      auto p = Parse(proof);
      auto pub = p ? Field(*p, "public_key") : std::nullopt;
      auto server = Field(*c, "nonce");
      auto agent = Field(*a, "agent_nonce");
      auto sig = Field(*a, "signature");
      // NodeVerify gets the message already joined, agent nonce first, while VerifyProof takes the
      // two nonces separately with the server's first. The flag picks the in-process check over
      // starting node.
      if (!pub || !server || !agent || !sig || agent->size() != 32) return "malformed static_key answer";
      // The signed message: agent nonce, then server nonce (no extra data).
      const bool ok = fast_ed25519ph ? clusterversionkey::VerifyProof(
                                           std::span(reinterpret_cast<const uint8_t*>(pub->data()), pub->size()),
                                           *server, *agent, "", *sig)
                                     : NodeVerify(*pub, *agent + *server, *sig);
      if (!ok) return "static_key signature does not verify";
      return "";
    }
    case AttestorCheck::kX509Pop: {
      auto chain = ProofCertificates(proof);
      if (chain.empty()) return "malformed x509pop proof";
      EVP_PKEY* key = X509_get0_pubkey(chain[0].get());
      const bool rsa = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
      const json& cs = (*c)[rsa ? "rsa_signature" : "ecdsa_signature"];
      const json& as = (*a)[rsa ? "rsa_signature" : "ecdsa_signature"];
      // Looking up a missing name adds a null member to the object. The references cs and as stay
      // valid through that, because this JSON type keeps its members in a std::map.
      if (!(*a)[rsa ? "ecdsa_signature" : "rsa_signature"].is_null()) return "answer for the other key kind";
      auto server = Field(cs, "nonce");
      auto agent = Field(as, "nonce");
      if (!server || !agent || agent->size() != 32) return "malformed x509pop answer";
      // Here the server's nonce comes first, the reverse of static_key.
      const std::string d = Sha256(*server + *agent);
      if (rsa) {
        auto sig = Field(as, "signature");
        if (!sig || !VerifyDigest(key, d, *sig, true)) return "x509pop RSA-PSS signature does not verify";
      } else {
        auto r = Field(as, "r");
        auto s = Field(as, "s");
        // Each half must be a minimal big-endian number, so 00 7f is refused where 7f is accepted.
        if (!r || !s || (!r->empty() && (*r)[0] == '\0') || (!s->empty() && (*s)[0] == '\0')) {
          return "malformed ECDSA halves";
        }
        if (!VerifyDigest(key, d, EcdsaDer(*r, *s), false)) return "x509pop ECDSA signature does not verify";
      }
      return "";
    }
    case AttestorCheck::kKerberos:
      return "unreachable";
    case AttestorCheck::kSshPop: {
      // The proof was checked against the CA at login; only the host key is
      // needed now.
      Key host;
      const size_t sp = proof.find(' ');
      // The size test keeps the subtraction below from wrapping, and the 2 stands for the space
      // and the final newline. With sp at 32 and a proof of 38 characters, 38 - 32 - 2 = 4 base64
      // characters are decoded.
      if (sp == std::string::npos || proof.size() < sp + 2) return "malformed ssh_pop proof";
      auto der = Unb64(proof.substr(sp + 1, proof.size() - sp - 2));
      if (!der) return "malformed ssh_pop proof";
      Wire w{*der};
      std::string_view inner, nonce;
      if (!w.Str(&inner) || !w.Str(&nonce)) return "malformed ssh_pop proof";
      std::string_view base = inner.substr(0, inner.find("-cert-v01@openssh.com"));
      host = SshPublicKey(base, w);
      auto server = Field(*c, "nonce");
      auto agent = Field(*a, "nonce");
      auto sig = Field(*a, "signature");
      if (!host || !server || !agent || !sig || agent->size() != 32) return "malformed ssh_pop answer";
      // The signed message is the 32-byte digest of both nonces, and the signature scheme then
      // applies its own hash to that.
      if (!SshVerify(host.get(), Sha256(*server + *agent), *sig)) return "ssh_pop signature does not verify";
      return "";
    }
    case AttestorCheck::kHttpChallenge:
      break;  // checked above
    case AttestorCheck::kTpmDevID:
      return CheckTpmDevIDAnswer(proof, challenge, answer);
    case AttestorCheck::kTpmEK:
      return CheckTpmEKAnswer(challenge, answer);
    case AttestorCheck::kAzureIMDS: {
      // The document is base64 around a JSON object of its own, and the nonce to compare sits
      // inside it. It must equal the hex text sent in the challenge.
      auto doc = Field(*a, "document");
      auto signed_doc = doc ? Parse(*doc) : std::nullopt;
      if (!signed_doc || !(*a)["resource_id_hint"].is_string()) return "malformed azure_imds answer";
      if ((*signed_doc)["nonce"] != (*c)["nonce"]) return "attested document for another nonce";
      if ((*a)["resource_id_hint"].get<std::string>().empty()) return "no resource ID hint";
      return "";
    }
  }
  return "unknown check";
}

}  // namespace kelto::centralservice

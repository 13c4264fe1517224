/*
 * Builds a certificate authority, a CT log and a transparency log in memory and renders what they
 * issue as PEM and Sigstore JSON. The constructor makes the keys and the two CA certificates that
 * later calls sign with. A typical run issues a leaf, signs with its key, passes the result
 * through a body builder to Integrate and hands the returned entry to BundleJSON, while
 * TrustedRootJSON supplies the matching public keys. Integrate is the one member that changes
 * state after construction: it grows leaves_, from which tree roots and audit paths are computed.
 */
#include "agent/internal/sigstore/sigstoretest/pki.h"

#include <openssl/ct.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "agent/internal/sigstore/sigverify/certs.h"
#include "agent/internal/sigstore/sigverify/tlog.h"
#include "common/pemutil/openssl.h"

namespace kelto::sigstore::sigstoretest {

using json = nlohmann::json;
using sigverify::Base64Encode;
using sigverify::CertDER;
using sigverify::HexEncode;
using sigverify::InclusionProof;
using sigverify::kOIDIssuerV1;
using sigverify::kOIDIssuerV2;
using sigverify::LeafHash;
using sigverify::NodeHash;
using sigverify::PAE;
using sigverify::PrecertTBS;
using sigverify::PublicKeyDER;
using sigverify::SCTSignedData;
using sigverify::SETPayload;
using sigverify::SHA256;

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

KeyPtr NewECKey() {
  return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free);
}

// Hashes data with SHA-256 and signs it in one step. The first EVP_DigestSign call, with a null
// buffer, only reports the largest possible size; the second signs and stores the true length. A
// DER-encoded ECDSA signature varies by a few bytes, so without the final resize the string could
// end in stray zero bytes.
std::string SignData(EVP_PKEY* key, std::string_view data) {
  const pemutil::Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  size_t len = 0;
  EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  sig.resize(len);
  return sig;
}

// Takes a digest that is already computed, 32 bytes for SHA-256, and does not hash it again.
// Passing the message itself here would not give the signature that SignData makes.
std::string SignDigest(EVP_PKEY* key, std::string_view digest) {
  const pemutil::Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
  EVP_PKEY_sign_init(ctx.get());
  EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
  size_t len = 0;
  EVP_PKEY_sign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
  std::string sig(len, '\0');
  EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
  sig.resize(len);
  return sig;
}

std::string CertPEM(X509* cert) {
  const pemutil::Owned<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  // The memory still belongs to the BIO, so it has to be copied into the string before bio goes
  // out of scope.
  return std::string(p, static_cast<size_t>(n));
}

// Formats in UTC, which the literal Z promises; 0 gives 1970-01-01T00:00:00Z. Those 20 characters
// and the terminator fit the buffer.
std::string FormatRFC3339(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  tm g{};
  gmtime_r(&tt, &g);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &g);
  return buf;
}

namespace {

// Builds an extension from OpenSSL's configuration syntax. A null issuer means self-signed, so
// cert then stands in as its own issuer. The "hash" and "keyid" values are worked out from the
// certificates in the context, so the subject's public key must be set before this is called.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  const pemutil::Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so ext is still freed here; -1 appends at the end.
  X509_add_ext(cert, ext.get(), -1);
}

// Stores value unchanged as the content of a non-critical extension. Any DER wrapping that the
// extension calls for must already be done by the caller.
void AddRawExt(X509* cert, const char* oid, std::string_view value) {
  const pemutil::Owned<ASN1_OBJECT> obj(OBJ_txt2obj(oid, 1));
  const pemutil::Owned<ASN1_OCTET_STRING> os(ASN1_OCTET_STRING_new());
  ASN1_OCTET_STRING_set(os.get(), reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
  const pemutil::Owned<X509_EXTENSION> ext(X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), 0, os.get()));
  X509_add_ext(cert, ext.get(), -1);
}

// Makes a certificate signed by issuer_key. For a self-signed root, pass a null issuer and the
// root's own key as issuer_key.
CertPtr MakeCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, int64_t nb, int64_t na, bool ca) {
  X509* c = X509_new();
  // Version numbers are stored from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(c, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the DER integer within 16 bytes: a first byte of 0xff becomes 0x7f
  // and needs no leading zero byte.
  serial[0] &= 0x7f;
  const pemutil::Owned<BIGNUM> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(c));
  X509_time_adj_ex(X509_getm_notBefore(c), 0, 0, nullptr);
  ASN1_TIME_set(X509_getm_notBefore(c), static_cast<time_t>(nb));
  ASN1_TIME_set(X509_getm_notAfter(c), static_cast<time_t>(na));
  X509_set_pubkey(c, key);
  if (cn) {
    const pemutil::Owned<X509_NAME> name(X509_NAME_new());
    X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("kelto test"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_subject_name(c, name.get());
  }
  // A self-signed certificate copies its own subject, so the subject has to be set before this
  // line.
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(c));
  AddExt(c, issuer, NID_subject_key_identifier, "hash");
  if (issuer) AddExt(c, issuer, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    AddExt(c, issuer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(c, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // The signature covers every field and extension, so it must come after all of them.
  X509_sign(c, issuer_key, EVP_sha256());
  return CertPtr(c, X509_free);
}

// SHA-256 of the DER public key. It serves as the identifier of both logs, and its first four
// bytes become the key hint in checkpoints.
std::string KeyID(EVP_PKEY* key) {
  return SHA256(PublicKeyDER(key));
}

json LogJSON(EVP_PKEY* key, const std::string& id, const char* url) {
  // The validity starts 30 days back and has no end, which matches the start of the CA
  // certificates and covers the default leaf times.
  return {{"baseUrl", url},
          {"hashAlgorithm", "SHA2_256"},
          {"publicKey",
           {{"rawBytes", Base64Encode(PublicKeyDER(key))},
            {"keyDetails", "PKIX_ECDSA_P256_SHA_256"},
            {"validFor", {{"start", FormatRFC3339(UnixNow() - 30 * 86400)}}}}},
          {"logId", {{"keyId", Base64Encode(id)}}}};
}

}  // namespace

PKI::PKI() {
  root_key_ = NewECKey();
  inter_key_ = NewECKey();
  log_key_ = NewECKey();
  ct_key_ = NewECKey();
  wrong_ct_key_ = NewECKey();
  int64_t now = UnixNow();
  // The root has to exist before the intermediate, which takes its issuer name and authority key
  // identifier from it.
  root_ =
      MakeCert("kelto test root", root_key_.get(), nullptr, root_key_.get(), now - 30 * 86400, now + 30 * 86400, true);
  inter_ = MakeCert("kelto test intermediate", inter_key_.get(), root_.get(), root_key_.get(), now - 30 * 86400,
                    now + 30 * 86400, true);
  // The identifiers are hashes of the keys, so they can only be computed once the keys are made.
  log_id_ = KeyID(log_key_.get());
  ct_id_ = KeyID(ct_key_.get());
}

Leaf PKI::IssueLeaf(const LeafOptions& o) const {
  Leaf leaf;
  leaf.key = NewECKey();
  // With the defaults the leaf has already expired: if now is 10000, it is valid from 6400 to
  // 7000. A check of its validity must therefore use a time inside that window, such as the
  // integrated time of a log entry, and not the current time.
  int64_t nb = o.not_before ? o.not_before : UnixNow() - 3600;
  int64_t na = o.not_after ? o.not_after : nb + 600;
  X509* c = X509_new();
  X509_set_version(c, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  const pemutil::Owned<BIGNUM> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(c));
  ASN1_TIME_set(X509_getm_notBefore(c), static_cast<time_t>(nb));
  ASN1_TIME_set(X509_getm_notAfter(c), static_cast<time_t>(na));
  X509_set_pubkey(c, leaf.key.get());
  // No subject name is set, so the identity lives only in the subject alternative name. X.509
  // requires that extension to be critical when the subject is empty.
  X509_set_issuer_name(c, X509_get_subject_name(inter_.get()));
  AddExt(c, inter_.get(), NID_key_usage, "critical,digitalSignature");
  AddExt(c, inter_.get(), NID_ext_key_usage, "codeSigning");
  AddExt(c, inter_.get(), NID_subject_key_identifier, "hash");
  AddExt(c, inter_.get(), NID_authority_key_identifier, "keyid:always");
  std::string san;
  if (!o.email.empty()) san = "email:" + o.email;
  // The comma is added only when an email came first, so either name works alone and both can be
  // given together. With neither, the extension is left out.
  if (!o.uri.empty()) san += (san.empty() ? "URI:" : ",URI:") + o.uri;
  if (!san.empty()) AddExt(c, inter_.get(), NID_subject_alt_name, ("critical," + san).c_str());
  if (!o.issuer.empty()) {
    // The issuer is written twice in different encodings: the first extension holds the bare text,
    // the second a DER UTF8String. The default 19-character issuer takes 19 bytes in the first and
    // 21 in the second, because of the tag and length bytes.
    AddRawExt(c, kOIDIssuerV1, o.issuer);
    const pemutil::Owned<ASN1_UTF8STRING> u(ASN1_UTF8STRING_new());
    ASN1_STRING_set(u.get(), o.issuer.data(), static_cast<int>(o.issuer.size()));
    unsigned char* der = nullptr;
    const int n = i2d_ASN1_UTF8STRING(u.get(), &der);
    // With a null der, i2d allocates the buffer itself, and this owner frees it after AddRawExt
    // has copied the bytes.
    const pemutil::Owned<unsigned char> owned_der(der);
    AddRawExt(c, kOIDIssuerV2, std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
  }
  // This is the final signature when no SCT is wanted. Otherwise it also fills in the signature
  // algorithm inside the signed part, so that PrecertTBS reads the same content the finished
  // certificate will have.
  X509_sign(c, inter_key_.get(), EVP_sha256());
  if (o.sct != LeafOptions::SCT::kNone) {
    // SCT timestamps are in milliseconds. This one falls a second after not_before: 1000 seconds
    // becomes 1001000.
    uint64_t ts = static_cast<uint64_t>(nb) * 1000 + 1000;
    std::string tbs = PrecertTBS(c);
    // The SCT is bound to the issuing CA through the hash of the intermediate's public key, as CT
    // requires for precertificate entries.
    std::string data = SCTSignedData(ts, SHA256(PublicKeyDER(inter_key_.get())), tbs, "");
    // For kWrongKey only the signer changes. The SCT still carries ct_id_, so a verifier finds the
    // log in the trusted root and then fails on the signature, not on an unknown log.
    EVP_PKEY* signer = o.sct == LeafOptions::SCT::kValid ? ct_key_.get() : wrong_ct_key_.get();
    std::string sig = SignData(signer, data);
    SCT* sct = SCT_new();
    SCT_set_version(sct, SCT_VERSION_V1);
    SCT_set_log_entry_type(sct, CT_LOG_ENTRY_TYPE_PRECERT);
    SCT_set1_log_id(sct, reinterpret_cast<const unsigned char*>(ct_id_.data()), ct_id_.size());
    SCT_set_timestamp(sct, ts);
    SCT_set_signature_nid(sct, NID_ecdsa_with_SHA256);
    SCT_set1_signature(sct, reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
    // The list owns the SCT once it is pushed.
    const pemutil::Owned<STACK_OF(SCT)> list(sk_SCT_new_null());
    sk_SCT_push(list.get(), sct);
    X509_add1_ext_i2d(c, NID_ct_precert_scts, list.get(), 0, X509V3_ADD_DEFAULT);
    // Adding the SCT list changed the signed content, so the certificate is signed again. The SCT
    // stays valid because it covers the content without that list.
    X509_sign(c, inter_key_.get(), EVP_sha256());
  }
  leaf.cert = CertPtr(c, X509_free);
  leaf.pem = CertPEM(c);
  return leaf;
}

std::string PKI::ChainPEM() const {
  return CertPEM(inter_.get()) + CertPEM(root_.get());
}

std::string PKI::TrustedRootJSON() const {
  // In nlohmann's brace syntax a list of string-keyed pairs turns into an object, so real lists
  // are spelled json::array to keep their type.
  json ca = {{"subject", {{"organization", "kelto test"}, {"commonName", "kelto test root"}}},
             {"uri", "https://ca.test"},
             {"certChain",
              {{"certificates", json::array({{{"rawBytes", Base64Encode(CertDER(inter_.get()))}},
                                             {{"rawBytes", Base64Encode(CertDER(root_.get()))}}})}}},
             {"validFor", {{"start", FormatRFC3339(UnixNow() - 30 * 86400)}}}};
  json j = {{"mediaType", "application/vnd.dev.sigstore.trustedroot+json;version=0.1"},
            {"tlogs", json::array({LogJSON(log_key_.get(), log_id_, "https://log.test")})},
            {"certificateAuthorities", json::array({ca})},
            {"ctlogs", json::array({LogJSON(ct_key_.get(), ct_id_, "https://ct.test")})},
            {"timestampAuthorities", json::array()}};
  return j.dump();
}

// Merkle tree hash of leaves_ from begin up to but not including end, as in RFC 6962. The range
// must hold at least one leaf, or the recursion has no end.
std::string PKI::MTH(size_t begin, size_t end) const {
  if (end - begin == 1) return leaves_[begin];
  // k becomes the largest power of two below the leaf count: 6 leaves split into 4 and 2, and 4
  // split into 2 and 2.
  size_t k = 1;
  while (k * 2 < end - begin) k *= 2;
  return NodeHash(MTH(begin, begin + k), MTH(begin + k, end));
}

// Audit path for leaf m, where m counts from begin and not from the start of the tree. Siblings
// are appended after the recursion returns, so the order runs from the leaf up. For leaf 5 of 6
// the path is leaf 4, then the hash over leaves 0 to 3.
std::vector<std::string> PKI::Path(size_t m, size_t begin, size_t end) const {
  if (end - begin <= 1) return {};
  size_t k = 1;
  while (k * 2 < end - begin) k *= 2;
  std::vector<std::string> p;
  if (m < k) {
    p = Path(m, begin, begin + k);
    p.push_back(MTH(begin + k, end));
  } else {
    // Subtracting k keeps m relative to the right half, which starts at begin + k.
    p = Path(m - k, begin + k, end);
    p.push_back(MTH(begin, begin + k));
  }
  return p;
}

LogEntry PKI::Integrate(const std::string& body, int64_t integrated_time) {
  // A few earlier entries make the proofs non-trivial.
  while (leaves_.size() < 5) leaves_.push_back(LeafHash("filler " + std::to_string(leaves_.size())));
  // The index is taken before the push and the size after it. The first call gives index 5 in a
  // tree of 6.
  size_t index = leaves_.size();
  leaves_.push_back(LeafHash(body));
  size_t size = leaves_.size();
  LogEntry le;
  auto& e = le.entry;
  e.log_index = static_cast<int64_t>(index);
  e.log_id = log_id_;
  e.integrated_time = integrated_time;
  e.canonicalized_body = body;
  // The body must be JSON with string values for kind and apiVersion; otherwise nlohmann throws.
  json b = json::parse(body);
  e.kind = b["kind"];
  e.version = b["apiVersion"];
  e.signed_entry_timestamp =
      SignData(log_key_.get(), SETPayload(body, integrated_time, HexEncode(log_id_), e.log_index));
  e.has_inclusion_promise = true;
  le.set_base64 = Base64Encode(e.signed_entry_timestamp);
  InclusionProof p;
  p.log_index = e.log_index;
  p.tree_size = static_cast<int64_t>(size);
  // The root and the path use the same size, so they agree with each other. Later calls grow the
  // tree but leave this returned proof as it is.
  p.root_hash = MTH(0, size);
  p.hashes = Path(index, 0, size);
  // Checkpoint text: the log's origin, the tree size and the Base64 root hash, one per line. The
  // signature covers these lines including the last newline.
  std::string note = "log.test - kelto\n" + std::to_string(size) + "\n" + Base64Encode(p.root_hash) + "\n";
  std::string sig = KeyID(log_key_.get()).substr(0, 4) + SignData(log_key_.get(), note);
  // A blank line separates the text from its signature line, which opens with an em dash in UTF-8.
  // The signature blob begins with the four-byte key hint.
  p.checkpoint = note + "\n\xe2\x80\x94 log.test " + Base64Encode(sig) + "\n";
  e.inclusion_proof = std::move(p);
  return le;
}

// Takes the raw digest, not hex. The dump has sorted keys and no spaces, so equal inputs give
// equal bytes; this matters because Integrate hashes and signs the exact text.
std::string PKI::HashedRekordBody(std::string_view artifact_sha256, std::string_view sig, const std::string& cert_pem) {
  json j = {{"apiVersion", "0.0.1"},
            {"kind", "hashedrekord"},
            {"spec",
             {{"data", {{"hash", {{"algorithm", "sha256"}, {"value", HexEncode(artifact_sha256)}}}}},
              {"signature", {{"content", Base64Encode(sig)}, {"publicKey", {{"content", Base64Encode(cert_pem)}}}}}}}};
  return j.dump();
}

// envelopeHash covers the envelope text exactly as passed, while payloadHash covers the decoded
// payload, not its Base64 form.
std::string PKI::DSSEBody(std::string_view envelope_json, std::string_view payload, std::string_view sig,
                          const std::string& cert_pem) {
  json j = {
      {"apiVersion", "0.0.1"},
      {"kind", "dsse"},
      {"spec",
       {{"envelopeHash", {{"algorithm", "sha256"}, {"value", HexEncode(SHA256(envelope_json))}}},
        {"payloadHash", {{"algorithm", "sha256"}, {"value", HexEncode(SHA256(payload))}}},
        {"signatures", json::array({{{"signature", Base64Encode(sig)}, {"verifier", Base64Encode(cert_pem)}}})}}}};
  return j.dump();
}

// Pass 1, 2 or 3 as minor. A 0, for example, would pair the v0.3 media type with a certificate
// chain, which ParseBundle refuses. A null le leaves tlogEntries as an empty list.
std::string PKI::BundleJSON(int minor, const Leaf& leaf, const LogEntry* le, const std::string& dsse_json,
                            std::string_view digest, std::string_view message_sig) {
  json vm;
  if (minor >= 3) {
    vm["certificate"] = {{"rawBytes", Base64Encode(CertDER(leaf.cert.get()))}};
  } else {
    vm["x509CertificateChain"] = {
        {"certificates", json::array({{{"rawBytes", Base64Encode(CertDER(leaf.cert.get()))}}})}};
  }
  vm["tlogEntries"] = json::array();
  if (le) {
    const auto& e = le->entry;
    // 64-bit integers are written as strings, following Protobuf's JSON mapping.
    json entry = {{"logIndex", std::to_string(e.log_index)},
                  {"logId", {{"keyId", Base64Encode(e.log_id)}}},
                  {"kindVersion", {{"kind", e.kind}, {"version", e.version}}},
                  {"integratedTime", std::to_string(e.integrated_time)},
                  {"inclusionPromise", {{"signedEntryTimestamp", Base64Encode(e.signed_entry_timestamp)}}},
                  {"canonicalizedBody", Base64Encode(e.canonicalized_body)}};
    if (e.inclusion_proof) {
      const auto& p = *e.inclusion_proof;
      json hashes = json::array();
      for (const auto& h : p.hashes) hashes.push_back(Base64Encode(h));
      entry["inclusionProof"] = {{"logIndex", std::to_string(p.log_index)},
                                 {"rootHash", Base64Encode(p.root_hash)},
                                 {"treeSize", std::to_string(p.tree_size)},
                                 {"hashes", hashes},
                                 {"checkpoint", {{"envelope", p.checkpoint}}}};
    }
    vm["tlogEntries"].push_back(entry);
  }
  const char* media = minor == 1   ? "application/vnd.dev.sigstore.bundle+json;version=0.1"
                      : minor == 2 ? "application/vnd.dev.sigstore.bundle+json;version=0.2"
                                   : "application/vnd.dev.sigstore.bundle.v0.3+json";
  json j = {{"mediaType", media}, {"verificationMaterial", vm}};
  // A non-empty envelope takes precedence, and digest and message_sig are then ignored. Exactly
  // one of the two content forms is written, as ParseBundle demands.
  if (!dsse_json.empty()) {
    j["dsseEnvelope"] = json::parse(dsse_json);
  } else {
    j["messageSignature"] = {{"messageDigest", {{"algorithm", "SHA2_256"}, {"digest", Base64Encode(digest)}}},
                             {"signature", Base64Encode(message_sig)}};
  }
  return j.dump();
}

// Signs the PAE of the raw statement and not its Base64 form. payload and sig must not be null;
// they return the raw bytes, which DSSEBody takes as arguments.
std::string SignedStatement(EVP_PKEY* key, const std::string& predicate_type, const std::string& digest_hex,
                            std::string* payload, std::string* sig) {
  json st = {{"_type", "https://in-toto.io/Statement/v1"},
             {"subject", json::array({{{"name", "image"}, {"digest", {{"sha256", digest_hex}}}}})},
             {"predicateType", predicate_type},
             {"predicate", json::object()}};
  *payload = st.dump();
  *sig = SignData(key, PAE("application/vnd.in-toto+json", *payload));
  json env = {{"payload", Base64Encode(*payload)},
              {"payloadType", "application/vnd.in-toto+json"},
              {"signatures", json::array({{{"sig", Base64Encode(*sig)}, {"keyid", ""}}})}};
  return env.dump();
}

}  // namespace kelto::sigstore::sigstoretest

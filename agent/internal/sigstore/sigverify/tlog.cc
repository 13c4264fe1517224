/*
 * Checks a transparency-log entry in two independent ways: that the log vouches for it, and that
 * its body records the expected signature. VerifySET covers the first with a signature over the
 * entry's fields; VerifyInclusionProof does so by hashing the body up to a root and then requiring
 * a checkpoint signed by the log for that root. CheckEntryBody covers the second by comparing the
 * body with a BodyBinding. Neither half implies the other, so a caller needs both. Hashes and
 * signatures are handled as raw bytes and become hex or base64 just where JSON or checkpoint text
 * requires it.
 */
#include "agent/internal/sigstore/sigverify/tlog.h"

#include <nlohmann/json.hpp>

namespace kelto::sigstore::sigverify {
namespace {

using json = nlohmann::json;

// Returns a pointer into j, valid only while j lives, or null as soon as a key is missing or a
// parent is not an object.
const json* Path(const json& j, std::initializer_list<const char*> keys) {
  const json* cur = &j;
  for (const char* k : keys) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// Turns a missing or non-string value into empty text, so callers can compare without checking the
// JSON type first.
std::string Str(const json* j) {
  return j && j->is_string() ? j->get<std::string>() : std::string();
}

// The recorded PEM may hold a certificate or a bare public key. Comparing DER makes PEM line
// breaks irrelevant; if certificates are present, the first one decides and the key is not tried.
bool SameCertOrKey(std::string_view b64_pem, X509* cert) {
  std::string pem;
  if (!cert || !Base64Decode(b64_pem, &pem)) return false;
  auto certs = ParseCertsPEM(pem);
  if (!certs.empty()) return CertDER(certs[0].get()) == CertDER(cert);
  auto key = ParsePublicKeyPEM(pem);
  if (!key) return false;
  // Borrowed from cert, so it must not be freed here.
  EVP_PKEY* ck = X509_get0_pubkey(cert);
  return ck && PublicKeyDER(key.get()) == PublicKeyDER(ck);
}

// Takes want as raw bytes and compares it as hex text, so the recorded digest must use the same
// letter case as HexEncode.
bool HashMatches(const json* h, const std::string& want) {
  return h && Str(Path(*h, {"algorithm"})) == "sha256" && Str(Path(*h, {"value"})) == HexEncode(want);
}

}  // namespace

std::string SETPayload(std::string_view body, int64_t integrated_time, std::string_view log_id_hex, int64_t log_index) {
  // Canonical JSON: keys sorted, no spaces.
  json j;
  // The default nlohmann object sorts its keys and dump() without an indent adds no spaces, which
  // keeps the bytes reproducible. Body "hi", time 1000, log "ab" and index 7 give
  // {"body":"aGk=","integratedTime":1000,"logID":"ab","logIndex":7}.
  j["body"] = Base64Encode(body);
  j["integratedTime"] = integrated_time;
  j["logID"] = std::string(log_id_hex);
  j["logIndex"] = log_index;
  return j.dump();
}

xerrors::Error VerifySET(const TransparencyLog& log, const TlogEntry& e) {
  if (e.signed_entry_timestamp.empty()) return xerrors::New("entry has no signed entry timestamp");
  auto payload = SETPayload(e.canonicalized_body, e.integrated_time, HexEncode(e.log_id), e.log_index);
  if (!VerifySignature(log.key.get(), payload, e.signed_entry_timestamp)) {
    return xerrors::New("signed entry timestamp does not verify with the log's key");
  }
  return {};
}

std::string LeafHash(std::string_view body) {
  // The zero byte marks a leaf and NodeHash uses one, so an inner node can't pass as a leaf. The
  // count constructor is needed because the literal "\0" would convert to an empty string.
  std::string in(1, '\0');
  in += body;
  return SHA256(in);
}

std::string NodeHash(std::string_view left, std::string_view right) {
  std::string in(1, '\1');
  in += left;
  in += right;
  return SHA256(in);
}

// Climbs from the leaf to the root, with fn as the node's position on a level and sn as the last
// position there. For index 5 of 6 both start at 5: the first hash joins on the left and leaves 2
// and 2, the second joins on the left and leaves 0 and 0.
bool VerifyInclusion(int64_t index, int64_t tree_size, std::string_view leaf_hash,
                     const std::vector<std::string>& proof, std::string_view root) {
  // Must come before the casts, which would turn negative values into huge ones.
  if (index < 0 || tree_size <= 0 || index >= tree_size) return false;
  uint64_t fn = static_cast<uint64_t>(index);
  uint64_t sn = static_cast<uint64_t>(tree_size - 1);
  std::string r(leaf_hash);
  for (const auto& p : proof) {
    if (p.size() != 32) return false;
    // The root is already reached, so a further hash means the proof is too long.
    if (sn == 0) return false;
    if ((fn & 1) || fn == sn) {
      r = NodeHash(p, r);
      if (!(fn & 1)) {
        // A last node without a right sibling moves up unchanged, so levels are skipped until it
        // is a right child. Index 16 of 17 drops from 16 to 1 and needs a single hash.
        while (!(fn & 1) && fn != 0) {
          fn >>= 1;
          sn >>= 1;
        }
      }
    } else {
      r = NodeHash(r, p);
    }
    fn >>= 1;
    sn >>= 1;
  }
  // A nonzero sn means the proof stopped short of the root. For a tree of one leaf the proof is
  // empty and the leaf hash must equal the root.
  return sn == 0 && r == root;
}

xerrors::Error VerifyCheckpoint(const TransparencyLog& log, std::string_view note, int64_t tree_size,
                                std::string_view root_hash) {
  auto sep = note.find("\n\n");
  if (sep == std::string_view::npos) return xerrors::New("checkpoint has no signature block");
  // Keeps the first of the two newlines, because the signature covers the text with its final
  // newline. It also means the line loop below finds an end for each line.
  std::string_view text = note.substr(0, sep + 1);
  std::string_view sigs = note.substr(sep + 2);
  // The first three lines: origin, size, root.
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    auto nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  if (lines.size() < 3 || lines[0].empty()) return xerrors::New("checkpoint is malformed");
  if (lines[1] != std::to_string(tree_size)) return xerrors::New("checkpoint is for another tree size");
  std::string root;
  if (!Base64Decode(lines[2], &root) || root != root_hash) return xerrors::New("checkpoint is for another root hash");
  const std::string_view dash = "\xe2\x80\x94 ";
  bool verified = false;
  for (size_t start = 0; start < sigs.size() && !verified;) {
    auto nl = sigs.find('\n', start);
    if (nl == std::string_view::npos) break;
    auto line = sigs.substr(start, nl - start);
    start = nl + 1;
    if (line.substr(0, dash.size()) != dash) return xerrors::New("checkpoint signature line is malformed");
    line.remove_prefix(dash.size());
    // "<key name> <base64>"; key names hold no spaces.
    auto sp = line.find(' ');
    // A badly formed line fails the whole checkpoint, whereas an undecodable or too short
    // signature is just skipped.
    if (sp == 0 || sp == std::string_view::npos || line.find(' ', sp + 1) != std::string_view::npos) {
      return xerrors::New("checkpoint signature line is malformed");
    }
    std::string raw;
    if (!Base64Decode(line.substr(sp + 1), &raw) || raw.size() < 5) continue;
    // Drops the four-byte hint in front of the signature. Lines from other signers fail with this
    // log's key, and the loop moves on to the next.
    verified = VerifySignature(log.key.get(), text, std::string_view(raw).substr(4));
  }
  if (!verified) return xerrors::New("checkpoint is not signed by the log");
  return {};
}

xerrors::Error VerifyInclusionProof(const TransparencyLog& log, const TlogEntry& e) {
  if (!e.inclusion_proof) return xerrors::New("entry has no inclusion proof");
  const auto& p = *e.inclusion_proof;
  // Uses the index within the proof's own tree, a separate field from the e.log_index signed in
  // VerifySET. Success ties the body to the claimed root; the checkpoint below ties that root to
  // the log.
  if (!VerifyInclusion(p.log_index, p.tree_size, LeafHash(e.canonicalized_body), p.hashes, p.root_hash)) {
    return xerrors::New("inclusion proof does not lead to the root hash");
  }
  if (p.checkpoint.empty()) return xerrors::New("inclusion proof has no checkpoint");
  if (auto err = VerifyCheckpoint(log, p.checkpoint, p.tree_size, p.root_hash))
    return xerrors::Wrap(err, "verifying checkpoint");
  return {};
}

xerrors::Error CheckBody(std::string_view body, const BodyBinding& want) {
  // With exceptions turned off, bad JSON yields a discarded value instead of a throw.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return xerrors::New("entry body is not a JSON object");
  const std::string kind = Str(Path(j, {"kind"}));
  const std::string version = Str(Path(j, {"apiVersion"}));
  if (kind == "hashedrekord" && version == "0.0.1") {
    // Each kind demands its own hash field in the binding, so a blob entry can't stand in for an
    // envelope or the reverse.
    if (!want.artifact_hash) return xerrors::New("entry records a signed blob, expected an envelope");
    if (!HashMatches(Path(j, {"spec", "data", "hash"}), *want.artifact_hash)) {
      return xerrors::New("entry records another artifact digest");
    }
    std::string sig;
    if (!Base64Decode(Str(Path(j, {"spec", "signature", "content"})), &sig) || sig != want.signature) {
      return xerrors::New("entry records another signature");
    }
    if (!SameCertOrKey(Str(Path(j, {"spec", "signature", "publicKey", "content"})), want.cert)) {
      return xerrors::New("entry records another signing certificate");
    }
    return {};
  }
  if (kind == "dsse" && version == "0.0.1") {
    if (!want.payload_hash) return xerrors::New("entry records an envelope, expected a signed blob");
    if (!HashMatches(Path(j, {"spec", "payloadHash"}), *want.payload_hash)) {
      return xerrors::New("entry records another payload digest");
    }
    const json* sigs = Path(j, {"spec", "signatures"});
    if (sigs && sigs->is_array()) {
      for (const auto& s : *sigs) {
        std::string sig;
        // Signature and verifier must match within the same element; a match spread over two
        // signers does not count.
        if (Base64Decode(Str(Path(s, {"signature"})), &sig) && sig == want.signature &&
            SameCertOrKey(Str(Path(s, {"verifier"})), want.cert)) {
          return {};
        }
      }
    }
    return xerrors::New("entry records another signature or signing certificate");
  }
  if (kind == "intoto" && version == "0.0.2") {
    if (!want.payload_hash) return xerrors::New("entry records an envelope, expected a signed blob");
    if (!HashMatches(Path(j, {"spec", "content", "payloadHash"}), *want.payload_hash)) {
      return xerrors::New("entry records another payload digest");
    }
    const json* sigs = Path(j, {"spec", "content", "envelope", "signatures"});
    if (sigs && sigs->is_array()) {
      for (const auto& s : *sigs) {
        if (SameCertOrKey(Str(Path(s, {"publicKey"})), want.cert)) return {};
      }
    }
    return xerrors::New("entry records another signing certificate");
  }
  // Kind and version are matched as a pair, so a known kind with another version, such as dsse
  // 0.0.2, ends here too.
  return xerrors::Newf("unsupported entry kind %q version %q", kind, version);
}

xerrors::Error CheckEntryBody(const TlogEntry& e, const BodyBinding& want) {
  return CheckBody(e.canonicalized_body, want);
}

}  // namespace kelto::sigstore::sigverify

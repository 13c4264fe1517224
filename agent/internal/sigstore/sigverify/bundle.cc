/*
 * Turns Sigstore bundle and DSSE envelope JSON into structs and builds the byte string that DSSE
 * signatures cover. ParseBundle first fixes the minor version from the media type, since that
 * decides which certificate form and which log evidence are acceptable, then reads certificates,
 * log entries and the signed content. The checks concern shape and encoding; comparing signatures,
 * hashes and proofs is left to callers. ParseBundle writes its output only on success, whereas
 * ParseDSSEEnvelope fills the caller's struct as it goes.
 */
#include "agent/internal/sigstore/sigverify/bundle.h"

#include <nlohmann/json.hpp>

namespace kelto::sigstore::sigverify {
namespace {

using json = nlohmann::json;

// Treats a missing key and an explicit null alike, and finds nothing in a value that is not an
// object. The pointer refers into j and is valid only while that document lives.
const json* Field(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// Protobuf's JSON form writes 64-bit integers as strings; numbers are
// accepted too.
bool Int64(const json& j, const char* key, int64_t* out, bool required = true) {
  // When the field is optional and absent, the call succeeds and *out keeps its earlier value.
  const json* v = Field(j, key);
  if (!v) return !required;
  if (v->is_number_integer()) {
    *out = v->get<int64_t>();
    // Refuses negative numbers, and also unsigned ones above the int64 maximum, which turn
    // negative in the conversion.
    return *out >= 0;
  }
  if (!v->is_string()) return false;
  const auto& s = v->get_ref<const std::string&>();
  if (s.empty() || s.size() > 19) return false;
  int64_t r = 0;
  for (char c : s) {
    // Only digits pass, so "-1", "+1" and "1.5" are refused.
    if (c < '0' || c > '9') return false;
    r = r * 10 + (c - '0');
  }
  *out = r;
  return true;
}

// Fails on a value that is not a string or not Base64, even when the field is optional; required
// only settles what absence means.
bool B64(const json& j, const char* key, std::string* out, bool required = true) {
  const json* v = Field(j, key);
  if (!v) return !required;
  return v->is_string() && Base64Decode(v->get_ref<const std::string&>(), out);
}

// A default-constructed Error means success, which is why callers can test the result directly in
// an if.
xerrors::Error ParseCert(const json& j, CertPtr* out) {
  std::string der;
  if (!j.is_object() || !B64(j, "rawBytes", &der)) return xerrors::New("certificate has no rawBytes");
  *out = ParseCertDER(der);
  if (!*out) return xerrors::New("certificate is not valid DER");
  return {};
}

// May leave e partly filled on error, so the caller should discard it then, as ParseBundle does.
xerrors::Error ParseEntry(const json& j, TlogEntry* e) {
  if (!j.is_object()) return xerrors::New("tlog entry is not an object");
  if (!Int64(j, "logIndex", &e->log_index)) return xerrors::New("tlog entry has no valid logIndex");
  const json* id = Field(j, "logId");
  if (!id || !id->is_object() || !B64(*id, "keyId", &e->log_id)) return xerrors::New("tlog entry has no logId");
  const json* kv = Field(j, "kindVersion");
  if (!kv || !kv->is_object()) return xerrors::New("tlog entry has no kindVersion");
  // A missing or non-string kind or version is not an error here; the field just stays empty.
  if (auto k = Field(*kv, "kind"); k && k->is_string()) e->kind = k->get<std::string>();
  if (auto v = Field(*kv, "version"); v && v->is_string()) e->version = v->get<std::string>();
  // Optional: without it integrated_time stays 0.
  if (!Int64(j, "integratedTime", &e->integrated_time, false))
    return xerrors::New("tlog entry has an invalid integratedTime");
  if (const json* p = Field(j, "inclusionPromise")) {
    if (!p->is_object() || !B64(*p, "signedEntryTimestamp", &e->signed_entry_timestamp)) {
      return xerrors::New("inclusion promise has no signedEntryTimestamp");
    }
    // Set only after the timestamp has decoded, so the flag implies that signed_entry_timestamp
    // was read.
    e->has_inclusion_promise = true;
  }
  if (const json* p = Field(j, "inclusionProof")) {
    if (!p->is_object()) return xerrors::New("inclusion proof is not an object");
    InclusionProof proof;
    if (!Int64(*p, "logIndex", &proof.log_index) || !Int64(*p, "treeSize", &proof.tree_size) ||
        !B64(*p, "rootHash", &proof.root_hash)) {
      return xerrors::New("inclusion proof is incomplete");
    }
    if (const json* hs = Field(*p, "hashes")) {
      // Tree sizes fit in 63 bits, so an audit path needs at most 63 hashes and the cap excludes
      // no well-formed proof. The list itself may be absent, since a tree with a single leaf has
      // an empty path.
      if (!hs->is_array() || hs->size() > 64) return xerrors::New("inclusion proof hashes are invalid");
      for (const auto& h : *hs) {
        std::string b;
        if (!h.is_string() || !Base64Decode(h.get_ref<const std::string&>(), &b)) {
          return xerrors::New("inclusion proof hash is not Base64");
        }
        proof.hashes.push_back(std::move(b));
      }
    }
    // A missing checkpoint is let through and stays empty, because whether one is needed depends
    // on the bundle version, which ParseBundle checks.
    const json* cp = Field(*p, "checkpoint");
    if (cp) {
      const json* env = cp->is_object() ? Field(*cp, "envelope") : nullptr;
      if (!env || !env->is_string()) return xerrors::New("checkpoint has no envelope");
      proof.checkpoint = env->get<std::string>();
    }
    e->inclusion_proof = std::move(proof);
  }
  if (!B64(j, "canonicalizedBody", &e->canonicalized_body)) return xerrors::New("tlog entry has no canonicalizedBody");
  return {};
}

}  // namespace

// Returns an empty string when there is no signature at all. Envelope signatures after the first
// are not reported.
std::string Bundle::Signature() const {
  if (message_signature) return message_signature->signature;
  if (dsse && !dsse->signatures.empty()) return dsse->signatures[0];
  return {};
}

// The byte lengths mark where each part ends, so no two type and payload pairs share an encoding.
// Type "a" with payload "hi" gives "DSSEv1 1 a 2 hi".
std::string PAE(std::string_view type, std::string_view payload) {
  std::string out = "DSSEv1 ";
  out += std::to_string(type.size());
  out += ' ';
  out += type;
  out += ' ';
  out += std::to_string(payload.size());
  out += ' ';
  out += payload;
  return out;
}

static xerrors::Error ParseEnvelopeJSON(const json& d, DSSEEnvelope* env) {
  if (!d.is_object()) return xerrors::New("DSSE envelope is not an object");
  const json* pt = Field(d, "payloadType");
  if (!pt || !pt->is_string()) return xerrors::New("DSSE envelope has no payloadType");
  env->payload_type = pt->get<std::string>();
  if (!B64(d, "payload", &env->payload)) return xerrors::New("DSSE envelope has no payload");
  const json* sigs = Field(d, "signatures");
  if (!sigs || !sigs->is_array() || sigs->empty()) return xerrors::New("DSSE envelope has no signatures");
  for (const auto& s : *sigs) {
    std::string b;
    if (!s.is_object() || !B64(s, "sig", &b)) return xerrors::New("DSSE signature is not Base64");
    // Signatures are appended, so env should start out empty. Other members of the signature
    // object, such as keyid, are ignored.
    env->signatures.push_back(std::move(b));
  }
  return {};
}

xerrors::Error ParseDSSEEnvelope(std::string_view text, DSSEEnvelope* out) {
  // With exceptions turned off, malformed text yields a discarded value, which the next line turns
  // into an error.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return xerrors::New("DSSE envelope is not JSON");
  return ParseEnvelopeJSON(j, out);
}

xerrors::Error ParseBundle(std::string_view text, Bundle* out) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return xerrors::New("bundle is not a JSON object");
  // Everything is collected in a local and moved to *out at the end, so a failed parse leaves the
  // caller's bundle untouched.
  Bundle b;
  const json* mt = Field(j, "mediaType");
  if (!mt || !mt->is_string()) return xerrors::New("bundle has no media type");
  const auto& media = mt->get_ref<const std::string&>();
  if (media == kBundleMediaType01) {
    b.minor_version = 1;
  } else if (media == kBundleMediaType02) {
    b.minor_version = 2;
  } else if (media == kBundleMediaType03 || media == kBundleMediaType03Alt) {
    b.minor_version = 3;
  } else {
    // The version is taken only from these exact strings; a media type with different spacing or
    // parameters is refused.
    return xerrors::Newf("unsupported bundle media type %q", media);
  }
  const json* vm = Field(j, "verificationMaterial");
  if (!vm || !vm->is_object()) return xerrors::New("bundle has no verification material");
  // A null chain counts as absent, so the single certificate is then tried. If neither is present,
  // certs stays empty without an error, and a caller must check before using the first one.
  if (const json* chain = Field(*vm, "x509CertificateChain")) {
    if (b.minor_version >= 3) return xerrors::New("a v0.3 bundle carries a single certificate, not a chain");
    const json* certs = chain->is_object() ? Field(*chain, "certificates") : nullptr;
    if (!certs || !certs->is_array() || certs->empty() || certs->size() > 10) {
      return xerrors::New("certificate chain is empty or invalid");
    }
    for (const auto& c : *certs) {
      CertPtr cert;
      if (auto err = ParseCert(c, &cert)) return err;
      b.certs.push_back(std::move(cert));
    }
  } else if (const json* cert = Field(*vm, "certificate")) {
    CertPtr c;
    if (auto err = ParseCert(*cert, &c)) return err;
    b.certs.push_back(std::move(c));
  }
  if (const json* entries = Field(*vm, "tlogEntries")) {
    if (!entries->is_array() || entries->size() > 16) return xerrors::New("tlogEntries is not a list");
    for (const auto& e : *entries) {
      TlogEntry entry;
      if (auto err = ParseEntry(e, &entry)) return err;
      // Later bundle versions must carry the proof that older ones could
      // leave to the promise alone.
      if (b.minor_version >= 2 && (!entry.inclusion_proof || entry.inclusion_proof->checkpoint.empty())) {
        return xerrors::New("tlog entry has no inclusion proof with a checkpoint");
      }
      // In v0.1 the promise is mandatory and the proof optional, the reverse of the later
      // versions.
      if (b.minor_version == 1 && !entry.has_inclusion_promise)
        return xerrors::New("tlog entry has no inclusion promise");
      b.tlog_entries.push_back(std::move(entry));
    }
  }
  const json* ms = Field(j, "messageSignature");
  const json* dsse = Field(j, "dsseEnvelope");
  // The two tests are equal both when neither is present and when both are, so this one comparison
  // refuses both cases.
  if ((ms != nullptr) == (dsse != nullptr))
    return xerrors::New("bundle must hold exactly one of a message signature and a DSSE envelope");
  if (ms) {
    Bundle::MessageSignature m;
    if (!ms->is_object() || !B64(*ms, "signature", &m.signature))
      return xerrors::New("message signature has no signature");
    // The digest is optional; without it digest and digest_algorithm stay empty.
    if (const json* md = Field(*ms, "messageDigest")) {
      if (!md->is_object() || !B64(*md, "digest", &m.digest)) return xerrors::New("message digest is invalid");
      if (auto a = Field(*md, "algorithm"); a && a->is_string()) m.digest_algorithm = a->get<std::string>();
    }
    b.message_signature = std::move(m);
  } else {
    DSSEEnvelope env;
    if (auto err = ParseEnvelopeJSON(*dsse, &env)) return err;
    b.dsse = std::move(env);
  }
  *out = std::move(b);
  return {};
}

}  // namespace kelto::sigstore::sigverify

/*
 * Follows a TUF repository from a starting root to signed target files. Refresh walks the chain in
 * a fixed order, root, timestamp, snapshot, targets, because each step supplies the keys or the
 * version number that the next one is checked against. GetTarget then uses the targets metadata to
 * check a file from the cache or the network. Verified documents live in Client::State and are
 * also written to the cache directory, so a later run can detect rollbacks and can work without
 * the repository. FetchTrustedRoot joins the two calls for one file.
 */
#include "agent/internal/sigstore/tuf/tuf.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "agent/internal/sigstore/sigverify/encoding.h"
#include "common/core/scope.h"
#include "common/fileutil/fileutil.h"

namespace kelto::sigstore::tuf {

using json = nlohmann::json;
namespace fs = std::filesystem;
using sigverify::KeyPtr;

namespace {

// Writes the byte form that TUF signatures cover: no spaces, sorted keys and integers only. It
// recurses through arrays and objects, and clears *ok on a value it cannot express but never sets
// it, so the caller must start it at true.
void AppendCanonical(const json& j, std::string& out, bool* ok) {
  switch (j.type()) {
    case json::value_t::null:
      out += "null";
      break;
    case json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      break;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      out += j.dump();
      break;
    case json::value_t::string: {
      out += '"';
      for (char c : j.get_ref<const std::string&>()) {
        // Only the quote and the backslash are escaped. Other characters, line breaks included, go
        // out as raw bytes, unlike in ordinary JSON; using dump() here would change the bytes of
        // PEM keys and break their signatures.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
      break;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ',';
        first = false;
        AppendCanonical(e, out, ok);
      }
      out += ']';
      break;
    }
    case json::value_t::object: {
      // nlohmann keeps object keys sorted by byte value.
      out += '{';
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ',';
        first = false;
        // The key is wrapped as a JSON string so that it gets the same quoting and escaping as a
        // value.
        AppendCanonical(json(it.key()), out, ok);
        out += ':';
        AppendCanonical(it.value(), out, ok);
      }
      out += '}';
      break;
    }
    default:
      *ok = false;  // floats have no canonical form
  }
}

// On failure the returned text is incomplete, so callers must look at *ok before using it.
std::string Canonical(const json& j, bool* ok) {
  std::string out;
  *ok = true;
  AppendCanonical(j, out, ok);
  return out;
}

struct Role {
  std::vector<std::string> keyids;
  int threshold = 1;
};

// One parsed metadata document of any role. Parsing says nothing about signatures or expiry; those
// are checked separately.
struct Metadata {
  json doc;  // the whole document
  std::string raw;
  std::string type;
  int64_t version = 0;
  int64_t expires = 0;
  // Needs a document that passed ParseMetadata, because const access to a missing key is undefined
  // in nlohmann. The reference points into doc and lives only as long as this object does.
  const json& signed_part() const { return doc["signed"]; }
};

// Metadata plus the keys and roles taken from it. A version of 0 means no root is loaded yet,
// since ParseMetadata refuses versions below 1.
struct Root {
  Metadata md;
  std::map<std::string, KeyPtr> keys;
  std::map<std::string, Role> roles;
  bool consistent_snapshot = false;
};

// Checks only the fields that all roles share. The wanted type must match so that a document
// signed for one role cannot stand in for another, which matters where roles share keys.
xerrors::Error ParseMetadata(const std::string& raw, const std::string& want_type, Metadata* out) {
  Metadata m;
  m.raw = raw;
  m.doc = json::parse(raw, nullptr, false);
  if (m.doc.is_discarded() || !m.doc.is_object() || !m.doc.contains("signed") || !m.doc["signed"].is_object() ||
      !m.doc.contains("signatures") || !m.doc["signatures"].is_array()) {
    return xerrors::Newf("%s metadata is malformed", want_type);
  }
  const json& s = m.doc["signed"];
  if (!s.contains("_type") || !s["_type"].is_string() || s["_type"] != want_type) {
    return xerrors::Newf("metadata is not of type %q", want_type);
  }
  m.type = want_type;
  if (!s.contains("version") || !s["version"].is_number_integer() || s["version"].get<int64_t>() < 1) {
    return xerrors::Newf("%s metadata has no valid version", want_type);
  }
  m.version = s["version"].get<int64_t>();
  if (!s.contains("expires") || !s["expires"].is_string() ||
      !sigverify::ParseRFC3339(s["expires"].get<std::string>(), &m.expires)) {
    return xerrors::Newf("%s metadata has no valid expiry", want_type);
  }
  *out = std::move(m);
  return {};
}

// Ed25519 keys are given as 32 raw bytes in hex, so 64 characters; ECDSA and RSA keys are tried as
// PEM and then as hex-encoded DER. Anything else gives null, which ParseRoot takes as a key to
// leave out.
KeyPtr ParseKey(const json& k) {
  if (!k.is_object() || !k.contains("keyval") || !k["keyval"].is_object() || !k["keyval"].contains("public") ||
      !k["keyval"]["public"].is_string() || !k.contains("keytype") || !k["keytype"].is_string()) {
    return nullptr;
  }
  const std::string type = k["keytype"];
  const std::string pub = k["keyval"]["public"];
  if (type == "ed25519") {
    std::string raw;
    if (!sigverify::HexDecode(pub, &raw) || raw.size() != 32) return nullptr;
    EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    return p ? KeyPtr(p, EVP_PKEY_free) : nullptr;
  }
  if (type == "ecdsa" || type == "ecdsa-sha2-nistp256" || type == "rsa") {
    auto key = sigverify::ParsePublicKeyPEM(pub);
    if (key) return key;
    std::string der;
    if (sigverify::HexDecode(pub, &der)) return sigverify::ParsePublicKeyDER(der);
  }
  return nullptr;
}

xerrors::Error ParseRoot(const std::string& raw, Root* out) {
  Root r;
  if (auto err = ParseMetadata(raw, "root", &r.md)) return err;
  const json& s = r.md.signed_part();
  if (!s.contains("keys") || !s["keys"].is_object() || !s.contains("roles") || !s["roles"].is_object()) {
    return xerrors::New("root metadata has no keys or roles");
  }
  for (auto& [id, k] : s["keys"].items()) {
    // A key of an unknown kind is dropped instead of failing the root. Its signatures then do not
    // count, and a role with threshold 3 and 5 keys can still be met by the other 4.
    if (auto key = ParseKey(k)) r.keys[id] = std::move(key);
  }
  // All four top-level roles must be present, which is what lets CheckSignatures look a role up
  // with at(). Other roles are ignored.
  for (const char* name : {"root", "timestamp", "snapshot", "targets"}) {
    if (!s["roles"].contains(name) || !s["roles"][name].is_object())
      return xerrors::Newf("root metadata lacks role %s", name);
    const json& role = s["roles"][name];
    Role ro;
    if (!role.contains("threshold") || !role["threshold"].is_number_integer() || role["threshold"].get<int64_t>() < 1) {
      return xerrors::Newf("role %s has no valid threshold", name);
    }
    ro.threshold = role["threshold"].get<int>();
    if (!role.contains("keyids") || !role["keyids"].is_array()) return xerrors::Newf("role %s has no keys", name);
    for (const auto& id : role["keyids"]) {
      if (id.is_string()) ro.keyids.push_back(id.get<std::string>());
    }
    r.roles[name] = std::move(ro);
  }
  r.consistent_snapshot = s.value("consistent_snapshot", false);
  *out = std::move(r);
  return {};
}

// Whether at least the role's threshold of its distinct keys signed md.
xerrors::Error CheckSignatures(const Root& root, const std::string& role_name, const Metadata& md) {
  const Role& role = root.roles.at(role_name);
  bool ok = true;
  // The signed bytes are rebuilt from the parsed document, so the whitespace of the received file
  // does not matter.
  std::string signed_bytes = Canonical(md.signed_part(), &ok);
  if (!ok) return xerrors::Newf("%s metadata has no canonical form", md.type);
  std::set<std::string> good;
  for (const auto& sig : md.doc["signatures"]) {
    if (!sig.is_object() || !sig.contains("keyid") || !sig["keyid"].is_string() || !sig.contains("sig") ||
        !sig["sig"].is_string()) {
      continue;
    }
    const std::string id = sig["keyid"];
    // Keys outside the role do not count, and neither does a key that has already counted: two
    // valid signatures from one key and one from another make 2, which misses a threshold of 3.
    // Bad or malformed signatures are passed over, not treated as errors.
    if (std::find(role.keyids.begin(), role.keyids.end(), id) == role.keyids.end() || good.count(id)) continue;
    auto key = root.keys.find(id);
    if (key == root.keys.end()) continue;
    std::string raw;
    if (!sigverify::HexDecode(sig["sig"].get<std::string>(), &raw)) continue;
    if (sigverify::VerifySignature(key->second.get(), signed_bytes, raw)) good.insert(id);
  }
  if (static_cast<int>(good.size()) < role.threshold) {
    return xerrors::Newf("%s metadata has %d valid signatures of role %s, needs %d", md.type, good.size(), role_name,
                         role.threshold);
  }
  return {};
}

// The cache is only a help, so failures here are ignored and an empty dir turns it off. The name
// may hold a subdirectory, as in targets/ files, hence the parent directory is created first.
void WriteFile(const std::string& dir, const std::string& name, const std::string& data) {
  if (dir.empty()) return;
  std::error_code ec;
  fs::create_directories(fs::path(dir + "/" + name).parent_path(), ec);
  std::string tmp = dir + "/" + name + ".tmp";
  {
    // The inner block closes the stream, and so flushes it, before the rename puts the new file in
    // place of the old one.
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return;
    f << data;
  }
  fs::rename(tmp, dir + "/" + name, ec);
}

std::string HexSHA(std::string_view data, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return sigverify::HexEncode(std::string_view(reinterpret_cast<char*>(out), n));
}

// Checks length and hashes of a meta or target entry; at least one known
// hash must be given when `need_hash`.
xerrors::Error CheckFile(const json& entry, const std::string& data, bool need_hash, const std::string& what) {
  if (entry.contains("length")) {
    if (!entry["length"].is_number_integer() || entry["length"].get<int64_t>() != static_cast<int64_t>(data.size())) {
      return xerrors::Newf("%s has the wrong length", what);
    }
  }
  int checked = 0;
  if (entry.contains("hashes") && entry["hashes"].is_object()) {
    for (auto& [alg, want] : entry["hashes"].items()) {
      // Unknown algorithms are skipped, but each known one that is listed must match. An entry
      // with a right sha256 and a wrong sha512 fails.
      const EVP_MD* md = alg == "sha256" ? EVP_sha256() : alg == "sha512" ? EVP_sha512() : nullptr;
      if (!md) continue;
      if (!want.is_string() || HexSHA(data, md) != want.get<std::string>())
        return xerrors::Newf("%s has the wrong %s hash", what, alg);
      ++checked;
    }
  }
  // Metadata files may come without hashes because their own signatures are checked as well. For a
  // target file the hash is the only tie to signed data, so GetTarget insists on one.
  if (need_hash && checked == 0) return xerrors::Newf("%s has no known hash to check", what);
  return {};
}

}  // namespace

std::string CanonicalJSON(const std::string& json_text, bool* ok) {
  json j = json::parse(json_text, nullptr, false);
  if (j.is_discarded()) {
    *ok = false;
    return {};
  }
  return Canonical(j, ok);
}

// What the client has accepted so far. It lasts from one Refresh to the next and gives the
// versions that new metadata is compared with. No lock guards it, so calls on one Client must not
// overlap.
struct Client::State {
  Root root;
  std::optional<Metadata> timestamp, snapshot, targets;
};

Client::Client(Options opts) : opts_(std::move(opts)), state_(std::make_unique<State>()) {
  httpclient::Options h;
  h.tls = opts_.tls;
  // One HTTP client serves both metadata and targets, so it gets the larger limit; Fetch applies
  // the exact cap for each request.
  h.max_response_bytes = std::max(opts_.max_metadata_bytes, opts_.max_target_bytes);
  http_ = httpclient::Client(h);
}

// Defined here because destroying state_ needs the complete State type.
Client::~Client() = default;

namespace {

// Trailing slashes are removed from the base URL so that the path is joined with exactly one. When
// not_found is null, a missing file is an ordinary error; when it is given, a missing file returns
// success with the flag set and *out untouched.
xerrors::Error Fetch(const xcontext::Context& ctx, const httpclient::Client& http, const Options& o,
                     const std::string& path, int64_t cap, std::string* out, bool* not_found) {
  if (not_found) *not_found = false;
  httpclient::Response resp;
  std::string base = o.repository_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (auto err = http.Do(ctx, {.url = base + "/" + path}, &resp)) return err;
  // Some object stores answer 403 instead of 404 for a missing object, so both mean that the file
  // is not there.
  if ((resp.status == 404 || resp.status == 403) && not_found) {
    *not_found = true;
    return {};
  }
  if (resp.status != 200) return xerrors::Newf("fetching %s: status %d", path, resp.status);
  if (static_cast<int64_t>(resp.body.size()) > cap)
    return xerrors::Newf("fetching %s: larger than %d bytes", path, cap);
  *out = std::move(resp.body);
  return {};
}

}  // namespace

xerrors::Error Client::Refresh(const xcontext::Context& parent) {
  // One deadline covers the whole refresh, not each request.
  auto [ctx, cancel] = xcontext::WithTimeout(parent, opts_.timeout);
  const core::ScopeGuard release(cancel);
  State& st = *state_;
  // The starting root: the given one, or a newer one kept from earlier runs.
  if (st.root.md.version == 0) {
    if (auto err = ParseRoot(opts_.initial_root, &st.root)) return xerrors::Wrap(err, "initial root");
    // The starting root must meet its own root threshold, which catches a damaged or incomplete
    // document before its keys are used.
    if (auto err = CheckSignatures(st.root, "root", st.root.md)) return xerrors::Wrap(err, "initial root");
    std::string cached;
    Root c;
    if (!opts_.cache_dir.empty() && !fileutil::ReadFile(opts_.cache_dir + "/root.json", &cached) &&
        !ParseRoot(cached, &c) && !CheckSignatures(c, "root", c.md) && c.md.version > st.root.md.version) {
      st.root = std::move(c);
    }
    for (auto [name, slot] :
         {std::pair{"timestamp", &st.timestamp}, {"snapshot", &st.snapshot}, {"targets", &st.targets}}) {
      // Cached files count only if the current root's keys signed them; others are ignored and
      // fetched again. Expiry is not looked at here, because even expired metadata still shows
      // which versions have been seen.
      Metadata m;
      if (!opts_.cache_dir.empty() && !fileutil::ReadFile(opts_.cache_dir + "/" + name + ".json", &cached) &&
          !ParseMetadata(cached, name, &m) && !CheckSignatures(st.root, name, m)) {
        *slot = std::move(m);
      }
    }
  }
  // Read once, so that all expiry checks of this refresh use the same moment.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(opts_.clock.Now().time_since_epoch()).count();

  // Root rotations: each new root is signed by the old root's keys and its
  // own, and numbered one up.
  for (int i = 0; i < opts_.max_root_rotations; ++i) {
    std::string raw;
    bool missing = false;
    const int64_t next = st.root.md.version + 1;
    if (auto err =
            Fetch(ctx, http_, opts_, std::to_string(next) + ".root.json", opts_.max_metadata_bytes, &raw, &missing)) {
      return err;
    }
    if (missing) break;
    Root r;
    if (auto err = ParseRoot(raw, &r)) return err;
    // The old root's signatures pass trust on to the new one; the new root's own signatures show
    // that its keys can meet the threshold it sets. Both are needed before st.root is replaced.
    if (auto err = CheckSignatures(st.root, "root", r.md))
      return xerrors::Wrap(err, "new root not signed by the trusted root");
    if (auto err = CheckSignatures(r, "root", r.md)) return xerrors::Wrap(err, "new root not signed by itself");
    if (r.md.version != next) return xerrors::Newf("root version %d, expected %d", r.md.version, next);
    st.root = std::move(r);
    // Keys of the other roles may have changed: earlier metadata is
    // checked again from scratch.
    st.timestamp.reset();
    st.snapshot.reset();
    st.targets.reset();
    WriteFile(opts_.cache_dir, "root.json", raw);
  }
  // Checked only after the rotations, since an expired root may still lead to a current one.
  // Metadata that expires exactly now already counts as expired.
  if (st.root.md.expires <= now) return xerrors::New("root metadata has expired");

  // Timestamp.
  std::string raw;
  // The timestamp is fetched under a fixed name without a version, because nothing else says which
  // version is the latest.
  if (auto err = Fetch(ctx, http_, opts_, "timestamp.json", opts_.max_metadata_bytes, &raw, nullptr)) return err;
  Metadata ts;
  if (auto err = ParseMetadata(raw, "timestamp", &ts)) return err;
  if (auto err = CheckSignatures(st.root, "timestamp", ts)) return err;
  // This will point into the document held by ts, so ts has to stay alive until the snapshot has
  // been checked.
  const json* snap_meta = nullptr;
  if (ts.signed_part().contains("meta") && ts.signed_part()["meta"].is_object() &&
      ts.signed_part()["meta"].contains("snapshot.json")) {
    snap_meta = &ts.signed_part()["meta"]["snapshot.json"];
  }
  if (!snap_meta || !snap_meta->is_object() || !snap_meta->contains("version") ||
      !(*snap_meta)["version"].is_number_integer()) {
    return xerrors::New("timestamp metadata names no snapshot version");
  }
  const int64_t snap_version = (*snap_meta)["version"].get<int64_t>();
  if (st.timestamp) {
    // An equal version is fine, a lower one is not: with version 40 held, 40 passes and 39 is
    // refused. The snapshot version it names follows the same rule.
    if (ts.version < st.timestamp->version) return xerrors::New("timestamp metadata rolled back");
    auto old = st.timestamp->signed_part()["meta"]["snapshot.json"].value("version", int64_t{0});
    if (snap_version < old) return xerrors::New("snapshot version rolled back");
  }
  if (ts.expires <= now) return xerrors::New("timestamp metadata has expired");
  st.timestamp = ts;
  WriteFile(opts_.cache_dir, "timestamp.json", raw);

  // Snapshot.
  if (!st.snapshot || st.snapshot->version != snap_version) {
    // With consistent snapshots, version 7 is fetched as 7.snapshot.json, so a repository update
    // during the refresh cannot mix versions.
    std::string path = st.root.consistent_snapshot ? std::to_string(snap_version) + ".snapshot.json" : "snapshot.json";
    if (auto err = Fetch(ctx, http_, opts_, path, opts_.max_metadata_bytes, &raw, nullptr)) return err;
    if (auto err = CheckFile(*snap_meta, raw, false, "snapshot metadata")) return err;
    Metadata sn;
    if (auto err = ParseMetadata(raw, "snapshot", &sn)) return err;
    if (auto err = CheckSignatures(st.root, "snapshot", sn)) return err;
    // The timestamp decides which snapshot is current, so a validly signed one with another
    // version is refused.
    if (sn.version != snap_version)
      return xerrors::Newf("snapshot version %d, timestamp names %d", sn.version, snap_version);
    if (st.snapshot && st.snapshot->signed_part().contains("meta")) {
      // Compared with the snapshot held before, no listed file may vanish or go down in version;
      // new names are allowed.
      for (auto& [name, old] : st.snapshot->signed_part()["meta"].items()) {
        const auto& meta = sn.signed_part()["meta"];
        if (!meta.contains(name)) return xerrors::Newf("snapshot metadata dropped %s", name);
        if (meta[name].value("version", int64_t{0}) < old.value("version", int64_t{0})) {
          return xerrors::Newf("%s version rolled back", name);
        }
      }
    }
    st.snapshot = sn;
    WriteFile(opts_.cache_dir, "snapshot.json", raw);
  }
  // Outside the block above, so a snapshot that was kept because its version had not changed is
  // tested for expiry too.
  if (st.snapshot->expires <= now) return xerrors::New("snapshot metadata has expired");

  // Targets.
  const json& smeta = st.snapshot->signed_part()["meta"];
  if (!smeta.is_object() || !smeta.contains("targets.json") || !smeta["targets.json"].is_object() ||
      !smeta["targets.json"].contains("version")) {
    return xerrors::New("snapshot metadata names no targets version");
  }
  const int64_t targets_version = smeta["targets.json"]["version"].get<int64_t>();
  // The same steps as for the snapshot, now with the version that the snapshot names. An unchanged
  // version saves the download.
  if (!st.targets || st.targets->version != targets_version) {
    std::string path = st.root.consistent_snapshot ? std::to_string(targets_version) + ".targets.json" : "targets.json";
    if (auto err = Fetch(ctx, http_, opts_, path, opts_.max_metadata_bytes, &raw, nullptr)) return err;
    if (auto err = CheckFile(smeta["targets.json"], raw, false, "targets metadata")) return err;
    Metadata tg;
    if (auto err = ParseMetadata(raw, "targets", &tg)) return err;
    if (auto err = CheckSignatures(st.root, "targets", tg)) return err;
    if (tg.version != targets_version)
      return xerrors::Newf("targets version %d, snapshot names %d", tg.version, targets_version);
    st.targets = tg;
    WriteFile(opts_.cache_dir, "targets.json", raw);
  }
  if (st.targets->expires <= now) return xerrors::New("targets metadata has expired");
  return {};
}

// Works only from metadata already in the state and never refreshes it, so Refresh must have run
// first. *out is written only with data that matches the signed entry.
xerrors::Error Client::GetTarget(const xcontext::Context& parent, const std::string& name, std::string* out) {
  State& st = *state_;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(opts_.clock.Now().time_since_epoch()).count();
  if (!st.targets || !st.snapshot || !st.timestamp) return xerrors::New("no targets metadata");
  // Expiry is tested again here because time may have passed since the refresh, or the refresh may
  // have failed and left only cached metadata.
  for (const Metadata* m : {&*st.timestamp, &*st.snapshot, &*st.targets}) {
    if (m->expires <= now) return xerrors::Newf("%s metadata has expired", m->type);
  }
  const json& targets = st.targets->signed_part()["targets"];
  if (!targets.is_object() || !targets.contains(name) || !targets[name].is_object()) {
    return xerrors::Newf("target %q is not in the top-level targets metadata", name);
  }
  const json& entry = targets[name];
  std::string data;
  // A cached file is used only if it still matches the current entry, so a changed target or a
  // damaged copy leads to a new download.
  if (!opts_.cache_dir.empty() && !fileutil::ReadFile(opts_.cache_dir + "/targets/" + name, &data) &&
      !CheckFile(entry, data, true, "cached target")) {
    *out = std::move(data);
    return {};
  }
  // The name becomes part of a URL and of the path that the download is stored under, so
  // separators and dot-dot are refused.
  if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
    return xerrors::Newf("target name %q is not a plain file name", name);
  }
  std::string path = "targets/" + name;
  if (st.root.consistent_snapshot) {
    if (!entry.contains("hashes") || !entry["hashes"].is_object() || !entry["hashes"].contains("sha256") ||
        !entry["hashes"]["sha256"].is_string()) {
      return xerrors::Newf("target %q has no SHA-256 hash", name);
    }
    // With consistent snapshots the SHA-256 goes in front of the name: trusted_root.json with hash
    // ab12... is fetched as targets/ab12....trusted_root.json. The cache keeps the plain name.
    path = "targets/" + entry["hashes"]["sha256"].get<std::string>() + "." + name;
  }
  auto [ctx, cancel] = xcontext::WithTimeout(parent, opts_.timeout);
  const core::ScopeGuard release(cancel);
  if (auto err = Fetch(ctx, http_, opts_, path, opts_.max_target_bytes, &data, nullptr)) return err;
  // Checked before the write, so downloaded data reaches neither the cache nor the caller unless
  // it matches.
  if (auto err = CheckFile(entry, data, true, "target " + name)) return err;
  WriteFile(opts_.cache_dir, "targets/" + name, data);
  *out = std::move(data);
  return {};
}

// Each call builds a new Client, so only the cache directory carries anything over between calls.
xerrors::Error FetchTrustedRoot(const xcontext::Context& ctx, const Options& opts, std::string* out) {
  Client c(opts);
  // Even a failed refresh can leave usable state, since cached metadata is loaded before the first
  // request. GetTarget can then still succeed if the timestamp, snapshot and targets metadata are
  // present and unexpired.
  auto err = c.Refresh(ctx);
  if (!err) return c.GetTarget(ctx, "trusted_root.json", out);
  // Unreachable repository: the cached copies serve while they are valid.
  if (auto cached = c.GetTarget(ctx, "trusted_root.json", out); !cached) return {};
  // When the fallback fails too, the refresh error is the one reported, as it is the cause.
  return xerrors::Wrap(err, "refreshing TUF metadata");
}

}  // namespace kelto::sigstore::tuf

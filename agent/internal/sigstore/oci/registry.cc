/*
 * Reads manifests, blobs and referrer lists from a container registry over HTTPS. The public calls
 * go through Fetch, which sends the request with the authorization kept for the repository and, on
 * a 401, has Authorize turn the challenge into a new one before a second try. Contents requested
 * by digest are hashed and compared before they are handed out. The kept authorizations are shared
 * between calls and guarded by mu_, and HTTP statuses other than 401 are left to Fetch's callers.
 */
#include "agent/internal/sigstore/oci/registry.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "common/core/base64.h"

namespace kelto::sigstore::oci {
namespace {

using json = nlohmann::json;

// The size cap belongs to the client, so the Registry keeps one client for each kind of answer.
httpclient::Client MakeClient(const RegistryOptions& o, int64_t cap) {
  httpclient::Options h;
  h.tls = o.tls;
  h.max_response_bytes = cap;
  return httpclient::Client(h);
}

// Parses `Bearer realm="...",service="...",scope="..."`.
bool ParseChallenge(std::string_view h, std::string* scheme, std::map<std::string, std::string>* params) {
  // A header without a space is a scheme alone; substr then takes the whole text and params stays
  // empty.
  auto sp = h.find(' ');
  *scheme = std::string(h.substr(0, sp));
  // Scheme and parameter names are case-insensitive in HTTP, so both are lowered before they are
  // compared or stored.
  for (auto& c : *scheme) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (sp == std::string_view::npos) return true;
  std::string_view rest = h.substr(sp + 1);
  while (!rest.empty()) {
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == ',')) rest.remove_prefix(1);
    auto eq = rest.find('=');
    // Trailing text without "=" is ignored, not treated as malformed.
    if (eq == std::string_view::npos) break;
    std::string key(rest.substr(0, eq));
    for (auto& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    rest.remove_prefix(eq + 1);
    std::string value;
    if (!rest.empty() && rest[0] == '"') {
      rest.remove_prefix(1);
      while (!rest.empty() && rest[0] != '"') {
        // Drops the backslash and takes the next character as it is, so an escaped quote does not
        // end the value.
        if (rest[0] == '\\' && rest.size() > 1) rest.remove_prefix(1);
        value += rest[0];
        rest.remove_prefix(1);
      }
      // The text ran out before the closing quote, so the value may be cut short and the challenge
      // is refused.
      if (rest.empty()) return false;
      rest.remove_prefix(1);
    } else {
      auto end = rest.find(',');
      value = std::string(rest.substr(0, end));
      // The comma stays in rest and is skipped at the top of the next round.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    (*params)[key] = value;
  }
  return true;
}

const char* kManifestAccept =
    "application/vnd.oci.image.manifest.v1+json, application/vnd.oci.image.index.v1+json, "
    "application/vnd.docker.distribution.manifest.v2+json, "
    "application/vnd.docker.distribution.manifest.list.v2+json";

}  // namespace

// One shared value that callers test for with xerrors::Is; the "%w" in the messages below keeps it
// findable.
const xerrors::Error& ErrNotFound() {
  static const xerrors::Error e = xerrors::Sentinel("not found in registry");
  return e;
}

// Each byte gives two lower-case digits, high half first: 0x3f becomes "3f". The 32 bytes make the
// 64 digits ValidDigest expects, so digests can be compared as plain strings.
std::string SHA256Digest(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// The clients are built from opts_, because opts has been moved from by then. Members are
// initialized in the order of their declaration, so opts_ has to be declared before the clients.
Registry::Registry(RegistryOptions opts)
    : opts_(std::move(opts)),
      manifests_(MakeClient(opts_, opts_.max_manifest_bytes)),
      blobs_(MakeClient(opts_, opts_.max_blob_bytes)),
      tokens_(MakeClient(opts_, opts_.max_token_bytes)) {}

// Docker Hub serves its API from another host than the one its references name. The swap is made
// for the URL alone; credentials are still looked up under ref.registry.
std::string Registry::BaseURL(const Reference& ref) const {
  std::string host = ref.registry == kDefaultRegistry ? std::string("registry-1.docker.io") : ref.registry;
  return "https://" + host + "/v2/" + ref.repository;
}

// Answers a WWW-Authenticate challenge with a complete Authorization value in *header, which is
// set on success only. "Basic" is built from the credentials at hand, while "bearer" takes a
// request to the token service named by the realm.
xerrors::Error Registry::Authorize(const xcontext::Context& ctx, const Reference& ref, const std::string& challenge,
                                   std::string* header) const {
  std::string scheme;
  std::map<std::string, std::string> params;
  if (!ParseChallenge(challenge, &scheme, &params)) return xerrors::Newf("malformed challenge %q", challenge);
  std::optional<Credentials> creds;
  // Without a keychain, or when it finds nothing, creds stays empty and a bearer token is
  // requested anonymously.
  if (opts_.keychain) {
    if (auto err = opts_.keychain->Resolve(ctx, ref.registry, &creds))
      return xerrors::Wrap(err, "resolving credentials");
  }
  if (scheme == "basic") {
    if (!creds || creds->username.empty())
      return xerrors::Newf("registry %s asks for credentials and none are configured", ref.registry);
    *header = "Basic " + core::Base64Encode(creds->username + ":" + creds->password);
    return {};
  }
  if (scheme != "bearer") return xerrors::Newf("unsupported authentication scheme %q", scheme);
  // A missing realm is read as an empty string, which the HTTPS check refuses.
  auto realm = params["realm"];
  // Credentials and tokens never travel in clear.
  if (realm.rfind("https://", 0) != 0) return xerrors::Newf("token realm %q is not an HTTPS address", realm);
  // Falls back to read access on this one repository when the challenge names no scope.
  std::string scope = params.count("scope") ? params["scope"] : "repository:" + ref.repository + ":pull";
  httpclient::Request req;
  httpclient::Response resp;
  // An identity token takes precedence over a user name and password. It is exchanged by POST,
  // which keeps it in the body and out of the URL.
  if (creds && !creds->identity_token.empty()) {
    req.method = "POST";
    req.url = realm;
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    req.body =
        "grant_type=refresh_token&client_id=kelto-agent&service=" + httpclient::PercentEscape(params["service"]) +
        "&scope=" + httpclient::PercentEscape(scope) +
        "&refresh_token=" + httpclient::PercentEscape(creds->identity_token);
  } else {
    req.url = realm + (realm.find('?') == std::string::npos ? "?" : "&") + "scope=" + httpclient::PercentEscape(scope);
    if (params.count("service")) req.url += "&service=" + httpclient::PercentEscape(params["service"]);
    if (creds && !creds->username.empty()) {
      req.headers.emplace_back("Authorization", "Basic " + core::Base64Encode(creds->username + ":" + creds->password));
    }
  }
  if (auto err = tokens_.Do(ctx, req, &resp)) return xerrors::Wrap(err, "fetching registry token");
  if (resp.status != 200) return xerrors::Newf("fetching registry token: status %d", resp.status);
  json j = json::parse(resp.body, nullptr, false);
  std::string token;
  if (j.is_object()) {
    if (auto t = j.find("token"); t != j.end() && t->is_string()) token = t->get<std::string>();
    // Token services use either name; "access_token" counts only when "token" gave nothing.
    if (auto t = j.find("access_token"); token.empty() && t != j.end() && t->is_string()) token = t->get<std::string>();
  }
  if (token.empty()) return xerrors::New("fetching registry token: answer has no token");
  *header = "Bearer " + token;
  return {};
}

// Success means that an answer came back, whatever its status, so callers must check resp->status
// themselves.
xerrors::Error Registry::Fetch(const xcontext::Context& ctx, const Reference& ref, const std::string& path,
                               const httpclient::Headers& headers, const httpclient::Client& client,
                               httpclient::Response* resp) const {
  // The key is registry and repository together, because a token's scope usually covers a single
  // repository.
  const std::string key = ref.Context();
  std::string auth;
  {
    // The lock covers the copy and not the requests below. Two threads may therefore both fetch a
    // token for the same key; the later one simply replaces the other.
    std::lock_guard lk(mu_);
    if (auto it = auth_.find(key); it != auth_.end()) auth = it->second;
  }
  // The first try uses the kept authorization, if there is one. An expired token gets a 401 like a
  // missing one and is renewed the same way; a second 401 goes back to the caller.
  for (int attempt = 0; attempt < 2; ++attempt) {
    httpclient::Request req;
    req.url = BaseURL(ref) + path;
    req.headers = headers;
    if (!auth.empty()) req.headers.emplace_back("Authorization", auth);
    if (auto err = client.Do(ctx, req, resp)) return err;
    if (resp->status != 401 || attempt == 1) break;
    auto challenge = resp->Header("WWW-Authenticate");
    if (!challenge) break;
    if (auto err = Authorize(ctx, ref, std::string(*challenge), &auth)) return err;
    std::lock_guard lk(mu_);
    auth_[key] = auth;
  }
  return {};
}

xerrors::Error Registry::GetManifest(const xcontext::Context& ctx, const Reference& ref, const std::string& identifier,
                                     Manifest* manifest, std::string* raw, std::string* digest) const {
  httpclient::Response resp;
  if (auto err = Fetch(ctx, ref, "/manifests/" + identifier, {{"Accept", kManifestAccept}}, manifests_, &resp)) {
    return xerrors::Wrapf(err, "fetching manifest %s@%s", ref.Context(), identifier);
  }
  if (resp.status == 404) return xerrors::Newf("manifest %s@%s: %w", ref.Context(), identifier, ErrNotFound());
  if (resp.status != 200)
    return xerrors::Newf("fetching manifest %s@%s: status %d", ref.Context(), identifier, resp.status);
  std::string got = SHA256Digest(resp.body);
  // A tag promises no particular content, so the comparison applies to digests only. It comes
  // before parsing, so a body that does not match is not interpreted.
  if (ValidDigest(identifier) && got != identifier) {
    return xerrors::Newf("manifest %s@%s: content has digest %s", ref.Context(), identifier, got);
  }
  if (auto err = ParseManifest(resp.body, resp.Header("Content-Type").value_or(""), manifest)) {
    return xerrors::Wrapf(err, "manifest %s@%s", ref.Context(), identifier);
  }
  // The body is moved out last, after hashing and parsing have read it.
  if (raw) *raw = std::move(resp.body);
  if (digest) *digest = got;
  return {};
}

xerrors::Error Registry::GetBlob(const xcontext::Context& ctx, const Reference& ref, const std::string& digest,
                                 std::string* out) const {
  // Checked before the digest becomes part of the URL path.
  if (!ValidDigest(digest)) return xerrors::Newf("invalid blob digest %q", digest);
  httpclient::Response resp;
  if (auto err = Fetch(ctx, ref, "/blobs/" + digest, {}, blobs_, &resp)) {
    return xerrors::Wrapf(err, "fetching blob %s@%s", ref.Context(), digest);
  }
  // Registries hand blobs out from elsewhere (a CDN, object storage) by
  // redirecting; the registry token is not for those hosts.
  std::string url = BaseURL(ref) + "/blobs/" + digest;
  // Follows up to five redirects; a sixth one ends in the status error. 304 is left out because it
  // is not a redirect.
  for (int hops = 0; resp.status >= 300 && resp.status < 400 && resp.status != 304; ++hops) {
    auto loc = resp.Header("Location");
    if (!loc || hops >= 5) return xerrors::Newf("fetching blob %s@%s: status %d", ref.Context(), digest, resp.status);
    std::string next(*loc);
    if (next.rfind("/", 0) == 0) {
      auto host_end = url.find('/', url.find("://") + 3);
      next = url.substr(0, host_end) + next;
    }
    if (next.rfind("https://", 0) != 0)
      return xerrors::Newf("blob %s@%s: redirect to %q is not HTTPS", ref.Context(), digest, next);
    // Kept up to date so that a later Location without a host is resolved against the latest host,
    // not the registry.
    url = next;
    // Goes to the client directly and not through Fetch, which would add the registry's
    // authorization.
    if (auto err = blobs_.Do(ctx, {.url = url}, &resp))
      return xerrors::Wrapf(err, "fetching blob %s@%s", ref.Context(), digest);
  }
  if (resp.status == 404) return xerrors::Newf("blob %s@%s: %w", ref.Context(), digest, ErrNotFound());
  if (resp.status != 200) return xerrors::Newf("fetching blob %s@%s: status %d", ref.Context(), digest, resp.status);
  // ValidDigest accepts sha512 as well, but the hash computed here is SHA-256, so such a blob
  // cannot be checked and is refused.
  if (digest.rfind("sha256:", 0) != 0) return xerrors::Newf("blob %s: unsupported digest algorithm", digest);
  if (SHA256Digest(resp.body) != digest)
    return xerrors::Newf("blob %s@%s: content does not match its digest", ref.Context(), digest);
  *out = std::move(resp.body);
  return {};
}

// Lists what refers to a digest, first through the referrers endpoint and, on a 404, through the
// index stored under a tag derived from the digest. The descriptors are returned as listed, with
// no filter on their type.
xerrors::Error Registry::Referrers(const xcontext::Context& ctx, const Reference& ref, const std::string& digest,
                                   std::vector<Descriptor>* out) const {
  // Cleared first, so that an error or an early return leaves an empty list and not the results of
  // an earlier call.
  out->clear();
  if (!ValidDigest(digest)) return xerrors::Newf("invalid digest %q", digest);
  httpclient::Response resp;
  if (auto err = Fetch(ctx, ref, "/referrers/" + digest, {{"Accept", std::string(kOCIIndex)}}, manifests_, &resp)) {
    return xerrors::Wrapf(err, "listing referrers of %s@%s", ref.Context(), digest);
  }
  Manifest index;
  if (resp.status == 200) {
    // Passing the index type here makes an answer without a "mediaType" count as an index.
    if (auto err = ParseManifest(resp.body, kOCIIndex, &index)) return xerrors::Wrap(err, "referrers index");
  } else if (resp.status == 404) {
    std::string tag = digest;
    // "sha256:ab..." becomes "sha256-ab...", since a tag cannot contain a colon.
    tag[tag.find(':')] = '-';
    if (auto err = GetManifest(ctx, ref, tag, &index, nullptr, nullptr)) {
      // Neither the endpoint nor the tag exists, which means no referrers and not a failure.
      if (xerrors::Is(err, ErrNotFound())) return {};
      return err;
    }
    // The tag may name an ordinary image manifest, which lists no referrers.
    if (!index.IsIndex()) return {};
  } else {
    return xerrors::Newf("listing referrers of %s@%s: status %d", ref.Context(), digest, resp.status);
  }
  *out = std::move(index.manifests);
  return {};
}

}  // namespace kelto::sigstore::oci

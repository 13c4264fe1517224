/*
 * Answers key lookups from a map of key sets, one per address, and refreshes a set over HTTPS when
 * it has expired or lacks the key. A lookup takes the set's lock, returns a cached key if it can,
 * and otherwise posts a fetch to the executor or joins the one in flight, then sleeps on the set's
 * condition variable. The fetch finds the key set address by discovery if needed, follows
 * redirects itself, derives a lifetime from the caching headers, and records keys or error under
 * the same lock before it wakes the waiters. Network work runs without a lock held.
 */
#include "agent/internal/jwkscache/manager.h"

#include <algorithm>
#include <ctime>

#include <nlohmann/json.hpp>

#include "agent/internal/jwkscache/url.h"
#include "agent/internal/jwtverify/key.h"

namespace kelto::jwkscache {
namespace {

// Other 3xx codes, such as 304, are not followed; get hands them back and its callers report the
// status.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Takes digits only, so a sign, a space or a fraction fails and *out stays as it was. At most 18
// digits are accepted because the largest such number still fits in int64_t, so the sum below
// cannot overflow.
bool ParseSeconds(std::string_view v, int64_t* out) {
  if (v.empty() || v.size() > 18) return false;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  *out = n;
  return true;
}

// IMF-fixdate (RFC 7231 section 7.1.1.1).
bool ParseHTTPDate(std::string_view v, std::chrono::system_clock::time_point* out) {
  // Zeroed because strptime sets only the fields its format names. The result is read with timegm,
  // which takes it as UTC; mktime would shift it by the local time zone.
  std::tm tm{};
  std::string s(v);
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Text left over after GMT makes the date invalid too.
  if (!end || *end != '\0') return false;
  *out = std::chrono::system_clock::from_time_t(timegm(&tm));
  return true;
}

}  // namespace

const xerrors::Error& ErrKeyNotFound() {
  static const xerrors::Error e = xerrors::Sentinel("key not found in JWKS");
  return e;
}

const xerrors::Error& ErrMetadataDocumentNotFound() {
  static const xerrors::Error e = xerrors::Sentinel("metadata document not found");
  return e;
}

Option WithHTTPTransport(std::shared_ptr<const RoundTripper> transport) {
  // The null check comes first so that the transport set by the constructor stays in use.
  return [transport](JWKManager* m) {
    if (!transport) return;
    m->inner_ = transport;
    // The rewriter holds its own pointer to the old inner transport, so it must be built anew or
    // the change would have no effect.
    m->rebuildTransport();
  };
}

Option WithClock(clock::Clock clk) {
  return [clk](JWKManager* m) { m->clock_ = clk; };
}

Option WithEKSHosts(EKSHostSettings hosts) {
  return [hosts](JWKManager* m) {
    m->eks_hosts_ = hosts;
    m->rebuildTransport();
  };
}

// The transport is built here with the default settings, so a manager without options works;
// options that change its parts build it again.
JWKManager::JWKManager(xlog::ContextLogger log) : log_(std::move(log)), inner_(DefaultTransport()) {
  std::tie(life_, end_life_) = xcontext::WithCancel(xcontext::Context::Background());
  rebuildTransport();
}

JWKManager::~JWKManager() {
  // Cancelling comes before the members are destroyed. The executor then waits for fetches that
  // have been told to stop, not for ones that may run on until kRequestTimeout.
  end_life_();
}

// Replaces transport_ without a lock while fetches read it without one, so this may run only
// before the manager is shared between threads.
void JWKManager::rebuildTransport() {
  transport_ = std::make_shared<EKSURLRewriter>(inner_, log_, eks_hosts_);
}

std::unique_ptr<JWKManager> NewJWKManager(xlog::ContextLogger log, const std::vector<Option>& opts) {
  auto m = std::make_unique<JWKManager>(std::move(log));
  // Options run in the order given, so the later of two that set the same thing wins.
  for (const Option& o : opts) o(m.get());
  return m;
}

xerrors::Error JWKManager::GetKey(const xcontext::Context& ctx, const std::string& address, bool is_jwks,
                                  const std::string& kid, jwtverify::JWK* out) {
  std::shared_ptr<KeySet> set;
  {
    // mu_ guards the map alone and is released before the set's own lock is taken, so a lookup
    // that waits for one issuer does not hold up lookups for others.
    std::lock_guard lk(mu_);
    // The prefix keeps the two uses of one address apart: as a key set and as an issuer it may
    // lead to different keys.
    auto& slot = sets_[(is_jwks ? "jwks " : "issuer ") + address];
    if (!slot) slot = std::make_shared<KeySet>();
    set = slot;
  }
  // Both helpers read the set's fields and must be called with set->mu held.
  auto find = [&]() -> bool {
    // The first key with that identifier, byte for byte.
    for (const auto& k : set->keys) {
      if (k.kid == kid) {
        *out = k;
        return true;
      }
    }
    return false;
  };
  // The answer of the last fetch that ended.
  auto answer = [&]() -> xerrors::Error {
    if (set->last_err) return xerrors::Newf("failed to fetch JWKS from the issuer: %w", set->last_err);
    if (find()) return {};
    return ErrKeyNotFound();
  };

  // Registered before the lock is taken: the callback runs at once when ctx
  // has ended already, and it takes the lock itself.
  xcontext::Registration wake = ctx.AfterFunc([set] {
    // Without the lock, a context could end between a waiter's check of ctx.Done() and its going
    // to sleep, and the wake-up would be lost.
    std::lock_guard lk(set->mu);
    set->cv.notify_all();
  });
  // Declared after wake, so on return the lock is released before the registration is destroyed.
  std::unique_lock lk(set->mu);
  const clock::TimePoint now = clock_.Now();
  // The comparison is strict, so a set with a lifetime of zero has expired as soon as it is stored
  // and is served only through the refetch interval below.
  if (set->have && now < set->expires && find()) return {};
  if (!set->fetching) {
    // Asked too recently: answer from what the last fetch gave.
    if (set->attempted && now - set->last_attempt < kMinRefetchInterval) return answer();
    // A caller that has already given up starts nothing.
    if (auto err = ctx.Err()) return xerrors::Newf("failed to fetch JWKS from the issuer: %w", err);
    // Set under the lock before the work is posted, so callers that arrive meanwhile join this
    // fetch and do not post another.
    set->fetching = true;
    set->attempted = true;
    set->last_attempt = now;
    // The fetch keeps the caller's values (for its log lines) but not its
    // end: it is the issuer's, and ends with the manager at the latest.
    auto [fctx, fcancel] = xcontext::MergeCancel(xcontext::WithoutCancel(ctx), life_);
    // The task holds its own reference to the set and copies of the context and address, because
    // the caller may return before the fetch ends.
    fetchers_.Post([this, set, fctx = fctx, fcancel = fcancel, address, is_jwks] {
      fetch(set, fctx, address, is_jwks);
      fcancel();
    });
  }
  // Read under the lock that fetch needs to record its result, so the fetch this caller waits for
  // cannot have been counted yet.
  const uint64_t seen = set->fetches;
  set->cv.wait(lk, [&] { return set->fetches != seen || ctx.Done(); });
  // If the fetch and the context end together, the fetch's answer is used; the context's error is
  // returned only when no fetch has ended.
  if (set->fetches == seen) return xerrors::Newf("failed to fetch JWKS from the issuer: %w", ctx.Err());
  return answer();
}

void JWKManager::fetch(std::shared_ptr<KeySet> set, xcontext::Context ctx, std::string address, bool is_jwks) {
  std::vector<jwtverify::JWK> keys;
  core::Duration lifetime{0};
  // Runs before the lock is taken, so cached keys of this set can still be served while the issuer
  // is slow.
  xerrors::Error err = getJWKS(ctx, address, is_jwks, &keys, &lifetime);
  std::lock_guard lk(set->mu);
  // The refetch interval counts from the end of a fetch, so a slow issuer is
  // not asked again the moment it answers.
  const clock::TimePoint now = clock_.Now();
  set->last_attempt = now;
  // A success stores an empty error here, which clears the failure of an earlier fetch.
  set->last_err = err;
  // A failed fetch leaves the old keys and their expiry alone, so a key cached before it is still
  // found until the set expires.
  if (!err) {
    set->have = true;
    // The new set replaces the old one whole, so a key the issuer has withdrawn is gone.
    set->keys = std::move(keys);
    set->expires = now + std::min<core::Duration>(lifetime, kMaxKeySetAge);
  }
  set->fetching = false;
  // A counter rather than a flag lets a waiter see that its fetch ended even if the next one has
  // started before it wakes.
  ++set->fetches;
  set->cv.notify_all();
}

xerrors::Error JWKManager::getJWKS(const xcontext::Context& ctx, const std::string& address, bool is_jwks,
                                   std::vector<jwtverify::JWK>* keys, core::Duration* lifetime) const {
  std::string url = address;
  if (!is_jwks) {
    if (auto err = getJWKSEndpoint(ctx, address, &url)) return xerrors::Newf("failed to get JWKS endpoint: %w", err);
  } else if (auto err = ValidateJWKSEndpoint(address, address)) {
    // Keys fetched in the clear would let anyone on the path forge tokens.
    return xerrors::Newf("invalid JWKS address: %w", err);
  }
  httpclient::Response resp;
  if (auto err = get(ctx, url, kMaxKeySetBytes, &resp)) return xerrors::Wrap(err, "failed to get JWKS");
  if (resp.status != 200) return xerrors::Newf("received status %d from JWKS endpoint", resp.status);
  // The keys are parsed before the lifetime is worked out, so caching headers do not matter for a
  // body that fails.
  if (auto err = jwtverify::ParseJWKS(resp.body, keys)) return err;
  *lifetime = cacheLifetime(ctx, address, resp);
  return {};
}

xerrors::Error JWKManager::getJWKSEndpoint(const xcontext::Context& ctx, const std::string& issuer,
                                           std::string* out) const {
  if (issuer.empty()) return xerrors::New("issuer cannot be empty");
  std::string base = issuer;
  while (!base.empty() && base.back() == '/') base.pop_back();
  URLParts parts;
  if (ParseURL(base, &parts) || parts.scheme != "https")
    return xerrors::Newf("issuer must be an https URL, got %q", issuer);
  std::string jwks_uri;
  if (auto err = fetchMetadata(ctx, base + "/.well-known/openid-configuration", &jwks_uri)) return err;
  // The document chooses this address itself, so it is checked before any request goes there.
  if (auto err = ValidateJWKSEndpoint(base, jwks_uri))
    return xerrors::Newf("failed to validate JWKS endpoint: %w", err);
  *out = jwks_uri;
  return {};
}

xerrors::Error JWKManager::fetchMetadata(const xcontext::Context& ctx, const std::string& url,
                                         std::string* jwks_uri) const {
  httpclient::Response resp;
  if (auto err = get(ctx, url, kMaxMetadataBytes, &resp)) return xerrors::Wrap(err, "failed to get issuer metadata");
  if (resp.status == 404) return xerrors::Newf("%w at %s", ErrMetadataDocumentNotFound(), url);
  if (resp.status != 200) return xerrors::Newf("got non-200 response when getting issuer metadata: %d", resp.status);
  // A blank body counts as a document without the member, so the caller reports a missing jwks_uri
  // rather than a JSON error.
  if (resp.body.find_first_not_of(" \t\r\n") == std::string::npos) {
    jwks_uri->clear();
    return {};
  }
  nlohmann::json doc;
  if (auto err = jwtverify::DecodeFirstValue(resp.body, &doc)) return err;
  // A JSON null leaves *jwks_uri as it was passed in, which is empty when getJWKSEndpoint calls.
  if (doc.is_null()) return {};
  if (!doc.is_object()) return xerrors::New("json: cannot unmarshal issuer metadata: not an object");
  // A null member counts as absent, while a number, list or object in its place fails the whole
  // document.
  for (const char* member : {"issuer", "jwks_uri"}) {
    auto it = doc.find(member);
    if (it != doc.end() && !it->is_null() && !it->is_string())
      return xerrors::Newf("json: cannot unmarshal %s into issuer metadata member %q", std::string(it->type_name()),
                           member);
  }
  auto it = doc.find("jwks_uri");
  *jwks_uri = it != doc.end() && it->is_string() ? it->get<std::string>() : "";
  return {};
}

xerrors::Error JWKManager::get(const xcontext::Context& ctx, const std::string& start, int64_t cap,
                               httpclient::Response* out) const {
  // One deadline covers the first request and all its redirects, so a long chain cannot stretch
  // the total time.
  auto [rctx, cancel] = xcontext::WithTimeout(ctx, kRequestTimeout);
  std::vector<std::string> chain;
  std::string url = start;
  while (true) {
    httpclient::Request req;
    req.url = url;
    req.max_response_bytes = cap;
    *out = httpclient::Response();
    xerrors::Error err = transport_->RoundTrip(rctx, req, out);
    chain.push_back(url);
    if (err) {
      cancel();
      return err;
    }
    auto location = out->Header("Location");
    // A redirect status without a Location header ends the loop as an ordinary response, and the
    // caller rejects its status.
    if (!IsRedirect(out->status) || !location) break;
    std::string next;
    if (auto perr = ResolveReference(url, *location, &next)) {
      cancel();
      return xerrors::Newf("GET %q: failed to parse Location header %q: %w", url, std::string(*location), perr);
    }
    // chain holds the requests already made: after nine another may follow, after ten the next is
    // refused.
    if (chain.size() >= 10) {
      cancel();
      return xerrors::Newf("GET %q: stopped after 10 redirects", next);
    }
    URLParts first, upcoming;
    // A part that does not parse has no scheme, and is refused below.
    (void)ParseURL(chain.front(), &first);
    (void)ParseURL(next, &upcoming);
    // Checked against the first address, so a chain that began with https stays on https at every
    // hop.
    if (first.scheme == "https" && upcoming.scheme != "https") {
      cancel();
      return xerrors::Newf("GET %q: refusing redirect from %q to non-https URL %q", next, chain.front(), next);
    }
    url = next;
  }
  cancel();
  return {};
}

core::Duration JWKManager::cacheLifetime(const xcontext::Context& ctx, const std::string& issuer,
                                         const httpclient::Response& resp) const {
  CachePolicy policy;
  if (auto err = EvaluateCacheControl(resp, clock_.Now(), &policy)) {
    log_.Warn(ctx, "Failed to parse JWKS caching headers", {xlog::String("issuer", issuer), xlog::Err(err)});
    std::map<std::string, std::string> directives;
    // Parsing again tells a broken header from a bad value in a sound one. For max-age=abc this
    // succeeds and the lifetime stays zero, so the keys are used but not kept.
    if (auto perr = ParseCacheControl(resp.Header("Cache-Control").value_or(""), &directives)) {
      log_.Debug(ctx, "Not caching JWKS: its Cache-Control header could not be parsed",
                 {xlog::String("issuer", issuer), xlog::Err(xerrors::Wrap(perr, "parse Cache-Control header"))});
      return core::Duration(0);
    }
    policy = CachePolicy();
    if (directives.contains("private")) policy.reasons.push_back("response-private");
    if (directives.contains("no-store")) policy.reasons.push_back("response-no-store");
  }
  if (!policy.reasons.empty()) {
    log_.Debug(ctx, "Not caching JWKS due to cache-control directives",
               {xlog::String("issuer", issuer), xlog::Strings("reasons", policy.reasons)});
    return core::Duration(0);
  }
  // This is zero for no-cache or when no header gives a lifetime; neither is logged.
  return policy.lifetime;
}

xerrors::Error ValidateJWKSEndpoint(const std::string& base, const std::string& jwks_uri) {
  if (jwks_uri.empty()) return xerrors::New("discovery document has no jwks_uri");
  URLParts parts;
  if (auto err = ParseURL(jwks_uri, &parts))
    return xerrors::Wrap(err, "discovery document jwks_uri is not a valid URL");
  if (parts.scheme != "https") return xerrors::Newf("discovery document jwks_uri must use https, got %q", jwks_uri);
  if (parts.host.empty()) return xerrors::Newf("discovery document jwks_uri has no host, got %q", jwks_uri);
  return {};
}

xerrors::Error ParseCacheControl(std::string_view header, std::map<std::string, std::string>* out) {
  out->clear();
  size_t i = 0;
  // The bound includes the end, so an empty header takes one turn and adds nothing. For "a,b" i
  // goes 0, 2, 4, and 4 is past the size of 3.
  while (i <= header.size()) {
    // One directive: token [ "=" ( token / quoted-string ) ].
    size_t j = i;
    bool in_quotes = false;
    while (j < header.size() && (in_quotes || header[j] != ',')) {
      if (header[j] == '"') in_quotes = !in_quotes;
      // Skips the escaped character, so \" does not close the string. A backslash at the very end
      // moves j past the header, but in_quotes is still set and the check below returns before j
      // is used.
      if (in_quotes && header[j] == '\\') ++j;
      ++j;
    }
    if (in_quotes) return xerrors::New("unterminated quoted string");
    std::string_view d = TrimOWS(header.substr(i, j - i));
    i = j + 1;
    // Empty list elements, as in "a,,b" or after a trailing comma, are allowed.
    if (d.empty()) continue;
    std::string_view name = d, value;
    if (auto eq = d.find('='); eq != std::string_view::npos) {
      name = d.substr(0, eq);
      value = d.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      } else if (value.empty() || !std::all_of(value.begin(), value.end(), IsTokenChar)) {
        return xerrors::Newf("invalid value of directive %q", std::string(name));
      }
    }
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar))
      return xerrors::Newf("invalid directive %q", std::string(d));
    std::string key(name);
    // Directive names ignore case. The parameter is unsigned char because tolower is undefined for
    // negative values.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    // emplace keeps the first of two directives with the same name.
    out->emplace(std::move(key), std::string(value));
  }
  return {};
}

xerrors::Error EvaluateCacheControl(const httpclient::Response& resp, clock::TimePoint now, CachePolicy* out) {
  *out = CachePolicy();
  std::map<std::string, std::string> cc;
  if (auto err = ParseCacheControl(resp.Header("Cache-Control").value_or(""), &cc)) return err;
  if (cc.contains("private")) out->reasons.push_back("response-private");
  if (cc.contains("no-store")) out->reasons.push_back("response-no-store");
  // no-cache gives no reason but leaves the lifetime at zero and ends here, so a max-age beside it
  // is not read.
  if (!out->reasons.empty() || cc.contains("no-cache")) return {};
  int64_t secs = 0;
  // s-maxage comes first because it overrides max-age for a shared cache: "s-maxage=30,
  // max-age=120" gives 30 seconds. A malformed s-maxage is an error even beside a valid max-age.
  for (const char* d : {"s-maxage", "max-age"}) {
    if (auto it = cc.find(d); it != cc.end()) {
      if (!ParseSeconds(it->second, &secs)) return xerrors::Newf("invalid %s value %q", d, it->second);
      out->lifetime = std::chrono::seconds(secs);
      return {};
    }
  }
  if (auto expires = resp.Header("Expires")) {
    std::chrono::system_clock::time_point exp, date = now;
    if (!ParseHTTPDate(*expires, &exp)) return {};  // an invalid date means already expired
    if (auto d = resp.Header("Date")) {
      if (!ParseHTTPDate(*d, &date)) return xerrors::Newf("malformed Date header %q", std::string(*d));
    }
    // An Expires at or before the date leaves the lifetime at zero rather than negative.
    if (exp > date) out->lifetime = std::chrono::duration_cast<core::Duration>(exp - date);
  }
  return {};
}

}  // namespace kelto::jwkscache

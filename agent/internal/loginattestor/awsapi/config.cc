/*
 * Turns environment variables and the INI-style shared files into a Config, and supplies AWS
 * credentials on demand. LoadDefaultConfig settles profile, region and STS endpoint without
 * touching the network and hands them to a CredentialChain. Retrieve on that chain answers from a
 * mutex-guarded cache or calls Fetch, which tries static keys from the environment and the
 * credentials file, then commits to one service: STS, the container endpoint or the instance
 * metadata. Service answers are read by XMLText or FromJSON, and ParseTimestamp sets the expiry
 * that decides when the cache is refilled.
 */
#include "agent/internal/loginattestor/awsapi/config.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <pugixml.hpp>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>

#include <nlohmann/json.hpp>

#include "agent/internal/loginattestor/awsapi/imds.h"
#include "agent/internal/loginattestor/payload/payload.h"
#include "common/fileutil/fileutil.h"
#include "common/httpclient/client.h"
#include "common/httpclient/curlptr.h"

namespace kelto::awsapi {
namespace {

using Section = std::map<std::string, std::string>;

constexpr size_t kMaxFile = 1 << 20;
// Credentials from a service are fetched again this long before they end.
constexpr auto kRefreshWindow = std::chrono::minutes(5);

httpclient::Client Client() {
  httpclient::Options o;
  o.timeout = std::chrono::seconds(5);
  o.connect_timeout = std::chrono::seconds(5);
  o.max_response_bytes = 1 << 20;
  return httpclient::Client(o);
}

// Cuts blanks at both ends and keeps inner ones: for "  a b\r\n" the first kept index is 2 and the
// last is 4, so 3 characters remain. A string of blanks alone gives "".
std::string Trim(std::string s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

// One section of an INI-style shared file; a missing file is no error.
// *found tells whether the section is there.
xerrors::Error ReadSection(const std::string& path, const std::string& section, Section* out, bool* found = nullptr) {
  // Cleared before the early returns, so a missing file reports the section as absent.
  if (found) *found = false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  std::string text;
  if (auto err = fileutil::ReadFile(path, &text, kMaxFile)) return err;
  std::string current;
  size_t start = 0;
  // The bound is inclusive, and the loop still ends: the last line sets end to text.size(), which
  // moves start one past it. Text ending in a newline just yields one more empty line, skipped
  // below.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = Trim(text.substr(start, end - start));
    start = end + 1;
    // Comments count only at the start of a line; a '#' or ';' after a value stays part of the
    // value.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      current = Trim(line.substr(1, line.size() - 2));
      if (found && current == section) *found = true;
      continue;
    }
    // Splits at the first '=', so a secret key that itself contains '=' stays whole. When a key is
    // repeated, the last value wins.
    const size_t eq = line.find('=');
    if (current != section || eq == std::string::npos) continue;
    (*out)[Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
  }
  return {};
}

std::string Home(const procenv::Environ& env) {
  return std::string(env.Get("HOME"));
}

std::string ConfigFile(const procenv::Environ& env) {
  // A variable set to the empty string counts as unset and falls back to the path under HOME.
  if (auto v = env.Lookup("AWS_CONFIG_FILE"); v && !v->empty()) return std::string(*v);
  return Home(env) + "/.aws/config";
}

std::string CredentialsFile(const procenv::Environ& env) {
  if (auto v = env.Lookup("AWS_SHARED_CREDENTIALS_FILE"); v && !v->empty()) return std::string(*v);
  return Home(env) + "/.aws/credentials";
}

// Credentials from a JSON answer of the container endpoint or the metadata
// service.
xerrors::Error FromJSON(const std::string& body, const char* source, Credentials* out) {
  nlohmann::json j;
  // A body that does not parse becomes null, which makes the fields below read as empty. Broken
  // JSON and missing keys thus end in the same error.
  if (payload::Parse(body, &j)) j = nullptr;
  auto text = [&](const char* k) {
    return j.is_object() && j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string();
  };
  Credentials c{text("AccessKeyId"), text("SecretAccessKey"), text("Token"), {}};
  if (!c.Valid()) return xerrors::Newf("%s: answer carries no credentials", source);
  // Without an Expiration the time keeps its default, which Retrieve takes to mean that the
  // credentials do not expire.
  if (const std::string exp = text("Expiration"); !exp.empty()) ParseTimestamp(exp, &c.expires);
  *out = std::move(c);
  return {};
}

// The AWS rule for AWS_CONTAINER_CREDENTIALS_FULL_URI: the authorization
// token goes over https anywhere, but over plain http only to the host
// itself or to the container credential endpoints of ECS and EKS; anything
// else could hand the token to whoever answers on the network. The URL is
// taken apart by curl's own parser, the one that will connect, so the host
// checked is the host reached.
xerrors::Error CheckContainerURL(const std::string& url) {
  static constexpr char kRule[] =
      "plain http is allowed only to a loopback address or a container credentials endpoint (169.254.170.2, "
      "169.254.170.23, fd00:ec2::23)";
  const httpclient::CurlPtr<CURLU> u(curl_url());
  if (!u) return xerrors::New("container credentials: out of memory");
  char* scheme = nullptr;
  char* host = nullptr;
  // The chain stops at the first failure, so the strings not reached stay null.
  const bool parsed = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                      curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
  // Ownership is taken before parsed is tested, so that a scheme already allocated is released
  // when reading the host fails.
  const httpclient::CurlPtr<char> owned_scheme(scheme), owned_host(host);
  if (!parsed) return xerrors::New("container credentials: AWS_CONTAINER_CREDENTIALS_FULL_URI is not a valid URL");
  const std::string s(scheme), h(host);
  // https is accepted for any host, so the address checks below concern plain http alone.
  if (::strcasecmp(s.c_str(), "https") == 0) return {};
  if (::strcasecmp(s.c_str(), "http") != 0) {
    return xerrors::Newf("container credentials: unsupported scheme %q in AWS_CONTAINER_CREDENTIALS_FULL_URI", s);
  }
  // curl gives an IPv6 host in its brackets, which inet_pton does not accept: "[::1]" has to
  // become "::1".
  std::string bare = h;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  // Names are compared as text and not resolved. Any name but localhost, including
  // "127.0.0.1.example", fails both inet_pton calls and stays refused.
  bool allowed = ::strcasecmp(bare.c_str(), "localhost") == 0;
  unsigned char a4[4], a6[16];
  if (inet_pton(AF_INET, bare.c_str(), a4) == 1) {
    allowed = a4[0] == 127 || (a4[0] == 169 && a4[1] == 254 && a4[2] == 170 && (a4[3] == 2 || a4[3] == 23));
  } else if (inet_pton(AF_INET6, bare.c_str(), a6) == 1) {
    static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr unsigned char kEKS[16] = {0xfd, 0, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x23};
    // Comparing the 16 binary bytes makes the spelling irrelevant: "0:0:0:0:0:0:0:1" matches as
    // "::1" does.
    allowed = std::memcmp(a6, kLoopback, 16) == 0 || std::memcmp(a6, kEKS, 16) == 0;
  }
  if (!allowed) return xerrors::Newf("container credentials: invalid endpoint host %q: %s", h, kRule);
  return {};
}

std::string FormEscape(std::string_view s) {
  return httpclient::PercentEscape(s);
}

}  // namespace

// Returns false both for a document that does not parse and for an absent element, and leaves *out
// untouched in either case. An element that is present but empty gives true and "".
bool XMLText(const std::string& xml, const char* element, std::string* out) {
  // pugixml never reads a DTD, an external entity or the network.
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8)) return false;
  // The first element of that name in document order.
  const pugi::xml_node n = doc.find_node([element](const pugi::xml_node& c) {
    return c.type() == pugi::node_element && std::strcmp(c.name(), element) == 0;
  });
  if (!n) return false;
  // All the text inside it, as a DOM's text content.
  std::string text;
  struct Collect : pugi::xml_tree_walker {
    std::string* text;
    bool for_each(pugi::xml_node& c) override {
      if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) *text += c.value();
      // Returning true keeps the walk going; false would end it after the first node and lose
      // later pieces of text.
      return true;
    }
  } walker;
  walker.text = &text;
  pugi::xml_node root = n;
  root.traverse(walker);
  *out = std::move(text);
  return true;
}

// Builds the result in a local Config and moves it to *out at the end, so a failed load leaves the
// caller's Config as it was.
xerrors::Error LoadDefaultConfig(const procenv::Environ& env, clock::Clock clk, Config* out) {
  Config cfg;
  cfg.clock = clk;
  // An empty AWS_PROFILE means the same as none: the default profile, which is allowed to be
  // absent.
  std::string profile(env.Get("AWS_PROFILE"));
  if (profile.empty()) profile = "default";
  Section section;
  bool in_config = false;
  // The two shared files name sections differently. For the profile ops, the config file holds
  // "[profile ops]" and the credentials file holds "[ops]"; "default" is bare in both.
  if (auto err =
          ReadSection(ConfigFile(env), profile == "default" ? "default" : "profile " + profile, &section, &in_config)) {
    return err;
  }
  // A profile named in AWS_PROFILE must exist in one of the shared files:
  // carrying on without it would pick up the defaults' region and
  // credentials instead of the ones asked for.
  if (!env.Get("AWS_PROFILE").empty() && !in_config) {
    // The keys read here are dropped, since this pass only establishes that the profile exists.
    // Fetch reads the file again when credentials are wanted.
    Section creds;
    bool in_credentials = false;
    if (auto err = ReadSection(CredentialsFile(env), profile, &creds, &in_credentials)) return err;
    if (!in_credentials) return xerrors::Newf("failed to get shared config profile, %s", profile);
  }
  // The first non-empty value wins: AWS_REGION, then AWS_DEFAULT_REGION, then the profile's
  // region. If all are empty the region stays empty, and STSEndpoint picks its own fallback.
  cfg.region = std::string(env.Get("AWS_REGION"));
  if (cfg.region.empty()) cfg.region = std::string(env.Get("AWS_DEFAULT_REGION"));
  if (cfg.region.empty()) cfg.region = section["region"];
  cfg.sts_endpoint = std::string(env.Get("AWS_ENDPOINT_URL_STS"));
  if (cfg.sts_endpoint.empty()) cfg.sts_endpoint = std::string(env.Get("AWS_ENDPOINT_URL"));
  // Must come after region and endpoint are settled, because the chain takes them now for its
  // later web identity call. Copies of the Config share this chain, and with it one credential
  // cache.
  cfg.credentials = std::make_shared<CredentialChain>(env, profile, cfg.region, cfg.sts_endpoint, clk);
  *out = std::move(cfg);
  return {};
}

std::string STSEndpoint(const Config& cfg) {
  if (!cfg.sts_endpoint.empty()) return cfg.sts_endpoint;
  const std::string region = cfg.region.empty() ? "us-east-1" : cfg.region;
  return "https://sts." + region + (region.rfind("cn-", 0) == 0 ? ".amazonaws.com.cn" : ".amazonaws.com");
}

std::string RequestURL(std::string_view endpoint) {
  const size_t scheme = endpoint.find("://");
  const size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t path = endpoint.find_first_of("/?#", host);
  if (path == std::string_view::npos) return std::string(endpoint) + "/";
  if (endpoint[path] != '/') return std::string(endpoint.substr(0, path)) + "/" + std::string(endpoint.substr(path));
  return std::string(endpoint);
}

bool ParseTimestamp(const std::string& text, std::chrono::system_clock::time_point* out) {
  using std::chrono::system_clock;
  // Zeroed because strptime fills in only the fields it parses, while timegm reads others too.
  std::tm tm{};
  // Parsing stops after the seconds, so a trailing "Z" or fraction is left unread. On failure *out
  // keeps its value.
  if (::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return false;
  const std::time_t t = ::timegm(&tm);
  // The clock counts nanoseconds in 64 bits (years 1678 to 2262). The
  // lower end keeps a day's room, since callers subtract margins from it.
  constexpr auto kLatest = std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count();
  constexpr auto kEarliest =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::min()).count() + 24 * 3600;
  // Clamping comes before from_time_t, which would overflow when scaling such seconds to
  // nanoseconds. With a nanosecond clock kLatest is 9223372036, a moment in 2262.
  if (t >= kLatest) {
    *out = system_clock::time_point::max();
  } else if (t <= kEarliest) {
    *out = system_clock::time_point(std::chrono::seconds(kEarliest));
  } else {
    *out = system_clock::from_time_t(t);
  }
  return true;
}

CredentialChain::CredentialChain(const procenv::Environ& env, std::string profile, std::string region,
                                 std::string sts_endpoint, clock::Clock clk)
    : env_(env),
      profile_(std::move(profile)),
      region_(std::move(region)),
      sts_endpoint_(std::move(sts_endpoint)),
      clock_(clk) {}

xerrors::Error CredentialChain::Retrieve(const xcontext::Context& ctx, Credentials* out) {
  // Held during the fetch as well, so callers arriving together wait for one request and then
  // share its result. A slow service therefore delays all callers of this chain.
  std::lock_guard lock(mu_);
  // The zero time marks credentials that came without an expiry, such as static keys. Once cached,
  // they are served for the life of the chain.
  const bool never = cached_.expires == std::chrono::system_clock::time_point();
  // Credentials ending at 12:00 are served from the cache until just before 11:55; from 11:55 on
  // they are fetched again.
  if (cached_.Valid() && (never || clock_.Now() < cached_.expires - kRefreshWindow)) {
    *out = cached_;
    return {};
  }
  Credentials fresh;
  // A failed fetch returns before cached_ is assigned, so the next call tries again.
  if (auto err = Fetch(ctx, &fresh)) return xerrors::Wrap(err, "retrieve AWS credentials");
  cached_ = fresh;
  *out = std::move(fresh);
  return {};
}

// Static keys that are not valid let the search go on to the next source. From web identity
// onwards the choice is final: an error of the chosen service is returned and no later source is
// tried.
xerrors::Error CredentialChain::Fetch(const xcontext::Context& ctx, Credentials* out) {
  Credentials env{std::string(env_.Get("AWS_ACCESS_KEY_ID")),
                  std::string(env_.Get("AWS_SECRET_ACCESS_KEY")),
                  std::string(env_.Get("AWS_SESSION_TOKEN")),
                  {}};
  if (env.Valid()) {
    *out = std::move(env);
    return {};
  }
  Section creds;
  if (auto err = ReadSection(CredentialsFile(env_), profile_, &creds)) return err;
  Credentials shared{creds["aws_access_key_id"], creds["aws_secret_access_key"], creds["aws_session_token"], {}};
  if (shared.Valid()) {
    *out = std::move(shared);
    return {};
  }
  // Both variables are needed; with just one of them set, web identity is passed over.
  if (!env_.Get("AWS_WEB_IDENTITY_TOKEN_FILE").empty() && !env_.Get("AWS_ROLE_ARN").empty())
    return WebIdentity(ctx, out);
  if (!env_.Get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI").empty() ||
      !env_.Get("AWS_CONTAINER_CREDENTIALS_FULL_URI").empty()) {
    return Container(ctx, out);
  }
  return InstanceRole(ctx, out);
}

xerrors::Error CredentialChain::WebIdentity(const xcontext::Context& ctx, Credentials* out) {
  std::string token;
  // Read again at each fetch, so a token file replaced in the meantime is picked up at the next
  // refresh.
  if (auto err = fileutil::ReadFile(std::string(env_.Get("AWS_WEB_IDENTITY_TOKEN_FILE")), &token, kMaxFile)) {
    return xerrors::Wrap(err, "web identity: read token file");
  }
  std::string session(env_.Get("AWS_ROLE_SESSION_NAME"));
  if (session.empty()) session = "kelto-agent";
  // A partial Config, filled with just the two fields STSEndpoint reads.
  Config cfg;
  cfg.region = region_;
  cfg.sts_endpoint = sts_endpoint_;
  httpclient::Request req;
  req.method = "POST";
  req.url = RequestURL(STSEndpoint(cfg));
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  // The call carries no signature, as the identity token itself is the proof. Values are escaped
  // because an '&' or '+' in one would change the form, and the token is trimmed so that the
  // file's final newline does not become part of it.
  req.body = "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=" + FormEscape(env_.Get("AWS_ROLE_ARN")) +
             "&RoleSessionName=" + FormEscape(session) + "&WebIdentityToken=" + FormEscape(Trim(token));
  httpclient::Response resp;
  if (auto err = Client().Do(ctx, req, &resp)) return xerrors::Wrap(err, "web identity");
  if (resp.status != 200) {
    // The error code is a best effort: if the body is not XML, code stays empty and the message
    // gives the status alone.
    std::string code;
    XMLText(resp.body, "Code", &code);
    return xerrors::Newf("web identity: AssumeRoleWithWebIdentity returned status %d %s", resp.status, code);
  }
  Credentials c;
  std::string exp;
  // The results of these lookups are ignored on purpose, since an absent element leaves its field
  // empty for the Valid() check below.
  XMLText(resp.body, "AccessKeyId", &c.access_key_id);
  XMLText(resp.body, "SecretAccessKey", &c.secret_access_key);
  XMLText(resp.body, "SessionToken", &c.session_token);
  if (XMLText(resp.body, "Expiration", &exp)) ParseTimestamp(exp, &c.expires);
  if (!c.Valid()) return xerrors::New("web identity: answer carries no credentials");
  *out = std::move(c);
  return {};
}

xerrors::Error CredentialChain::Container(const xcontext::Context& ctx, Credentials* out) {
  httpclient::Request req;
  // The relative form wins when both are set. Its host is fixed here, so only the full URI has to
  // pass CheckContainerURL.
  if (auto rel = env_.Get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty()) {
    req.url = "http://169.254.170.2" + std::string(rel);
  } else {
    req.url = std::string(env_.Get("AWS_CONTAINER_CREDENTIALS_FULL_URI"));
    if (auto err = CheckContainerURL(req.url)) return err;
  }
  std::string auth(env_.Get("AWS_CONTAINER_AUTHORIZATION_TOKEN"));
  // A token file takes precedence over the token variable and replaces its value.
  if (auto file = env_.Get("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
    if (auto err = fileutil::ReadFile(std::string(file), &auth, kMaxFile)) {
      return xerrors::Wrap(err, "container credentials: read authorization token file");
    }
    // A newline at the end of the file must not end up in the header value.
    auth = Trim(auth);
  }
  if (!auth.empty()) req.headers = {{"Authorization", auth}};
  httpclient::Response resp;
  if (auto err = Client().Do(ctx, req, &resp)) return xerrors::Wrap(err, "container credentials");
  if (resp.status != 200) return xerrors::Newf("container credentials: status %d", resp.status);
  return FromJSON(resp.body, "container credentials", out);
}

// Takes two requests: the first lists the role names, the second asks for the credentials of the
// first role listed.
xerrors::Error CredentialChain::InstanceRole(const xcontext::Context& ctx, Credentials* out) {
  std::string endpoint(env_.Get("AWS_EC2_METADATA_SERVICE_ENDPOINT"));
  const IMDSClient imds(endpoint.empty() ? kDefaultIMDSEndpoint : endpoint);
  std::string roles;
  if (auto err = imds.GetMetadata(ctx, "iam/security-credentials/", &roles)) {
    return xerrors::Wrap(err, "no AWS credentials: instance role");
  }
  // Keeps the first line only: "node-role\n" becomes "node-role". Without a newline find gives
  // npos and the whole answer is taken.
  const std::string role = Trim(roles.substr(0, roles.find('\n')));
  if (role.empty()) return xerrors::New("no AWS credentials: the instance has no role");
  std::string body;
  if (auto err = imds.GetMetadata(ctx, "iam/security-credentials/" + role, &body)) {
    return xerrors::Wrap(err, "instance role credentials");
  }
  return FromJSON(body, "instance role credentials", out);
}

}  // namespace kelto::awsapi

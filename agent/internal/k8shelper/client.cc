/*
 * Reads Kubernetes objects over HTTP and turns the JSON answers into small structs. A Config,
 * given or built from the pod's environment, becomes a Client through New, which checks the
 * address first. Requests take their bearer token from a cached copy of the token file, guarded by
 * a mutex because the const methods may run at once. One HTTP client serves bounded requests, a
 * second serves watch streams. A status other than 200 becomes an error carrying an APIError,
 * which HTTPStatus finds again through wrapping.
 */
#include "agent/internal/k8shelper/client.h"

#include "common/fileutil/fileutil.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/core/format.h"

namespace kelto::k8shelper {
namespace {

using core::Sprintf;
using json = nlohmann::json;

// Age at which the cached token is read again, so a rotated token can go unnoticed for up to a
// minute.
constexpr auto kTokenReread = std::chrono::minutes(1);

using fileutil::ReadFile;

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return Sprintf("[%s]:%s", host, port);
  return Sprintf("%s:%s", host, port);
}

// The checks the API server's client libraries make on a name that becomes
// one path segment, so that no name can reach another path.
xerrors::Error CheckPathSegment(std::string_view what, std::string_view name) {
  // Doubles as the verdict: it stays empty when no branch matches, and the name is then accepted.
  // A percent sign is refused because a sequence such as %2F could be decoded into a slash later.
  std::string_view reason;
  if (name.empty())
    reason = "may not be empty";
  else if (name == ".")
    reason = "may not be '.'";
  else if (name == "..")
    reason = "may not be '..'";
  else if (name.find('/') != std::string_view::npos)
    reason = "may not contain '/'";
  else if (name.find('%') != std::string_view::npos)
    reason = "may not contain '%'";
  if (reason.empty()) return {};
  return xerrors::Newf("invalid %s name %q: %s", what, name, reason);
}

// Standard base64 with padding, as the API server writes byte values; line
// breaks are skipped.
xerrors::Error DecodeBase64(std::string_view in, std::string* out) {
  // Gives -1 for '=' too, so the loops below must test for padding before they use the value.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Symbols with their offsets in the input.
  std::vector<std::pair<char, size_t>> sym;
  sym.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\r' && in[i] != '\n') sym.emplace_back(in[i], i);
  }
  // Positions refer to the original input, skipped line breaks included: in "QUJD", a newline and
  // "*", the star is reported at byte 5.
  auto bad = [](size_t at) { return xerrors::Newf("illegal base64 data at input byte %d", at); };
  // Comes before the length check so that a foreign character is reported at its own place and not
  // as a bad length at the end.
  for (auto [c, at] : sym) {
    if (c != '=' && value(c) < 0) return bad(at);
  }
  // Empty input passes, since it has zero symbols, and decodes to an empty string.
  if (sym.size() % 4 != 0) return bad(in.size());
  std::string res;
  res.reserve(sym.size() / 4 * 3);
  for (size_t q = 0; q < sym.size(); q += 4) {
    const bool last = q + 4 == sym.size();
    // Gathers four 6-bit symbols into 24 bits. Padding shifts in zeros, so the data bits keep
    // their place at the top whatever the number of '='.
    uint32_t acc = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      auto [c, at] = sym[q + k];
      if (c == '=') {
        // Padding only in the last two places of the last quantum, and
        // nothing but padding after it.
        if (!last || k < 2 || (k == 2 && sym[q + 3].first != '=')) return bad(at);
        ++pad;
        acc <<= 6;
        continue;
      }
      int v = value(c);
      if (v < 0 || pad > 0) return bad(at);
      acc = (acc << 6) | static_cast<uint32_t>(v);
    }
    // Each '=' takes away one output byte. "TWE=" has the values 19, 22 and 4, which make
    // 0x4D6100; with one pad the first two bytes, "Ma", are written.
    res += static_cast<char>(acc >> 16);
    if (pad < 2) res += static_cast<char>((acc >> 8) & 0xff);
    if (pad < 1) res += static_cast<char>(acc & 0xff);
  }
  *out = std::move(res);
  return {};
}

// Fallback for an answer without a message of its own, so the error text is never empty; a status
// not listed, such as 502, still appears by number.
std::string GenericMessage(int status) {
  switch (status) {
    case 401:
      return "the server has asked for the client to provide credentials";
    case 403:
      return "the server does not allow access to the requested resource";
    case 404:
      return "the server could not find the requested resource";
    case 409:
      return "the server reported a conflict";
    case 429:
      return "the server has received too many requests and has asked us to try again later";
    case 500:
      return "an error on the server has prevented the request from succeeding";
    case 503:
      return "the server is currently unable to handle the request";
    case 504:
      return "the server was unable to return a response in the time allotted";
    default:
      return Sprintf("the server responded with the status code %d", status);
  }
}

// The default for where is evaluated at the call, so the error records the caller's position. The
// body is parsed without exceptions: one that is not JSON, such as a proxy's HTML page, falls
// through to the generic message.
xerrors::Error APIErrorFromResponse(const httpclient::Response& resp,
                                    std::source_location where = std::source_location::current()) {
  auto d = std::make_shared<APIError>();
  d->status = resp.status;
  json j = json::parse(resp.body, nullptr, false);
  if (j.is_object() && j.value("kind", "") == "Status") {
    if (auto it = j.find("message"); it != j.end() && it->is_string()) d->message = it->get<std::string>();
    if (auto it = j.find("reason"); it != j.end() && it->is_string()) d->reason = it->get<std::string>();
  }
  if (d->message.empty()) d->message = GenericMessage(resp.status);
  // Copied beforehand because d is moved in the call below, where the order of evaluating
  // arguments is not fixed.
  std::string msg = d->message;
  return xerrors::Builder::Make(std::move(msg), {}, false, true, where, std::move(d));
}

// An absent member and one of another type both give an empty string, so callers cannot tell these
// cases from a member that is really empty.
std::string StringField(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Entries whose value is not a string are left out without an error.
std::map<std::string, std::string> StringMap(const json& obj, const char* key) {
  std::map<std::string, std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

// Never fails: missing metadata leaves the fields empty, so a caller that depends on a name or
// version must check for it.
ObjectMeta ParseMeta(const json& obj) {
  ObjectMeta m;
  auto it = obj.find("metadata");
  if (it == obj.end() || !it->is_object()) return m;
  m.name = StringField(*it, "name");
  m.namespace_ = StringField(*it, "namespace");
  m.uid = StringField(*it, "uid");
  m.resource_version = StringField(*it, "resourceVersion");
  m.labels = StringMap(*it, "labels");
  m.annotations = StringMap(*it, "annotations");
  return m;
}

// Both names are checked first and then escaped, and *out is written only if both pass. The
// resource goes in as it stands, so it must be a plain literal such as "secrets".
xerrors::Error ObjectPath(std::string_view ns, std::string_view resource, std::string_view name, std::string* out) {
  if (auto err = CheckPathSegment("namespace", ns)) return err;
  if (auto err = CheckPathSegment("resource", name)) return err;
  *out =
      Sprintf("/api/v1/namespaces/%s/%s/%s", httpclient::PercentEscape(ns), resource, httpclient::PercentEscape(name));
  return {};
}

}  // namespace

// Built once on first use, so callers all refer to the same error object.
const xerrors::Error& ErrNotInCluster() {
  static const xerrors::Error e = xerrors::Sentinel(
      "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be "
      "defined");
  return e;
}

// Reading the token here makes an unreadable file fail at once. Both the token and its path go
// into the config: the constructor of Client takes the token as its first cached value, and Token
// uses the path for later reads.
xerrors::Error InClusterConfig(const procenv::Environ& env, Config* out, const InClusterSettings& settings) {
  std::string_view host = env.Get("KUBERNETES_SERVICE_HOST");
  std::string_view port = env.Get("KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty()) return xerrors::WithStack(ErrNotInCluster());
  std::string token;
  if (auto err = ReadFile(settings.token_file, &token)) return err;
  Config cfg;
  cfg.host = "https://" + JoinHostPort(host, port);
  cfg.token_file = settings.token_file;
  cfg.bearer_token = std::move(token);
  cfg.tls.ca_file = settings.ca_file;
  *out = std::move(cfg);
  return {};
}

// Errors without an APIError, such as a failed decode, give 0, so IsNotFound and IsForbidden are
// both false for them.
int HTTPStatus(const xerrors::Error& err) {
  const APIError* e = xerrors::As<APIError>(err);
  return e ? e->status : 0;
}
bool IsNotFound(const xerrors::Error& err) {
  return HTTPStatus(err) == 404;
}
bool IsForbidden(const xerrors::Error& err) {
  return HTTPStatus(err) == 403;
}

// cfg_ is declared before the two HTTP clients and so is initialized first; their options must
// read cfg_, as the parameter has been moved from by then. A token already in the config starts
// the cache with its age at zero; without one, the first call of Token reads the file.
Client::Client(Config cfg)
    : cfg_(std::move(cfg)),
      http_(
          httpclient::Options{.timeout = cfg_.timeout, .max_response_bytes = cfg_.max_response_bytes, .tls = cfg_.tls}),
      watch_http_(httpclient::Options{.max_response_bytes = 0, .tls = cfg_.tls}) {
  token_ = cfg_.bearer_token;
  if (!token_.empty()) token_read_ = cfg_.clock.MonoNow();
}

xerrors::Error Client::New(Config cfg, std::unique_ptr<Client>* out) {
  std::string_view h = cfg.host;
  const bool scheme = h.starts_with("https://") || h.starts_with("http://");
  const std::string_view rest = scheme ? h.substr(h.find("//") + 2) : std::string_view();
  if (!scheme || rest.empty() || rest.front() == '/' || rest.find_first_of("?#") != std::string_view::npos) {
    return xerrors::Newf("invalid Kubernetes API server address %q: an http or https URL is required", cfg.host);
  }
  while (cfg.host.ends_with('/')) cfg.host.pop_back();
  // std::make_unique cannot reach the private constructor, hence the plain new.
  out->reset(new Client(std::move(cfg)));
  return {};
}

// Hands out a copy of the token. Without a token file the fixed one is returned and no lock is
// needed, since cfg_ does not change after construction.
xerrors::Error Client::Token(std::string* out) const {
  if (cfg_.token_file.empty()) {
    *out = cfg_.bearer_token;
    return {};
  }
  // Held across the file read, so threads that find the token stale together wait for one
  // successful read instead of each making their own.
  std::lock_guard lk(mu_);
  const clock::MonoTime now = cfg_.clock.MonoNow();
  if (token_.empty() || now - token_read_ >= kTokenReread) {
    std::string fresh;
    // The read time moves forward only on success. After a failed read the old token is returned,
    // and the next call tries the file again rather than waiting another minute.
    auto err = ReadFile(cfg_.token_file, &fresh);
    if (!err) {
      token_ = std::move(fresh);
      token_read_ = now;
    } else if (token_.empty()) {
      return xerrors::Wrap(err, "read service account token");
    }
    // A token that was readable before stays in use while the file is
    // briefly missing during rotation.
  }
  *out = token_;
  return {};
}

xerrors::Error Client::Get(const xcontext::Context& ctx, std::string_view path, std::string* body) const {
  if (!path.starts_with('/')) return xerrors::Newf("invalid API path %q", path);
  std::string token;
  // This is a copy, so the trimming below leaves the cached token as it is. A token file may end
  // in a newline, which cannot be part of a header value.
  if (auto err = Token(&token)) return err;
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();
  httpclient::Request req{.url = cfg_.host + std::string(path), .headers = {{"Accept", "application/json"}}};
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  httpclient::Response resp;
  if (auto err = http_.Do(ctx, req, &resp)) return err;
  if (resp.status != 200) return APIErrorFromResponse(resp);
  *body = std::move(resp.body);
  return {};
}

namespace {
// Forms in order of preference, ending in plain JSON. A server that knows neither metadata form
// may send full objects, which still work because ParseMeta reads only their metadata.
constexpr char kMetadataAccept[] =
    "application/json;as=PartialObjectMetadataList;g=meta.k8s.io;v=v1,application/json;as=PartialObjectMetadataList;"
    "g=meta.k8s.io;v=v1beta1,application/json";
// Asks for the single-object form, not the list form, because each watch event carries one object.
constexpr char kMetadataWatchAccept[] =
    "application/json;as=PartialObjectMetadata;g=meta.k8s.io;v=v1,application/json;as=PartialObjectMetadata;"
    "g=meta.k8s.io;v=v1beta1,application/json";
// 4 MiB, or 4194304 bytes. Limits the unfinished line that a watch holds in memory, as its HTTP
// client sets no size limit.
constexpr size_t kMaxWatchEvent = 4 << 20;
}  // namespace

// Appends to *out and keeps what is there. The token is fetched first, so a failure adds no header
// at all.
xerrors::Error Client::Headers(const char* accept, httpclient::Headers* out) const {
  std::string token;
  if (auto err = Token(&token)) return err;
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();
  out->emplace_back("Accept", accept);
  if (!token.empty()) out->emplace_back("Authorization", "Bearer " + token);
  return {};
}

xerrors::Error Client::ListMetadata(const xcontext::Context& ctx, std::string_view path, MetadataList* out) const {
  if (!path.starts_with('/')) return xerrors::Newf("invalid API path %q", path);
  httpclient::Request req{.url = cfg_.host + std::string(path)};
  if (auto err = Headers(kMetadataAccept, &req.headers)) return err;
  httpclient::Response resp;
  if (auto err = http_.Do(ctx, req, &resp)) return err;
  if (resp.status != 200) return APIErrorFromResponse(resp);
  json j = json::parse(resp.body, nullptr, false);
  if (!j.is_object()) return xerrors::Newf("decode list %s: not a JSON object", path);
  MetadataList list;
  if (auto it = j.find("metadata"); it != j.end() && it->is_object()) {
    // Passing this version to WatchMetadata continues from the state this list shows.
    list.resource_version = StringField(*it, "resourceVersion");
  }
  if (auto it = j.find("items"); it != j.end() && it->is_array()) {
    // An item that is not an object still takes its place in the list, with empty metadata.
    for (const auto& item : *it) list.items.push_back(ParseMeta(item));
  }
  *out = std::move(list);
  return {};
}

xerrors::Error Client::WatchMetadata(const xcontext::Context& ctx, std::string_view path,
                                     std::string_view resource_version, int timeout_seconds,
                                     const std::function<xerrors::Error(const WatchEvent&)>& on_event) const {
  if (!path.starts_with('/')) return xerrors::Newf("invalid API path %q", path);
  // The query starts here, so the path must not bring one of its own. Version "812" and a timeout
  // of 300 append &resourceVersion=812&timeoutSeconds=300; an empty version or a timeout of zero
  // or less leaves its parameter out.
  std::string url = cfg_.host + std::string(path) + "?watch=true&allowWatchBookmarks=true";
  if (!resource_version.empty()) url += "&resourceVersion=" + httpclient::PercentEscape(resource_version);
  if (timeout_seconds > 0) url += Sprintf("&timeoutSeconds=%d", timeout_seconds);
  httpclient::Request req{.url = std::move(url)};
  if (auto err = Headers(kMetadataWatchAccept, &req.headers)) return err;
  // Events are JSON objects, one a line; an answer other than 200 is a
  // Status object, gathered whole (it is small) and returned as an error.
  std::string pending;
  xerrors::Error api_err;
  // Handles one complete event. An error from here, whether from decoding or from on_event, ends
  // the watch.
  auto line = [&](std::string_view text) -> xerrors::Error {
    json j = json::parse(text, nullptr, false);
    if (!j.is_object()) return xerrors::New("decode watch event: not a JSON object");
    WatchEvent ev;
    ev.type = StringField(j, "type");
    auto obj = j.find("object");
    // Such an event arrives inside a 200 answer. Its Status object is repackaged as a response so
    // that it takes the same path as a failed request, with the object's code as status, for
    // example 410 for an expired version, or 500 if it has none.
    if (ev.type == "ERROR") {
      httpclient::Response status;
      status.body = obj != j.end() ? obj->dump() : std::string();
      status.status = obj != j.end() && obj->is_object() ? obj->value("code", 500) : 500;
      return APIErrorFromResponse(status);
    }
    if (obj != j.end() && obj->is_object()) ev.object = ParseMeta(*obj);
    return on_event(ev);
  };
  httpclient::Response resp;
  auto err = watch_http_.DoStream(ctx, req, &resp, [&](const httpclient::Response& head, std::string_view chunk) {
    // Chunks may end anywhere, so text is gathered until a newline completes it. If one chunk ends
    // in the middle of an object, that part stays in pending and the next chunk continues it.
    pending.append(chunk);
    if (head.status != 200) {
      // The limit is 65536 bytes; the watch client itself would let an error answer grow without
      // bound.
      if (pending.size() > 64 << 10) return xerrors::Newf("watch %s: error answer too large", path);
      return xerrors::Error();
    }
    size_t start = 0;
    for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      // This view points into pending, so nothing may be erased until the loop is done with its
      // lines.
      std::string_view text(pending.data() + start, nl - start);
      start = nl + 1;
      if (text.find_first_not_of(" \r\t") == std::string_view::npos) continue;
      if (auto e = line(text)) return e;
    }
    // Drops the handled lines in one go. What remains is the unfinished line, and the size check
    // below measures only that.
    pending.erase(0, start);
    if (pending.size() > kMaxWatchEvent)
      return xerrors::Newf("watch %s: event larger than %d bytes", path, kMaxWatchEvent);
    return xerrors::Error();
  });
  if (err) return err;
  if (resp.status != 200) {
    resp.body = std::move(pending);
    return APIErrorFromResponse(resp);
  }
  // A last event without a closing newline is still waiting here. If the stream broke off inside
  // an event, the rest fails to decode and is reported as an error.
  if (pending.find_first_not_of(" \r\n\t") != std::string::npos) return line(pending);
  return {};
}

xerrors::Error Client::GetSecret(const xcontext::Context& ctx, std::string_view ns, std::string_view name,
                                 Secret* out) const {
  std::string path, body;
  if (auto err = ObjectPath(ns, "secrets", name, &path)) return err;
  if (auto err = Get(ctx, path, &body)) return err;
  json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return xerrors::Newf("decode secret %s/%s: not a JSON object", ns, name);
  // Filled locally and moved out at the end, so a value that fails to decode never leaves the
  // caller with part of a secret. The errors name the key and a byte position, not the value.
  Secret s;
  s.metadata = ParseMeta(j);
  s.type = StringField(j, "type");
  if (auto it = j.find("data"); it != j.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      std::string decoded;
      // A null value keeps its key with empty data, while a number, list or object fails the whole
      // secret.
      if (v.is_string()) {
        if (auto err = DecodeBase64(v.get_ref<const std::string&>(), &decoded)) {
          return xerrors::Wrapf(err, "decode secret %s/%s key %q", ns, name, k);
        }
      } else if (!v.is_null()) {
        return xerrors::Newf("decode secret %s/%s key %q: not a string", ns, name, k);
      }
      s.data.emplace(k, std::move(decoded));
    }
  }
  *out = std::move(s);
  return {};
}

xerrors::Error Client::GetPod(const xcontext::Context& ctx, std::string_view ns, std::string_view name,
                              Pod* out) const {
  std::string path, body;
  if (auto err = ObjectPath(ns, "pods", name, &path)) return err;
  if (auto err = Get(ctx, path, &body)) return err;
  json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return xerrors::Newf("decode pod %s/%s: not a JSON object", ns, name);
  Pod p;
  p.metadata = ParseMeta(j);
  if (auto it = j.find("spec"); it != j.end() && it->is_object()) {
    p.node_name = StringField(*it, "nodeName");
    p.service_account_name = StringField(*it, "serviceAccountName");
  }
  if (auto it = j.find("status"); it != j.end() && it->is_object()) p.phase = StringField(*it, "phase");
  // The original text is kept instead of writing j out again, so readers get it exactly as sent.
  // Moving it is fine here because j owns its own strings.
  p.json = std::move(body);
  *out = std::move(p);
  return {};
}

xerrors::Error NewMetadataClient(const Config* cfg, const procenv::Environ& env, std::unique_ptr<Client>* out) {
  // Declared outside the branch because cfg may point to it until Client::New has taken its copy.
  Config in_cluster;
  if (!cfg) {
    if (auto err = InClusterConfig(env, &in_cluster)) return xerrors::Newf("rest.InClusterConfig failed: %v", err);
    cfg = &in_cluster;
  }
  if (auto err = Client::New(*cfg, out)) return xerrors::Newf("metadata.NewForConfig failed: %v", err);
  return {};
}

}  // namespace kelto::k8shelper

/*
 * Turns a process ID or a pod reference into Kubernetes attributes by looking it up in the
 * kubelet's pod list. Both entry points take a configuration snapshot, build a matcher and hand it
 * to pollForPod, which fetches the list, runs the matcher over the pods, and sleeps and retries
 * while nothing matches. Lists come through a short-lived cache, and concurrent misses join one
 * request. Create must get through configure before an attestation can work. mu_ guards the
 * configuration, the providers and the cached list; these are replaced rather than edited, so
 * holders of an older shared_ptr can go on reading it.
 */
#include "agent/internal/workloadattestor/k8s/k8s.h"

#include <openssl/x509.h>

#include <filesystem>

#include "agent/internal/attributes/attributes.h"
#include "common/core/format.h"
#include "common/core/scope.h"
#include "common/fileutil/fileutil.h"
#include "common/httpclient/client.h"
#include "common/pemutil/pem.h"

namespace kelto::k8s {
namespace {

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
using core::Sprintf;
using xerrors::Code;

constexpr int kDefaultSecurePort = 10250;
// With the default 500 ms interval, 60 attempts have 59 sleeps between them, so Attest gives up
// after about 29.5 s plus the time of the requests.
constexpr int kDefaultMaxPollAttempts = 60;
constexpr clock::Duration kDefaultPollRetryInterval = 500ms;
constexpr clock::Duration kDefaultReloadInterval = 60s;
// AttestReference uses this instead of MaxPollAttempts: 6 attempts have 5 sleeps between them,
// about 2.5 s at the default interval.
constexpr int kReferenceAttempts = 6;
constexpr clock::Duration kWaitForKubeletInterval = 100ms;
// Bound on a whole pod list; single pods are bounded by the decoder.
constexpr int64_t kMaxPodListBytes = int64_t{512} << 20;
// How much of a non-200 response body is kept for the error message.
constexpr size_t kErrorBodyBytes = 1024;

const attribute::Origin& KubernetesOrigin() {
  static const attribute::Origin o("kubernetes");
  return o;
}

attributes::BuildKubernetesBuilder B() {
  return attributes::BuildKubernetesBuilder(KubernetesOrigin());
}

// A DNS-style domain followed by "/": labels of a letter and at least one
// more letter, digit or "-", joined by ".".
bool ValidAnnotationPrefix(std::string_view p) {
  // The required slash closes the domain, so HasPrefix cannot run on into a longer one:
  // "example.com/" admits "example.com/team" but not "example.community/team".
  if (!p.ends_with('/')) return false;
  p.remove_suffix(1);
  if (p.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = p.find('.', start);
    std::string_view label = p.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Each pass checks the label between start and the next dot. "example.com" passes as "example"
    // and "com"; "a.com" fails on its one-character label, and "example..com" or a trailing dot
    // fails on an empty one. The cast is needed because the ctype functions are undefined for
    // negative char values.
    if (label.size() < 2 || !std::isalpha(static_cast<unsigned char>(label[0]))) return false;
    for (char c : label.substr(1)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Drops bad prefixes where configure refuses them: these lists come from a provider in the middle
// of an attestation, so a bad entry costs only itself and not the whole call.
std::vector<std::string> validAnnotationPrefixes(std::vector<std::string> in) {
  std::erase_if(in, [](const std::string& p) { return !ValidAnnotationPrefix(p); });
  return in;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  return out;
}

// An empty list matches nothing, so without configured prefixes no annotation becomes an
// attribute.
bool HasPrefix(std::string_view key, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes)
    if (key.starts_with(p)) return true;
  return false;
}

// The host of a container status's ID URL ("containerd://<id>").
xerrors::Error ContainerIDHost(std::string_view raw, std::string* host) {
  // Cleared first, so that each early return below, with or without an error, leaves the host
  // empty. Attest stops before matching when its own container ID is empty, so an empty host never
  // equals it.
  host->clear();
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return xerrors::Newf("parse %q: net/url: invalid control character in URL", raw);
    }
  }
  const size_t colon = raw.find(':');
  const size_t slash = raw.find('/');
  if (colon == 0) return xerrors::Newf("parse %q: missing protocol scheme", raw);
  // No colon, or a slash ahead of it as in "a/b:c", means there is no scheme. That is a valid
  // relative URL, so it gives an empty host and no error.
  if (colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon)) return {};
  std::string_view scheme = raw.substr(0, colon);
  // The colon is past position 0 by now, so the scheme has at least one character to index.
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) {
    return xerrors::Newf("parse %q: first path segment in URL cannot contain colon", raw);
  }
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return xerrors::Newf("parse %q: first path segment in URL cannot contain colon", raw);
    }
  }
  std::string_view rest = raw.substr(colon + 1);
  // A form such as "docker:abc" has a scheme but no authority: again an empty host without an
  // error.
  if (!rest.starts_with("//")) return {};
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Drops user information up to the last "@". A port is not split off, so it would stay part of
  // the host and of the comparison in Attest.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  for (size_t i = 0; i < authority.size(); ++i) {
    // Escapes are checked but not decoded. Two hex digits must follow inside the authority: in
    // "ab%4" the "%" is at 2, and 2 + 2 reaches the size of 4, so it is refused.
    if (authority[i] == '%') {
      if (i + 2 >= authority.size() || !std::isxdigit(static_cast<unsigned char>(authority[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(authority[i + 2]))) {
        return xerrors::Newf("parse %q: invalid URL escape %q", raw, std::string(authority.substr(i, 3)));
      }
    }
    if (authority[i] == ' ') return xerrors::Newf("parse %q: invalid character \" \" in host name", raw);
  }
  *host = std::string(authority);
  return {};
}

}  // namespace

// One way of reaching the kubelet, with its credentials fixed when it is built. It is filled in by
// reloadKubeletClient and then shared as const, so changed credential files take effect through a
// new client, not by changing this one.
struct Attestor::KubeletClient {
  std::unique_ptr<httpclient::Client> http;
  std::string URL;  // "https://host:port" or "http://127.0.0.1:port"
  std::string Token;

  xerrors::Error GetPodList(const xcontext::Context& ctx, PodList* out) const;
};

// The settings after defaults are applied, plus the current client. Once stored in config_ an
// instance is no longer modified: getConfig copies it, reloads the copy and swaps the pointer, so
// a caller can use its snapshot without holding mu_.
struct Attestor::K8sConfig {
  bool Secure = true;
  int Port = 0;
  int MaxPollAttempts = 0;
  clock::Duration PollRetryInterval{0};
  bool SkipKubeletVerification = false;
  std::string TokenPath;
  std::string CertificatePath;
  std::string PrivateKeyPath;
  bool UseAnonymousAuthentication = false;
  std::string KubeletCAPath;
  std::string NodeName;
  clock::Duration ReloadInterval{0};
  bool DisableContainerAttributes = false;
  std::vector<std::string> IncludeAnnotations;
  // Null turns the namespace attributes off.
  std::shared_ptr<const nsinfo::Lookup> Namespaces;
  std::vector<std::string> IncludeNamespaceAnnotations;
  // Shared, so a request under way on an older snapshot keeps its client alive after a reload has
  // replaced it.
  std::shared_ptr<const KubeletClient> Client;
  // When Client was built; it moves only after a successful reload.
  clock::TimePoint LastReload{};
};

// One pod list fetch and those waiting for it. The leader writes err and list under mu before it
// sets done, and nothing changes them later, so they can be read without the lock once done has
// been seen.
struct Attestor::Flight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  xerrors::Error err;
  std::shared_ptr<const PodList> list;
};

// Feeds the body to the decoder chunk by chunk instead of collecting it first. The callback can
// end the transfer for two reasons of its own, a decoding error or a full error body, so the
// checks after DoStream have to tell these apart from a failed request.
xerrors::Error Attestor::KubeletClient::GetPodList(const xcontext::Context& ctx, PodList* out) const {
  httpclient::Request req{.url = URL + "/pods"};
  // An empty token, as with anonymous access, a client certificate or the read-only port, sends no
  // Authorization header.
  if (!Token.empty()) req.headers.emplace_back("Authorization", "Bearer " + Token);
  PodListDecoder decoder;
  xerrors::Error decode_err;
  std::string error_body;
  httpclient::Response resp;
  auto err = http->DoStream(ctx, req, &resp, [&](const httpclient::Response& head, std::string_view chunk) {
    if (head.status != 200) {
      // Takes only what still fits. With 1000 bytes held and a chunk of 500, 24 are added, the
      // body reaches 1024 and the transfer ends; because it ends there, the subtraction does not
      // go below zero.
      error_body.append(chunk.substr(0, kErrorBodyBytes - error_body.size()));
      // Enough read: stop the transfer.
      if (error_body.size() >= kErrorBodyBytes) return xerrors::Sentinel("enough");
      return xerrors::Error();
    }
    // Kept in a variable of its own, since DoStream's result alone would not show that the decoder
    // was the cause.
    decode_err = decoder.Feed(chunk);
    return decode_err;
  });
  // Must come before the check of err: a decoding error also makes the transfer fail and would
  // otherwise be reported as a failed request.
  if (decode_err)
    return xerrors::Statusf(Code::kInternal, "unable to decode kubelet response: %v", decode_err.Message());
  // A full error body means that err is only the sentinel that stopped the transfer, so it falls
  // through to the status error below. Cancellation keeps its own code so that callers can tell it
  // from a kubelet failure.
  if (err && error_body.size() < kErrorBodyBytes) {
    const Code code = xerrors::Is(err, xcontext::Canceled()) ? Code::kCanceled : Code::kInternal;
    return xerrors::Statusf(code, "unable to perform request: %v", err.Message());
  }
  // The status is tested as well as the body, because an error response with an empty body leaves
  // error_body empty.
  if (!error_body.empty() || resp.status != 200) {
    const int status = resp.status ? resp.status : 0;
    return xerrors::Statusf(Code::kInternal, "unexpected status code on pods response: %d %s", status, error_body);
  }
  // The pods are handed over only here, after the whole body has been fed and the status is known
  // to be 200.
  if (auto e = decoder.Finish(out)) {
    return xerrors::Statusf(Code::kInternal, "unable to decode kubelet response: %v", e.Message());
  }
  return {};
}

// Builds, configures and, if asked, waits for the kubelet. The attestor is handed to the caller
// only when all of that succeeds; on an error it is destroyed and *out is left alone.
xerrors::Error Attestor::Create(const xcontext::Context& ctx, Config cfg, std::unique_ptr<Attestor>* out) {
  const bool wait = cfg.WaitForKubelet;
  // The constructor moves the logger, clock, root directory, environment and Sigstore parts out of
  // cfg. The configure call that follows must therefore use the members, such as root_dir_ and
  // env_, and not those fields of cfg.
  std::unique_ptr<Attestor> a(new Attestor(cfg));
  if (auto err = a->configure(ctx, std::move(cfg))) return err;
  if (wait) {
    if (auto err = a->WaitForKubelet(ctx)) return err;
  }
  *out = std::move(a);
  return {};
}

// Takes what the attestor keeps for its life; configure reads the rest.
Attestor::Attestor(Config& cfg)
    : log_(std::move(cfg.Log)),
      clock_(std::move(cfg.Clock)),
      root_dir_(std::move(cfg.RootDir)),
      env_(std::move(cfg.Env)),
      sigstore_manager_(log_, std::move(cfg.SigstoreMetrics), std::move(cfg.VerifierBuilder)) {}

Attestor::~Attestor() = default;

xerrors::Error Attestor::readFile(const std::string& path, std::string* out) const {
  std::filesystem::path p = root_dir_.empty() ? std::filesystem::path("/") : std::filesystem::path(root_dir_);
  // relative_path strips the leading "/", because appending an absolute path would replace the
  // root instead of extending it. With root "/host", "/var/token" becomes "/host/var/token"; a
  // relative path is also taken from the root, not from the working directory.
  p /= std::filesystem::path(path).relative_path();
  if (auto err = fileutil::ReadFile(p.lexically_normal().string(), out)) return xerrors::Wrap(err, "read file");
  return {};
}

// Gives cfg a client if it has none or its client is due for renewal. Client and LastReload are
// set last, so an error leaves both as they were; getConfig relies on this to go on with the old
// client. The cfg passed in must not be published yet, since it is modified without a lock.
xerrors::Error Attestor::reloadKubeletClient(K8sConfig* cfg) const {
  if (!cfg->Secure) {
    // The plain HTTP client has no files behind it that could change, so it is built once and
    // never renewed.
    if (cfg->Client) return {};
    auto c = std::make_shared<KubeletClient>();
    c->URL = Sprintf("http://127.0.0.1:%d", cfg->Port);
    c->http = std::make_unique<httpclient::Client>(httpclient::Options{.max_response_bytes = kMaxPodListBytes});
    cfg->Client = std::move(c);
    cfg->LastReload = clock_.Now();
    return {};
  }
  // Within the reload interval the files are not read again. At the default of 60 s, a replaced
  // token or certificate is picked up by the first getConfig call at least 60 s after the last
  // successful load.
  if (cfg->Client && clock_.Since(cfg->LastReload) < cfg->ReloadInterval) return {};

  httpclient::TLSConfig tls;
  if (cfg->SkipKubeletVerification) {
    tls.insecure_skip_verify = true;
  } else {
    std::string pem;
    if (auto err =
            readFile(cfg->KubeletCAPath.empty() ? std::string(kDefaultKubeletCAPath) : cfg->KubeletCAPath, &pem)) {
      return xerrors::Statusf(Code::kInvalidArgument, "unable to load kubelet CA: %v", err.Message());
    }
    std::vector<pemutil::CertPtr> certs;
    if (auto err = pemutil::ParseCertificates(pem, &certs)) {
      return xerrors::Statusf(Code::kInvalidArgument, "unable to parse kubelet CA: %v", err.Message());
    }
    // Parsed and encoded again, so an unreadable CA file fails here with its own message and not
    // later in a TLS handshake.
    tls.ca_pem = pemutil::EncodeCertificates(certs);
    // Reached by address, the kubelet's certificate need not name it: only
    // its chain is checked then.
    if (cfg->NodeName.empty()) tls.skip_hostname_verify = true;
  }

  std::string token;
  if (!cfg->UseAnonymousAuthentication) {
    // The kinds of credentials are exclusive: a complete certificate pair is used instead of the
    // token, half a pair is an error, and the token file is read only when neither path is set.
    const bool cert = !cfg->CertificatePath.empty(), key = !cfg->PrivateKeyPath.empty();
    if (cert && key) {
      std::string cert_pem, key_pem;
      if (auto err = readFile(cfg->CertificatePath, &cert_pem)) {
        return xerrors::Statusf(Code::kInvalidArgument, "unable to load certificate: %v", err.Message());
      }
      if (auto err = readFile(cfg->PrivateKeyPath, &key_pem)) {
        return xerrors::Statusf(Code::kInvalidArgument, "unable to load private key: %v", err.Message());
      }
      pemutil::CertPtr leaf;
      pemutil::KeyPtr pkey;
      xerrors::Error err = pemutil::ParseCertificate(cert_pem, &leaf);
      if (!err) err = pemutil::ParsePrivateKey(key_pem, &pkey);
      // Catches a certificate and key that do not belong together, for example when only one of
      // the two files has been replaced. X509_check_private_key returns 1 for a match.
      if (!err && X509_check_private_key(leaf.get(), pkey.get()) != 1) {
        err = xerrors::New("private key does not match public key");
      }
      if (err) return xerrors::Statusf(Code::kInvalidArgument, "unable to load keypair: %v", err.Message());
      tls.cert_pem = std::move(cert_pem);
      tls.key_pem = std::move(key_pem);
    } else if (cert) {
      return xerrors::Status(Code::kInvalidArgument, "the private key path is required with the certificate path");
    } else if (key) {
      return xerrors::Status(Code::kInvalidArgument, "the certificate path is required with the private key path");
    } else {
      if (auto err = readFile(cfg->TokenPath.empty() ? std::string(kDefaultTokenPath) : cfg->TokenPath, &token)) {
        return xerrors::Statusf(Code::kInvalidArgument, "unable to load token: %v", err.Message());
      }
      // Token files often end in a newline, which must not get into the header. For " abc\n", b is
      // 1 and e is 3, so substr(1, 3) gives "abc"; a file of nothing but whitespace gives an empty
      // token.
      const size_t b = token.find_first_not_of(" \t\r\n\v\f");
      const size_t e = token.find_last_not_of(" \t\r\n\v\f");
      token = b == std::string::npos ? std::string() : token.substr(b, e - b + 1);
    }
  }

  auto c = std::make_shared<KubeletClient>();
  const std::string host = cfg->NodeName.empty() ? std::string("127.0.0.1") : cfg->NodeName;
  c->URL = Sprintf("https://%s:%d", host, cfg->Port);
  c->Token = std::move(token);
  c->http = std::make_unique<httpclient::Client>(
      httpclient::Options{.max_response_bytes = kMaxPodListBytes, .tls = std::move(tls)});
  cfg->Client = std::move(c);
  cfg->LastReload = clock_.Now();
  return {};
}

// Applies defaults, validates, and builds the container helper and the first client before it
// publishes anything under mu_. Bad prefixes, unreadable credentials or an invalid CA thus fail
// Create instead of the first attestation.
xerrors::Error Attestor::configure(const xcontext::Context& ctx, Config cfg) {
  if (cfg.PollRetryInterval <= clock::Duration::zero()) cfg.PollRetryInterval = kDefaultPollRetryInterval;
  if (cfg.ReloadInterval <= clock::Duration::zero()) cfg.ReloadInterval = kDefaultReloadInterval;
  // Zero or less counts as unset. With neither port set, the secure branch below is taken with
  // port 10250.
  if (cfg.KubeletReadOnlyPort > 0 && cfg.KubeletSecurePort > 0) {
    return xerrors::Status(Code::kInvalidArgument, "cannot use both the read-only and secure port");
  }
  auto helper = std::make_shared<containerinfo::Helper>();
  if (auto err = containerinfo::NewHelper(root_dir_, "", "", helper.get())) return err;

  auto kc = std::make_shared<K8sConfig>();
  if (cfg.KubeletReadOnlyPort > 0) {
    kc->Secure = false;
    kc->Port = cfg.KubeletReadOnlyPort;
  } else {
    kc->Secure = true;
    kc->Port = cfg.KubeletSecurePort > 0 ? cfg.KubeletSecurePort : kDefaultSecurePort;
  }
  kc->MaxPollAttempts = cfg.MaxPollAttempts > 0 ? cfg.MaxPollAttempts : kDefaultMaxPollAttempts;

  std::string node = cfg.NodeName;
  if (node.empty()) {
    std::vector<std::string> envs = cfg.NodeNameEnvs;
    if (envs.empty()) envs = {"KUBELET_HOST", "MY_NODE_NAME"};
    for (const auto& e : envs) {
      node = std::string(env_.Get(e));
      if (!node.empty()) break;
    }
  }
  for (const auto& p : cfg.IncludeAnnotations) {
    if (!ValidAnnotationPrefix(p)) {
      return xerrors::Status(Code::kInvalidArgument, "invalid annotation prefix in allow list");
    }
  }
  for (const auto& p : cfg.IncludeNamespaceAnnotations) {
    if (!ValidAnnotationPrefix(p)) {
      return xerrors::Status(Code::kInvalidArgument, "invalid namespace annotation prefix in allow list");
    }
  }
  kc->PollRetryInterval = cfg.PollRetryInterval;
  kc->SkipKubeletVerification = cfg.SkipKubeletVerification;
  kc->TokenPath = cfg.TokenPath;
  kc->CertificatePath = cfg.CertificatePath;
  kc->PrivateKeyPath = cfg.PrivateKeyPath;
  kc->UseAnonymousAuthentication = cfg.UseAnonymousAuthentication;
  kc->KubeletCAPath = cfg.KubeletCAPath;
  kc->NodeName = node;
  kc->ReloadInterval = cfg.ReloadInterval;
  kc->DisableContainerAttributes = cfg.DisableContainerAttributes;
  kc->IncludeAnnotations = cfg.IncludeAnnotations;
  kc->Namespaces = cfg.Namespaces;
  kc->IncludeNamespaceAnnotations = cfg.IncludeNamespaceAnnotations;
  // Has to follow the copying above, because it reads the port, paths and node name from kc.
  if (auto err = reloadKubeletClient(kc.get())) return err;

  {
    // Configuration, helper and providers are set under one lock, so readers see them change
    // together. From here on kc is shared and must not be modified.
    std::unique_lock lk(mu_);
    config_ = kc;
    c_ = helper;
    include_annotations_provider_ = cfg.IncludeAnnotationsProvider;
    include_namespace_annotations_provider_ = cfg.IncludeNamespaceAnnotationsProvider;
  }
  const bool sigstore_enabled = cfg.Sigstore.has_value() || static_cast<bool>(cfg.SigstoreProvider);
  if (auto err = sigstore_manager_.Initialize(ctx, cfg.Sigstore, cfg.SigstoreProvider)) {
    return xerrors::Wrap(err, "initializing Sigstore verifier");
  }
  log_.Info(
      ctx, "K8s attestation configured",
      {xlog::String("nodeName", kc->NodeName), xlog::Bool("disableContainerAttributes", kc->DisableContainerAttributes),
       xlog::Bool("skipKubeletVerification", kc->SkipKubeletVerification),
       xlog::String("includeAnnotations", Join(kc->IncludeAnnotations)),
       xlog::Bool("sigstoreEnabled", sigstore_enabled), xlog::Bool("namespaceAttestation", kc->Namespaces != nullptr),
       xlog::String("includeNamespaceAnnotations", Join(kc->IncludeNamespaceAnnotations))});
  return {};
}

// Returns the current snapshot, renewing the kubelet client first when it is due. The common case
// needs only the shared lock.
xerrors::Error Attestor::getConfig(const xcontext::Context& ctx, std::shared_ptr<const K8sConfig>* out) {
  std::shared_ptr<const K8sConfig> cfg;
  {
    std::shared_lock lk(mu_);
    cfg = config_;
  }
  if (!cfg) return xerrors::Status(Code::kFailedPrecondition, "not configured");
  auto due = [&](const K8sConfig& c) {
    return c.Secure && (!c.Client || clock_.Since(c.LastReload) >= c.ReloadInterval);
  };
  if (due(*cfg)) {
    std::unique_lock lk(mu_);
    // Checked again under the exclusive lock: another thread may have renewed the client between
    // the two locks, and then its configuration is simply taken.
    if (due(*config_)) {
      auto next = std::make_shared<K8sConfig>(*config_);
      if (auto err = reloadKubeletClient(next.get())) {
        // A failed reload is not fatal: the old snapshot stays in place with its working client.
        // Since LastReload has not moved, the client is still due and the next call tries again.
        log_.Warn(ctx, "Unable to load kubelet client", {xlog::Err(err)});
      } else {
        config_ = next;
      }
    }
    cfg = config_;
  }
  *out = std::move(cfg);
  return {};
}

// Returns null when there is no list or it has expired. The caller's shared_ptr keeps a returned
// list alive even if a newer one replaces it in the meantime.
std::shared_ptr<const PodList> Attestor::getPodListCache() {
  std::shared_lock lk(mu_);
  if (!cached_pod_list_ || clock_.Now() > cached_pod_list_expiry_) return nullptr;
  return cached_pod_list_;
}

xerrors::Error Attestor::fetchPodList(const xcontext::Context& ctx, std::shared_ptr<const PodList>* out) {
  std::shared_ptr<const K8sConfig> cfg;
  if (auto err = getConfig(ctx, &cfg)) return err;
  log_.Debug(ctx, "making request to kubelet",
             {xlog::String("node", cfg->NodeName), xlog::Int("port", cfg->Port), xlog::Bool("secure", cfg->Secure)});
  // Looks a second time, because a flight may have ended between the caller's miss in getPodList
  // and its start as the new leader. The list cached by that flight then saves a request.
  if (auto cached = getPodListCache()) {
    *out = std::move(cached);
    return {};
  }
  auto list = std::make_shared<PodList>();
  if (auto err = cfg->Client->GetPodList(ctx, list.get())) {
    log_.Warn(ctx, "kubelet request failed", {xlog::String("node", cfg->NodeName), xlog::Err(err)});
    return err;
  }
  {
    std::unique_lock lk(mu_);
    cached_pod_list_ = list;
    // Half the poll interval, so a list has expired by the time a poller wakes up: at 500 ms it
    // lives for 250 ms, and the retry after a sleep does not see the same copy again. Failures are
    // not cached.
    cached_pod_list_expiry_ = clock_.Now() + cfg->PollRetryInterval / 2;
  }
  *out = std::move(list);
  return {};
}

// Serves the cached list or joins the fetch in progress. The first caller to find no flight
// becomes the leader and fetches with its own ctx; the others wait and share its result, error
// included.
xerrors::Error Attestor::getPodList(const xcontext::Context& ctx, std::shared_ptr<const PodList>* out) {
  if (auto cached = getPodListCache()) {
    *out = std::move(cached);
    return {};
  }
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard lk(flight_mu_);
    if (!flight_) {
      flight_ = std::make_shared<Flight>();
      leader = true;
    }
    flight = flight_;
  }
  if (leader) {
    std::shared_ptr<const PodList> list;
    xerrors::Error err = fetchPodList(ctx, &list);
    {
      std::lock_guard lk(flight_mu_);
      // Removed before done is set, so later callers do not join a finished flight; they find the
      // list that fetchPodList has already cached, or start a new fetch after a failure. Waiters
      // hold their own shared_ptr to the flight.
      flight_.reset();
    }
    std::lock_guard lk(flight->mu);
    flight->err = err;
    flight->list = list;
    flight->done = true;
    flight->cv.notify_all();
  } else {
    std::unique_lock lk(flight->mu);
    // The predicate covers both a spurious wakeup and a leader that finished before this wait
    // began.
    flight->cv.wait(lk, [&] { return flight->done; });
  }
  if (flight->err) return xerrors::Wrap(flight->err, "get pod list");
  *out = flight->list;
  return {};
}

std::vector<std::string> Attestor::getIncludeAnnotations() {
  PrefixProvider provider;
  std::vector<std::string> fixed;
  {
    std::shared_lock lk(mu_);
    provider = include_annotations_provider_;
    if (config_) fixed = config_->IncludeAnnotations;
  }
  // Called after mu_ is released, so a slow provider does not hold up other users of the lock.
  // When a provider is set its answer replaces the fixed list altogether, even if it is empty.
  if (provider) return validAnnotationPrefixes(provider());
  return fixed;
}

std::vector<std::string> Attestor::getIncludeNamespaceAnnotations() {
  PrefixProvider provider;
  std::vector<std::string> fixed;
  {
    std::shared_lock lk(mu_);
    provider = include_namespace_annotations_provider_;
    if (config_) fixed = config_->IncludeNamespaceAnnotations;
  }
  if (provider) return validAnnotationPrefixes(provider());
  return fixed;
}

std::shared_ptr<const nsinfo::Lookup> Attestor::getNamespaceLookup() {
  std::shared_lock lk(mu_);
  return config_ ? config_->Namespaces : nullptr;
}

// Tries at once, then on each tick. Any error from getPodList leads to another try; only the end
// of ctx stops the loop without success. The list that ends the wait is also left in the cache.
xerrors::Error Attestor::WaitForKubelet(const xcontext::Context& ctx) {
  log_.Info(ctx, "Waiting for kubelet to be available to attestor");
  auto ticker = clock_.NewTicker(kWaitForKubeletInterval);
  const core::ScopeGuard stop([t = ticker.get()] { t->Stop(); });
  while (true) {
    std::shared_ptr<const PodList> list;
    auto err = getPodList(ctx, &list);
    if (!err) {
      log_.Info(ctx, "Kubelet is ready for attestation");
      return {};
    }
    log_.Info(ctx, "Failed to get pod list from kubelet",
              {xlog::Err(err), xlog::Duration("retryAfter", kWaitForKubeletInterval)});
    if (!ticker->Chan().Recv(ctx)) return ctx.Err();
  }
}

// ---- attestation ----

xerrors::Error Attestor::Attest(const xcontext::Context& ctx, int pid, attribute::Attributes* out) {
  // Cleared up front, so the success returned below for a process outside Kubernetes carries no
  // attributes.
  out->clear();
  std::shared_ptr<const K8sConfig> cfg;
  if (auto err = getConfig(ctx, &cfg)) return err;
  const auto log = log_.With({xlog::Int("pid", pid)});
  std::shared_ptr<const containerinfo::KubernetesHelper> helper;
  {
    std::shared_lock lk(mu_);
    helper = c_;
  }
  std::string pod_uid, container_id;
  if (auto err = helper->GetPodUIDAndContainerID(ctx, pid, log, &pod_uid, &container_id)) {
    return xerrors::Wrap(err, "get pod UID and container ID");
  }
  if (container_id.empty()) {
    log.Debug(ctx, "No container ID found, not a Kubernetes pod");
    return {};
  }
  log.Debug(ctx, "PID Kubernetes object identified",
            {xlog::String("podUID", pod_uid), xlog::String("containerID", container_id)});
  const auto clog = log.With({xlog::String("containerID", container_id)});

  Matcher matcher = [&](const Pod& pod, attribute::Set* set) -> xerrors::Error {
    // Without a pod UID from the cgroups, each pod is searched and the container ID alone decides.
    if (!pod_uid.empty() && pod.UID != pod_uid) return {};
    const auto plog = log_.With({xlog::String("podUID", pod.UID), xlog::String("containerID", container_id)});
    // The caller's container among the pod's statuses.
    const ContainerStatus* found = nullptr;
    // Ordinary containers are searched before init containers and the first match is kept. The
    // pointer refers into the pod list, which pollForPod holds for as long as the matcher runs.
    for (const auto* list : {&pod.ContainerStatuses, &pod.InitContainerStatuses}) {
      for (const auto& cs : *list) {
        if (found || cs.ContainerID.empty()) continue;
        std::string host;
        if (auto err = ContainerIDHost(cs.ContainerID, &host)) {
          // One malformed ID is only logged and skipped, so it does not keep the caller's own
          // container from being found.
          plog.Warn(ctx, "Malformed container id", {xlog::Err(err), xlog::String("containerID", cs.ContainerID)});
          continue;
        }
        if (host == container_id) found = &cs;
      }
    }
    if (found) {
      addPodScopedAttributes(ctx, plog, pod, set);
      if (!cfg->DisableContainerAttributes) {
        set->Merge({B().Container_Name(found->Name), B().Container_Image_Name(found->Image),
                    B().Container_Image_Id(found->ImageID)});
      }
      // Not tied to DisableContainerAttributes: signature attributes can be added even when the
      // container's name and image are left out.
      if (auto verifier = sigstore_manager_.Get(ctx)) {
        attemptToAddImageSignatureAttributes(ctx, plog, *found, *verifier, set);
      }
    } else if (!pod_uid.empty() && cfg->DisableContainerAttributes) {
      addPodScopedAttributes(ctx, plog, pod, set);
    }
    return {};
  };
  return pollForPod(ctx, clog, matcher,
                    xerrors::Status(Code::kDeadlineExceeded, "no attributes found after max poll attempts"),
                    cfg->MaxPollAttempts, cfg->PollRetryInterval, out);
}

xerrors::Error Attestor::AttestReference(const xcontext::Context& ctx, const PodReference& ref,
                                         attribute::Attributes* out) {
  out->clear();
  // Three forms pass: UID alone, namespace and name, or all three. A namespace beside a UID
  // without a name is accepted but plays no part in the matching.
  if (ref.UID.empty() && ref.Name.empty()) {
    return xerrors::Status(Code::kInvalidArgument, "pod reference must set a UID or a name");
  }
  if (!ref.Name.empty() && ref.Namespace.empty()) {
    return xerrors::Status(Code::kInvalidArgument, "pod reference with a name must also set a namespace");
  }
  std::shared_ptr<const K8sConfig> cfg;
  if (auto err = getConfig(ctx, &cfg)) return err;
  const auto log = log_.With({xlog::String("refNamespace", ref.Namespace), xlog::String("refName", ref.Name),
                              xlog::String("refUID", ref.UID)});
  Matcher matcher = [&](const Pod& pod, attribute::Set* set) -> xerrors::Error {
    if (!ref.Name.empty()) {
      if (pod.Namespace != ref.Namespace || pod.Name != ref.Name) return {};
      // The pod was found by name but has another UID, as when it was deleted and created again.
      // This is an error rather than a non-match, so polling stops at once.
      if (!ref.UID.empty() && pod.UID != ref.UID) {
        return xerrors::Statusf(Code::kFailedPrecondition, "pod %s/%s UID %q does not match requested UID %q",
                                pod.Namespace, pod.Name, pod.UID, ref.UID);
      }
    } else if (pod.UID != ref.UID) {
      return {};
    }
    addPodScopedAttributes(ctx, log, pod, set);
    return {};
  };
  return pollForPod(ctx, log, matcher, xerrors::Status(Code::kNotFound, "no pod found matching reference"),
                    kReferenceAttempts, cfg->PollRetryInterval, out);
}

xerrors::Error Attestor::pollForPod(const xcontext::Context& ctx, const xlog::ContextLogger& log,
                                    const Matcher& matcher, const xerrors::Error& not_found, int attempts,
                                    clock::Duration interval, attribute::Attributes* out) {
  // The limit is tested after the search, so there is at least one attempt. Only a missing match
  // is retried: an error from getPodList or from the matcher ends the loop immediately.
  for (int attempt = 1;; ++attempt) {
    const auto alog = log.With({xlog::Int("attempt", attempt)});
    std::shared_ptr<const PodList> pods;
    if (auto err = getPodList(ctx, &pods)) return err;
    // Checked here so that the walk over all pods and containers, with a logger for each pod, is
    // skipped when debug logging is off.
    if (alog.Enabled(xlog::Level::kDebug)) logPodList(ctx, alog, *pods);
    std::optional<attribute::Attributes> match;
    for (const Pod& pod : *pods) {
      attribute::Set set;
      if (auto err = matcher(pod, &set)) return err;
      // An empty set is how a matcher says that this is not the pod.
      if (set.Empty()) continue;
      // The search goes on after a match to find a second one. An ambiguous result is refused, not
      // settled by list order, and *out stays cleared.
      if (match) return xerrors::Status(Code::kInternal, "multiple pods matched during attestation");
      match = set.Take();
    }
    if (match) {
      *out = std::move(*match);
      return {};
    }
    if (attempt >= attempts) return not_found;
    alog.Warn(ctx, "Matching pod attributes not found", {xlog::Duration("retryInterval", interval)});
    if (!clock_.Sleep(ctx, interval)) {
      return xerrors::Statusf(Code::kCanceled, "no attributes found: %v", ctx.Err().Message());
    }
  }
}

void Attestor::logPodList(const xcontext::Context& ctx, const xlog::ContextLogger& log, const PodList& pods) const {
  log.Debug(ctx, "Obtained pod listing from Kubelet", {xlog::Int("podCount", static_cast<int64_t>(pods.size()))});
  for (size_t i = 0; i < pods.size(); ++i) {
    const Pod& pod = pods[i];
    const auto plog = log.With({xlog::String("podUID", pod.UID)});
    plog.Debug(ctx, "Pod listed",
               {xlog::Int("index", static_cast<int64_t>(i)), xlog::Int("count", static_cast<int64_t>(pods.size()))});
    auto each = [&](const std::vector<ContainerStatus>& list, std::string_view msg) {
      for (size_t j = 0; j < list.size(); ++j) {
        // Containers are numbered from 1 here, while the pods above are numbered from 0.
        plog.Debug(ctx, msg,
                   {xlog::Int("index", static_cast<int64_t>(j + 1)),
                    xlog::Int("count", static_cast<int64_t>(list.size())), xlog::String("name", list[j].Name),
                    xlog::Bool("ready", list[j].Ready), xlog::String("containerID", list[j].ContainerID)});
      }
    };
    each(pod.InitContainerStatuses, "Init container listed");
    each(pod.ContainerStatuses, "Container listed");
  }
}

void Attestor::addPodScopedAttributes(const xcontext::Context& ctx, const xlog::ContextLogger& log, const Pod& pod,
                                      attribute::Set* set) {
  const auto b = B();
  set->Merge({b.Pod_ServiceAccount(pod.ServiceAccountName), b.Pod_Namespace(pod.Namespace),
              b.Pod_Node_Name(pod.NodeName), b.Pod_Uid(pod.UID), b.Pod_Name(pod.Name),
              b.Pod_ImageCount(static_cast<uint32_t>(pod.ContainerStatuses.size())),
              b.Pod_InitImageCount(static_cast<uint32_t>(pod.InitContainerStatuses.size()))});
  for (const auto& cs : pod.ContainerStatuses) {
    set->Merge({b.Pod_Container__Image_Name(cs.Name, cs.Image), b.Pod_Container__Image_Id(cs.Name, cs.ImageID)});
  }
  for (const auto& cs : pod.InitContainerStatuses) {
    set->Merge(
        {b.Pod_InitContainer__Image_Name(cs.Name, cs.Image), b.Pod_InitContainer__Image_Id(cs.Name, cs.ImageID)});
  }
  for (const auto& o : pod.OwnerReferences) {
    // Kind and name form one value, for example "ReplicaSet:web".
    set->Merge({b.Pod_Owner(o.Kind + ":" + o.Name), b.Pod_OwnerUid(o.UID)});
  }
  // Fetched once per matching pod, so the whole loop uses one list, and a change in the provider
  // shows at the next attestation. Labels, unlike annotations, are not filtered.
  const auto prefixes = getIncludeAnnotations();
  for (const auto& [k, v] : pod.Annotations) {
    if (HasPrefix(k, prefixes)) set->Merge(b.Pod_Annotation(k, v));
  }
  for (const auto& [k, v] : pod.Labels) set->Merge(b.Pod_Label(k, v));

  auto lookup = getNamespaceLookup();
  if (!lookup) return;
  auto ns = lookup->Get(pod.Namespace);
  if (!ns) {
    // A namespace missing from the lookup costs only its own attributes; the pod's attributes are
    // already in the set and the attestation goes on.
    log.Debug(ctx, "Namespace not found in cache; omitting namespace attributes",
              {xlog::String("namespace", pod.Namespace)});
    return;
  }
  set->Merge({b.Namespace_Name(ns->Name), b.Namespace_Uid(ns->UID)});
  const auto ns_prefixes = getIncludeNamespaceAnnotations();
  for (const auto& [k, v] : ns->Annotations) {
    if (HasPrefix(k, ns_prefixes)) set->Merge(b.Namespace_Annotation(k, v));
  }
  for (const auto& [k, v] : ns->Labels) set->Merge(b.Namespace_Label(k, v));
}

// Verifies the image by its ImageID; the Image name serves only for logging. A failure is logged
// and leaves the set unchanged, so the caller still gets its pod and container attributes, only
// without those of the signature.
void Attestor::attemptToAddImageSignatureAttributes(const xcontext::Context& ctx, const xlog::ContextLogger& log,
                                                    const ContainerStatus& status, sigstore::ImageVerifier& verifier,
                                                    attribute::Set* set) {
  const auto start = clock_.Now();
  sigstore::ImageVerificationResult result;
  if (auto err = verifier.Verify(ctx, status.ImageID, &result)) {
    log.Warn(ctx, "Image signature verification failed; omitting Sigstore attributes",
             {xlog::String("image", status.Image), xlog::String("imageID", status.ImageID),
              xlog::Duration("duration", clock_.Since(start)), xlog::Err(err)});
    return;
  }
  log.Debug(ctx, "Image signature verification completed",
            {xlog::String("image", status.Image), xlog::String("imageID", status.ImageID),
             xlog::String("issuer", result.Issuer), xlog::Duration("duration", clock_.Since(start))});
  attribute::Attributes sig;
  sigstore::AppendImageSignatureAttributes("kubernetes", result, &sig);
  set->Merge(std::move(sig));
}

}  // namespace kelto::k8s

// A small Kubernetes API client: the in-cluster configuration of a pod's
// service account, and reads of single secrets and pods. The agent only ever
// reads a handful of objects, so a full client library is not needed.
#pragma once

#include <chrono>
#include <functional>
#include <vector>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/clock/clock.h"
#include "common/core/duration.h"
#include "common/httpclient/client.h"
#include "common/procenv/procenv.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace kelto::k8shelper {

inline constexpr std::string_view kDefaultTokenFile = "/var/run/secrets/kubernetes.io/serviceaccount/token";
inline constexpr std::string_view kDefaultCAFile = "/var/run/secrets/kubernetes.io/serviceaccount/ca.crt";

// Where a pod finds its service account's credentials.
struct InClusterSettings {
  std::string token_file{kDefaultTokenFile};
  std::string ca_file{kDefaultCAFile};
};

struct Config {
  // Base address of the API server, for example "https://10.96.0.1:443".
  std::string host;
  // Bearer token file, read again at most once a minute so that a rotated
  // token is picked up; empty for none.
  std::string token_file;
  // Fixed bearer token, used when token_file is empty.
  std::string bearer_token;
  httpclient::TLSConfig tls;
  // Bound on each request (the request's context may end it sooner).
  core::Duration timeout{std::chrono::seconds(30)};
  int64_t max_response_bytes = 16 << 20;
  // What the token's age is measured on; real time when empty.
  clock::Clock clock;
};

// The error when the service variables are not set.
const xerrors::Error& ErrNotInCluster();

// The configuration of a pod: the API server from KUBERNETES_SERVICE_HOST
// and KUBERNETES_SERVICE_PORT, the service account's token and CA files. The
// token file must be readable now; the CA file is read by each request.
xerrors::Error InClusterConfig(const procenv::Environ& env, Config* out, const InClusterSettings& settings = {});

// An error answer of the API server. Carried by the errors of Client, so the
// HTTP status stays available through wrapping.
struct APIError final : xerrors::Detail {
  int status = 0;      // HTTP status
  std::string reason;  // the Status object's reason ("NotFound", "Forbidden", ...), may be empty
  std::string message;
};

// The HTTP status of the first API error in err's chain, 0 when none.
int HTTPStatus(const xerrors::Error& err);
bool IsNotFound(const xerrors::Error& err);
bool IsForbidden(const xerrors::Error& err);

struct ObjectMeta {
  std::string name;
  std::string namespace_;
  std::string uid;
  std::string resource_version;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
};

struct Secret {
  ObjectMeta metadata;
  std::string type;
  // Decoded values of the secret's data.
  std::map<std::string, std::string> data;
};

struct Pod {
  ObjectMeta metadata;
  std::string node_name;
  std::string service_account_name;
  std::string phase;
  // The whole object as the server sent it, for readers of other fields.
  std::string json;
};

// One event of a watch: "ADDED", "MODIFIED", "DELETED" or "BOOKMARK", with
// the object's metadata.
struct WatchEvent {
  std::string type;
  ObjectMeta object;
};

// The metadata of a list: its resource version and its items' metadata.
struct MetadataList {
  std::string resource_version;
  std::vector<ObjectMeta> items;
};

// Safe for use from any number of threads at once.
class Client {
 public:
  // Fails when the host is not an http or https address.
  static xerrors::Error New(Config cfg, std::unique_ptr<Client>* out);

  // GET /api/v1/namespaces/{ns}/secrets/{name}.
  xerrors::Error GetSecret(const xcontext::Context& ctx, std::string_view ns, std::string_view name, Secret* out) const;
  // GET /api/v1/namespaces/{ns}/pods/{name}.
  xerrors::Error GetPod(const xcontext::Context& ctx, std::string_view ns, std::string_view name, Pod* out) const;
  // GET of an API path (starting with "/"); the body of a 200 answer. Any
  // other status is an error carrying an APIError.
  xerrors::Error Get(const xcontext::Context& ctx, std::string_view path, std::string* body) const;

  // Metadata-only list of a collection path (for example "/api/v1/namespaces"):
  // the objects' metadata without their spec and status.
  xerrors::Error ListMetadata(const xcontext::Context& ctx, std::string_view path, MetadataList* out) const;
  // Metadata-only watch of a collection path from a resource version: each
  // event goes to on_event as it arrives, until the server ends the stream
  // (after at most timeout_seconds), the context ends or on_event fails. An
  // "ERROR" event (for example an expired resource version) is returned as an
  // API error with its status.
  xerrors::Error WatchMetadata(const xcontext::Context& ctx, std::string_view path, std::string_view resource_version,
                               int timeout_seconds,
                               const std::function<xerrors::Error(const WatchEvent&)>& on_event) const;

  const Config& config() const { return cfg_; }

 private:
  explicit Client(Config cfg);
  xerrors::Error Token(std::string* out) const;

  xerrors::Error Headers(const char* accept, httpclient::Headers* out) const;

  Config cfg_;
  httpclient::Client http_;
  httpclient::Client watch_http_;  // no bound on the whole stream, only on each event
  mutable std::mutex mu_;
  mutable std::string token_;
  mutable clock::MonoTime token_read_{};
};

// A client for metadata-only reads (ListMetadata, WatchMetadata): of the
// given configuration, or of the pod's in-cluster configuration when none is
// given. Failures: "rest.InClusterConfig failed: %v" and
// "metadata.NewForConfig failed: %v".
xerrors::Error NewMetadataClient(const Config* cfg, const procenv::Environ& env, std::unique_ptr<Client>* out);

}  // namespace kelto::k8shelper

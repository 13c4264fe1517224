/*
 * Keeps a copy of the cluster's namespace metadata in memory, so that Get() answers without a
 * request. New() starts one thread per Informer; it lists all namespaces, then follows changes
 * through a watch and lists again when the watch fails. The thread writes the store and callers
 * read it under the same mutex. Until the first listing, and for good once access is forbidden,
 * Get() finds nothing.
 */
#include "agent/internal/workloadattestor/k8s/nsinfo/nsinfo.h"

namespace kelto::nsinfo {
namespace {

constexpr std::string_view kPath = "/api/v1/namespaces";

Namespace FromMeta(const k8shelper::ObjectMeta& m) {
  return Namespace{.Name = m.name, .UID = m.uid, .Labels = m.labels, .Annotations = m.annotations};
}

}  // namespace

std::shared_ptr<Informer> New(const xcontext::Context& ctx, std::shared_ptr<const k8shelper::Client> client,
                              xlog::ContextLogger log, Options opts) {
  std::shared_ptr<Informer> inf(new Informer());
  inf->client_ = std::move(client);
  inf->log_ = std::move(log);
  inf->opts_ = std::move(opts);
  std::tie(inf->ctx_, inf->cancel_) = xcontext::WithCancel(ctx);
  // Started last, as Run() reads the fields set above without a lock. It gets a raw pointer: a
  // shared one would keep the Informer alive from its own thread, and the destructor would not
  // run.
  inf->runner_ = std::thread([raw = inf.get()] { raw->Run(); });
  return inf;
}

xerrors::Error NewInCluster(const xcontext::Context& ctx, const procenv::Environ& env, xlog::ContextLogger log,
                            std::shared_ptr<Informer>* out) {
  std::unique_ptr<k8shelper::Client> client;
  if (auto err = k8shelper::NewMetadataClient(nullptr, env, &client)) {
    return xerrors::Wrap(err, "failed to create Kubernetes metadata client");
  }
  *out = New(ctx, std::move(client), std::move(log));
  return {};
}

Informer::~Informer() {
  // Cancelling ends a running request or sleep; the join then makes sure that the thread is done
  // with the members before they go.
  if (cancel_) cancel_();
  if (runner_.joinable()) runner_.join();
}

std::optional<Namespace> Informer::Get(std::string_view name) const {
  if (denied_.load() || !synced_.load()) return std::nullopt;
  std::lock_guard lk(mu_);
  auto it = store_.find(name);
  if (it == store_.end()) return std::nullopt;
  // Returns a copy, so the caller can use it after the lock is released.
  return it->second;
}

// Returns true if Run() must stop for good. Other errors are only logged, and the caller retries.
bool Informer::HandleError(const xerrors::Error& err, std::string_view what) {
  if (k8shelper::IsForbidden(err)) {
    log_.Warn(ctx_,
              "Not permitted to read namespaces; kubernetes.namespace.* attributes are disabled until the agent "
              "restarts with the grant",
              {xlog::Err(err)});
    denied_.store(true);
    cancel_();
    return true;
  }
  log_.Warn(ctx_, what, {xlog::Err(err)});
  return false;
}

void Informer::Run() {
  while (!ctx_.Done()) {
    k8shelper::MetadataList list;
    if (auto err = client_->ListMetadata(ctx_, kPath, &list)) {
      // A cancelled context is checked first, so shutdown is not logged as a failure.
      if (ctx_.Done() || HandleError(err, "Failed to list namespaces; retrying")) return;
      opts_.clock.Sleep(ctx_, opts_.retry_delay);
      continue;
    }
    {
      std::map<std::string, Namespace, std::less<>> fresh;
      // Built outside the lock and moved in whole, so readers don't wait for it and namespaces
      // deleted between listings disappear.
      for (const auto& m : list.items) fresh[m.name] = FromMeta(m);
      std::lock_guard lk(mu_);
      store_ = std::move(fresh);
    }
    if (!synced_.exchange(true)) log_.Info(ctx_, "Kubernetes namespace attestation: namespace cache synced");

    // Watch from the listed version until the server's answers force a new
    // listing.
    std::string rv = list.resource_version;
    while (!ctx_.Done()) {
      auto err = client_->WatchMetadata(ctx_, kPath, rv, opts_.watch_timeout_seconds,
                                        [&](const k8shelper::WatchEvent& ev) -> xerrors::Error {
                                          // Bookmarks only move the version on, so a later watch
                                          // resumes from there.
                                          if (!ev.object.resource_version.empty()) rv = ev.object.resource_version;
                                          if (ev.type == "BOOKMARK") return {};
                                          std::lock_guard lk(mu_);
                                          if (ev.type == "DELETED") {
                                            store_.erase(ev.object.name);
                                          } else if (ev.type == "ADDED" || ev.type == "MODIFIED") {
                                            store_[ev.object.name] = FromMeta(ev.object);
                                          }
                                          return {};
                                        });
      if (!err) {
        // The server closed the stream: watch on from the last version, after
        // the retry delay, so a server that answers and closes at once is not
        // asked again in a tight loop.
        opts_.clock.Sleep(ctx_, opts_.retry_delay);
        continue;
      }
      if (ctx_.Done()) return;
      // Lists again at once, without a warning or delay; other errors get both.
      if (k8shelper::HTTPStatus(err) == 410) break;  // the version expired: list again
      if (HandleError(err, "Failed to watch namespaces; listing again")) return;
      opts_.clock.Sleep(ctx_, opts_.retry_delay);
      break;
    }
  }
}

}  // namespace kelto::nsinfo

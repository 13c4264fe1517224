// An in-memory cache of the metadata of every namespace of the cluster, kept
// current by a metadata-only list and watch against the Kubernetes API and
// answered locally, for the namespace attributes of the Kubernetes attestor.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock/clock.h"
#include "agent/internal/k8shelper/client.h"
#include "common/procenv/procenv.h"
#include "common/xcontext/context.h"
#include "common/xlog/logger.h"

namespace kelto::nsinfo {

struct Namespace {
  std::string Name;
  std::string UID;
  std::map<std::string, std::string> Labels;
  std::map<std::string, std::string> Annotations;
};

class Lookup {
 public:
  virtual ~Lookup() = default;
  // The namespace's metadata, or nothing when it is not (yet) known.
  virtual std::optional<Namespace> Get(std::string_view name) const = 0;
};

struct Options {
  // The pause before listing again after a failed list or watch, and before
  // watching again after the server closed a watch.
  clock::Duration retry_delay = std::chrono::seconds(1);
  // The longest a single watch request stays open.
  int watch_timeout_seconds = 300;
  clock::Clock clock;
};

// Answers "not found" until the first full listing is stored, and for good
// after the API refused access (403): granting it later needs a restart.
// Its background work ends when the parent context ends or the informer is
// destroyed.
class Informer final : public Lookup {
 public:
  ~Informer() override;
  std::optional<Namespace> Get(std::string_view name) const override;

  bool Denied() const { return denied_.load(); }

 private:
  friend std::shared_ptr<Informer> New(const xcontext::Context&, std::shared_ptr<const k8shelper::Client>,
                                       xlog::ContextLogger, Options);
  Informer() = default;
  void Run();
  // True when err was a refusal for lack of permission; the informer stops.
  bool HandleError(const xerrors::Error& err, std::string_view what);

  std::shared_ptr<const k8shelper::Client> client_;
  xlog::ContextLogger log_;
  Options opts_;
  xcontext::Context ctx_;
  xcontext::CancelFunc cancel_;

  mutable std::mutex mu_;
  std::map<std::string, Namespace, std::less<>> store_;
  std::atomic<bool> synced_{false};
  std::atomic<bool> denied_{false};
  std::thread runner_;
};

// Starts the list and watch at once and returns without waiting for the
// first listing. Never fails.
std::shared_ptr<Informer> New(const xcontext::Context& ctx, std::shared_ptr<const k8shelper::Client> client,
                              xlog::ContextLogger log, Options opts = {});

// An informer over the pod's in-cluster configuration; "failed to create
// Kubernetes metadata client" when there is none.
xerrors::Error NewInCluster(const xcontext::Context& ctx, const procenv::Environ& env, xlog::ContextLogger log,
                            std::shared_ptr<Informer>* out);

}  // namespace kelto::nsinfo

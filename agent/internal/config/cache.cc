/*
 * Shares one immutable snapshot between a writer and many reader threads. Update swaps the
 * snapshot under mu_ and raises generation_; Read compares that number with the one in the
 * thread's own slot and takes the lock just when the slot is out of date. Current goes through the
 * lock and hands out shared ownership. The first Update also releases the callers of
 * WaitUntilInitialized.
 */
#include "agent/internal/config/cache.h"

#include <utility>

#include "agent/internal/config/metricnames.h"

namespace kelto::agentconfig {
namespace {

// Starts at 1, so the zero id of a fresh ThreadSlot matches no cache and a thread's first Read
// loads.
std::atomic<uint64_t> next_cache_id{1};

struct ThreadSlot {
  uint64_t cache_id = 0;
  uint64_t generation = 0;
  std::shared_ptr<const Snapshot> snapshot;
};

}  // namespace

AttestationMetrics::AttestationMetrics(telemetry::Registry* registry) {
  if (registry == nullptr) return;
  gauge_ = telemetry::NewGaugeRecorder(registry, kMetricSubsystem, kMetricWorkloadAttestationConfigured,
                                       "1 if the attestation type is present in the current agent config, 0 otherwise",
                                       {kLabelWorkloadAttestationType});
}

void AttestationMetrics::ObserveSnapshot(const Snapshot* s) const {
  if (!gauge_ || s == nullptr) return;
  // The last argument answers for an unset switch: an empty snapshot reports kubernetes and linux
  // as 1.
  auto set = [&](const char* type, const std::optional<bool>& v, bool absent) {
    gauge_.Set(v.value_or(absent) ? 1 : 0, {type});
  };
  set("cicd_profiles", s->CicdProfilesConfigured, false);
  // The JWT switch alone: CI/CD profiles have their own series.
  set("jwt", s->JwtWAEnabled, false);
  set("kubernetes", s->KubernetesEnabled, true);
  set("docker", s->DockerEnabled, false);
  set("linux", s->LinuxEnabled, true);
  set("systemd", s->SystemdEnabled, false);
}

Cache::Cache(telemetry::Registry* registry)
    : id_(next_cache_id.fetch_add(1, std::memory_order_relaxed)),
      metrics_(registry),
      snapshot_(std::make_shared<const Snapshot>()) {}

void Cache::Update(const Snapshot& snapshot) {
  auto next = std::make_shared<const Snapshot>(snapshot);
  std::lock_guard lk(mu_);
  snapshot_ = std::move(next);
  // Raised after the swap and under mu_: a reader that sees the new number and then takes the lock
  // finds this snapshot or a later one.
  generation_.fetch_add(1, std::memory_order_release);
  if (!init_) {
    init_ = true;
    init_cv_.notify_all();
  }
  metrics_.ObserveSnapshot(snapshot_.get());
}

xerrors::Error Cache::WaitUntilInitialized(const xcontext::Context& ctx) const {
  // Taking mu_ keeps a cancellation from falling between the waiter's check and its sleep, where
  // the notification would be lost.
  auto reg = ctx.AfterFunc([this] {
    std::lock_guard l(mu_);
    init_cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  init_cv_.wait(lk, [&] { return init_ || ctx.Done(); });
  if (init_) return xerrors::Error();
  return ctx.Err();
}

std::shared_ptr<const Snapshot> Cache::Current() const {
  std::lock_guard lk(mu_);
  return snapshot_;
}

bool Cache::GetIssuerAllowList(jwtattestor::IssuerAllowList* out) const {
  auto list = Read().GetIssuerAllowList();
  if (!list) {
    out->clear();
    return false;
  }
  *out = *list;
  return true;
}

const Snapshot& Cache::Read() const {
  thread_local ThreadSlot slot;
  uint64_t gen = generation_.load(std::memory_order_acquire);
  if (slot.cache_id != id_ || slot.generation != gen || !slot.snapshot) {
    std::lock_guard lk(mu_);
    slot.snapshot = snapshot_;
    slot.generation = generation_.load(std::memory_order_relaxed);
    slot.cache_id = id_;
  }
  return *slot.snapshot;
}

}  // namespace kelto::agentconfig

/*
 * Keeps one record per open stream and turns the records into gauges at collection time, next to
 * instruments that callers update as events happen. Streams write their expiry and half-life
 * through CacheMetrics into CacheStreams, whose lock is shared with the collecting side. A scrape
 * calls back into the records, so the expiring and outdated counts follow the clock without any
 * stream having to act. The free accessors at the end let callers use an instrument without
 * testing for an absent holder.
 */
#include "agent/internal/credstream/metrics.h"

#include <mutex>

namespace kelto::credstream {

namespace {

telemetry::Opts GaugeOpts(std::string_view name, std::string_view help) {
  telemetry::Opts o;
  o.ns = std::string(telemetry::kNamespace);
  o.subsystem = kMetricSubsystem;
  o.name = std::string(name);
  o.help = std::string(help);
  return o;
}

// A collected gauge with one "x509" sample computed by value().
template <class F>
std::shared_ptr<telemetry::GaugeFunc> X509Gauge(const xlog::ContextLogger& log, std::string_view name,
                                                std::string_view help, std::string_view bug_message, F value) {
  // value runs at each collection, so nothing has to be updated when a record changes. The
  // callback outlives this call, hence its own copies of the logger and of the message text.
  return telemetry::NewGaugeFunc(
      GaugeOpts(name, help), {kLabelSVIDType},
      [log, bug = std::string(bug_message), value](const telemetry::Desc& desc, telemetry::MetricSink& sink) {
        // A failed sample is logged and left out; the callback still returns normally.
        if (auto err =
                sink.EmitConst(desc, telemetry::MetricType::kGauge, static_cast<double>(value()), {kSVIDTypeX509})) {
          log.Info(xcontext::Context::Background(), bug, {xlog::Err(err)});
        }
      });
}

}  // namespace

// ---- CacheStreams ----

void CacheStreams::Set(std::string_view stream_id, TimePoint expiry, TimePoint half_life) {
  std::unique_lock lk(mu_);
  // Assignment replaces an earlier record, so a stream that rotates under the same identifier
  // still counts once.
  records_[std::string(stream_id)] = Record{expiry, half_life};
}

void CacheStreams::Delete(std::string_view stream_id) {
  std::unique_lock lk(mu_);
  records_.erase(std::string(stream_id));
}

size_t CacheStreams::Count() const {
  std::shared_lock lk(mu_);
  return records_.size();
}

CacheStreams::Stats CacheStreams::ComputeStats(TimePoint now) const {
  constexpr auto kGrace = std::chrono::minutes(2);
  Stats s;
  // Collections can read side by side under the shared lock, while Set and Delete wait for the
  // exclusive one.
  std::shared_lock lk(mu_);
  for (const auto& [id, r] : records_) {
    // Both comparisons are strict. With a half-life of 10:30:00 the record counts as expiring
    // after 10:32:00, not at it. The zero time means unset and must be excluded first, or it would
    // look long overdue. A record past both bounds adds to both counts.
    if (r.half_life != TimePoint{} && r.half_life + kGrace < now) ++s.expiring;
    if (r.expiry != TimePoint{} && r.expiry < now) ++s.outdated;
  }
  return s;
}

// ---- CacheMetrics ----

void CacheMetrics::SetStreamRecord(std::string_view stream_id, TimePoint expiry, TimePoint half_life) {
  streams_->Set(stream_id, expiry, half_life);
}

void CacheMetrics::DeleteStreamRecord(std::string_view stream_id) {
  streams_->Delete(stream_id);
}

void CacheMetrics::SetSVIDExpiryTimestamp(std::string_view pod_name, std::string_view ns,
                                          std::string_view service_account, std::string_view stream_id,
                                          TimePoint expiry) {
  if (!expiry_) return;
  // The gauge holds Unix seconds; a fraction of a second is dropped.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count();
  // The values must follow the order of the label names given in NewCacheMetrics: pod name,
  // namespace, service account, stream. All four are plain strings, so the compiler would not
  // notice a swap.
  expiry_.Set(static_cast<double>(secs), {pod_name, ns, service_account, stream_id});
}

void CacheMetrics::DeleteSVIDExpiryTimestamp(std::string_view pod_name, std::string_view ns,
                                             std::string_view service_account, std::string_view stream_id) {
  // The vector is null while the gauge is switched off, so this test must come before the
  // dereference.
  if (!expiry_) return;
  // The child is identified by all four values together: pass the same ones as when it was set, or
  // it stays in the output.
  expiry_.vec()->Delete({pod_name, ns, service_account, stream_id});
}

std::shared_ptr<CacheMetrics> NewCacheMetrics(const xlog::ContextLogger& log, telemetry::Registry* reg,
                                              bool svid_expiry_metrics, clock::Clock clk) {
  if (reg == nullptr) return nullptr;
  auto m = std::make_shared<CacheMetrics>();
  m->log_ = log.Named("cache-metrics");
  m->streams_ = std::make_shared<CacheStreams>();
  m->rotation_ = telemetry::NewOperationRecorder(reg, kMetricSubsystem, kMetricSVIDRotation, {});
  m->bundle_update_ = telemetry::NewCounter(reg, kMetricSubsystem, kMetricBundleUpdateTotal,
                                            "Total bundle update events", {kLabelSVIDType});

  // The gauges read the records through their own reference, so a scrape
  // after the holder is gone still finds them.
  std::shared_ptr<const CacheStreams> streams = m->streams_;
  reg->MustRegister(X509Gauge(m->log_, kMetricSVIDCacheSize, "Total number of cached SVIDs",
                              "BUG: failed to create SVID cache size metric. /metrics output is incomplete",
                              [streams] { return streams->Count(); }));
  // clk is copied into the callback and read at each collection, so a test with a fake clock
  // decides what counts as expiring.
  reg->MustRegister(X509Gauge(
      m->log_, kMetricSVIDExpiring,
      "Number of SVIDs expiring soon. A grace period is used to avoid reporting SVIDs as expired before the agent "
      "has had a chance to rotate them.",
      "BUG: failed to create SVID expiring metric. /metrics output is incomplete",
      [streams, clk] { return streams->ComputeStats(clk.Now()).expiring; }));
  reg->MustRegister(X509Gauge(m->log_, kMetricSVIDOutdated,
                              "Number of outdated SVIDs that have passed their expiry date",
                              "BUG: failed to create SVID outdated metric. /metrics output is incomplete",
                              [streams, clk] { return streams->ComputeStats(clk.Now()).outdated; }));

  if (svid_expiry_metrics) {
    // Without this step expiry_ stays a missing recorder, which the set and delete methods test
    // for.
    m->expiry_ = telemetry::NewGaugeRecorder(
        reg, kMetricSubsystem, kMetricWorkloadSVIDExpiryTimestamp,
        "Expiry timestamps of issued SVIDs (Unix epoch seconds) for workloads that are currently connected to the "
        "agent waiting for rotation events",
        {kLabelWorkloadPodName, kLabelWorkloadNamespace, kLabelWorkloadServiceAccount, kLabelConnID});
  }
  return m;
}

// ---- Metrics ----

std::shared_ptr<Metrics> NewMetrics(telemetry::Registry* reg) {
  if (reg == nullptr) return nullptr;
  auto m = std::make_shared<Metrics>();
  m->mint_svid_ = telemetry::NewOperationRecorder(reg, kMetricSubsystem, kMetricMintSVID, {});
  return m;
}

const telemetry::OperationRecorder& Rotation(const CacheMetrics* m) {
  static const telemetry::OperationRecorder none;
  return m ? m->Rotation() : none;
}

const telemetry::Counter& BundleUpdate(const CacheMetrics* m) {
  static const telemetry::Counter none;
  return m ? m->BundleUpdate() : none;
}

const telemetry::OperationRecorder& MintSVID(const Metrics* m) {
  static const telemetry::OperationRecorder none;
  return m ? m->MintSVID() : none;
}

}  // namespace kelto::credstream

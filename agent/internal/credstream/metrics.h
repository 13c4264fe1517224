// The metrics of the credential streams: how many X.509-SVIDs the agent holds
// for connected workloads and how many of them are overdue for rotation or
// expired, rotations, mints and bundle updates with their outcome, and,
// when switched on, one expiry-time gauge per connected workload.
//
// Both holders are optional: a component given none (a null pointer) records
// nothing and works unchanged.
//
//   auto cache_metrics = credstream::NewCacheMetrics(log, telemetry::Registerer(), expiry_on);
//   auto mint_metrics = credstream::NewMetrics(telemetry::Registerer());
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/clock/clock.h"
#include "common/telemetry/registry.h"
#include "common/telemetry/telemetry.h"
#include "common/xlog/logger.h"

namespace kelto::credstream {

using TimePoint = std::chrono::system_clock::time_point;

// The metric families of the credential streams and their label names.
// Every family is "kelto_<subsystem>_<name>"; an operation recorder's name
// gains "_total" and "_duration_seconds".
inline constexpr char kMetricSubsystem[] = "agent";
inline constexpr char kMetricSVIDRotation[] = "svid_rotation";
inline constexpr char kMetricBundleUpdateTotal[] = "bundle_update_total";
inline constexpr char kMetricSVIDCacheSize[] = "svid_cache_size";
inline constexpr char kMetricSVIDExpiring[] = "svid_expiring";
inline constexpr char kMetricSVIDOutdated[] = "svid_outdated";
inline constexpr char kMetricWorkloadSVIDExpiryTimestamp[] = "workload_svid_expiry_timestamp";
inline constexpr char kMetricMintSVID[] = "mint_svid";

inline constexpr char kLabelSVIDType[] = "svid_type";
inline constexpr char kLabelWorkloadPodName[] = "workload_pod_name";
inline constexpr char kLabelWorkloadNamespace[] = "workload_namespace";
inline constexpr char kLabelWorkloadServiceAccount[] = "workload_service_account";
inline constexpr char kLabelConnID[] = "conn_id";

// "svid_type" values.
inline constexpr std::string_view kSVIDTypeX509 = "x509";
inline constexpr std::string_view kSVIDTypeWIT = "wit";
inline constexpr std::string_view kSVIDTypeJWT = "jwt";

// The X.509-SVIDs of the open streams, keyed by stream identifier: written
// by the streams' tasks, read at collection.
class CacheStreams {
 public:
  struct Record {
    TimePoint expiry{};
    TimePoint half_life{};
  };
  struct Stats {
    size_t expiring = 0;
    size_t outdated = 0;
  };

  void Set(std::string_view stream_id, TimePoint expiry, TimePoint half_life);
  void Delete(std::string_view stream_id);
  size_t Count() const;
  // expiring: records whose half-life is set and more than two minutes
  // before now; outdated: records whose expiry is set and before now.
  Stats ComputeStats(TimePoint now) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Record> records_;
};

class CacheMetrics {
 public:
  // The rotation recorder (labels "svid_type", "status_code").
  const telemetry::OperationRecorder& Rotation() const { return rotation_; }
  // The bundle update counter (label "svid_type").
  const telemetry::Counter& BundleUpdate() const { return bundle_update_; }

  void SetStreamRecord(std::string_view stream_id, TimePoint expiry, TimePoint half_life);
  void DeleteStreamRecord(std::string_view stream_id);
  // Set or remove the expiry gauge child of one stream; nothing when the
  // gauge is switched off.
  void SetSVIDExpiryTimestamp(std::string_view pod_name, std::string_view ns, std::string_view service_account,
                              std::string_view stream_id, TimePoint expiry);
  void DeleteSVIDExpiryTimestamp(std::string_view pod_name, std::string_view ns, std::string_view service_account,
                                 std::string_view stream_id);

  const std::shared_ptr<CacheStreams>& stream_records() const { return streams_; }
  // The expiry gauge vector; null when switched off.
  const std::shared_ptr<telemetry::GaugeVec>& svid_expiry_timestamps() const { return expiry_.vec(); }

 private:
  friend std::shared_ptr<CacheMetrics> NewCacheMetrics(const xlog::ContextLogger&, telemetry::Registry*, bool,
                                                       clock::Clock);

  xlog::ContextLogger log_;
  telemetry::OperationRecorder rotation_;
  telemetry::Counter bundle_update_;
  telemetry::GaugeRecorder expiry_;  // missing unless switched on
  std::shared_ptr<CacheStreams> streams_;
};

// Null without a registerer. Registers the three collected gauges on reg
// directly: a second call on the same registry stops the process, so build
// one per registry. The rotation recorder, the bundle counter and the expiry
// gauge are shared with an identical family already registered. The
// expiring and outdated gauges compare expiries with clk's time.
std::shared_ptr<CacheMetrics> NewCacheMetrics(const xlog::ContextLogger& log, telemetry::Registry* reg,
                                              bool svid_expiry_metrics, clock::Clock clk = {});

// The metrics of the minters.
class Metrics {
 public:
  const telemetry::OperationRecorder& MintSVID() const { return mint_svid_; }

 private:
  friend std::shared_ptr<Metrics> NewMetrics(telemetry::Registry*);
  telemetry::OperationRecorder mint_svid_;
};

// Null without a registerer.
std::shared_ptr<Metrics> NewMetrics(telemetry::Registry* reg);

// Null-tolerant accessors: the instrument, or a missing one (which records
// nothing) for an absent holder.
const telemetry::OperationRecorder& Rotation(const CacheMetrics* m);
const telemetry::Counter& BundleUpdate(const CacheMetrics* m);
const telemetry::OperationRecorder& MintSVID(const Metrics* m);

}  // namespace kelto::credstream

// The agent's metric instruments. Every family lives in the namespace
// "kelto"; components create their instruments on the registry the run
// loop hands them (Registerer()), or on none, in which case the instrument
// works but is registered nowhere. A default-constructed instrument is
// "missing": every recording on it does nothing, so a component built
// without metrics simply records nothing.
//
//   auto updates = telemetry::NewCounter(reg, "agent", "bundle_update_total",
//                                        "Total bundle update events", {"svid_type"});
//   updates.Inc({"x509"});
//
//   auto mint = telemetry::NewOperationRecorder(reg, "agent", "mint_svid", {});
//   auto span = mint.Start("x509", {});
//   if (err) span.SetError("signer_mint_failed", err);
//   span.End();
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/telemetry/metricnames.h"
#include "common/telemetry/registry.h"
#include "common/telemetry/vec.h"
#include "common/xerrors/errors.h"

namespace kelto::telemetry {

struct RecorderState;

// The process-wide telemetry registry (not a library default registry; it
// starts empty but for the application-information gauge).
Registry* Registerer();

class Counter {
 public:
  Counter() = default;
  explicit Counter(std::shared_ptr<CounterVec> v) : vec_(std::move(v)) {}
  explicit operator bool() const { return vec_ != nullptr; }

  void Inc(LabelValues values = {}) const {
    if (vec_) vec_->Inc(values);
  }
  void Add(double v, LabelValues values = {}) const {
    if (vec_) vec_->Add(v, values);
  }
  const std::shared_ptr<CounterVec>& vec() const { return vec_; }

 private:
  std::shared_ptr<CounterVec> vec_;
};

class GaugeRecorder {
 public:
  GaugeRecorder() = default;
  explicit GaugeRecorder(std::shared_ptr<GaugeVec> v) : vec_(std::move(v)) {}
  explicit operator bool() const { return vec_ != nullptr; }

  void Set(double v, LabelValues values = {}) const {
    if (vec_) vec_->Set(v, values);
  }
  void Inc(LabelValues values = {}) const {
    if (vec_) vec_->Inc(values);
  }
  void Dec(LabelValues values = {}) const {
    if (vec_) vec_->Dec(values);
  }
  void Add(double v, LabelValues values = {}) const {
    if (vec_) vec_->Add(v, values);
  }
  void Sub(double v, LabelValues values = {}) const {
    if (vec_) vec_->Sub(v, values);
  }
  const std::shared_ptr<GaugeVec>& vec() const { return vec_; }

 private:
  std::shared_ptr<GaugeVec> vec_;
};

// Exponential (native) buckets only: growth factor 1.1, at most 100
// buckets. The text exposition shows count and sum; the bucket detail goes
// out in the protocol-buffer format.
class Histogram {
 public:
  Histogram() = default;
  explicit Histogram(std::shared_ptr<HistogramVec> v) : vec_(std::move(v)) {}
  explicit operator bool() const { return vec_ != nullptr; }

  void Observe(double v, LabelValues values = {}) const {
    if (vec_) vec_->Observe(v, values);
  }
  const std::shared_ptr<HistogramVec>& vec() const { return vec_; }

 private:
  std::shared_ptr<HistogramVec> vec_;
};

class OperationRecorder;

// One operation being timed. Belongs to the task that started it: SetError
// and End are not synchronised. End records once; later calls do nothing.
class OperationSpan {
 public:
  OperationSpan() = default;  // inert
  // Stores the status code and error, replacing earlier ones.
  void SetError(std::string_view status_code, const xerrors::Error& err);
  // Counts the operation and observes its duration, with status "ok" when
  // no error is stored, else the stored code ("unknown" when empty).
  void End();

 private:
  friend class OperationRecorder;
  std::shared_ptr<const RecorderState> recorder_;
  std::string operation_;
  std::chrono::steady_clock::time_point start_;
  std::string status_code_;
  xerrors::Error err_;
  std::vector<std::string> extra_values_;
  bool ended_ = false;
};

// Counts and times operations: "<name>_total" and
// "<name>_duration_seconds", labelled "svid_type", "status_code" and then
// the recorder's extra labels.
class OperationRecorder {
 public:
  OperationRecorder() = default;
  explicit operator bool() const { return state_ != nullptr; }

  // A span for this operation (the "svid_type" value) with the values of
  // the extra labels that are not curried.
  OperationSpan Start(std::string_view operation, LabelValues extra_values = {}) const;
  // A recorder whose extra labels named in labels are fixed to their
  // values. Naming "svid_type" or "status_code", or a label the recorder
  // does not have, stops the process.
  OperationRecorder With(const std::map<std::string, std::string>& labels) const;

  const std::shared_ptr<CounterVec>& counter() const;
  const std::shared_ptr<HistogramVec>& histogram() const;

 private:
  friend OperationRecorder NewOperationRecorderWithBuckets(Registry*, std::string_view, std::string_view,
                                                           std::vector<double>, std::vector<std::string>);
  std::shared_ptr<const RecorderState> state_;
};

// Counts connections by status and tracks the active ones.
class ConnectionTracker {
 public:
  ConnectionTracker() = default;
  ConnectionTracker(std::shared_ptr<CounterVec> total, std::shared_ptr<GaugeVec> active)
      : total_(std::move(total)), active_(std::move(active)) {}
  explicit operator bool() const { return total_ != nullptr; }

  void Connect() const;
  void Disconnect() const;
  void ConnectFailed(std::string_view status_code) const;
  const std::shared_ptr<CounterVec>& total() const { return total_; }
  const std::shared_ptr<GaugeVec>& active() const { return active_; }

 private:
  std::shared_ptr<CounterVec> total_;
  std::shared_ptr<GaugeVec> active_;
};

// A gauge whose values are computed at collection: the callback receives
// the gauge's descriptor and the sink and emits one constant series per
// label combination (MetricSink::EmitConst with MetricType::kGauge). The
// label children of the embedded vector are not collected.
class GaugeFunc final : public Collector {
 public:
  using Callback = std::function<void(const Desc& desc, MetricSink& sink)>;
  GaugeFunc(const Opts& opts, std::vector<std::string> label_names, Callback f);

  GaugeVec& vec() { return vec_; }
  void Describe(std::vector<const Desc*>& out) const override { vec_.Describe(out); }
  void Collect(MetricSink& sink) const override;

 private:
  GaugeVec vec_;
  Callback f_;
};

// Constructors. The registry may be null. NewCounter, NewGaugeRecorder,
// NewHistogram and NewOperationRecorder* share an identical family that is
// already registered; a conflicting one (another kind, other labels or
// help) stops the process. The name is used as given ("_total" is the
// caller's).
Counter NewCounter(Registry* r, std::string_view subsystem, std::string_view name, std::string_view help,
                   std::vector<std::string> label_names);
GaugeRecorder NewGaugeRecorder(Registry* r, std::string_view subsystem, std::string_view name, std::string_view help,
                               std::vector<std::string> label_names);
Histogram NewHistogram(Registry* r, std::string_view subsystem, std::string_view name, std::string_view help,
                       std::vector<std::string> label_names);
OperationRecorder NewOperationRecorderWithBuckets(Registry* r, std::string_view subsystem, std::string_view name,
                                                  std::vector<double> buckets,
                                                  std::vector<std::string> extra_label_names);
// With the default bounds, 0.005 s to 10 s.
OperationRecorder NewOperationRecorder(Registry* r, std::string_view subsystem, std::string_view name,
                                       std::vector<std::string> extra_label_names);
// Registers both collectors strictly: any refusal, an identical tracker
// included, stops the process.
ConnectionTracker NewConnectionTracker(Registry* r, std::string_view subsystem, std::string_view prefix);
// Not registered: the caller registers it.
std::shared_ptr<GaugeFunc> NewGaugeFunc(const Opts& opts, std::vector<std::string> label_names, GaugeFunc::Callback f);

// Registers v, or returns the identical collector of the same kind that is
// registered already; any other refusal stops the process.
template <class V>
std::shared_ptr<V> RegisterOrGet(Registry* r, std::shared_ptr<V> v);

// ---- application information ----

// The name of the reporting component ("agent" for the agent).
class KELTOComponent {
 public:
  KELTOComponent() = default;
  KELTOComponent(std::string name) : name_(std::move(name)) {}
  KELTOComponent(const char* name) : name_(name) {}
  const std::string& String() const { return name_; }
  friend bool operator==(const KELTOComponent&, const KELTOComponent&) = default;

 private:
  std::string name_;
};

struct LabelsConfig {
  std::string trust_domain;
  std::string trust_domain_deployment;
  KELTOComponent component;
  friend bool operator==(const LabelsConfig&, const LabelsConfig&) = default;
};

// The build's version text ("0.49.0").
const std::string& AppVersion();

// The process-wide forms of TelemetryState's application-information
// operations (state.h).
void RecordAppInfo(std::string_view trust_domain, std::string_view trust_domain_deployment,
                   const KELTOComponent& component);
void RecordAppInfoWithSessionInfo(std::string_view trust_domain, std::string_view trust_domain_deployment,
                                  const KELTOComponent& component);

// ---- implementation ----

namespace internal {
[[noreturn]] void FatalTypeMismatch(const Collector& existing, const Collector& attempted);
}

template <class V>
std::shared_ptr<V> RegisterOrGet(Registry* r, std::shared_ptr<V> v) {
  if (!r) return v;
  auto err = r->Register(v);
  if (!err) return v;
  if (const auto* are = xerrors::As<AlreadyRegisteredError>(err)) {
    auto existing = std::dynamic_pointer_cast<V>(are->existing);
    if (!existing) internal::FatalTypeMismatch(*are->existing, *v);
    return existing;
  }
  Fatal(err.Message());
}

}  // namespace kelto::telemetry

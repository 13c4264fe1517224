/*
 * Builds metric instruments as thin handles over shared label vectors, so handles created with the
 * same definition on one registry write to the same series. A factory composes the options, makes
 * a vector and passes it to RegisterOrGet, which may hand back one registered earlier. An
 * operation recorder keeps a counter and a histogram in a shared state; Start copies what it needs
 * into a span, and End turns that span into one count and one duration. Label values are
 * positional, so construction and recording must agree on their order.
 */
#include "common/telemetry/telemetry.h"

#include <optional>

#include "common/core/format.h"

#ifndef KELTO_VERSION
#define KELTO_VERSION "0.0.0"
#endif

namespace kelto::telemetry {

namespace internal {

// Reached from RegisterOrGet when an identical family is registered but its collector cannot be
// cast to the requested kind, for example a counter where a gauge is now asked for.
[[noreturn]] void FatalTypeMismatch(const Collector& existing, const Collector& attempted) {
  Fatal(core::Sprintf("telemetry: existing collector has type %s, expected %s", existing.TypeName(),
                      attempted.TypeName()));
}

}  // namespace internal

const std::string& AppVersion() {
  static const std::string v = KELTO_VERSION;
  return v;
}

namespace {

Opts MakeOpts(std::string_view subsystem, std::string_view name, std::string_view help) {
  Opts o;
  o.ns = std::string(kNamespace);
  o.subsystem = std::string(subsystem);
  o.name = std::string(name);
  o.help = std::string(help);
  return o;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

Counter NewCounter(Registry* r, std::string_view subsystem, std::string_view name, std::string_view help,
                   std::vector<std::string> label_names) {
  auto v = std::make_shared<CounterVec>(MakeOpts(subsystem, name, help), std::move(label_names));
  return Counter(RegisterOrGet(r, std::move(v)));
}

GaugeRecorder NewGaugeRecorder(Registry* r, std::string_view subsystem, std::string_view name, std::string_view help,
                               std::vector<std::string> label_names) {
  auto v = std::make_shared<GaugeVec>(MakeOpts(subsystem, name, help), std::move(label_names));
  return GaugeRecorder(RegisterOrGet(r, std::move(v)));
}

Histogram NewHistogram(Registry* r, std::string_view subsystem, std::string_view name, std::string_view help,
                       std::vector<std::string> label_names) {
  HistogramOpts o;
  static_cast<Opts&>(o) = MakeOpts(subsystem, name, help);
  o.native_bucket_factor = 1.1;
  o.native_max_buckets = 100;
  auto v = std::make_shared<HistogramVec>(o, std::move(label_names));
  return Histogram(RegisterOrGet(r, std::move(v)));
}

// ---- operation recorder ----

struct RecorderState {
  std::shared_ptr<CounterVec> counter;
  std::shared_ptr<HistogramVec> histogram;
  std::vector<std::string> extra_names;
  // Per extra label: its fixed value when curried.
  std::vector<std::optional<std::string>> curried;
};

OperationRecorder NewOperationRecorderWithBuckets(Registry* r, std::string_view subsystem, std::string_view name,
                                                  std::vector<double> buckets,
                                                  std::vector<std::string> extra_label_names) {
  // End supplies the operation, the status and then the extras in this order, so the two places
  // must change together.
  std::vector<std::string> labels{kLabelSVIDType, kLabelStatusCode};
  labels.insert(labels.end(), extra_label_names.begin(), extra_label_names.end());

  Opts copts = MakeOpts(subsystem, std::string(name) + kOperationTotalSuffix,
                        "Total count of " + std::string(name) + " operations by " + JoinNames(labels));
  HistogramOpts hopts;
  static_cast<Opts&>(hopts) = MakeOpts(subsystem, std::string(name) + kOperationDurationSuffix,
                                       "Duration of " + std::string(name) + " operations in seconds");
  hopts.buckets = std::move(buckets);

  auto state = std::make_shared<RecorderState>();
  state->counter = RegisterOrGet(r, std::make_shared<CounterVec>(copts, labels));
  state->histogram = RegisterOrGet(r, std::make_shared<HistogramVec>(hopts, labels));
  // Sized before the move on the next line, which may leave extra_label_names empty. The two
  // vectors must keep the same length because With indexes both with one counter.
  state->curried.resize(extra_label_names.size());
  state->extra_names = std::move(extra_label_names);
  OperationRecorder rec;
  rec.state_ = std::move(state);
  return rec;
}

OperationRecorder NewOperationRecorder(Registry* r, std::string_view subsystem, std::string_view name,
                                       std::vector<std::string> extra_label_names) {
  return NewOperationRecorderWithBuckets(r, subsystem, name, DefaultBuckets(), std::move(extra_label_names));
}

const std::shared_ptr<CounterVec>& OperationRecorder::counter() const {
  static const std::shared_ptr<CounterVec> none;
  return state_ ? state_->counter : none;
}

const std::shared_ptr<HistogramVec>& OperationRecorder::histogram() const {
  static const std::shared_ptr<HistogramVec> none;
  return state_ ? state_->histogram : none;
}

OperationSpan OperationRecorder::Start(std::string_view operation, LabelValues extra_values) const {
  OperationSpan span;
  if (!state_) return span;
  span.recorder_ = state_;
  span.operation_ = std::string(operation);
  span.start_ = std::chrono::steady_clock::now();
  // The number of values is not checked until End, so a wrong count stops the process there and
  // not here.
  span.extra_values_ = extra_values.ToVector();
  return span;
}

OperationRecorder OperationRecorder::With(const std::map<std::string, std::string>& labels) const {
  if (!state_) return {};
  for (const char* fixed : {"svid_type", "status_code"}) {
    if (labels.count(fixed)) {
      Fatal(core::Sprintf("telemetry: cannot curry %s, it is supplied per operation", fixed));
    }
  }
  // Copies the names and curried values but only the pointers to the vectors, so the new recorder
  // writes to the same two families while the one it came from keeps its own free labels.
  auto next = std::make_shared<RecorderState>(*state_);
  size_t used = 0;
  for (size_t i = 0; i < next->extra_names.size(); ++i) {
    auto it = labels.find(next->extra_names[i]);
    // A label can be curried once along a chain of With calls; a second value for it is fatal even
    // if it equals the first.
    if (next->curried[i]) {
      if (it != labels.end()) Fatal(core::Sprintf("label name %q is already curried", next->extra_names[i]));
      continue;
    }
    if (it == labels.end()) continue;
    next->curried[i] = it->second;
    ++used;
  }
  // Names that matched nothing were not counted: passing reason and nope to a recorder that has
  // only reason leaves used at 1 of 2, so one unknown label is reported.
  if (used < labels.size()) {
    Fatal(core::Sprintf("%d unknown label(s) found during currying", labels.size() - used));
  }
  OperationRecorder rec;
  rec.state_ = std::move(next);
  return rec;
}

void OperationSpan::SetError(std::string_view status_code, const xerrors::Error& err) {
  if (!recorder_) return;
  status_code_ = std::string(status_code);
  err_ = err;
}

void OperationSpan::End() {
  if (!recorder_ || ended_) return;
  ended_ = true;
  // Read before the label work below so that its cost is not part of the measured duration.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  std::string status = "ok";
  if (err_) status = status_code_.empty() ? "unknown" : status_code_;

  const RecorderState& st = *recorder_;
  // These are views into operation_, status, the curried strings and extra_values_, all of which
  // outlive the two recording calls.
  std::vector<std::string_view> values{operation_, status};
  size_t free_slots = 0;
  for (const auto& c : st.curried) free_slots += c ? 0 : 1;
  if (extra_values_.size() != free_slots) {
    // The 2 stands for operation and status: with two extra labels, one of them curried, and no
    // value given to Start, it reports 3 expected and 2 received.
    Fatal(core::Sprintf("inconsistent label cardinality: expected %d label values but got %d in %v", free_slots + 2,
                        extra_values_.size() + 2, std::vector<std::string>{operation_, status}));
  }
  size_t next = 0;
  // Walks the extra labels in declared order, taking the curried value or else the next one from
  // Start. With labels a and b, a curried to x and Start given y, this appends x, y. The count
  // check above keeps next within extra_values_.
  for (const auto& c : st.curried) values.push_back(c ? std::string_view(*c) : std::string_view(extra_values_[next++]));
  st.counter->Inc(values);
  st.histogram->Observe(seconds, values);
}

// ---- connection tracker ----

ConnectionTracker NewConnectionTracker(Registry* r, std::string_view subsystem, std::string_view prefix) {
  std::string p(prefix);
  auto total = std::make_shared<CounterVec>(
      MakeOpts(subsystem, p + kConnectionsTotalSuffix, "Total count of " + p + " connections by status_code"),
      std::vector<std::string>{kLabelStatusCode});
  auto active = std::make_shared<GaugeVec>(
      MakeOpts(subsystem, p + kConnectionsSuffix, "Current number of active " + p + " connections"),
      std::vector<std::string>{});
  active->Set(0, {});  // a plain gauge: its one series exists from the start
  if (r) {
    r->MustRegister(total);
    r->MustRegister(active);
  }
  return ConnectionTracker(std::move(total), std::move(active));
}

void ConnectionTracker::Connect() const {
  if (!total_) return;
  total_->Inc({"ok"});
  active_->Inc({});
}

void ConnectionTracker::Disconnect() const {
  if (!total_) return;
  active_->Dec({});
}

// Leaves the gauge alone, so a failed attempt must not be paired with Disconnect, which would
// lower the gauge for a connection that was never added.
void ConnectionTracker::ConnectFailed(std::string_view status_code) const {
  if (!total_) return;
  total_->Inc({status_code});
}

// ---- gauge func ----

GaugeFunc::GaugeFunc(const Opts& opts, std::vector<std::string> label_names, Callback f)
    : vec_(opts, std::move(label_names)), f_(std::move(f)) {}

// Borrows the descriptor from the embedded vector, so name, labels and help are defined in one
// place. Without a descriptor or a callback it emits nothing.
void GaugeFunc::Collect(MetricSink& sink) const {
  std::vector<const Desc*> descs;
  vec_.Describe(descs);
  if (descs.empty() || !f_) return;
  f_(*descs.front(), sink);
}

std::shared_ptr<GaugeFunc> NewGaugeFunc(const Opts& opts, std::vector<std::string> label_names, GaugeFunc::Callback f) {
  return std::make_shared<GaugeFunc>(opts, std::move(label_names), std::move(f));
}

}  // namespace kelto::telemetry

// The gathered form of metrics: families of series, as the exposition
// formats and the branded gatherer see them. Gathering produces fresh values;
// nothing here refers back to live instruments.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::telemetry {

// Numbered as MetricType of the Prometheus client model.
enum class MetricType : int {
  kCounter = 0,
  kGauge = 1,
  kSummary = 2,
  kUntyped = 3,
  kHistogram = 4,
  kGaugeHistogram = 5,
};
// The text format's name: "counter", "gauge", "summary", "untyped",
// "histogram", "gaugehistogram".
std::string_view MetricTypeName(MetricType t);

struct LabelPair {
  std::string name;
  std::string value;
  friend bool operator==(const LabelPair&, const LabelPair&) = default;
};

struct ClassicBucket {
  double upper_bound = 0;
  uint64_t cumulative_count = 0;
};

struct BucketSpan {
  int32_t offset = 0;
  uint32_t length = 0;
};

// One histogram series: classic buckets (cumulative, without +Inf), native
// exponential buckets, or both.
struct HistogramSample {
  uint64_t count = 0;
  double sum = 0;
  std::vector<ClassicBucket> buckets;

  bool native = false;
  int32_t schema = 0;
  double zero_threshold = 0;
  uint64_t zero_count = 0;
  std::vector<BucketSpan> positive_spans;
  std::vector<int64_t> positive_deltas;  // first absolute, then differences
  std::vector<BucketSpan> negative_spans;
  std::vector<int64_t> negative_deltas;
};

// One series. Labels are sorted by name.
struct Metric {
  std::vector<LabelPair> labels;
  double value = 0;  // counter, gauge, untyped
  // Histograms only. Immutable once gathered, so copies share it.
  std::shared_ptr<const HistogramSample> histogram;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<Metric> metrics;
};

// The label values of one series, in the order of the label names: a view
// that lives for the call it is passed to.
//   counter.Inc({"x509", "ok"});
class LabelValues {
 public:
  constexpr LabelValues() = default;
  // The list's array lives until the end of the full expression that calls
  // the recording operation, which is as long as a LabelValues is used.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
  LabelValues(std::initializer_list<std::string_view> v) : views_(v.begin()), size_(v.size()) {}
#pragma GCC diagnostic pop
  LabelValues(std::span<const std::string_view> v) : views_(v.data()), size_(v.size()) {}
  LabelValues(const std::vector<std::string_view>& v) : views_(v.data()), size_(v.size()) {}
  LabelValues(const std::vector<std::string>& v) : strings_(v.data()), size_(v.size()) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view operator[](size_t i) const { return views_ ? views_[i] : std::string_view(strings_[i]); }
  std::vector<std::string> ToVector() const;

 private:
  const std::string_view* views_ = nullptr;
  const std::string* strings_ = nullptr;
  size_t size_ = 0;
};

// Prometheus naming rules.
bool IsValidMetricName(std::string_view name);
// Valid and not reserved (no "__" prefix).
bool IsValidLabelName(std::string_view name);
bool IsValidUTF8(std::string_view s);

// "namespace_subsystem_name" with empty parts left out.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

}  // namespace kelto::telemetry

/*
 * Records counters, gauges and histograms per combination of label values and hands them to a sink
 * on collection. Recordings reach a child through Children::With, which creates it when absent;
 * Value, Sample and Collect read only children that exist. MakeConfig checks a histogram's
 * settings once, and every child of the vector works from that one config. The native schema lives
 * in the child instead, because Observe may lower it. Observe keeps plain counts per bucket, and
 * Snapshot turns them into cumulative classic buckets and delta-coded native spans.
 */
#include "common/telemetry/vec.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/core/format.h"

namespace kelto::telemetry {

namespace internal {

[[noreturn]] void FatalCardinality(const Desc& desc, LabelValues values) {
  Fatal(desc.ValidateValues(values).Message());
}

}  // namespace internal

namespace {

std::shared_ptr<const Desc> MakeDesc(const Opts& o, std::vector<std::string> label_names) {
  return std::make_shared<const Desc>(BuildFQName(o.ns, o.subsystem, o.name), o.help, std::move(label_names),
                                      o.const_labels);
}

}  // namespace

// ---- counters and gauges ----

CounterVec::CounterVec(const Opts& opts, std::vector<std::string> label_names)
    : children_(MakeDesc(opts, std::move(label_names)), {}) {}

void CounterVec::Add(double v, LabelValues values) {
  if (v < 0) Fatal("counter cannot decrease in value");
  double whole;
  // Only whole values below 2^63 take the integer path, where the cast is exact. 3.0 adds 3 to
  // whole, while 2.5 goes undivided to fraction_bits, as do NaN and +Inf, which have no integer
  // form.
  if (std::modf(v, &whole) == 0 && v < 0x1p63) {
    auto n = static_cast<uint64_t>(v);
    children_.With(values, [n](internal::CounterChild& c) { c.whole.fetch_add(n, std::memory_order_relaxed); });
    return;
  }
  children_.With(values, [v](internal::CounterChild& c) { internal::AtomicAddDouble(c.fraction_bits, v); });
}

double CounterVec::Value(LabelValues values) const {
  double out = 0;
  children_.IfPresent(values, [&](const internal::CounterChild& c) { out = c.Value(); });
  return out;
}

// Emit runs while the shard's shared lock is held, so a sink must not record to or delete from
// this vector. Shards are locked one after another, so the result is not one instant across all
// children.
void CounterVec::Collect(MetricSink& sink) const {
  children_.ForEach([&](const internal::CounterChild& c) {
    sink.Emit(children_.desc(), MetricType::kCounter, Metric{c.labels, c.Value(), nullptr});
  });
}

GaugeVec::GaugeVec(const Opts& opts, std::vector<std::string> label_names)
    : children_(MakeDesc(opts, std::move(label_names)), {}) {}

double GaugeVec::Value(LabelValues values) const {
  double out = 0;
  children_.IfPresent(values, [&](const internal::GaugeChild& c) { out = c.Value(); });
  return out;
}

void GaugeVec::Collect(MetricSink& sink) const {
  children_.ForEach([&](const internal::GaugeChild& c) {
    sink.Emit(children_.desc(), MetricType::kGauge, Metric{c.labels, c.Value(), nullptr});
  });
}

// ---- histograms ----

const std::vector<double>& DefaultBuckets() {
  static const std::vector<double> b{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return b;
}

namespace internal {

namespace {

constexpr int32_t kMinSchema = -4;
constexpr int32_t kMaxSchema = 8;

// Per schema 1..8, the 2^schema lower bounds within one power of two, as
// fractions in [0.5, 1) the way frexp splits a number.
const std::vector<double>& SchemaBounds(int32_t schema) {
  static const std::vector<std::vector<double>> table = [] {
    std::vector<std::vector<double>> t(kMaxSchema + 1);
    // Entry 0 stays empty, so callers must pass a schema of 1 to 8. Schema 1 gives {0.5, 0.7071}.
    for (int32_t s = 1; s <= kMaxSchema; ++s) {
      int n = 1 << s;
      t[s].resize(n);
      for (int i = 0; i < n; ++i) t[s][i] = std::exp2(static_cast<double>(i) / n - 1);
    }
    return t;
  }();
  return table[schema];
}

HistogramConfig MakeConfig(const HistogramOpts& o, const std::vector<std::string>& label_names) {
  for (const auto& l : label_names) {
    if (l == "le") Fatal("\"le\" is not allowed as label name in histograms");
  }
  if (o.const_labels.count("le")) Fatal("\"le\" is not allowed as label name in histograms");
  HistogramConfig cfg;
  // A factor of 1 or less leaves native buckets off, which also keeps the nested logarithm in
  // PickSchema defined.
  bool native = o.native_bucket_factor > 1;
  // Without explicit bounds a classic-only histogram gets the default ones
  // and a native one gets none.
  cfg.bounds = o.buckets.empty() && !native ? DefaultBuckets() : o.buckets;
  // A trailing +Inf bound is dropped because the total count already covers it.
  if (!cfg.bounds.empty() && std::isinf(cfg.bounds.back()) && cfg.bounds.back() > 0) cfg.bounds.pop_back();
  // Bounds must rise strictly, since the searches in Observe rely on sorted bounds; duplicates are
  // refused too.
  for (size_t i = 1; i < cfg.bounds.size(); ++i) {
    if (cfg.bounds[i - 1] >= cfg.bounds[i]) {
      Fatal(core::Sprintf("histogram buckets must be in increasing order: %v >= %v", cfg.bounds[i - 1], cfg.bounds[i]));
    }
  }
  if (native) {
    cfg.native = true;
    cfg.initial_schema = PickSchema(o.native_bucket_factor);
    cfg.max_buckets = o.native_max_buckets;
    cfg.zero_threshold = o.native_zero_threshold < 0 ? 0 : o.native_zero_threshold;
  }
  return cfg;
}

// Halves the resolution: bucket k of the finer schema falls into bucket
// ceil(k/2) of the coarser one.
void MergePairs(std::map<int, int64_t>& m) {
  std::map<int, int64_t> out;
  for (auto [k, v] : m) {
    // Integer division truncates toward zero, which is already the ceiling for k <= 0: 3 and 4 go
    // to 2, -3 goes to -1.
    int nk = k > 0 ? (k + 1) / 2 : k / 2;
    out[nk] += v;
  }
  m.swap(out);
}

// The first span's offset is an absolute bucket index, later ones count from the end of the
// previous span; deltas run on across spans. Counts {2:5, 3:7, 5:4, 10:1} give spans {2,4} and
// {4,1} with deltas 5, 2, -7, 4, -3, the -7 coming from the empty bucket 4.
void MakeSpans(const std::map<int, int64_t>& m, std::vector<BucketSpan>& spans, std::vector<int64_t>& deltas) {
  int64_t prev = 0;
  int next = 0;
  bool first = true;
  auto append = [&](int64_t count) {
    spans.back().length++;
    deltas.push_back(count - prev);
    prev = count;
  };
  for (auto [k, count] : m) {
    int gap = k - next;
    // Gaps of one or two buckets are cheaper as empty buckets than as a
    // new span.
    if (first || gap > 2) {
      spans.push_back(BucketSpan{gap, 0});
      first = false;
    } else {
      for (int j = 0; j < gap; ++j) append(0);
    }
    append(count);
    next = k + 1;
  }
}

}  // namespace

// Neighbouring bounds under a schema differ by the factor 2^(2^-schema). For 1.1 the inner
// logarithm is about 0.1375 and the outer about -2.86, so the floor is -3 and the schema 3,
// growing by about 1.09. Results are clamped to -4..8.
int32_t PickSchema(double factor) {
  double floor = std::floor(std::log2(std::log2(factor)));
  if (floor <= -8) return kMaxSchema;
  if (floor >= 4) return kMinSchema;
  return -static_cast<int32_t>(floor);
}

// Bucket k covers absolute values above 2^((k-1)*2^-schema) up to and including 2^(k*2^-schema).
// With schema 1, v = 3 splits into 0.75 and exponent 2, so idx is 2 and the key 2 + 1*2 = 4, the
// bucket from about 2.83 to 4.
int NativeBucketKey(double v, int32_t schema) {
  int exp;
  double frac = std::frexp(std::fabs(v), &exp);
  if (schema > 0) {
    const auto& bounds = SchemaBounds(schema);
    int idx = static_cast<int>(std::lower_bound(bounds.begin(), bounds.end(), frac) - bounds.begin());
    return idx + (exp - 1) * static_cast<int>(bounds.size());
  }
  int key = exp;
  // An exact power of two is the inclusive upper bound of the bucket below.
  if (frac == 0.5) key--;
  int offset = (1 << -schema) - 1;
  // Adding the offset before the shift rounds up: with schema -1, v = 5 has key 3, and (3 + 1) >>
  // 1 = 2, the bucket from 4 to 16.
  return (key + offset) >> -schema;
}

HistogramChild::HistogramChild(std::vector<LabelPair> l, const HistogramConfig& cfg)
    : labels(std::move(l)), bucket_counts(cfg.bounds.size(), 0), schema(cfg.initial_schema) {}

void HistogramChild::Observe(double v, const HistogramConfig& cfg) {
  std::lock_guard lk(mu);
  if (!cfg.bounds.empty()) {
    // Linear search beats binary search for the usual dozen bounds.
    size_t i = 0;
    if (cfg.bounds.size() < 32) {
      while (i < cfg.bounds.size() && !(v <= cfg.bounds[i])) ++i;
    } else {
      i = std::lower_bound(cfg.bounds.begin(), cfg.bounds.end(), v) - cfg.bounds.begin();
    }
    // A value above the last bound has no bucket here and shows only in count.
    if (i < bucket_counts.size()) bucket_counts[i]++;
  }
  if (cfg.native && !std::isnan(v)) {
    bool inf = std::isinf(v);
    // Infinities are keyed as the largest finite double and then moved up one, so they get a
    // bucket of their own beyond the finite values.
    double x = inf ? (v > 0 ? std::numeric_limits<double>::max() : -std::numeric_limits<double>::max()) : v;
    int key = NativeBucketKey(x, schema);
    if (inf) key++;
    std::map<int, int64_t>* target = nullptr;
    if (x > cfg.zero_threshold) {
      target = &positive;
    } else if (x < -cfg.zero_threshold) {
      target = &negative;
    } else {
      zero_count++;
    }
    if (target) {
      auto [it, created] = target->try_emplace(key, 0);
      it->second++;
      if (created && cfg.max_buckets > 0) {
        // Both maps share one schema, so they are merged together. At schema -4 merging stops even
        // if the limit is still exceeded. MergePairs replaces the map contents, so the iterator
        // from try_emplace must not be used afterwards.
        while (positive.size() + negative.size() > cfg.max_buckets && schema > kMinSchema) {
          MergePairs(positive);
          MergePairs(negative);
          schema--;
        }
      }
    }
  }
  count++;
  sum += v;
}

// Holding mu throughout keeps count, sum and buckets consistent with each other. Classic counts
// are accumulated here: {2, 0, 3} becomes {2, 2, 5}.
std::shared_ptr<HistogramSample> HistogramChild::Snapshot(const HistogramConfig& cfg) const {
  auto s = std::make_shared<HistogramSample>();
  std::lock_guard lk(mu);
  s->count = count;
  s->sum = sum;
  s->buckets.reserve(cfg.bounds.size());
  uint64_t cum = 0;
  for (size_t i = 0; i < cfg.bounds.size(); ++i) {
    cum += bucket_counts[i];
    s->buckets.push_back({cfg.bounds[i], cum});
  }
  if (cfg.native) {
    s->native = true;
    s->schema = schema;
    s->zero_threshold = cfg.zero_threshold;
    s->zero_count = zero_count;
    MakeSpans(positive, s->positive_spans, s->positive_deltas);
    MakeSpans(negative, s->negative_spans, s->negative_deltas);
  }
  return s;
}

}  // namespace internal

// label_names is copied into MakeDesc, not moved, because MakeConfig reads it too and the two
// arguments have no fixed evaluation order.
HistogramVec::HistogramVec(const HistogramOpts& opts, std::vector<std::string> label_names)
    : children_(MakeDesc(opts, label_names), internal::MakeConfig(opts, label_names)) {}

// The returned sample is a separate copy, so it stays usable after the child is deleted.
std::shared_ptr<const HistogramSample> HistogramVec::Sample(LabelValues values) const {
  std::shared_ptr<const HistogramSample> out;
  children_.IfPresent(values, [&](const internal::HistogramChild& c) { out = c.Snapshot(children_.extra()); });
  return out;
}

void HistogramVec::Collect(MetricSink& sink) const {
  children_.ForEach([&](const internal::HistogramChild& c) {
    Metric m{c.labels, 0, c.Snapshot(children_.extra())};
    sink.Emit(children_.desc(), MetricType::kHistogram, std::move(m));
  });
}

}  // namespace kelto::telemetry

// Labelled metric vectors: one child series per combination of label
// values, created on first use. A recording looks its child up under a
// shared lock and updates it with atomics (counters, gauges) or a small
// per-child lock (histograms), so recordings on different children do not
// contend and deletion never races with an update.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/telemetry/registry.h"

namespace kelto::telemetry {

namespace internal {

// A lookup key that carries its precomputed hash.
struct KeyView {
  LabelValues values;
  size_t hash;
};

inline size_t HashValues(LabelValues v) {
  size_t h = 0x9e3779b97f4a7c15ULL;
  for (size_t i = 0; i < v.size(); ++i) {
    h ^= std::hash<std::string_view>{}(v[i]) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

struct KeyHash {
  using is_transparent = void;
  size_t operator()(const std::vector<std::string>& k) const { return HashValues(LabelValues(k)); }
  size_t operator()(const KeyView& k) const { return k.hash; }
};

struct KeyEq {
  using is_transparent = void;
  static bool Eq(const std::vector<std::string>& a, LabelValues b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (std::string_view(a[i]) != b[i]) return false;
    }
    return true;
  }
  bool operator()(const std::vector<std::string>& a, const std::vector<std::string>& b) const { return a == b; }
  bool operator()(const KeyView& a, const std::vector<std::string>& b) const { return Eq(b, a.values); }
  bool operator()(const std::vector<std::string>& a, const KeyView& b) const { return Eq(a, b.values); }
};

[[noreturn]] void FatalCardinality(const Desc& desc, LabelValues values);

// The children of one vector, spread over a few independently locked
// shards by hash, so recordings on different series from many threads do
// not all bounce one lock's cache line. Child must be constructible from
// (std::vector<LabelPair> labels, const Extra&).
template <class Child, class Extra>
class Children {
 public:
  Children(std::shared_ptr<const Desc> desc, Extra extra) : desc_(std::move(desc)), extra_(std::move(extra)) {}

  const Desc& desc() const { return *desc_; }
  const Extra& extra() const { return extra_; }

  // Runs f on the child of these values, creating it when absent. f runs
  // under the shard's lock: it must be short and must not call back.
  template <class F>
  void With(LabelValues values, F&& f) {
    if (values.size() != desc_->variable_labels().size()) FatalCardinality(*desc_, values);
    KeyView key{values, HashValues(values)};
    Shard& sh = ShardOf(key.hash);
    {
      std::shared_lock lk(sh.mu);
      if (auto it = sh.children.find(key); it != sh.children.end()) {
        f(*it->second);
        return;
      }
    }
    if (auto err = desc_->ValidateValues(values)) Fatal(err.Message());
    std::unique_lock lk(sh.mu);
    auto it = sh.children.find(key);
    if (it == sh.children.end()) {
      auto child = std::make_unique<Child>(desc_->MakeLabelPairs(values), extra_);
      it = sh.children.emplace(values.ToVector(), std::move(child)).first;
    }
    f(*it->second);
  }

  // Runs f on the child when it exists; false otherwise.
  template <class F>
  bool IfPresent(LabelValues values, F&& f) const {
    if (values.size() != desc_->variable_labels().size()) return false;
    KeyView key{values, HashValues(values)};
    const Shard& sh = ShardOf(key.hash);
    std::shared_lock lk(sh.mu);
    auto it = sh.children.find(key);
    if (it == sh.children.end()) return false;
    f(*it->second);
    return true;
  }

  bool Delete(LabelValues values) {
    if (values.size() != desc_->variable_labels().size()) return false;
    KeyView key{values, HashValues(values)};
    Shard& sh = ShardOf(key.hash);
    std::unique_lock lk(sh.mu);
    auto it = sh.children.find(key);
    if (it == sh.children.end()) return false;
    sh.children.erase(it);
    return true;
  }

  void Reset() {
    for (auto& sh : shards_) {
      std::unique_lock lk(sh.mu);
      sh.children.clear();
    }
  }

  size_t size() const {
    size_t n = 0;
    for (const auto& sh : shards_) {
      std::shared_lock lk(sh.mu);
      n += sh.children.size();
    }
    return n;
  }

  template <class F>
  void ForEach(F&& f) const {
    for (const auto& sh : shards_) {
      std::shared_lock lk(sh.mu);
      for (const auto& [k, c] : sh.children) f(*c);
    }
  }

 private:
  static constexpr size_t kShards = 8;
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::vector<std::string>, std::unique_ptr<Child>, KeyHash, KeyEq> children;
  };
  Shard& ShardOf(size_t hash) { return shards_[(hash >> 7) % kShards]; }
  const Shard& ShardOf(size_t hash) const { return shards_[(hash >> 7) % kShards]; }

  std::shared_ptr<const Desc> desc_;
  Extra extra_;
  Shard shards_[kShards];
};

inline void AtomicAddDouble(std::atomic<uint64_t>& bits, double v) {
  uint64_t old = bits.load(std::memory_order_relaxed);
  while (!bits.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + v),
                                     std::memory_order_relaxed)) {
  }
}

struct NoExtra {};

struct CounterChild {
  CounterChild(std::vector<LabelPair> l, const NoExtra&) : labels(std::move(l)) {}
  std::vector<LabelPair> labels;
  // Whole increments go to an integer so that Inc is one fetch_add;
  // fractions go to a double. The value is their sum.
  std::atomic<uint64_t> whole{0};
  std::atomic<uint64_t> fraction_bits{0};
  double Value() const {
    return static_cast<double>(whole.load(std::memory_order_relaxed)) +
           std::bit_cast<double>(fraction_bits.load(std::memory_order_relaxed));
  }
};

struct GaugeChild {
  GaugeChild(std::vector<LabelPair> l, const NoExtra&) : labels(std::move(l)) {}
  std::vector<LabelPair> labels;
  std::atomic<uint64_t> bits{0};
  double Value() const { return std::bit_cast<double>(bits.load(std::memory_order_relaxed)); }
};

}  // namespace internal

// Options shared by all vectors: name parts, help and constant labels.
struct Opts {
  std::string ns;
  std::string subsystem;
  std::string name;
  std::string help;
  std::map<std::string, std::string> const_labels;
};

class CounterVec final : public Collector {
 public:
  CounterVec(const Opts& opts, std::vector<std::string> label_names);

  void Inc(LabelValues values) {
    children_.With(values, [](internal::CounterChild& c) { c.whole.fetch_add(1, std::memory_order_relaxed); });
  }
  // Adds v; a negative v stops the process ("counter cannot decrease in
  // value").
  void Add(double v, LabelValues values);
  // The current value; 0 for a child that does not exist.
  double Value(LabelValues values) const;
  bool Delete(LabelValues values) { return children_.Delete(values); }
  void Reset() { children_.Reset(); }
  size_t size() const { return children_.size(); }

  const Desc& desc() const { return children_.desc(); }
  void Describe(std::vector<const Desc*>& out) const override { out.push_back(&children_.desc()); }
  void Collect(MetricSink& sink) const override;

 private:
  internal::Children<internal::CounterChild, internal::NoExtra> children_;
};

class GaugeVec : public Collector {
 public:
  GaugeVec(const Opts& opts, std::vector<std::string> label_names);

  void Set(double v, LabelValues values) {
    children_.With(
        values, [v](internal::GaugeChild& c) { c.bits.store(std::bit_cast<uint64_t>(v), std::memory_order_relaxed); });
  }
  void Add(double v, LabelValues values) {
    children_.With(values, [v](internal::GaugeChild& c) { internal::AtomicAddDouble(c.bits, v); });
  }
  void Inc(LabelValues values) { Add(1, values); }
  void Dec(LabelValues values) { Add(-1, values); }
  void Sub(double v, LabelValues values) { Add(-v, values); }
  double Value(LabelValues values) const;
  bool Delete(LabelValues values) { return children_.Delete(values); }
  void Reset() { children_.Reset(); }
  size_t size() const { return children_.size(); }

  const Desc& desc() const { return children_.desc(); }
  void Describe(std::vector<const Desc*>& out) const override { out.push_back(&children_.desc()); }
  void Collect(MetricSink& sink) const override;

 private:
  internal::Children<internal::GaugeChild, internal::NoExtra> children_;
};

// Histogram settings. Classic buckets have fixed upper bounds; native
// (exponential) buckets grow by a factor and are created as observations
// arrive. Both may be on at once.
struct HistogramOpts : Opts {
  std::vector<double> buckets;
  // 0 switches native buckets off; else the largest growth factor allowed
  // between neighbouring buckets (1.1 gives schema 3).
  double native_bucket_factor = 0;
  // At most this many native buckets; beyond it the resolution is halved
  // until they fit. 0 means no limit.
  uint32_t native_max_buckets = 0;
  // Observations with absolute value up to this count in the zero bucket.
  double native_zero_threshold = 0x1p-128;
};

// The default classic bounds, in seconds.
const std::vector<double>& DefaultBuckets();

namespace internal {

struct HistogramConfig {
  std::vector<double> bounds;  // sorted, without +Inf
  bool native = false;
  int32_t initial_schema = 0;
  uint32_t max_buckets = 0;
  double zero_threshold = 0;
};

struct HistogramChild {
  HistogramChild(std::vector<LabelPair> l, const HistogramConfig& cfg);
  void Observe(double v, const HistogramConfig& cfg);
  std::shared_ptr<HistogramSample> Snapshot(const HistogramConfig& cfg) const;

  std::vector<LabelPair> labels;
  mutable std::mutex mu;
  uint64_t count = 0;
  double sum = 0;
  std::vector<uint64_t> bucket_counts;  // per bound, not cumulative
  int32_t schema = 0;
  uint64_t zero_count = 0;
  std::map<int, int64_t> positive;
  std::map<int, int64_t> negative;
};

// The native schema for a growth factor, as the Prometheus libraries pick it.
int32_t PickSchema(double factor);
// The native bucket index of v (v finite, not NaN) under schema.
int NativeBucketKey(double v, int32_t schema);

}  // namespace internal

class HistogramVec final : public Collector {
 public:
  HistogramVec(const HistogramOpts& opts, std::vector<std::string> label_names);

  void Observe(double v, LabelValues values) {
    const auto& cfg = children_.extra();
    children_.With(values, [&](internal::HistogramChild& c) { c.Observe(v, cfg); });
  }
  // Creates the child of these values without observing anything.
  void Touch(LabelValues values) {
    children_.With(values, [](internal::HistogramChild&) {});
  }
  bool Delete(LabelValues values) { return children_.Delete(values); }
  void Reset() { children_.Reset(); }
  size_t size() const { return children_.size(); }
  // The child's current state; nothing when it does not exist.
  std::shared_ptr<const HistogramSample> Sample(LabelValues values) const;

  const Desc& desc() const { return children_.desc(); }
  void Describe(std::vector<const Desc*>& out) const override { out.push_back(&children_.desc()); }
  void Collect(MetricSink& sink) const override;

 private:
  internal::Children<internal::HistogramChild, internal::HistogramConfig> children_;
};

}  // namespace kelto::telemetry

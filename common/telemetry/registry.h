// Descriptors, collectors and the registry that gathers them: the metric
// model of Prometheus, small enough to keep on the hot path of every
// component. Registration follows the usual rules: an identical collector
// registered twice is refused with AlreadyRegistered (so callers can share
// the first one), a family name reused with other label names or help text
// is refused outright.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/telemetry/model.h"
#include "common/xerrors/errors.h"

namespace kelto::telemetry {

// Describes one metric family as a collector offers it: fully-qualified
// name, help, constant labels and the names of the variable labels. A
// descriptor that breaks the naming rules carries its error and cannot be
// registered.
class Desc {
 public:
  Desc(std::string fq_name, std::string help, std::vector<std::string> variable_labels,
       std::map<std::string, std::string> const_labels = {});

  const std::string& fq_name() const { return fq_name_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& variable_labels() const { return variable_labels_; }
  const xerrors::Error& err() const { return err_; }

  // Identity: the name and the constant label values.
  const std::string& id() const { return id_; }
  // Dimensions: the help and the sorted label names.
  const std::string& dims() const { return dims_; }

  // Desc{fqName: "x", help: "y", constLabels: {a="b"}, variableLabels: {c,d}}
  std::string String() const;

  // The sorted label pairs of a series with these variable label values,
  // constant labels included. The values must match variable_labels().
  std::vector<LabelPair> MakeLabelPairs(LabelValues values) const;
  // Nothing when the values fit the variable labels; else the library's
  // error ("inconsistent label cardinality: ..." or "label value %q is not
  // valid UTF-8").
  xerrors::Error ValidateValues(LabelValues values) const;

 private:
  std::string fq_name_;
  std::string help_;
  std::vector<std::string> variable_labels_;
  std::vector<LabelPair> const_labels_;
  std::string id_;
  std::string dims_;
  xerrors::Error err_;
};

// Receives the series of one collection.
class MetricSink {
 public:
  virtual ~MetricSink() = default;
  virtual void Emit(const Desc& desc, MetricType type, Metric metric) = 0;
  // A constant series of desc with these label values, built and emitted
  // at once. On error (wrong number of values, invalid UTF-8) nothing is
  // emitted.
  xerrors::Error EmitConst(const Desc& desc, MetricType type, double value, LabelValues values);
};

class Collector {
 public:
  virtual ~Collector() = default;
  // Every descriptor this collector may emit; pointers stay valid for the
  // collector's life. A collector that describes nothing is "unchecked":
  // it can be registered any number of times and is never refused.
  virtual void Describe(std::vector<const Desc*>& out) const = 0;
  virtual void Collect(MetricSink& sink) const = 0;
  // Type name used in registration messages.
  virtual std::string TypeName() const;
};

// One gathering; nothing only when the gatherer could produce no list at
// all.
using GatheredFamilies = std::optional<std::vector<MetricFamily>>;

class Gatherer {
 public:
  virtual ~Gatherer() = default;
  // Families sorted by name, series sorted by label values; families
  // without series are left out. Errors of single series do not stop the
  // gathering: they are joined into the returned error, and *out still
  // holds everything else.
  virtual xerrors::Error Gather(GatheredFamilies* out) const = 0;
};

// The refusal of a collector identical to one already registered.
struct AlreadyRegisteredError final : xerrors::Detail {
  std::shared_ptr<Collector> existing;
  std::shared_ptr<Collector> attempted;
};

class Registry final : public Gatherer {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registers c. Refusals: an invalid descriptor; the same name with other
  // label names or help ("a previously registered descriptor with the same
  // fully-qualified name as %s has different label names or a different
  // help string"); an identical collector (message "duplicate metrics
  // collector registration attempted", with AlreadyRegisteredError);
  // a descriptor that another collector already offers.
  xerrors::Error Register(std::shared_ptr<Collector> c);
  // Register, stopping the process on refusal.
  void MustRegister(std::shared_ptr<Collector> c);

  xerrors::Error Gather(GatheredFamilies* out) const override;

 private:
  struct Entry {
    std::shared_ptr<Collector> collector;
    std::vector<std::string> desc_ids;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry> by_collector_id_;
  std::unordered_map<std::string, int> desc_ids_;  // id -> number of owners (always 1)
  std::unordered_map<std::string, std::string> dims_by_name_;
  std::vector<std::shared_ptr<Collector>> unchecked_;
};

// Writes msg to standard error and ends the process with status 1: misuse
// that a component's code commits (a conflicting registration, a wrong
// number of label values) is not a run-time condition to recover from.
[[noreturn]] void Fatal(std::string_view msg);

}  // namespace kelto::telemetry

/*
 * Builds metric descriptors, registers collectors under checks that keep their families
 * consistent, and gathers their samples into sorted families. A Desc derives an identity string
 * and a dimension string in its constructor, or holds an error that has to be looked at first.
 * Register compares those strings with what was accepted earlier and changes the registry only
 * after its checks have passed. Gather copies the collector list under the mutex, then lets the
 * collectors push samples into a GatherSink, whose Finish drops repeats, sorts, and hands out the
 * accepted samples along with the joined errors.
 */
#include "common/telemetry/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <unistd.h>

#include "common/core/format.h"

namespace kelto::telemetry {

namespace {

// Separates parts of identity keys; 0xff never occurs in UTF-8 text.
constexpr char kSep = '\xff';

// Used for error texts only; an empty list gives "{}".
std::string RenderLabels(const std::vector<LabelPair>& labels) {
  std::string out = "{";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i) out += ',';
    out += labels[i].name;
    out += '=';
    core::AppendQuoted(out, labels[i].value);
  }
  out += '}';
  return out;
}

}  // namespace

// _Exit runs no destructors or atexit handlers and need not flush stdio, hence the explicit
// flushes before it.
[[noreturn]] void Fatal(std::string_view msg) {
  std::string line(msg);
  line += '\n';
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

// On an invalid part the constructor stops early with err_ set, leaving id_ and dims_ empty or
// incomplete, so callers must check err() before using either.
Desc::Desc(std::string fq_name, std::string help, std::vector<std::string> variable_labels,
           std::map<std::string, std::string> const_labels)
    : fq_name_(std::move(fq_name)), help_(std::move(help)), variable_labels_(std::move(variable_labels)) {
  for (auto& [k, v] : const_labels) const_labels_.push_back({k, v});  // std::map: sorted
  if (!IsValidMetricName(fq_name_)) {
    err_ = xerrors::Newf("%q is not a valid metric name", fq_name_);
    return;
  }
  std::set<std::string_view> names;
  std::vector<std::string> dim_names;
  // The identity is the name plus the constant label values in label-name order: "m" with a="1"
  // and b="2" gives "m", "1", "2" joined by kSep. Label names are left out here because dims_
  // covers them.
  id_ = fq_name_;
  for (const auto& lp : const_labels_) {
    if (!IsValidLabelName(lp.name)) {
      err_ = xerrors::Newf("%q is not a valid label name for metric %q", lp.name, fq_name_);
      return;
    }
    if (!IsValidUTF8(lp.value)) {
      err_ = xerrors::Newf("label value %q is not valid UTF-8", lp.value);
      return;
    }
    names.insert(lp.name);
    dim_names.push_back(lp.name);
    id_ += kSep;
    id_ += lp.value;
  }
  for (const auto& l : variable_labels_) {
    if (!IsValidLabelName(l)) {
      err_ = xerrors::Newf("%q is not a valid label name for metric %q", l, fq_name_);
      return;
    }
    names.insert(l);
    // Marked so that a constant and a variable label of one name differ.
    dim_names.push_back("$" + l);
  }
  // The set holds each name once, so a smaller size means a repeat: constant "a" with variables
  // "a" and "b" gives 2 names against 3 labels.
  if (names.size() != const_labels_.size() + variable_labels_.size()) {
    err_ = xerrors::Newf("duplicate label names in constant and variable labels for metric %q", fq_name_);
    return;
  }
  // Sorting makes the dimension string independent of the order in which variable labels were
  // declared. Descriptors sharing a metric name must agree on this string, which also contains the
  // help text.
  std::sort(dim_names.begin(), dim_names.end());
  dims_ = help_;
  for (const auto& n : dim_names) {
    dims_ += kSep;
    dims_ += n;
  }
}

std::string Desc::String() const {
  std::string consts, vars;
  for (size_t i = 0; i < const_labels_.size(); ++i) {
    if (i) consts += ',';
    consts += const_labels_[i].name + "=" + core::Quote(const_labels_[i].value);
  }
  for (size_t i = 0; i < variable_labels_.size(); ++i) {
    if (i) vars += ',';
    vars += variable_labels_[i];
  }
  return core::Sprintf("Desc{fqName: %q, help: %q, constLabels: {%s}, variableLabels: {%s}}", fq_name_, help_, consts,
                       vars);
}

// Has to pass before MakeLabelPairs, which indexes values by the number of variable labels and
// checks no bounds.
xerrors::Error Desc::ValidateValues(LabelValues values) const {
  if (values.size() != variable_labels_.size()) {
    return xerrors::Newf("inconsistent label cardinality: expected %d label values but got %d in %v",
                         variable_labels_.size(), values.size(), values.ToVector());
  }
  for (size_t i = 0; i < values.size(); ++i) {
    if (!IsValidUTF8(values[i])) return xerrors::Newf("label value %q is not valid UTF-8", values[i]);
  }
  return {};
}

std::vector<LabelPair> Desc::MakeLabelPairs(LabelValues values) const {
  std::vector<LabelPair> out;
  out.reserve(const_labels_.size() + variable_labels_.size());
  out = const_labels_;
  for (size_t i = 0; i < variable_labels_.size(); ++i) {
    out.push_back({variable_labels_[i], std::string(values[i])});
  }
  // Constant and variable labels are merged into one name order: constant "b" and variable "a"
  // come out as a, b. GatherSink relies on one order per series to recognise repeats.
  std::sort(out.begin(), out.end(), [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
  return out;
}

// An error returned here means nothing was emitted. Success says only that the descriptor and
// label values were fit to use: Emit returns nothing, and GatherSink keeps its own refusals for
// Finish.
xerrors::Error MetricSink::EmitConst(const Desc& desc, MetricType type, double value, LabelValues values) {
  if (desc.err()) return desc.err();
  if (auto err = desc.ValidateValues(values)) return err;
  Metric m;
  m.labels = desc.MakeLabelPairs(values);
  m.value = value;
  Emit(desc, type, std::move(m));
  return {};
}

std::string Collector::TypeName() const {
  // Dereferencing this makes typeid yield the dynamic type, so a derived collector is named and
  // not Collector.
  return core::TypeName(typeid(*this));
}

// ---- registration ----

xerrors::Error Registry::Register(std::shared_ptr<Collector> c) {
  std::vector<const Desc*> descs;
  c->Describe(descs);

  // Describe has already run, so the collector's code is not called with the mutex held.
  std::lock_guard lk(mu_);
  std::set<std::string> new_ids;
  std::unordered_map<std::string, std::string> new_dims;
  xerrors::Error duplicate_desc;
  for (const Desc* d : descs) {
    if (d->err()) return xerrors::Newf("descriptor %s is invalid: %w", d->String(), d->err());
    // Kept and not returned at once: if the whole set of identities matches a registered
    // collector, the more specific AlreadyRegisteredError below has to win.
    if (desc_ids_.count(d->id())) {
      duplicate_desc = xerrors::Newf(
          "descriptor %s already exists with the same fully-qualified name and const label values", d->String());
    }
    // A set, so a descriptor the collector lists twice counts once, and the order of description
    // has no effect on the collector's identity.
    new_ids.insert(d->id());
    // One metric name allows one dimension string, whether it was set by an earlier registration
    // or by an earlier descriptor of this same collector. new_dims holds the latter apart until
    // the whole collector is accepted.
    if (auto it = dims_by_name_.find(d->fq_name()); it != dims_by_name_.end()) {
      if (it->second != d->dims()) {
        return xerrors::Newf(
            "a previously registered descriptor with the same fully-qualified name as %s has different label "
            "names or a different help string",
            d->String());
      }
    } else if (auto nit = new_dims.find(d->fq_name()); nit != new_dims.end()) {
      if (nit->second != d->dims()) {
        return xerrors::Newf(
            "descriptors reported by collector have inconsistent label names or help strings for the same "
            "fully-qualified name, offending descriptor: %s",
            d->String());
      }
    } else {
      new_dims.emplace(d->fq_name(), d->dims());
    }
  }
  // A collector that describes nothing gives nothing to compare, so it is accepted without checks,
  // even repeatedly. Its samples are still checked while gathering.
  if (new_ids.empty()) {
    unchecked_.push_back(std::move(c));
    return {};
  }
  std::string collector_id;
  for (const auto& id : new_ids) {
    collector_id += id;
    // A byte that, like kSep, never occurs in UTF-8 text. It keeps the sets {"a", "bc"} and {"ab",
    // "c"} from joining to the same key.
    collector_id += '\xfe';
  }
  // Same identities as a registered collector: the error carries the existing one, so a caller can
  // go on with that instead of its own.
  if (auto it = by_collector_id_.find(collector_id); it != by_collector_id_.end()) {
    auto detail = std::make_shared<AlreadyRegisteredError>();
    detail->existing = it->second.collector;
    detail->attempted = c;
    return xerrors::Builder::Make("duplicate metrics collector registration attempted", {}, false, true,
                                  std::source_location::current(), std::move(detail));
  }
  // Left for a partial overlap, such as A and B registered and now B and C offered.
  if (duplicate_desc) return duplicate_desc;

  // The checks are over, so the registry changes only from here on; a refused collector leaves no
  // trace in the maps.
  Entry e{std::move(c), {new_ids.begin(), new_ids.end()}};
  for (const auto& id : e.desc_ids) desc_ids_[id] = 1;
  for (auto& [name, dims] : new_dims) dims_by_name_.emplace(name, dims);
  by_collector_id_.emplace(std::move(collector_id), std::move(e));
  return {};
}

// For registrations the program cannot run without: a refusal prints its message and ends the
// process.
void Registry::MustRegister(std::shared_ptr<Collector> c) {
  if (auto err = Register(std::move(c))) Fatal(err.Message());
}

// ---- gathering ----

namespace {

// Orders by label count, then values, then names. Values compare as strings, so "10" comes before
// "9". Two series tie only if their labels are identical, which puts repeats next to each other
// for Finish.
bool LabelsLess(const Metric& a, const Metric& b) {
  if (a.labels.size() != b.labels.size()) return a.labels.size() < b.labels.size();
  for (size_t i = 0; i < a.labels.size(); ++i) {
    if (a.labels[i].value != b.labels[i].value) return a.labels[i].value < b.labels[i].value;
  }
  for (size_t i = 0; i < a.labels.size(); ++i) {
    if (a.labels[i].name != b.labels[i].name) return a.labels[i].name < b.labels[i].name;
  }
  return false;
}

class GatherSink final : public MetricSink {
 public:
  void Emit(const Desc& desc, MetricType type, Metric m) override {
    const std::string& name = desc.fq_name();
    auto it = index_.find(name);
    MetricFamily* fam;
    if (it == index_.end()) {
      families_.push_back(MetricFamily{name, desc.help(), type, {}});
      fam = &families_.back();
      // Stores the position and not a pointer, because growth of families_ moves its elements. The
      // pointer fam is used only until this call ends.
      index_.emplace(name, families_.size() - 1);
    } else {
      fam = &families_[it->second];
      // The first sample of a name fixes the family's help and type, even if that sample is then
      // refused; later ones that differ are recorded as errors and dropped.
      if (fam->help != desc.help()) {
        errs_.push_back(xerrors::Newf("collected metric %s %s has help %q but should have %q", name,
                                      RenderLabels(m.labels), desc.help(), fam->help));
        return;
      }
      if (fam->type != type) {
        errs_.push_back(xerrors::Newf("collected metric %s %s should be a %s", name, RenderLabels(m.labels),
                                      MetricTypeName(fam->type)));
        return;
      }
    }
    // May reorder the labels of m, so it has to run before the sample is stored and compared in
    // Finish.
    if (auto err = CheckLabels(name, m)) {
      errs_.push_back(err);
      return;
    }
    if ((type == MetricType::kHistogram || type == MetricType::kGaugeHistogram) && !m.histogram) {
      errs_.push_back(
          xerrors::Newf("collected metric %q %s is not a %s", name, RenderLabels(m.labels), MetricTypeName(type)));
      return;
    }
    fam->metrics.push_back(std::move(m));
  }

  xerrors::Error Finish(GatheredFamilies* gathered) {
    std::vector<MetricFamily> out;
    out.reserve(families_.size());
    for (auto& f : families_) {
      // A family whose samples were all refused still has an entry; it is not handed out.
      if (f.metrics.empty()) continue;
      std::sort(f.metrics.begin(), f.metrics.end(), LabelsLess);
      // Equal neighbours after sorting are series collected twice.
      size_t w = 1;
      // Compacts in place: w counts the series kept and r reads ahead. For A, A, B the second A is
      // reported and skipped, B moves to slot 1, and the resize leaves 2.
      for (size_t r = 1; r < f.metrics.size(); ++r) {
        if (f.metrics[r].labels == f.metrics[w - 1].labels) {
          errs_.push_back(
              xerrors::Newf("collected metric %q %s was collected before with the same name and label values", f.name,
                            RenderLabels(f.metrics[r].labels)));
          continue;
        }
        if (w != r) f.metrics[w] = std::move(f.metrics[r]);
        ++w;
      }
      f.metrics.resize(w);
      out.push_back(std::move(f));
    }
    std::sort(out.begin(), out.end(), [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
    *gathered = std::move(out);
    // The families are handed out before the errors are joined, so a caller gets the accepted
    // series even when some failed.
    return xerrors::JoinList(std::move(errs_));
  }

 private:
  static xerrors::Error CheckLabels(const std::string& name, Metric& m) {
    bool sorted = true;
    for (size_t i = 0; i < m.labels.size(); ++i) {
      const auto& lp = m.labels[i];
      if (!IsValidLabelName(lp.name)) {
        return xerrors::Newf("collected metric %q %s has a label with an invalid name: %s", name,
                             RenderLabels(m.labels), lp.name);
      }
      if (!IsValidUTF8(lp.value)) {
        return xerrors::Newf("collected metric %q %s has a label named %q whose value is not utf8", name,
                             RenderLabels(m.labels), lp.name);
      }
      // Uses >= so that equal neighbours also clear the flag. Strictly ascending names cannot
      // repeat, which is why the search for duplicates runs only in the unsorted case, after
      // sorting has brought equal names together.
      if (i > 0 && m.labels[i - 1].name >= lp.name) sorted = false;
    }
    if (!sorted) {
      std::sort(m.labels.begin(), m.labels.end(),
                [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
      for (size_t i = 1; i < m.labels.size(); ++i) {
        if (m.labels[i - 1].name == m.labels[i].name) {
          return xerrors::Newf("collected metric %q %s has two or more labels with the same name: %s", name,
                               RenderLabels(m.labels), m.labels[i].name);
        }
      }
    }
    return {};
  }

  std::unordered_map<std::string, size_t> index_;
  std::vector<MetricFamily> families_;
  std::vector<xerrors::Error> errs_;
};

}  // namespace

xerrors::Error Registry::Gather(GatheredFamilies* out) const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    // The lock covers only the copying. Collect runs without it, so a slow collector does not hold
    // up registration, and the shared pointers keep the collectors alive meanwhile.
    std::lock_guard lk(mu_);
    collectors.reserve(by_collector_id_.size() + unchecked_.size());
    for (const auto& [id, e] : by_collector_id_) collectors.push_back(e.collector);
    for (const auto& c : unchecked_) collectors.push_back(c);
  }
  GatherSink sink;
  for (const auto& c : collectors) c->Collect(sink);
  return sink.Finish(out);
}

}  // namespace kelto::telemetry

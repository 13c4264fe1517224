/*
 * Rewrites gathered metric families so that names with the legacy prefix appear under the brand
 * prefix too, or only there. Gather takes the inner result, notes which branded names are already
 * in use, and then sends each family one of three ways: copied under a new name, relabelled in
 * place, or passed through. Changed names upset the sorted order, so labels and families are
 * sorted again. Errors are collected beside the families and don't stop the run.
 */
#include "common/telemetry/branded.h"

#include <algorithm>
#include <unordered_set>

namespace kelto::telemetry {

namespace {

constexpr std::string_view kLegacy = "kelto_";
constexpr std::string_view kBrand = "tavrino_";

// The argument must start with kLegacy, since its length is cut off unchecked: "kelto_app_version"
// becomes "tavrino_app_version".
std::string Branded(std::string_view legacy) {
  std::string out(kBrand);
  out += legacy.substr(kLegacy.size());
  return out;
}

// Needed after each renaming: "kelto_x" sorts before "region", but "tavrino_x" sorts after it.
void SortLabels(std::vector<LabelPair>& labels) {
  std::sort(labels.begin(), labels.end(), [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
}

bool HasLegacyLabel(const MetricFamily& f) {
  for (const auto& m : f.metrics) {
    for (const auto& lp : m.labels) {
      if (lp.name.starts_with(kLegacy)) return true;
    }
  }
  return false;
}

// A copy under the branded name, every "kelto_" label renamed.
MetricFamily BrandFamily(const MetricFamily& f, std::string branded_name) {
  MetricFamily out = f;
  out.name = std::move(branded_name);
  for (auto& m : out.metrics) {
    for (auto& lp : m.labels) {
      if (lp.name.starts_with(kLegacy)) lp.name = Branded(lp.name);
    }
    SortLabels(m.labels);
  }
  return out;
}

// Renames (scheme 1) or doubles (scheme 0) the "kelto_" labels of f, which
// is the gatherer's own copy.
void RelabelFamily(MetricFamily& f, MetricNaming naming) {
  for (auto& m : f.metrics) {
    // Fixed before the loop, because doubling appends to the same vector and the additions need no
    // visit.
    size_t n = m.labels.size();
    for (size_t i = 0; i < n; ++i) {
      if (!m.labels[i].name.starts_with(kLegacy)) continue;
      if (naming == MetricNaming::kBrandedOnly) {
        m.labels[i].name = Branded(m.labels[i].name);
      } else {
        m.labels.push_back({Branded(m.labels[i].name), m.labels[i].value});
      }
    }
    SortLabels(m.labels);
  }
}

}  // namespace

xerrors::Error BrandedGatherer::Gather(GatheredFamilies* gathered) const {
  GatheredFamilies in;
  xerrors::Error in_err = inner_->Gather(&in);
  // Without a list there is nothing to brand. An inner error is wrapped; a missing list without an
  // error stays a success.
  if (!in) {
    gathered->reset();
    return in_err ? xerrors::Wrap(in_err, "gather metrics") : xerrors::Error();
  }
  // The inner result is a fresh copy of its own, so families are moved
  // rather than copied.
  std::unordered_set<std::string> branded_names;
  // A separate pass, so that a collision is found wherever the existing family stands in the list.
  for (const auto& f : *in) {
    if (f.name.starts_with(kBrand)) branded_names.insert(f.name);
  }
  std::vector<xerrors::Error> errs;
  if (in_err) errs.push_back(in_err);

  std::vector<MetricFamily> out;
  out.reserve(in->size() * 2);
  for (auto& f : *in) {
    if (f.name.starts_with(kLegacy)) {
      std::string bname = Branded(f.name);
      if (branded_names.count(bname)) {
        errs.push_back(xerrors::Newf("metric family %q collides with existing family %q", f.name, bname));
        // The existing branded family keeps the name. The legacy one survives under its own name
        // in scheme 0 and is dropped in scheme 1.
        if (naming_ == MetricNaming::kLegacyAndBranded) out.push_back(std::move(f));
        continue;
      }
      // The copy must be taken before f is moved out below.
      MetricFamily b = BrandFamily(f, std::move(bname));
      if (naming_ == MetricNaming::kLegacyAndBranded) out.push_back(std::move(f));
      out.push_back(std::move(b));
    } else if (HasLegacyLabel(f)) {
      RelabelFamily(f, naming_);
      out.push_back(std::move(f));
    } else {
      out.push_back(std::move(f));
    }
  }
  std::sort(out.begin(), out.end(), [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  *gathered = std::move(out);
  // May return an error although *gathered is filled, so callers have to look at both.
  return xerrors::JoinList(std::move(errs));
}

}  // namespace kelto::telemetry

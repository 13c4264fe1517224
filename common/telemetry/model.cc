/*
 * Names metric types, checks metric and label names character by character, and joins name parts
 * into one full name; the functions keep no state between calls and depend on no call order.
 */
#include "common/telemetry/model.h"

#include "common/core/utf8.h"

namespace kelto::telemetry {

std::string_view MetricTypeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kSummary:
      return "summary";
    case MetricType::kUntyped:
      return "untyped";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kGaugeHistogram:
      return "gaugehistogram";
  }
  // Reached only by a number outside the enumerators, such as one cast from an int, which then
  // counts as untyped.
  return "untyped";
}

std::vector<std::string> LabelValues::ToVector() const {
  std::vector<std::string> out;
  out.reserve(size_);
  for (size_t i = 0; i < size_; ++i) out.emplace_back((*this)[i]);
  return out;
}

namespace {
bool IsNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
}  // namespace

// A colon may stand anywhere but a digit not first: "a:b2" passes, "2ab" fails at index 0.
// Non-ASCII bytes match no range and fail.
bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (IsNameStart(c) || c == ':' || (i > 0 && IsDigit(c))) continue;
    return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (IsNameStart(c) || (i > 0 && IsDigit(c))) continue;
    return false;
  }
  return true;
}

bool IsValidUTF8(std::string_view s) {
  return core::ValidUTF8(s);
}

std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  // Without a name the result is empty even if ns is set, and IsValidMetricName refuses it.
  // ("kelto", "", "up") gives "kelto_up".
  if (name.empty()) return "";
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

}  // namespace kelto::telemetry

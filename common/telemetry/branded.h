// The branded gatherer: every family and label that the agent names with
// "kelto_" is exposed also, or only, under the brand prefix "tavrino_".
#pragma once

#include <memory>

#include "common/telemetry/registry.h"

namespace kelto::telemetry {

enum class MetricNaming : int {
  // Each "kelto_" family under its own and its "tavrino_" name; "kelto_"
  // labels of other families doubled by "tavrino_" labels.
  kLegacyAndBranded = 0,
  // Only the "tavrino_" forms.
  kBrandedOnly = 1,
};

class BrandedGatherer final : public Gatherer {
 public:
  BrandedGatherer(std::shared_ptr<const Gatherer> inner, MetricNaming naming)
      : inner_(std::move(inner)), naming_(naming) {}
  // A fresh, branded copy of the inner gathering; the inner data is never
  // changed. A branded name that a family already has is an error ("metric
  // family %q collides with existing family %q"); the scrape goes on.
  xerrors::Error Gather(GatheredFamilies* out) const override;

 private:
  std::shared_ptr<const Gatherer> inner_;
  MetricNaming naming_;
};

}  // namespace kelto::telemetry

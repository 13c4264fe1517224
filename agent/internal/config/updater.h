// Lays the settings given on the agent itself over every configuration that
// arrives from the central service: a locally given value wins for the life
// of the process. Written once for any record type; the configuration
// snapshot is the one it serves.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/xcontext/context.h"
#include "common/xlog/field.h"
#include "common/xlog/logger.h"

namespace kelto::agentconfig {

// One overridable field of a record: whether it holds a value (an absent
// optional, an absent list, empty text, false and zero do not) and how to
// copy it from one record into another. Records list theirs in declaration
// order through a static OverrideFields().
template <class R>
struct OverrideField {
  const char* name;
  bool (*is_set)(const R&);
  void (*assign)(R& to, const R& from);
};

template <class R>
class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual void Update(const R& record) = 0;
};

template <class R>
class OverrideUpdater final : public Receiver<R> {
 public:
  // `overrides` may be null: then every record passes unchanged. The
  // updater keeps its own copy; `cache` must outlive it.
  OverrideUpdater(const xlog::ContextLogger& log, Receiver<R>& cache, const R* overrides)
      : log_(log.WithContext(xcontext::Context::Background())), cache_(cache) {
    if (overrides != nullptr) {
      overrides_ = std::make_shared<const R>(*overrides);
      for (const OverrideField<R>& f : R::OverrideFields()) {
        if (!f.is_set(*overrides_)) continue;
        fields_.push_back(f);
        names_.emplace_back(f.name);
      }
    }
    const R empty{};
    log_.Info("Initialized with configuration overrides",
              {xlog::Object("overrides", overrides_ ? *overrides_ : empty)});
  }

  void Update(const R& record) override {
    R copy = record;
    for (const OverrideField<R>& f : fields_) f.assign(copy, *overrides_);
    log_.Info("Updating configuration cache", {xlog::Object("snapshot", copy), xlog::Strings("overridden", names_)});
    cache_.Update(copy);
  }

  // The names of the overriding fields, in field order.
  const std::vector<std::string>& OverriddenNames() const { return names_; }

 private:
  xlog::Logger log_;
  Receiver<R>& cache_;
  std::shared_ptr<const R> overrides_;
  std::vector<OverrideField<R>> fields_;  // only those that override
  std::vector<std::string> names_;        // theirs, in the same order
};

}  // namespace kelto::agentconfig

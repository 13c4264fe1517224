#include "agent/internal/workloadattestor/group.h"

#include <thread>

namespace kelto::workloadattestor {
namespace {

class group final : public DetailedAttestor {
 public:
  group(xlog::ContextLogger log, std::vector<std::shared_ptr<Attestor>> attestors,
        std::shared_ptr<ExtensionAttestor> extension)
      : log_(std::move(log)), attestors_(std::move(attestors)), extensionAttestor_(std::move(extension)) {}

  std::string Name() const override { return "group"; }

  xerrors::Error AttestDetailed(const xcontext::Context& ctx, int pid, std::vector<Result>* out) override {
    std::vector<Result> results(attestors_.size());
    auto run = [&](size_t i) {
      Attestor& a = *attestors_[i];
      Result& r = results[i];
      r.Attestor = a.Name();
      attribute::Attributes attrs;
      if (xerrors::Error err = a.Attest(ctx, pid, &attrs)) {
        // Attributes that come with an error are not trusted.
        r.Err = xerrors::Wrapf(err, "workload attestor %q failed", r.Attestor);
      } else {
        r.Attributes = std::move(attrs);
      }
    };
    // One task per attestor; the calling thread takes the first, so a
    // group of one costs no thread. Each task writes only its own slot.
    std::vector<std::jthread> tasks;
    tasks.reserve(attestors_.size());
    for (size_t i = 1; i < attestors_.size(); ++i) tasks.emplace_back(run, i);
    if (!attestors_.empty()) run(0);
    tasks.clear();  // joins

    if (!extensionAttestor_) {
      *out = std::move(results);
      return {};
    }
    attribute::Attributes found;
    for (const Result& r : results) found.insert(found.end(), r.Attributes.begin(), r.Attributes.end());
    attribute::Attributes extra;
    if (xerrors::Error err = extensionAttestor_->Attest(ctx, pid, found, &extra)) {
      return xerrors::Wrap(err, "extension workload attestor failed");
    }
    results.push_back(Result{extensionAttestor_->Name(), std::move(extra), {}});
    *out = std::move(results);
    return {};
  }

  xerrors::Error Attest(const xcontext::Context& ctx, int pid, attribute::Attributes* out) override {
    xlog::ContextLogger log = log_.With({xlog::Int("pid", pid)});
    std::vector<Result> results;
    if (xerrors::Error err = AttestDetailed(ctx, pid, &results)) return err;
    attribute::Attributes all;
    for (Result& r : results) {
      if (r.Err) {
        log.Warn(ctx, "Failed to collect all attributes for PID", {xlog::Err(r.Err)});
        continue;
      }
      all.insert(all.end(), std::make_move_iterator(r.Attributes.begin()),
                 std::make_move_iterator(r.Attributes.end()));
    }
    *out = std::move(all);
    return {};
  }

 private:
  xlog::ContextLogger log_;
  std::vector<std::shared_ptr<Attestor>> attestors_;
  std::shared_ptr<ExtensionAttestor> extensionAttestor_;
};

}  // namespace

std::shared_ptr<DetailedAttestor> Group(xlog::ContextLogger log, std::vector<std::shared_ptr<Attestor>> attestors,
                                        std::shared_ptr<ExtensionAttestor> extension) {
  return std::make_shared<group>(std::move(log), std::move(attestors), std::move(extension));
}

}  // namespace kelto::workloadattestor

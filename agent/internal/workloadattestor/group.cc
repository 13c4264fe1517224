#include "agent/internal/workloadattestor/group.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "common/xcontext/executor.h"

namespace kelto::workloadattestor {
namespace {

// One group call's state, shared with the tasks it posted: a task that
// starts after the caller has taken its slot touches nothing else.
struct Call {
  explicit Call(size_t n) : results(n), claimed(n) {}
  std::vector<Result> results;
  // Set by whoever runs the slot: an executor thread or the caller.
  std::vector<std::atomic<bool>> claimed;
  std::mutex mu;
  std::condition_variable cv;
  size_t finished = 0;  // slots after the first that have their result
};

class AttestorGroup final : public DetailedAttestor {
 public:
  AttestorGroup(xlog::ContextLogger log, std::vector<std::shared_ptr<WorkloadAttestor>> attestors,
                std::shared_ptr<ExtensionAttestor> extension)
      : log_(std::move(log)), attestors_(std::move(attestors)), extension_attestor_(std::move(extension)) {}

  std::string Name() const override { return "group"; }

  xerrors::Error AttestDetailed(const xcontext::Context& ctx, int pid, std::vector<Result>* out) override {
    std::vector<Result> results = fanOut(ctx, pid);
    if (!extension_attestor_) {
      *out = std::move(results);
      return {};
    }
    attribute::Attributes found;
    for (const Result& r : results) found.insert(found.end(), r.Attributes.begin(), r.Attributes.end());
    attribute::Attributes extra;
    if (xerrors::Error err = extension_attestor_->Attest(ctx, pid, found, &extra)) {
      return xerrors::Wrap(err, "extension workload attestor failed");
    }
    results.push_back(Result{extension_attestor_->Name(), std::move(extra), {}});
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
      all.insert(all.end(), std::make_move_iterator(r.Attributes.begin()), std::make_move_iterator(r.Attributes.end()));
    }
    *out = std::move(all);
    return {};
  }

 private:
  void attestOne(const xcontext::Context& ctx, int pid, size_t i, Result* r) const {
    WorkloadAttestor& a = *attestors_[i];
    r->Attestor = a.Name();
    attribute::Attributes attrs;
    if (xerrors::Error err = a.Attest(ctx, pid, &attrs)) {
      // Attributes that come with an error are not trusted.
      r->Err = xerrors::Wrapf(err, "workload attestor %q failed", r->Attestor);
    } else {
      r->Attributes = std::move(attrs);
    }
  }

  // Every attestor at once: the calling thread takes the first, the shared
  // executor the others, so a group of one costs nothing and no call starts
  // a thread. A caller that is itself an executor thread also runs the
  // slots no executor thread has taken yet, so callers waiting on a full
  // executor never wait for work queued behind themselves.
  std::vector<Result> fanOut(const xcontext::Context& ctx, int pid) const {
    const size_t n = attestors_.size();
    if (n == 0) return {};
    auto call = std::make_shared<Call>(n);
    auto finish = [](Call& c) {
      {
        std::lock_guard lk(c.mu);
        ++c.finished;
      }
      c.cv.notify_all();
    };
    xcontext::Executor& executor = xcontext::Executor::Shared();
    for (size_t i = 1; i < n; ++i) {
      // The group outlives the call, and a task dereferences it only for a
      // slot it claimed, which the caller waits for.
      executor.Post([this, ctx, pid, call, i, finish] {
        if (call->claimed[i].exchange(true)) return;
        attestOne(ctx, pid, i, &call->results[i]);
        finish(*call);
      });
    }
    call->claimed[0] = true;
    attestOne(ctx, pid, 0, &call->results[0]);
    if (executor.OnOwnThread()) {
      for (size_t i = 1; i < n; ++i) {
        if (call->claimed[i].exchange(true)) continue;
        attestOne(ctx, pid, i, &call->results[i]);
        finish(*call);
      }
    }
    std::unique_lock lk(call->mu);
    call->cv.wait(lk, [&] { return call->finished == n - 1; });
    return std::move(call->results);
  }

  xlog::ContextLogger log_;
  std::vector<std::shared_ptr<WorkloadAttestor>> attestors_;
  std::shared_ptr<ExtensionAttestor> extension_attestor_;
};

}  // namespace

std::shared_ptr<DetailedAttestor> Group(xlog::ContextLogger log,
                                        std::vector<std::shared_ptr<WorkloadAttestor>> attestors,
                                        std::shared_ptr<ExtensionAttestor> extension) {
  return std::make_shared<AttestorGroup>(std::move(log), std::move(attestors), std::move(extension));
}

}  // namespace kelto::workloadattestor

// The scope guard: runs a function when the scope it guards is left, by any
// way out, unless dismissed first. The one form used for "undo this on every
// return" (unsubscribe, stop timers, end a span).
//
//   core::ScopeGuard stop([&] { timer->Stop(); });
#pragma once

#include <functional>
#include <utility>

namespace kelto::core {

class ScopeGuard {
 public:
  ScopeGuard() = default;
  explicit ScopeGuard(std::function<void()> fn) : fn_(std::move(fn)) {}
  ScopeGuard(ScopeGuard&& o) noexcept : fn_(std::exchange(o.fn_, nullptr)) {}
  ScopeGuard& operator=(ScopeGuard&& o) noexcept {
    if (this != &o) {
      Run();
      fn_ = std::exchange(o.fn_, nullptr);
    }
    return *this;
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() { Run(); }

  // Runs the function now instead of at the end of the scope; once only.
  void Run() {
    if (auto f = std::exchange(fn_, nullptr)) f();
  }
  // The function will not run.
  void Dismiss() { fn_ = nullptr; }

 private:
  std::function<void()> fn_;
};

}  // namespace kelto::core

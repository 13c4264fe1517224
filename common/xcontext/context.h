// Cancellation contexts: a cause, a deadline, values, and callbacks run when
// the context ends. Every task, wait and retry loop takes one; cancelling a
// parent ends all its children.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "common/xerrors/errors.h"

namespace kelto::xcontext {

using SteadyTime = std::chrono::steady_clock::time_point;

// The two standard causes, with their usual texts: log-level rules match on
// "context canceled" and "context deadline exceeded".
const xerrors::Error& Canceled();
const xerrors::Error& DeadlineExceeded();

// A value key; its address is its identity.
template <class T>
struct Key {
  const char* name;
};

// Undoes a registration (a context callback, a channel watch). Stops on
// destruction unless released.
class Registration {
 public:
  Registration() = default;
  explicit Registration(std::function<bool()> stop) : stop_(std::move(stop)) {}
  Registration(Registration&& o) noexcept : stop_(std::exchange(o.stop_, nullptr)) {}
  Registration& operator=(Registration&& o) noexcept {
    if (this != &o) {
      Stop();
      stop_ = std::exchange(o.stop_, nullptr);
    }
    return *this;
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Stop(); }

  // True when the registration was still pending and is now removed.
  bool Stop() {
    auto f = std::exchange(stop_, nullptr);
    return f ? f() : false;
  }
  // Keeps the registration for the life of its target.
  void Release() { stop_ = nullptr; }

 private:
  std::function<bool()> stop_;
};

namespace internal {
struct CancelState;
struct Node;
}  // namespace internal

class Context {
 public:
  // The background context: never ends, no values, no deadline.
  Context();
  static Context Background() { return Context(); }

  // Whether the context has ended.
  bool Done() const;
  // Nothing while running; Canceled() or DeadlineExceeded() once ended.
  xerrors::Error Err() const;
  // The cause given to the cancellation, or Err() when none was given.
  xerrors::Error Cause() const;
  std::optional<SteadyTime> Deadline() const;

  template <class T>
  const T* Value(const Key<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

  // Runs fn once, on the thread that ends the context (at once when it has
  // ended already). fn must be quick and must not block.
  [[nodiscard]] Registration AfterFunc(std::function<void()> fn) const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or the time passes; true when it ended.
  bool WaitUntil(SteadyTime t) const;
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    return WaitUntil(std::chrono::steady_clock::now() + d);
  }

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<const internal::Node> n) : n_(std::move(n)) {}
  const void* FindValue(const void* key) const;
  std::shared_ptr<const internal::Node> n_;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(const xerrors::Error& cause)>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// The cancel function takes the cause (nothing means Canceled()).
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
template <class Rep, class Period>
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::duration<Rep, Period> d) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + d);
}
// A context that keeps parent's values but never ends.
Context WithoutCancel(const Context& parent);

namespace internal {
Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value);
}
template <class T>
Context WithValue(const Context& parent, const Key<T>& key, T value) {
  return internal::WithValueErased(parent, &key, std::make_shared<const T>(std::move(value)));
}

// A context that ends when a ends (with a's cause) or when b ends (with b's
// cause). The cancel function stops watching b and ends the merged context
// with Canceled(); calling it again does nothing.
std::pair<Context, CancelFunc> MergeCancel(const Context& a, const Context& b);

// The time left before ctx's deadline, negative once it passed; nothing
// without a deadline. Deadlines are real monotonic time whatever clock the
// caller measures its own intervals on, so their distance is read here.
std::optional<std::chrono::nanoseconds> TimeLeft(const Context& ctx);

}  // namespace kelto::xcontext

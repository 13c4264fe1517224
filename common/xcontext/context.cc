/*
 * Builds contexts as a chain of nodes, each pointing to its parent, with a shared CancelState that
 * records how and why a context ended. Deriving a cancellable context makes a new state and
 * registers a callback with the parent's state, so an end travels downwards and not up. Value
 * nodes share the parent's state instead of making one. Explicit cancels, deadline timers and
 * parent callbacks all go through CancelState::Cancel, where the first caller fixes the error and
 * cause. Lookups of values walk the parent chain.
 */
#include "common/xcontext/context.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/xcontext/timerqueue.h"

namespace kelto::xcontext {

const xerrors::Error& Canceled() {
  static const xerrors::Error e = xerrors::Sentinel("context canceled");
  return e;
}

const xerrors::Error& DeadlineExceeded() {
  static const xerrors::Error e = xerrors::Sentinel("context deadline exceeded");
  return e;
}

namespace internal {

struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  xerrors::Error err;    // written once, before done is set
  xerrors::Error cause;  // likewise
  // Starts at 1 because Add returns 0 for a state that has already ended.
  uint64_t next_id = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  uint64_t timer_id = 0;
  // Callbacks run outside the lock; Remove waits for them so that a
  // registration whose Stop returned may free what its callback touches.
  bool callbacks_running = false;
  std::thread::id callbacks_thread;

  // Ends the state; false when it had ended already.
  bool Cancel(const xerrors::Error& e, const xerrors::Error& c) {
    // Callbacks are moved here under the lock and run after it is released, so they may call Add
    // or Remove on this same state without deadlock.
    std::vector<std::pair<uint64_t, std::function<void()>>> cbs;
    {
      std::lock_guard lk(mu);
      if (done.load(std::memory_order_relaxed)) return false;
      err = e;
      cause = c ? c : e;
      // Pairs with the acquire load in Context::Done: a thread that sees true there also sees err
      // and cause, which it then reads without the lock.
      done.store(true, std::memory_order_release);
      cbs.swap(callbacks);
      // Stays false when there is nothing to run, since the early return below would not reset it.
      callbacks_running = !cbs.empty();
      callbacks_thread = std::this_thread::get_id();
    }
    // Wakes Wait and WaitUntil before the callbacks run, so a waiter may return while they are
    // still running.
    cv.notify_all();
    if (cbs.empty()) return true;
    for (auto& [id, fn] : cbs) fn();
    // Destroys the captures before callbacks_running is cleared, so a Remove that waited knows
    // they are gone too.
    cbs.clear();
    {
      std::lock_guard lk(mu);
      callbacks_running = false;
    }
    cv.notify_all();
    return true;
  }

  // Registers fn; returns 0 (and does not keep fn) when already ended.
  uint64_t Add(std::function<void()>& fn) {
    // The check and the insertion share one lock with Cancel, so fn is either taken by Cancel or
    // refused here, and not lost in between. A refused fn is left unmoved for the caller to run.
    std::lock_guard lk(mu);
    if (done.load(std::memory_order_relaxed)) return 0;
    uint64_t id = next_id++;
    callbacks.emplace_back(id, std::move(fn));
    return id;
  }

  // Returns true only when the callback was still pending. The wait below covers the whole batch
  // that Cancel took, not just the callback with this id.
  bool Remove(uint64_t id) {
    std::unique_lock lk(mu);
    for (auto it = callbacks.begin(); it != callbacks.end(); ++it) {
      if (it->first == id) {
        callbacks.erase(it);
        return true;
      }
    }
    // Already taken by Cancel: wait until it ran, unless this is that very
    // thread (a callback that stops a registration).
    if (callbacks_running && callbacks_thread != std::this_thread::get_id()) {
      cv.wait(lk, [&] { return !callbacks_running; });
    }
    return false;
  }
};

// One link of a context chain, not changed once a Context is handed out. A null cancel means the
// context cannot end; cancel and deadline are copied down on derivation, so reading them needs no
// walk.
struct Node {
  std::shared_ptr<const Node> parent;
  std::shared_ptr<CancelState> cancel;  // the nearest cancellable ancestor (or self)
  std::optional<SteadyTime> deadline;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

}  // namespace internal

using internal::CancelState;
using internal::Node;

namespace {

const std::shared_ptr<const Node>& BackgroundNode() {
  static const auto n = std::make_shared<const Node>();
  return n;
}

}  // namespace

struct ContextAccess {
  static const std::shared_ptr<const Node>& node(const Context& c) { return c.n_; }
  static Context make(std::shared_ptr<const Node> n) { return Context(std::move(n)); }
};

Context::Context() : n_(BackgroundNode()) {}

bool Context::Done() const {
  return n_->cancel && n_->cancel->done.load(std::memory_order_acquire);
}

xerrors::Error Context::Err() const {
  return Done() ? n_->cancel->err : xerrors::Error();
}

xerrors::Error Context::Cause() const {
  return Done() ? n_->cancel->cause : xerrors::Error();
}

std::optional<SteadyTime> Context::Deadline() const {
  return n_->deadline;
}

// Starts at the innermost node, so a value set later under the same key hides the outer one. The
// pointer stays valid as long as a context holding that node lives.
const void* Context::FindValue(const void* key) const {
  for (const Node* n = n_.get(); n; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

Registration Context::AfterFunc(std::function<void()> fn) const {
  if (!n_->cancel) return Registration();
  std::shared_ptr<CancelState> st = n_->cancel;
  uint64_t id = st->Add(fn);
  if (id == 0) {
    fn();
    return Registration();
  }
  // Holds the state itself, so the registration may outlive the Context it came from.
  return Registration([st, id] { return st->Remove(id); });
}

void Context::Wait() const {
  if (!n_->cancel) {
    // Never ends: block for good, as waiting on a context that cannot end does.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    cv.wait(lk, [] { return false; });
  }
  auto& st = *n_->cancel;
  std::unique_lock lk(st.mu);
  st.cv.wait(lk, [&] { return st.done.load(std::memory_order_relaxed); });
}

bool Context::WaitUntil(SteadyTime t) const {
  if (!n_->cancel) {
    std::this_thread::sleep_until(t);
    return false;
  }
  auto& st = *n_->cancel;
  std::unique_lock lk(st.mu);
  return st.cv.wait_until(lk, t, [&] { return st.done.load(std::memory_order_relaxed); });
}

namespace {

// A cancellable child of parent: linked so that parent's end ends it.
struct Child {
  Context ctx;
  std::shared_ptr<CancelState> state;
  std::shared_ptr<CancelState> parent_state;
  uint64_t link_id = 0;
};

Child NewChild(const Context& parent, std::optional<SteadyTime> deadline) {
  const auto& pn = ContextAccess::node(parent);
  auto st = std::make_shared<CancelState>();
  auto n = std::make_shared<Node>();
  n->parent = pn;
  n->cancel = st;
  // WithDeadline passes a deadline only when it is earlier than the parent's, so the given one can
  // take precedence here.
  n->deadline = deadline ? deadline : pn->deadline;
  Child c{ContextAccess::make(n), st, pn->cancel, 0};
  if (pn->cancel) {
    // Weak, so that the parent's callback list does not keep the child's state alive.
    std::weak_ptr<CancelState> weak = st;
    std::shared_ptr<CancelState> ps = pn->cancel;
    std::function<void()> fn = [weak, ps] {
      if (auto s = weak.lock()) s->Cancel(ps->err, ps->cause);
    };
    c.link_id = ps->Add(fn);
    // The parent had ended before the link was made, so its callback will not come; the child ends
    // here with the same error and cause.
    if (c.link_id == 0) st->Cancel(ps->err, ps->cause);
  }
  return c;
}

std::function<void(const xerrors::Error&, const xerrors::Error&)> CancelOf(const Child& c) {
  return [st = c.state, ps = c.parent_state, id = c.link_id](const xerrors::Error& err, const xerrors::Error& cause) {
    st->Cancel(err, cause);
    if (ps && id) ps->Remove(id);
    // Read when the cancel function is called, not when it is built: WithDeadline sets timer_id
    // after calling CancelOf.
    if (st->timer_id) TimerQueue::Global().Cancel(st->timer_id);
  };
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  Child c = NewChild(parent, std::nullopt);
  auto cancel = CancelOf(c);
  return {c.ctx, [cancel] { cancel(Canceled(), Canceled()); }};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  Child c = NewChild(parent, std::nullopt);
  auto cancel = CancelOf(c);
  return {c.ctx, [cancel](const xerrors::Error& cause) { cancel(Canceled(), cause ? cause : Canceled()); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto pd = parent.Deadline();
  // The parent's deadline comes first and will end this child through the link, so no second timer
  // is needed. With a parent at 1h and a request for 2h, the child keeps 1h.
  if (pd && *pd <= deadline) return WithCancel(parent);
  Child c = NewChild(parent, deadline);
  auto cancel = CancelOf(c);
  if (deadline <= std::chrono::steady_clock::now()) {
    // Has no effect if the parent had already ended: NewChild then passed on the parent's error
    // and cause, and the first end stands.
    c.state->Cancel(DeadlineExceeded(), DeadlineExceeded());
  } else if (!c.state->done.load()) {
    std::weak_ptr<CancelState> weak = c.state;
    std::shared_ptr<CancelState> ps = c.parent_state;
    uint64_t link = c.link_id;
    c.state->timer_id = TimerQueue::Global().Schedule(deadline, [weak, ps, link] {
      if (auto s = weak.lock()) {
        s->Cancel(DeadlineExceeded(), DeadlineExceeded());
        // Unlinks from the parent, which may live much longer than this deadline.
        if (ps && link) ps->Remove(link);
      }
    });
  }
  return {c.ctx, [cancel] { cancel(Canceled(), Canceled()); }};
}

Context WithoutCancel(const Context& parent) {
  auto n = std::make_shared<Node>();
  // Linked for value lookups only; cancel and deadline stay unset.
  n->parent = ContextAccess::node(parent);
  return ContextAccess::make(n);
}

Context internal::WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  const auto& pn = ContextAccess::node(parent);
  auto n = std::make_shared<Node>();
  n->parent = pn;
  n->cancel = pn->cancel;
  n->deadline = pn->deadline;
  n->key = key;
  n->value = std::move(value);
  return ContextAccess::make(n);
}

std::pair<Context, CancelFunc> MergeCancel(const Context& a, const Context& b) {
  auto [merged, cancel] = WithCancelCause(a);
  // The merged context is a child of a, so only b needs a watch. If b has ended already, the
  // callback runs at once and the result is returned ended. The shared_ptr is needed because
  // Registration cannot be copied and std::function requires copyable captures. Only the returned
  // function holds it, so dropping its last copy also stops the watch on b.
  auto watch = std::make_shared<Registration>(b.AfterFunc([cancel = cancel, b] { cancel(b.Cause()); }));
  return {merged, [watch, cancel = cancel] {
            watch->Stop();
            cancel(Canceled());
          }};
}

std::optional<std::chrono::nanoseconds> TimeLeft(const Context& ctx) {
  const std::optional<SteadyTime> d = ctx.Deadline();
  if (!d) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*d - std::chrono::steady_clock::now());
}

}  // namespace kelto::xcontext

// The bundle cache: the latest published trust bundle state, handed to any
// number of subscribers. Each subscriber owns a one-slot queue that always
// holds the newest state it has not read: a subscriber that falls behind
// misses intermediate states and never holds up the publisher.
//
//   auto cache = std::make_shared<bundlecache::Cache>();
//   auto [sub, cancel] = cache->Watch();
//   while (auto state = sub->Recv(ctx)) use((*state)->Bundles);
//   cancel();
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/spiffe/bundle.h"
#include "common/xcontext/chan.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace kelto::bundlecache {

// Tainted key-set identifiers by trust-domain name.
using KeySetIDs = std::set<std::string>;
using TaintedKeySetIDs = std::map<std::string, KeySetIDs>;

// One published state. Never changed once published; subscribers share it.
struct State {
  // One bundle per trust domain; never null in a published state.
  std::shared_ptr<const spiffe::BundleSet> Bundles;
  // Null when no trust domain has tainted key sets.
  std::shared_ptr<const bundlecache::TaintedKeySetIDs> TaintedKeySetIDs;
};
using StatePtr = std::shared_ptr<const State>;

// The receiving side of one subscriber's slot. It can be waited on together
// with other channels through xcontext::Select; it is ready when it holds a
// state or has been closed.
class Subscription final : public xcontext::Watchable {
 public:
  // The unread state, taking it out of the slot; nothing when the slot is
  // empty.
  std::optional<StatePtr> TryRecv();
  // Waits for a state; nothing when ctx ended first or the subscription was
  // cancelled (Closed() tells which).
  std::optional<StatePtr> Recv(const xcontext::Context& ctx);
  // True once the cancel operation ran: no state arrives any more.
  bool Closed() const;

  bool Ready() const override;
  xcontext::Registration Watch(xcontext::Waker& w) override;

 private:
  friend class Cache;
  // Replaces an unread state; never waits.
  void Put(StatePtr s);
  void Close();
  void WakeLocked();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<StatePtr> slot_;
  bool closed_ = false;
  std::vector<xcontext::Waker*> watchers_;
};

// A subscription that cancels itself when it goes: the form for an owner
// whose lifetime is the subscription's.
class SubscriptionHandle {
 public:
  SubscriptionHandle() = default;
  SubscriptionHandle(std::shared_ptr<Subscription> sub, std::function<void()> cancel)
      : sub_(std::move(sub)), cancel_(std::move(cancel)) {}
  SubscriptionHandle(SubscriptionHandle&& o) noexcept
      : sub_(std::move(o.sub_)), cancel_(std::exchange(o.cancel_, nullptr)) {}
  SubscriptionHandle& operator=(SubscriptionHandle&& o) noexcept {
    if (this != &o) {
      Cancel();
      sub_ = std::move(o.sub_);
      cancel_ = std::exchange(o.cancel_, nullptr);
    }
    return *this;
  }
  ~SubscriptionHandle() { Cancel(); }

  Subscription& operator*() const { return *sub_; }
  Subscription* operator->() const { return sub_.get(); }
  explicit operator bool() const { return static_cast<bool>(sub_); }
  void Cancel() {
    if (auto f = std::exchange(cancel_, nullptr)) f();
  }

 private:
  std::shared_ptr<Subscription> sub_;
  std::function<void()> cancel_;
};

class Cache {
 public:
  Cache();
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // A new subscriber slot, holding the current state when there is one, and
  // its cancel operation: it removes the slot, so later states do not reach
  // it, and closes it, so its receiver sees the end. Calling it again, or
  // after the cache is gone, does nothing.
  std::pair<std::shared_ptr<Subscription>, std::function<void()>> Watch();
  // Watch, as a handle that cancels when it goes.
  SubscriptionHandle Subscribe() {
    auto [sub, cancel] = Watch();
    return SubscriptionHandle(std::move(sub), std::move(cancel));
  }

  // The current state and whether there is one.
  std::pair<StatePtr, bool> State() const;

  // Publishes a state (a null bundle set becomes an empty one) to every
  // subscriber.
  void Update(bundlecache::State s);

  // Whether the current state holds at least one bundle.
  bool Populated() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Waits for the first state (at once when there is one) and returns the
// number of bundles in it through count, or the context's error when the
// context ends first.
xerrors::Error WaitForBundles(const xcontext::Context& ctx, Cache& cache, size_t* count);

}  // namespace kelto::bundlecache

/*
 * Hands each published state from the cache to its subscribers through one-slot mailboxes. Update
 * stores the state and puts the same shared pointer into each registered slot, replacing what was
 * unread, and then wakes blocked receivers and Select waiters. Locks are taken in one order, the
 * cache's mutex before a subscription's. The cancel operation holds the cache only weakly, so it
 * may outlive it.
 */
#include "agent/internal/bundlecache/bundlecache.h"

namespace kelto::bundlecache {

// ---- Subscription ----

std::optional<StatePtr> Subscription::TryRecv() {
  std::lock_guard lk(mu_);
  // A moved-from optional still counts as holding a value, so the slot is explicitly reset to
  // empty.
  return std::exchange(slot_, std::nullopt);
}

std::optional<StatePtr> Subscription::Recv(const xcontext::Context& ctx) {
  // Looked at first, so a state already waiting is returned even when ctx has ended.
  if (auto s = TryRecv()) return s;
  // Registered before taking the lock: the callback runs at once when ctx
  // has ended already, and it takes the lock itself.
  auto reg = ctx.AfterFunc([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return slot_.has_value() || closed_ || ctx.Done(); });
  return std::exchange(slot_, std::nullopt);
}

bool Subscription::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

bool Subscription::Ready() const {
  std::lock_guard lk(mu_);
  return slot_.has_value() || closed_;
}

// Only registers the waker, without a notification for a slot that is already ready; Ready answers
// that. The registration refers to this subscription and must not be used after it is gone.
xcontext::Registration Subscription::Watch(xcontext::Waker& w) {
  std::lock_guard lk(mu_);
  watchers_.push_back(&w);
  return xcontext::Registration([this, p = &w] {
    std::lock_guard l(mu_);
    for (auto it = watchers_.begin(); it != watchers_.end(); ++it) {
      if (*it == p) {
        watchers_.erase(it);
        return true;
      }
    }
    return false;
  });
}

void Subscription::Put(StatePtr s) {
  std::lock_guard lk(mu_);
  // An Update racing with cancel cannot fill a slot once it is closed.
  if (closed_) return;
  slot_ = std::move(s);
  WakeLocked();
}

void Subscription::Close() {
  std::lock_guard lk(mu_);
  // The slot is left alone, so a state that was unread at cancel can still be received once.
  closed_ = true;
  WakeLocked();
}

// The caller holds mu_. Removing a watcher takes the same lock, so a waker cannot be unregistered
// in the middle of this loop.
void Subscription::WakeLocked() {
  cv_.notify_all();
  for (xcontext::Waker* w : watchers_) w->Notify();
}

// ---- Cache ----

struct Cache::Shared {
  mutable std::mutex mu;
  std::vector<std::shared_ptr<Subscription>> subs;
  StatePtr current;
};

Cache::Cache() : shared_(std::make_shared<Shared>()) {}

Cache::~Cache() = default;

std::pair<std::shared_ptr<Subscription>, std::function<void()>> Cache::Watch() {
  auto sub = std::make_shared<Subscription>();
  {
    // Registering and seeding happen under one lock, so no Update can fall between them and be
    // missed or overwritten by an older state.
    std::lock_guard lk(shared_->mu);
    shared_->subs.push_back(sub);
    if (shared_->current) sub->Put(shared_->current);
  }
  std::weak_ptr<Shared> weak = shared_;
  std::weak_ptr<Subscription> weak_sub = sub;
  auto cancel = [weak, weak_sub] {
    auto s = weak_sub.lock();
    if (!s) return;
    if (auto shared = weak.lock()) {
      std::lock_guard lk(shared->mu);
      std::erase(shared->subs, s);
    }
    // Runs even when the cache is gone, so a waiting receiver still sees the end.
    s->Close();
  };
  return {std::move(sub), std::move(cancel)};
}

std::pair<StatePtr, bool> Cache::State() const {
  std::lock_guard lk(shared_->mu);
  return {shared_->current, shared_->current != nullptr};
}

void Cache::Update(bundlecache::State s) {
  auto state = std::make_shared<bundlecache::State>();
  state->Bundles = s.Bundles ? std::move(s.Bundles) : std::make_shared<const spiffe::BundleSet>();
  state->TaintedKeySetIDs = std::move(s.TaintedKeySetIDs);
  StatePtr published = std::move(state);
  // Held across all the Puts, so concurrent updates reach every slot in the same order and the
  // last one matches current.
  std::lock_guard lk(shared_->mu);
  shared_->current = published;
  for (const auto& sub : shared_->subs) sub->Put(published);
}

bool Cache::Populated() const {
  std::lock_guard lk(shared_->mu);
  return shared_->current && shared_->current->Bundles->Len() > 0;
}

xerrors::Error WaitForBundles(const xcontext::Context& ctx, Cache& cache, size_t* count) {
  auto [sub, cancel] = cache.Watch();
  std::optional<StatePtr> state = sub->Recv(ctx);
  cancel();
  // On failure count keeps its old value.
  if (!state) {
    if (auto err = ctx.Err()) return err;
    return xerrors::New("bundle cache subscription ended");
  }
  *count = (*state)->Bundles->Len();
  return {};
}

}  // namespace kelto::bundlecache

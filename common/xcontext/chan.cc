/*
 * Waits on several channels and a context by registering one Waker with them all, then rechecking
 * readiness after each wake-up.
 */
#include "common/xcontext/chan.h"

namespace kelto::xcontext {

int Select(const Context& ctx, std::initializer_list<Watchable*> chans, std::optional<SteadyTime> until) {
  Waker w;
  // Declared after w, so the registrations stop before w is destroyed.
  std::vector<Registration> regs;
  regs.reserve(chans.size() + 1);
  for (Watchable* c : chans) regs.push_back(c->Watch(w));
  regs.push_back(ctx.AfterFunc([&w] { w.Notify(); }));
  for (;;) {
    int i = 0;
    for (Watchable* c : chans) {
      if (c->Ready()) return i;
      ++i;
    }
    if (ctx.Done()) return -1;
    if (until && std::chrono::steady_clock::now() >= *until) return -2;
    w.WaitUntil(until);
  }
}

}  // namespace kelto::xcontext

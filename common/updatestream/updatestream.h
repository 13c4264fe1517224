// Update streams: a producer emits updates into a one-slot channel and the
// consumer only ever sees the newest one, so a slow consumer never holds up
// the producer and stale updates never queue up.
//
// Two producer forms. Open runs a handler written straight down on a thread
// of its own for the stream's life. OpenEvented runs an EventProducer that
// holds no thread while it waits: each wake-up (a channel or timer it
// watches, the end of its context) runs one Turn on the shared executor, and
// a stream costs memory only. Long-lived streams use the second form.
//
// Consumer rules: read items until the first one that carries an error, then
// stop. The channel is never closed; Recv takes a context so that reading
// past the final item waits only as long as the caller allows. The final
// error item, like any item, replaces an update not read yet.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "common/xcontext/chan.h"
#include "common/xcontext/context.h"
#include "common/xcontext/executor.h"
#include "common/xerrors/errors.h"

namespace kelto::updatestream {

// Either an update and no error, or an error and no update.
template <class T>
struct UpdateOrErr {
  std::optional<T> Update;
  xerrors::Error Err;
};

// The final error of a handler that returned without one.
const xerrors::Error& ErrNoMoreUpdates();

// The receiving end of a stream: a channel with room for one item, shared
// with the producer and alive as long as either holds it.
template <class T>
class Stream {
 public:
  using Channel = xcontext::Chan<UpdateOrErr<T>>;

  explicit Stream(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}

  // The next item; nothing when ctx ended first.
  std::optional<UpdateOrErr<T>> Recv(const xcontext::Context& ctx) const { return ch_->Recv(ctx); }
  std::optional<UpdateOrErr<T>> TryRecv() const { return ch_->TryRecv(); }
  // For waiting on the stream together with other channels (xcontext::Select).
  Channel& Chan() const { return *ch_; }

  // The notify form, for a reader that holds no thread (a gRPC callback
  // reactor starting its next write): true when an item is ready to take
  // with TryRecv; otherwise fn is kept and called once, on the producer's
  // thread, when the next item arrives. CancelNotify drops it, waiting for
  // a call already running.
  bool NotifyWhenReady(std::function<void()> fn) const { return ch_->NotifyWhenReady(std::move(fn)); }
  bool CancelNotify() const { return ch_->CancelNotify(); }

 private:
  std::shared_ptr<Channel> ch_;
};

template <class T>
using SendFunc = std::function<void(T)>;

// The producer: runs until it has nothing more to send or its context ends,
// and returns why it stopped (nothing for "no more updates").
template <class T>
using Handler = std::function<xerrors::Error(const xcontext::Context& ctx, const SendFunc<T>& send)>;

// Ends the producer and returns once its task has ended. Callable from any
// thread and more than once, but not from inside the handler. Dropping every
// copy without calling it closes the stream too.
using CloseFunc = std::function<void()>;

template <class T>
class Source {
 public:
  virtual ~Source() = default;
  virtual std::pair<Stream<T>, CloseFunc> OpenUpdateStream(const xcontext::Context& ctx) = 0;
};

// The event-driven producer of OpenEvented. Turn runs first once the stream
// opens, then again after every wake-up, on the shared executor, never two
// at once; wake-ups during a turn make one more turn. A turn takes in what
// happened (ready channels, fired timers, the end of ctx), does what is due
// and arranges the wake-ups it waits for next, then returns: nothing to wait,
// or why the stream ends (an empty error for "no more updates"). A turn may
// block for a call that needs a thread (a mint, an attestation) but never to
// wait for an event. The producer is destroyed, on the thread of the last
// turn, before the final item goes out.
template <class T>
class EventProducer {
 public:
  virtual ~EventProducer() = default;
  virtual std::optional<xerrors::Error> Turn(const xcontext::Context& ctx, const SendFunc<T>& send) = 0;
};

// Asks for another turn. Callable from any thread at any time (also from a
// channel's watch callback and after the stream ended, when it does
// nothing); it never blocks.
using WakeFunc = std::function<void()>;

template <class T>
using EventProducerFactory =
    std::function<std::unique_ptr<EventProducer<T>>(const xcontext::Context& ctx, const WakeFunc& wake)>;

namespace internal {
// Drives an event producer: the turn state machine, the wake-ups and the
// close. turn and end run on the executor or on a closing thread; end runs
// once, after the last turn, with the final error (turn's, or the context's
// when a close finds the producer still waiting).
class EventLoop;
std::shared_ptr<EventLoop> NewEventLoop(xcontext::Executor& ex, const xcontext::Context& ctx,
                                        xcontext::CancelFunc cancel);
WakeFunc WakerOf(const std::shared_ptr<EventLoop>& loop);
CloseFunc StartEventLoop(const std::shared_ptr<EventLoop>& loop, std::function<std::optional<xerrors::Error>()> turn,
                         std::function<void(xerrors::Error)> end);

// Runs body on a task of its own. The close function (set in every case)
// calls cancel and then waits for the task. When no task can be started,
// returns the error and does not run body.
xerrors::Error StartProducer(xcontext::CancelFunc cancel, std::function<void()> body, CloseFunc* close);
// "update stream handler panic: %+v" for the exception in flight.
xerrors::Error CrashError(std::exception_ptr e);
}  // namespace internal

// Starts handler on a task of its own, with a context derived from ctx that
// close (or the end of ctx) ends. Every send replaces an unread item. When
// the handler returns, its error (ErrNoMoreUpdates() for none) becomes the
// final item, with a stack trace; an exception escaping the handler becomes
// the final item "update stream handler panic: <what>".
template <class T>
std::pair<Stream<T>, CloseFunc> Open(const xcontext::Context& ctx, Handler<T> handler) {
  auto [pctx, cancel] = xcontext::WithCancel(ctx);
  auto ch = std::make_shared<xcontext::Chan<UpdateOrErr<T>>>(1);
  // Drop-then-put never waits: the producer task is the only sender.
  auto emit_err = [ch](xerrors::Error err) { ch->SendLatest(UpdateOrErr<T>{std::nullopt, std::move(err)}); };
  auto body = [pctx = pctx, ch, emit_err, handler = std::move(handler)] {
    SendFunc<T> send = [ch](T u) { ch->SendLatest(UpdateOrErr<T>{std::move(u), {}}); };
    xerrors::Error err;
    try {
      err = handler(pctx, send);
    } catch (...) {
      emit_err(internal::CrashError(std::current_exception()));
      return;
    }
    emit_err(xerrors::WithStack(err ? err : ErrNoMoreUpdates()));
  };
  CloseFunc close;
  if (auto start_err = internal::StartProducer(std::move(cancel), std::move(body), &close)) {
    emit_err(std::move(start_err));
  }
  return {Stream<T>(std::move(ch)), std::move(close)};
}

// Opens a stream driven by the producer make returns (given the stream's
// context, which close or the end of ctx ends, and its wake function). The
// final item follows the rules of Open: the returned error, or
// ErrNoMoreUpdates(), with a stack trace; an escaping exception becomes
// "update stream handler panic: <what>". Turns run on ex (the shared executor
// when null). make runs on the calling thread and must not block; a null
// producer ends the stream with ErrNoMoreUpdates().
template <class T>
std::pair<Stream<T>, CloseFunc> OpenEvented(const xcontext::Context& ctx, const EventProducerFactory<T>& make,
                                            xcontext::Executor* ex = nullptr) {
  auto [pctx, cancel] = xcontext::WithCancel(ctx);
  auto ch = std::make_shared<xcontext::Chan<UpdateOrErr<T>>>(1);
  auto loop = internal::NewEventLoop(ex ? *ex : xcontext::Executor::Shared(), pctx, std::move(cancel));
  // Shared by the turns and the end: the end destroys the producer before
  // the final item goes out, as a handler's locals go before its return.
  struct State {
    std::unique_ptr<EventProducer<T>> producer;
    SendFunc<T> send;
  };
  auto st = std::make_shared<State>();
  st->producer = make(pctx, internal::WakerOf(loop));
  st->send = [ch](T u) { ch->SendLatest(UpdateOrErr<T>{std::move(u), {}}); };
  auto turn = [st, pctx = pctx]() -> std::optional<xerrors::Error> {
    if (!st->producer) return xerrors::WithStack(ErrNoMoreUpdates());
    try {
      auto r = st->producer->Turn(pctx, st->send);
      if (r) return xerrors::WithStack(*r ? *r : ErrNoMoreUpdates());
      return r;
    } catch (...) {
      return internal::CrashError(std::current_exception());
    }
  };
  auto end = [st, ch](xerrors::Error err) {
    st->producer.reset();
    st->send = nullptr;
    ch->SendLatest(UpdateOrErr<T>{std::nullopt, std::move(err)});
  };
  CloseFunc close = internal::StartEventLoop(loop, std::move(turn), std::move(end));
  return {Stream<T>(std::move(ch)), std::move(close)};
}

}  // namespace kelto::updatestream

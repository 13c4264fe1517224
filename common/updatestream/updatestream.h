// Update streams: a producer task emits updates into a one-slot channel and
// the consumer only ever sees the newest one, so a slow consumer never holds
// up the producer and stale updates never queue up.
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

namespace internal {
// Runs body on a task of its own. The returned close function calls cancel
// and then waits for the task. When no task can be started, returns the
// error instead and does not run body.
std::pair<CloseFunc, xerrors::Error> StartProducer(xcontext::CancelFunc cancel, std::function<void()> body);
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
  auto [close, start_err] = internal::StartProducer(std::move(cancel), std::move(body));
  if (start_err) emit_err(std::move(start_err));
  return {Stream<T>(std::move(ch)), std::move(close)};
}

}  // namespace kelto::updatestream

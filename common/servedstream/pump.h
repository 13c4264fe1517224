// The one way a long-lived served stream runs without a thread of its own.
// Whatever happens to the stream (its start, the end of the call's context,
// the completion of a send, and the events a service adds: an update ready,
// a timer, a request read) is recorded and runs in steps on an executor,
// one step at a time (xcontext::StepQueue), so a service's state needs no
// lock of its own and a step may wait for a producer's turn, which no gRPC
// thread may do.
//
// The pump owns what every such stream gets wrong alone: at most one send
// in flight, with its message kept alive until the send completes; the
// registration with the call's context; ending once, however many causes
// race for it; closing what the stream holds in a step, never on a gRPC
// thread; reporting the end exactly once, after that close; and a send
// that a client which stopped reading would hold for ever, cut short once
// the call's context has ended (the server's stop among others). A service
// supplies its transport (StartSend, RunStep) and what it does in a step
// (OnStart, OnStep, OnSent, OnContextEnd, OnEnd).
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "common/xcontext/context.h"
#include "common/xcontext/executor.h"
#include "common/xcontext/steps.h"
#include "common/xerrors/errors.h"

namespace kelto::servedstream {

// The extra events of a service that has none of its own.
struct NoEvents {
  bool any() const { return false; }
};

template <class Resp, class Extra = NoEvents>
class Pump : public std::enable_shared_from_this<Pump<Resp, Extra>> {
 public:
  using Completion = std::function<void(xerrors::Error)>;
  using Done = std::function<void(xerrors::Error)>;

  // What a step takes in: the pump's own events and the service's.
  struct Events : Extra {
    bool start = false;
    bool ctx_end = false;
    bool sent = false;
    xerrors::Error send_err;
    bool close = false;  // the end's close, put off from the caller's thread
    bool any() const { return start || ctx_end || sent || close || Extra::any(); }
  };

  virtual ~Pump() = default;
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  // Runs the first step, on the calling thread when here (a stream whose
  // start does not block answers at once), else on the executor; returns
  // once it ran or was posted. The pump keeps itself until it reported its
  // end, which the end of the call's context brings at the latest.
  void Start(bool here = false) {
    self_ = this->shared_from_this();
    auto start = [](Events& e) { e.start = true; };
    if (!here) return Post(start);
    if (!steps_.Claim(start)) return;
    auto keep = this->shared_from_this();  // the run may report, letting go of self_
    // Only the first round runs here: what follows, the end's close above
    // all, runs on the executor.
    Events ev;
    if (steps_.Take(&ev)) {
      here_ = true;
      RunStep([&] { Step(ev); });
      here_ = false;
    }
    steps_.Release([self = std::move(keep)] { self->Steps(); });
  }

 protected:
  // done_waits_for_send: report the end only once no send is in flight. A
  // transport that finishes the call after its last write itself (the gRPC
  // chain's) lets a stream whose client stopped reading end at once.
  Pump(const xcontext::Context& ctx, xcontext::Executor* ex, Done done, bool done_waits_for_send)
      : ctx_(ctx),
        steps_(ex ? *ex : xcontext::Executor::Shared()),
        done_(std::move(done)),
        done_waits_for_send_(done_waits_for_send) {}

  // ---- the service's part; all run in steps ----

  // Starts sending m, calling cb once with the result.
  virtual void StartSend(const Resp& m, Completion cb) = 0;
  // Ends the call at the transport, so that the send in flight completes
  // (with an error) at once. Runs when the call's context has ended while
  // a send is in flight: a client that never reads (its flow-control
  // window stays shut) must hold neither the call nor the server's stop.
  virtual void CancelSend() {}
  // Runs a step under the call's crash handling.
  virtual void RunStep(const std::function<void()>& fn) { fn(); }
  // The first step, once the end of the context is watched.
  virtual void OnStart() {}
  // Every step that is not over: takes in ev and may Send or End.
  virtual void OnStep(Extra& ev) = 0;
  // A send completed (the message is already released). By default a
  // failed send ends the stream with its error.
  virtual void OnSent(xerrors::Error err) {
    if (err) End(std::move(err));
  }
  // The call's context ended. By default the stream ends with its error.
  virtual void OnContextEnd() { End(ctx_.Err()); }
  // The stream ends: close what it holds (update streams, timers,
  // subscriptions). No event of the service's reaches it afterwards unless
  // its own sources still notify; steps after the end run nothing of it.
  virtual void OnEnd() {}
  // The last thing before done, outside the crash handling: returns what
  // done reports (err is what End was given). The call may go as soon as
  // done returns, so a service lets go of its transport here.
  virtual xerrors::Error OnFinish(xerrors::Error err) { return err; }

  // ---- for the service, inside steps ----

  const xcontext::Context& Context() const { return ctx_; }
  // The message to fill before Send. It lives only while it is sent:
  // thousands of streams wait between updates.
  Resp& Message() {
    if (!msg_) msg_ = std::make_unique<Resp>();
    return *msg_;
  }
  // Sends Message(); at most one send is in flight.
  void Send() { Send(Message()); }
  // Sends a message the service keeps alive until OnSent.
  void Send(const Resp& m) {
    sending_ = true;
    StartSend(m, [self = this->shared_from_this()](xerrors::Error err) {
      self->Post([&err](Events& e) {
        e.sent = true;
        e.send_err = std::move(err);
      });
    });
    if (ctx_end_seen_ && sending_) CancelSend();
  }
  bool Sending() const { return sending_; }
  bool Ending() const { return ending_; }
  // Ends the stream once; later calls do nothing.
  void End(xerrors::Error err) {
    if (ending_) return;
    ending_ = true;
    result_ = std::move(err);
    // With a send in flight the context's end is still wanted: it cuts the
    // send short.
    if (!sending_) ctx_done_.Stop();
    // Closing may wait for a producer's turn, which the thread that opened
    // the call may not.
    if (here_) return Post([](Events& e) { e.close = true; });
    OnEnd();
    MaybeFinish();
  }

  // Records an event of the service's (from any thread); a step takes it in.
  template <class Mark>
  void Post(Mark&& mark) {
    steps_.Post(std::forward<Mark>(mark), [self = this->shared_from_this()] { self->Steps(); });
  }
  // The completion of an operation of the service's own (a read) that
  // records mark(events, result). It holds the pump: the operation's message
  // lives in it.
  template <class Mark>
  Completion Completer(Mark mark) {
    return [self = this->shared_from_this(), mark = std::move(mark)](xerrors::Error err) {
      self->Post([&](Events& e) { mark(e, std::move(err)); });
    };
  }
  // A notification that records mark, holding the pump only weakly: the
  // sources that keep it (update streams, timers) are closed at the end.
  template <class Mark>
  std::function<void()> Notifier(Mark mark) {
    return [w = this->weak_from_this(), mark = std::move(mark)] {
      if (auto self = w.lock()) self->Post(mark);
    };
  }

 private:
  void Steps() {
    Events ev;
    while (steps_.Take(&ev)) {
      if (finished_) continue;
      RunStep([&] { Step(ev); });
      // Outside the crash handling: done may end the call, and with it the
      // stream the handling runs on.
      if (finished_) Report();
    }
  }

  void Step(Events& ev) {
    if (ev.sent) {
      sending_ = false;
      msg_.reset();
      if (!ending_) OnSent(std::move(ev.send_err));
    }
    if (ev.ctx_end) {
      ctx_end_seen_ = true;
      if (sending_) CancelSend();
    }
    if (ev.close) OnEnd();
    if (ending_) return MaybeFinish();
    if (ev.start) {
      ctx_done_ = ctx_.AfterFunc(Notifier([](Events& e) { e.ctx_end = true; }));
      OnStart();
    }
    if (ev.ctx_end && !ending_) OnContextEnd();
    if (!ending_) OnStep(ev);
  }

  void MaybeFinish() {
    if (finished_ || (sending_ && done_waits_for_send_)) return;
    finished_ = true;
    ctx_done_.Stop();
  }

  void Report() {
    if (!done_) return;
    Done done = std::exchange(done_, nullptr);
    xerrors::Error err = OnFinish(std::move(result_));
    // The call may go as soon as done returns; the running step's own
    // reference keeps the pump until it returns.
    auto self = std::move(self_);
    done(std::move(err));
  }

  const xcontext::Context ctx_;
  xcontext::StepQueue<Events> steps_;
  Done done_;
  const bool done_waits_for_send_;

  // Owned by the steps.
  std::shared_ptr<Pump> self_;
  xcontext::Registration ctx_done_;
  std::unique_ptr<Resp> msg_;  // the message in flight
  bool here_ = false;          // the step runs on the thread that started the pump
  bool sending_ = false;
  bool ctx_end_seen_ = false;  // the step took in the context's end
  bool ending_ = false;
  bool finished_ = false;
  xerrors::Error result_;
};

}  // namespace kelto::servedstream

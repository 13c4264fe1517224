// A server stream of the gRPC chain that sends one response per item of an
// update stream: the Workload API's streams and the broker's subscriptions.
// The service says how an item becomes a response and, when it has one, a
// further source of its own to poll (the broker's re-verification timer).
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "common/grpcruntime/server.h"
#include "common/servedstream/pump.h"
#include "common/updatestream/updatestream.h"

namespace kelto::servedstream {

// Something may be ready: an update, or a source of the service's.
struct Wake {
  bool wake = false;
  bool any() const { return wake; }
};

template <class U, class R>
class UpdatePump : public Pump<R, Wake> {
 protected:
  using Base = Pump<R, Wake>;
  using Events = typename Base::Events;

  UpdatePump(grpcruntime::AsyncServerWriter<R> w, grpcruntime::StreamDone done)
      : Base(w.Context(), nullptr, std::move(done), /*done_waits_for_send=*/false), w_(w) {}

  // Serves stream from the next step on; close runs at the end.
  void SetStream(updatestream::Stream<U> stream, updatestream::CloseFunc close) {
    stream_.emplace(std::move(stream));
    close_ = std::move(close);
  }
  const grpcruntime::AsyncServerWriter<R>& Writer() const { return w_; }

  // Fills out for item (which may carry the stream's error); an error ends
  // the stream without a response.
  virtual xerrors::Error OnUpdate(updatestream::UpdateOrErr<U>& item, R* out) = 0;
  // Takes in a source of the service's own: true when it had something
  // (*err ends the stream), so that the step looks again.
  virtual bool PollOwn(xerrors::Error* /*err*/) { return false; }
  // Arms the service's source to call wake: true when it is ready already.
  virtual bool ArmOwn(const std::function<void()>& /*wake*/) { return false; }
  // Drops the notification ArmOwn kept.
  virtual void DisarmOwn() {}
  // Closes what the service holds, after the update stream was closed.
  virtual void OnClose() {}

  void StartSend(const R& m, typename Base::Completion cb) final { w_.Send(m, std::move(cb)); }
  void CancelSend() final { w_.Cancel(); }
  void RunStep(const std::function<void()>& fn) final { w_.RunCallback(fn); }

  // Takes what is ready, one response at a time, then arms the
  // notifications and lets go.
  void OnStep(Wake&) final {
    if (!stream_) return;
    while (!this->Sending() && !this->Ending()) {
      if (std::optional<updatestream::UpdateOrErr<U>> item = stream_->TryRecv()) {
        if (xerrors::Error err = OnUpdate(*item, &this->Message())) return this->End(std::move(err));
        return this->Send();
      }
      xerrors::Error err;
      if (PollOwn(&err)) {
        if (err) return this->End(std::move(err));
        continue;
      }
      const std::function<void()> wake = this->Notifier([](Events& e) { e.wake = true; });
      if (stream_->NotifyWhenReady(wake)) continue;
      if (ArmOwn(wake)) continue;
      return;
    }
  }

  // Closing the update stream may wait for its producer's turn (a mint, an
  // attestation): it runs in a step, never on a gRPC thread.
  void OnEnd() final {
    if (stream_) (void)stream_->CancelNotify();
    DisarmOwn();
    if (close_) std::exchange(close_, nullptr)();
    OnClose();
  }

 private:
  const grpcruntime::AsyncServerWriter<R> w_;
  std::optional<updatestream::Stream<U>> stream_;
  updatestream::CloseFunc close_;
};

}  // namespace kelto::servedstream

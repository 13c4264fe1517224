/*
 * Serves Envoy secret streams by merging the peer's requests and two credential streams in one
 * event loop per call. A Service method creates a self-deleting Reactor, which runs the Handler
 * method through the middleware chain on a ThreadSet thread; the loop then spawns a second thread
 * there to receive and queue requests. StreamProcessor decides which credential streams are open
 * and what to send, and the loop calls it from one thread. A receive can still be pending when the
 * loop returns, so the call core and the count of pending receives are shared and outlive the
 * handler.
 */
#include "common/endpoints/sdsv3/handler.h"

#include <optional>
#include <thread>

#include "common/endpoints/sdsv3/processor.h"
#include "common/xcontext/chan.h"

namespace kelto::sdsv3 {
namespace {

// These paths name the calls to the middleware chain. They are written by hand and must follow the
// service definition.
constexpr std::string_view kStreamSecretsMethod = "/envoy.service.secret.v3.SecretDiscoveryService/StreamSecrets";
constexpr std::string_view kDeltaSecretsMethod = "/envoy.service.secret.v3.SecretDiscoveryService/DeltaSecrets";
constexpr std::string_view kFetchSecretsMethod = "/envoy.service.secret.v3.SecretDiscoveryService/FetchSecrets";

std::vector<std::string> ToVector(const google::protobuf::RepeatedPtrField<std::string>& r) {
  return std::vector<std::string>(r.begin(), r.end());
}

std::vector<std::string> Names(const ResourceMap& m) {
  std::vector<std::string> out;
  out.reserve(m.size());
  for (const auto& [name, r] : m) out.push_back(name);
  return out;
}

// An error detail marks a rejection whatever the nonce says; without one, an empty nonce means
// there is no response to acknowledge yet.
void LogRequest(const xcontext::Context& ctx, const xlog::ContextLogger& log, const DiscoveryRequest& r) {
  const std::vector<std::string> names = ToVector(r.resource_names());
  if (r.has_error_detail()) {
    log.Warn(ctx, "Received DiscoveryRequest (NACK)",
             {xlog::String("versionInfo", r.version_info()), xlog::Strings("resourceNames", names),
              xlog::String("responseNonce", r.response_nonce()), xlog::Int32("errorCode", r.error_detail().code()),
              xlog::String("errorMessage", r.error_detail().message())});
  } else {
    log.Info(ctx, r.response_nonce().empty() ? "Received DiscoveryRequest (Initial)" : "Received DiscoveryRequest (ACK)",
             {xlog::String("versionInfo", r.version_info()), xlog::Strings("resourceNames", names),
              xlog::String("responseNonce", r.response_nonce())});
  }
}

void LogRequest(const xcontext::Context& ctx, const xlog::ContextLogger& log, const DeltaDiscoveryRequest& r) {
  const std::vector<std::string> sub = ToVector(r.resource_names_subscribe());
  const std::vector<std::string> unsub = ToVector(r.resource_names_unsubscribe());
  if (r.has_error_detail()) {
    log.Warn(ctx, "Received DeltaDiscoveryRequest (NACK)",
             {xlog::Strings("subscribe", sub), xlog::Strings("unsubscribe", unsub),
              xlog::String("responseNonce", r.response_nonce()), xlog::Int32("errorCode", r.error_detail().code()),
              xlog::String("errorMessage", r.error_detail().message())});
  } else {
    log.Info(ctx,
             r.response_nonce().empty() ? "Received DeltaDiscoveryRequest (Initial)"
                                        : "Received DeltaDiscoveryRequest (ACK)",
             {xlog::Strings("subscribe", sub), xlog::Strings("unsubscribe", unsub),
              xlog::String("responseNonce", r.response_nonce())});
  }
}

// The callback refers to r, so r must outlive the view. This form states the whole subscription,
// so names missing from the request are dropped.
RequestView View(const DiscoveryRequest& r) {
  return RequestView{r.type_url(), r.response_nonce(), [&r](NameSet& s) {
                       s.clear();
                       s.insert(r.resource_names().begin(), r.resource_names().end());
                     }};
}

RequestView View(const DeltaDiscoveryRequest& r) {
  // Removals come before additions, so a name in both lists ends up subscribed: a set holding a,
  // with a unsubscribed and a and b subscribed, becomes a and b.
  RequestView v{r.type_url(), r.response_nonce(), [&r](NameSet& s) {
                  for (const std::string& n : r.resource_names_unsubscribe()) s.erase(n);
                  s.insert(r.resource_names_subscribe().begin(), r.resource_names_subscribe().end());
                }};
  v.incremental = true;
  // The set cannot show that a name it already held was asked for again, so the listed names are
  // passed on as well.
  v.subscribed = ToVector(r.resource_names_subscribe());
  return v;
}

xerrors::Error Send(const xcontext::Context& ctx, const xlog::ContextLogger& log,
                    middleware::ServerReaderWriter<DiscoveryRequest, DiscoveryResponse>& s, const Outgoing& o) {
  DiscoveryResponse resp;
  resp.set_version_info(o.version);
  // This form sends the full result every time; the delta form below sends only the needed and the
  // removed resources.
  for (const auto& [name, r] : o.result.all) *resp.add_resources() = r.resource();
  resp.set_type_url(std::string(kSecretTypeURL));
  resp.set_nonce(o.nonce);
  log.Info(ctx, "Sending DiscoveryResponse",
           {xlog::String("nonce", o.nonce), xlog::Strings("resourceNames", Names(o.result.all)),
            xlog::String("versionInfo", o.version)});
  if (auto err = s.Send(resp)) return xerrors::Wrap(err, "sending discovery response");
  return {};
}

xerrors::Error Send(const xcontext::Context& ctx, const xlog::ContextLogger& log,
                    middleware::ServerReaderWriter<DeltaDiscoveryRequest, DeltaDiscoveryResponse>& s,
                    const Outgoing& o) {
  DeltaDiscoveryResponse resp;
  resp.set_system_version_info(o.version);
  for (const auto& [name, r] : o.result.need) *resp.add_resources() = r;
  resp.set_type_url(std::string(kSecretTypeURL));
  for (const std::string& n : o.result.remove) resp.add_removed_resources(n);
  resp.set_nonce(o.nonce);
  log.Info(ctx, "Sending DeltaDiscoveryResponse",
           {xlog::String("nonce", o.nonce), xlog::Strings("resourceNames", Names(o.result.need)),
            xlog::Strings("removedResources", o.result.remove), xlog::String("systemVersionInfo", o.version)});
  if (auto err = s.Send(resp)) return xerrors::Wrap(err, "sending delta discovery response");
  return {};
}

// One open credential stream of a holder.
template <class T>
struct Holder {
  std::shared_ptr<updatestream::Source<T>> source;
  std::optional<updatestream::Stream<T>> stream;
  updatestream::CloseFunc close;
  void Open(const xcontext::Context& ctx) {
    // Opening an open holder does nothing, so a running stream is never replaced without being
    // closed.
    if (stream) return;
    auto [s, c] = source->OpenUpdateStream(ctx);
    stream.emplace(std::move(s));
    close = std::move(c);
  }
  void Close() {
    if (!stream) return;
    // The stream is reset last, and its absence marks the holder as closed: a second Close returns
    // early and a later Open starts afresh.
    if (close) close();
    close = nullptr;
    stream.reset();
  }
};

// The event loop of one stream: requests from the reader task, items from
// the two credential streams, one at a time.
template <class Req, class Resp>
xerrors::Error processStream(const xcontext::Context& ctx, middleware::ServerReaderWriter<Req, Resp>& s,
                             RecvFunc<Req> recv, ThreadSet& threads, const xlog::ContextLogger& log,
                             const Config& c) {
  // The reader hands requests over one at a time; an empty item marks the
  // end of the peer's requests. It may outlive this loop (a receive stays
  // pending until the call ends), so it shares only what it owns.
  auto queue = std::make_shared<xcontext::Chan<std::optional<Req>>>(1);
  threads.Spawn([queue, recv = std::move(recv), ctx, log] {
    for (;;) {
      Req r;
      // Any receive error ends the reader, the peer's normal finish included; the loop learns of
      // it through the empty item sent after the loop.
      if (recv(&r)) break;
      LogRequest(ctx, log, r);
      if (!queue->Send(ctx, std::optional<Req>(std::move(r)))) return;
    }
    queue->Send(ctx, std::nullopt);
  });

  Holder<credrecords::X509SVIDUpdate> tls{c.X509SVIDSource, std::nullopt, nullptr};
  Holder<credrecords::X509BundlesUpdate> vc{c.X509BundlesSource, std::nullopt, nullptr};
  // The credential streams keep the caller's identity but are not ended by
  // the call's end: closing them is this loop's business.
  const xcontext::Context open_ctx = xcontext::WithoutCancel(ctx);
  // The callback holds references to both holders and the context, so these are declared before
  // the processor and outlive it.
  StreamProcessor p(log, c.HackUseLegacyEnvoyValidation, [&](StreamProcessor::Holder h, bool open) {
    if (h == StreamProcessor::Holder::kTLSCertificate) {
      open ? tls.Open(open_ctx) : tls.Close();
    } else {
      open ? vc.Open(open_ctx) : vc.Close();
    }
  });
  // Nothing is ever sent here. It takes the place of a closed credential stream, so the indexes
  // returned by Select keep their meaning.
  xcontext::Chan<int> never(1);

  xerrors::Error result;
  for (;;) {
    // Chosen again on each turn, because a processor call may have opened or closed a stream and
    // an older pointer would dangle. Index 0 is validation, 1 is the TLS certificate and 2 is a
    // request.
    xcontext::Watchable* vc_w = vc.stream ? static_cast<xcontext::Watchable*>(&vc.stream->Chan()) : &never;
    xcontext::Watchable* tls_w = tls.stream ? static_cast<xcontext::Watchable*>(&tls.stream->Chan()) : &never;
    const int which = xcontext::Select(ctx, {vc_w, tls_w, queue.get()});
    xerrors::Error err;
    // With no channel chosen the loop ends while result is still empty, so the stream finishes
    // without an error.
    if (which < 0) break;
    if (which == 0) {
      auto item = vc.stream->TryRecv();
      if (!item) continue;
      err = p.OnValidationItem(ctx, *item);
    } else if (which == 1) {
      auto item = tls.stream->TryRecv();
      if (!item) continue;
      err = p.OnTLSItem(ctx, *item);
    } else {
      // The outer optional tells whether an item was taken, the inner one whether it is a request
      // or the end marker.
      auto req = queue->TryRecv();
      if (!req) continue;
      if (!*req) break;  // the peer finished or the call ended
      // The view borrows from req, which lives only to the end of this block, so it is valid only
      // during this call.
      err = p.OnRequest(ctx, View(**req));
    }
    if (err) {
      result = err;
      break;
    }
    // Evaluated after each accepted input; if out stays empty there is nothing to send and the
    // loop waits again.
    std::optional<Outgoing> out;
    if ((err = p.Evaluate(ctx, &out))) {
      result = err;
      break;
    }
    if (!out) continue;
    if ((err = Send(ctx, log, s, *out))) {
      result = xerrors::Wrap(err, "sending discovery response");
      break;
    }
    // Recorded only once the write has returned without error, so a failed response is not counted
    // as sent.
    p.Sent(*out);
  }
  // Closing waits for each producer, so the caller's rotation has stopped
  // when the call returns.
  p.CloseAll();
  // Harmless if the processor has already closed the holder through the callback; otherwise the
  // stream is stopped here.
  tls.Close();
  vc.Close();
  return result;
}

}  // namespace

xlog::ContextLogger Handler::makeLogger(std::string_view method) {
  // fetch_add returns the old value, so ids start at 1. Both methods share the counter: a
  // StreamSecrets call followed by a DeltaSecrets call gets 1 and 2.
  const uint64_t id = streamID_.fetch_add(1) + 1;
  return c_.Log.Named(method).Named(std::to_string(id));
}

template <class Req, class Resp>
xerrors::Error Run(const xlog::ContextLogger& log, middleware::ServerReaderWriter<Req, Resp>& s, RecvFunc<Req> recv,
                   ThreadSet& threads, const Config& c) {
  const xcontext::Context& ctx = s.Context();
  log.Debug(ctx, "Started");
  xerrors::Error err = processStream(ctx, s, std::move(recv), threads, log, c);
  if (err) {
    log.Debug(ctx, "Finished", {xlog::Err(err)});
  } else {
    log.Debug(ctx, "Finished");
  }
  return err;
}

xerrors::Error Handler::StreamSecrets(middleware::ServerReaderWriter<DiscoveryRequest, DiscoveryResponse>& s,
                                     RecvFunc<DiscoveryRequest> recv) {
  return Run(makeLogger("StreamSecrets"), s, std::move(recv), threads_, c_);
}

xerrors::Error Handler::DeltaSecrets(middleware::ServerReaderWriter<DeltaDiscoveryRequest, DeltaDiscoveryResponse>& s,
                                    RecvFunc<DeltaDiscoveryRequest> recv) {
  return Run(makeLogger("DeltaSecrets"), s, std::move(recv), threads_, c_);
}

// Each thread adds one entry to finished_, so equal sizes mean all have reported. A handler thread
// may still spawn its reader during this wait: running_ then grows before the handler itself
// reports, so the sizes cannot match too early.
ThreadSet::~ThreadSet() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return running_.size() == finished_.size(); });
  JoinFinished(lk);
}

// The caller holds lk on entry and again on return. It is released around the joins, so other
// threads can spawn or report meanwhile, and the state may have changed afterwards.
void ThreadSet::JoinFinished(std::unique_lock<std::mutex>& lk) {
  std::vector<std::list<std::thread>::iterator> done;
  done.swap(finished_);
  std::list<std::thread> joined;
  // Splicing moves list nodes without moving the thread objects, and removes from running_ exactly
  // the entries taken from finished_, which keeps the two sizes comparable.
  for (auto it : done) joined.splice(joined.end(), running_, it);
  lk.unlock();
  for (auto& t : joined) t.join();
  lk.lock();
}

void ThreadSet::Spawn(std::function<void()> fn) {
  std::unique_lock lk(mu_);
  JoinFinished(lk);
  // The slot is made first so that the thread can capture its own position; list iterators stay
  // valid while other entries come and go.
  running_.emplace_back();
  auto it = std::prev(running_.end());
  *it = std::thread([this, it, fn = std::move(fn)] {
    fn();
    // Spawn holds this lock until the thread object is stored, so a slot cannot be offered for
    // joining while it is still empty.
    std::lock_guard g(mu_);
    finished_.push_back(it);
    cv_.notify_all();
  });
}

namespace {

// A bidirectional stream served through the chain on a task of the
// handler's own (not the chain's bounded handler threads: an SDS stream
// lasts as long as its proxy), with receives that go straight to the
// call's core, which lives until every operation of the call completed.
template <class Req, class Resp>
class Reactor final : public grpc::ServerBidiReactor<Req, Resp> {
 public:
  using Fn = std::function<xerrors::Error(middleware::ServerReaderWriter<Req, Resp>&, RecvFunc<Req>)>;
  Reactor(middleware::ServerChain& chain, grpc::CallbackServerContext* gctx, std::string_view method, ThreadSet& threads,
          Fn fn)
      : core_(std::make_shared<middleware::internal::ServerCallCore>(chain, gctx, method,
                                                                     middleware::MethodType::kBidiStream)),
        threads_(threads),
        fn_(std::move(fn)) {}

  // Call once, on a reactor made with new: OnDone deletes it.
  void Start() {
    middleware::internal::ServerCallCore::ReactorOps ops;
    // The core handles plain protobuf messages, so these casts are valid only if it passes back
    // Req and Resp objects.
    ops.start_write = [this](const google::protobuf::Message* m) { this->StartWrite(static_cast<const Resp*>(m)); };
    ops.start_read = [this](google::protobuf::Message* m) { this->StartRead(static_cast<Req*>(m)); };
    ops.finish = [this](grpc::Status s) { this->Finish(std::move(s)); };
    // The task holds its own reference, because the reactor may be deleted once the call is
    // finished while RunStream is still returning.
    std::shared_ptr<middleware::internal::ServerCallCore> core = core_;
    threads_.Spawn([this, core, ops = std::move(ops)]() mutable {
      auto handler = [this, core](middleware::ServerStream& st) {
        middleware::ServerReaderWriter<Req, Resp> rw(st);
        // Captures the shared core and counter but not the reactor, since the reader thread may
        // call this after the reactor is gone.
        RecvFunc<Req> recv = [core, pending = pending_](Req* m) {
          {
            std::lock_guard lk(pending->mu);
            // Raised before the core is used and lowered after. With one receive pending, OnDone
            // sees 1 and waits; the drop to 0 wakes it.
            ++pending->n;
          }
          xerrors::Error err = core->RecvMsg(m);
          std::lock_guard lk(pending->mu);
          if (--pending->n == 0) pending->cv.notify_all();
          return err;
        };
        return fn_(rw, std::move(recv));
      };
      core->RunStream(handler, std::move(ops));
    });
  }

  void OnReadDone(bool ok) override { core_->OnReadDone(ok); }
  void OnWriteDone(bool ok) override { core_->OnWriteDone(ok); }
  void OnCancel() override { core_->OnCancel(); }
  void OnDone() override {
    // A receive that was pending when the call finished has been answered
    // by now but may still be looking at the call: the call's context goes
    // with this reactor, so wait for it. Receives that start from now on
    // see the call finished without looking.
    {
      std::unique_lock lk(pending_->mu);
      pending_->cv.wait(lk, [&] { return pending_->n == 0; });
    }
    // The core can live on in the reader's closure, while the operations it was given refer to
    // this reactor, so it is detached before the delete.
    core_->Detach();
    delete this;
  }

 private:
  // Owned jointly by the reactor and the receive closures, so the mutex and the condition variable
  // last until the final user is gone.
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
  };
  std::shared_ptr<middleware::internal::ServerCallCore> core_;
  std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
  ThreadSet& threads_;
  Fn fn_;
};

}  // namespace

grpc::ServerBidiReactor<DiscoveryRequest, DiscoveryResponse>* Service::StreamSecrets(grpc::CallbackServerContext* c) {
  // The closure shares ownership of the handler, so the handler stays alive for the call even if
  // the service lets go of it. The chain is held by reference and must outlive the call.
  auto* r = new Reactor<DiscoveryRequest, DiscoveryResponse>(
      chain_, c, kStreamSecretsMethod, h_->threads(),
      [h = h_](middleware::ServerReaderWriter<DiscoveryRequest, DiscoveryResponse>& rw,
               RecvFunc<DiscoveryRequest> recv) { return h->StreamSecrets(rw, std::move(recv)); });
  // Started only after construction, as the new thread may use the reactor before this method
  // returns it. gRPC holds back operations begun before then.
  r->Start();
  return r;
}

grpc::ServerBidiReactor<DeltaDiscoveryRequest, DeltaDiscoveryResponse>* Service::DeltaSecrets(
    grpc::CallbackServerContext* c) {
  auto* r = new Reactor<DeltaDiscoveryRequest, DeltaDiscoveryResponse>(
      chain_, c, kDeltaSecretsMethod, h_->threads(),
      [h = h_](middleware::ServerReaderWriter<DeltaDiscoveryRequest, DeltaDiscoveryResponse>& rw,
               RecvFunc<DeltaDiscoveryRequest> recv) { return h->DeltaSecrets(rw, std::move(recv)); });
  r->Start();
  return r;
}

grpc::Status Service::FetchSecrets(grpc::ServerContext* c, const DiscoveryRequest* req, DiscoveryResponse* resp) {
  // Refused inside the chain rather than directly, so the middleware handles this call as well.
  return chain_.Unary<DiscoveryRequest, DiscoveryResponse>(
      c, req, resp, kFetchSecretsMethod, [](const xcontext::Context&, const DiscoveryRequest&, DiscoveryResponse*) {
        return xerrors::Status(xerrors::Code::kUnimplemented, "method FetchSecrets not implemented");
      });
}

}  // namespace kelto::sdsv3

#include "agent/internal/endpoints/sdsv3/driver.h"

#include <optional>
#include <utility>

#include "common/core/truncate.h"
#include "agent/internal/endpoints/sdsv3/processor.h"
#include "common/servedstream/pump.h"
#include "protos/envoy/service/discovery/v3/discovery.pb.h"

namespace kelto::sdsv3 {
namespace {

using DiscoveryRequest = envoy::service::discovery::v3::DiscoveryRequest;
using DiscoveryResponse = envoy::service::discovery::v3::DiscoveryResponse;
using DeltaDiscoveryRequest = envoy::service::discovery::v3::DeltaDiscoveryRequest;
using DeltaDiscoveryResponse = envoy::service::discovery::v3::DeltaDiscoveryResponse;

std::vector<std::string> ToVector(const google::protobuf::RepeatedPtrField<std::string>& r) {
  return std::vector<std::string>(r.begin(), r.end());
}

std::vector<std::string> Names(const ResourceMap& m) {
  std::vector<std::string> out;
  out.reserve(m.size());
  for (const auto& [name, r] : m) out.push_back(name);
  return out;
}

// A request's values are the peer's choice: the line carries bounded parts
// of them (core::TruncateValue, core::TruncateList).
void LogRequest(const xcontext::Context& ctx, const xlog::ContextLogger& log, const DiscoveryRequest& r) {
  const core::TruncatedList names = core::TruncateList(r.resource_names());
  const std::string version = core::TruncateValue(r.version_info());
  const std::string nonce = core::TruncateValue(r.response_nonce());
  if (r.has_error_detail()) {
    log.Warn(ctx, "Received DiscoveryRequest (NACK)",
             {xlog::String("versionInfo", version), xlog::Strings("resourceNames", names.entries),
              xlog::ListCount("resourceNamesCount", names), xlog::String("responseNonce", nonce),
              xlog::Int32("errorCode", r.error_detail().code()),
              xlog::String("errorMessage", core::TruncateValue(r.error_detail().message()))});
  } else {
    log.Info(ctx,
             r.response_nonce().empty() ? "Received DiscoveryRequest (Initial)" : "Received DiscoveryRequest (ACK)",
             {xlog::String("versionInfo", version), xlog::Strings("resourceNames", names.entries),
              xlog::ListCount("resourceNamesCount", names), xlog::String("responseNonce", nonce)});
  }
}

void LogRequest(const xcontext::Context& ctx, const xlog::ContextLogger& log, const DeltaDiscoveryRequest& r) {
  const core::TruncatedList sub = core::TruncateList(r.resource_names_subscribe());
  const core::TruncatedList unsub = core::TruncateList(r.resource_names_unsubscribe());
  const std::string nonce = core::TruncateValue(r.response_nonce());
  if (r.has_error_detail()) {
    log.Warn(ctx, "Received DeltaDiscoveryRequest (NACK)",
             {xlog::Strings("subscribe", sub.entries), xlog::ListCount("subscribeCount", sub),
              xlog::Strings("unsubscribe", unsub.entries), xlog::ListCount("unsubscribeCount", unsub),
              xlog::String("responseNonce", nonce), xlog::Int32("errorCode", r.error_detail().code()),
              xlog::String("errorMessage", core::TruncateValue(r.error_detail().message()))});
  } else {
    log.Info(ctx,
             r.response_nonce().empty() ? "Received DeltaDiscoveryRequest (Initial)"
                                        : "Received DeltaDiscoveryRequest (ACK)",
             {xlog::Strings("subscribe", sub.entries), xlog::ListCount("subscribeCount", sub),
              xlog::Strings("unsubscribe", unsub.entries), xlog::ListCount("unsubscribeCount", unsub),
              xlog::String("responseNonce", nonce)});
  }
}

RequestView View(const DiscoveryRequest& r) {
  return RequestView{r.type_url(), r.response_nonce(), [&r](NameSet& s) {
                       s.clear();
                       s.insert(r.resource_names().begin(), r.resource_names().end());
                     }};
}

RequestView View(const DeltaDiscoveryRequest& r) {
  RequestView v{r.type_url(), r.response_nonce(), [&r](NameSet& s) {
                  for (const std::string& n : r.resource_names_unsubscribe()) s.erase(n);
                  s.insert(r.resource_names_subscribe().begin(), r.resource_names_subscribe().end());
                }};
  v.incremental = true;
  v.subscribed = ToVector(r.resource_names_subscribe());
  return v;
}

// Fills the response and logs that it goes out; returns the phrase a failed
// write is wrapped in.
std::string_view Build(const xcontext::Context& ctx, const xlog::ContextLogger& log, const Outgoing& o,
                       DiscoveryResponse* resp) {
  resp->Clear();
  resp->set_version_info(o.version);
  for (const auto& [name, r] : o.result.all) *resp->add_resources() = r.resource();
  resp->set_type_url(std::string(kSecretTypeURL));
  resp->set_nonce(o.nonce);
  log.Info(ctx, "Sending DiscoveryResponse",
           {xlog::String("nonce", o.nonce), xlog::Strings("resourceNames", Names(o.result.all)),
            xlog::String("versionInfo", o.version)});
  return "sending discovery response";
}

std::string_view Build(const xcontext::Context& ctx, const xlog::ContextLogger& log, const Outgoing& o,
                       DeltaDiscoveryResponse* resp) {
  resp->Clear();
  resp->set_system_version_info(o.version);
  for (const auto& [name, r] : o.result.need) *resp->add_resources() = r;
  resp->set_type_url(std::string(kSecretTypeURL));
  for (const std::string& n : o.result.remove) resp->add_removed_resources(n);
  resp->set_nonce(o.nonce);
  log.Info(ctx, "Sending DeltaDiscoveryResponse",
           {xlog::String("nonce", o.nonce), xlog::Strings("resourceNames", Names(o.result.need)),
            xlog::Strings("removedResources", o.result.remove), xlog::String("systemVersionInfo", o.version)});
  return "sending delta discovery response";
}

// The open credential stream of a holder, if any.
template <class T>
struct Holder {
  std::shared_ptr<updatestream::Source<T>> source;
  std::optional<updatestream::Stream<T>> stream;
  updatestream::CloseFunc close;
};

// What happened to a stream besides the pump's own events.
struct DriverEvents {
  bool read = false;
  xerrors::Error read_err;
  bool tls = false;  // the TLS holder's stream may have an item
  bool vc = false;   // the validation-context holder's stream may
  bool any() const { return read || tls || vc; }
};

template <class Req, class Resp>
class Driver final : public servedstream::Pump<Resp, DriverEvents> {
  using Base = servedstream::Pump<Resp, DriverEvents>;
  using Events = typename Base::Events;

 public:
  Driver(std::shared_ptr<StreamIO<Req, Resp>> io, DriverConfig c, StreamDone done)
      : Base(io->Context(), c.Executor, std::move(done), /*done_waits_for_send=*/true),
        io_(std::move(io)),
        ctx_(io_->Context()),
        log_(std::move(c.Log)),
        tls_{std::move(c.X509SVIDSource), std::nullopt, nullptr},
        vc_{std::move(c.X509BundlesSource), std::nullopt, nullptr},
        // The credential streams keep the caller's identity but are not
        // ended by the call's end: closing them is the driver's business.
        open_ctx_(xcontext::WithoutCancel(ctx_)),
        p_(log_, c.LegacyValidation, [this](StreamProcessor::Holder h, bool open) {
          if (h == StreamProcessor::Holder::kTLSCertificate) {
            open ? Open(tls_, tls_fresh_) : Close(tls_);
          } else {
            open ? Open(vc_, vc_fresh_) : Close(vc_);
          }
        }) {
    log_.Debug(ctx_, "Started");
  }

 private:
  void StartSend(const Resp& m, typename Base::Completion cb) override { io_->Send(m, std::move(cb)); }
  void CancelSend() override { io_->Cancel(); }
  void RunStep(const std::function<void()>& fn) override { io_->RunCallback(fn); }

  void OnStart() override { StartRead(); }
  // The peer or the call ended the stream: not an error of the stream.
  void OnContextEnd() override { this->End({}); }

  void OnSent(xerrors::Error err) override {
    if (err) return this->End(xerrors::Wrap(xerrors::Wrap(err, write_phrase_), "sending discovery response"));
    p_.Sent(*out_);
    out_.reset();
    dirty_ = true;
  }

  void OnStep(DriverEvents& ev) override {
    if (ev.read) {
      if (ev.read_err) return this->End({});
      LogRequest(ctx_, log_, req_);
      if (xerrors::Error err = p_.OnRequest(ctx_, View(req_))) return this->End(err);
      dirty_ = true;
      StartRead();
    }
    if (ev.vc || vc_fresh_) {
      vc_fresh_ = false;
      if (xerrors::Error err =
              Drain(vc_, &DriverEvents::vc, [&](const auto& item) { return p_.OnValidationItem(ctx_, item); }))
        return this->End(err);
    }
    if (ev.tls || tls_fresh_) {
      tls_fresh_ = false;
      if (xerrors::Error err =
              Drain(tls_, &DriverEvents::tls, [&](const auto& item) { return p_.OnTLSItem(ctx_, item); }))
        return this->End(err);
    }
    if (dirty_ && !this->Sending()) {
      dirty_ = false;
      std::optional<Outgoing> out;
      if (xerrors::Error err = p_.Evaluate(ctx_, &out)) return this->End(err);
      if (out) StartWrite(std::move(*out));
    }
  }

  void StartRead() {
    // A fresh message rather than a cleared one: Clear keeps what the last
    // request allocated (a proxy's node description runs to kilobytes), and
    // the stream may wait for its next request for the proxy's whole life.
    req_ = Req();
    io_->Recv(&req_, this->Completer([](Events& e, xerrors::Error err) {
      e.read = true;
      e.read_err = std::move(err);
    }));
  }

  void StartWrite(Outgoing o) {
    out_ = std::move(o);
    write_phrase_ = Build(ctx_, log_, *out_, &this->Message());
    this->Send();
  }

  // fresh makes this step look at the new stream: an item may be there
  // already.
  template <class T>
  void Open(Holder<T>& h, bool& fresh) {
    if (h.stream) return;
    auto [s, close] = h.source->OpenUpdateStream(open_ctx_);
    h.stream.emplace(std::move(s));
    h.close = std::move(close);
    fresh = true;
  }

  template <class T>
  void Close(Holder<T>& h) {
    if (!h.stream) return;
    // No notify callback runs once this returns, so nothing of the old
    // stream reaches a later one.
    (void)h.stream->CancelNotify();
    if (h.close) h.close();  // waits for the producer
    h.close = nullptr;
    h.stream.reset();
  }

  // Takes in the items of a holder's stream, then asks to be told of the
  // next one.
  template <class T, class Handle>
  xerrors::Error Drain(Holder<T>& h, bool DriverEvents::*flag, Handle handle) {
    while (h.stream) {
      if (auto item = h.stream->TryRecv()) {
        if (xerrors::Error err = handle(*item)) return err;
        dirty_ = true;
        continue;
      }
      if (!h.stream->NotifyWhenReady(this->Notifier([flag](Events& e) { e.*flag = true; }))) break;
    }
    return {};
  }

  // No more reads or writes are started, and both credential streams close
  // (their producers have stopped when this returns); done runs once the
  // write in flight, if any, completed.
  void OnEnd() override {
    p_.CloseAll();
    Close(tls_);
    Close(vc_);
  }

  xerrors::Error OnFinish(xerrors::Error err) override {
    if (err) {
      log_.Debug(ctx_, "Finished", {xlog::Err(err)});
    } else {
      log_.Debug(ctx_, "Finished");
    }
    io_.reset();
    return err;
  }

  std::shared_ptr<StreamIO<Req, Resp>> io_;
  const xcontext::Context ctx_;
  const xlog::ContextLogger log_;

  // Owned by the steps.
  Holder<credrecords::X509SVIDUpdate> tls_;
  Holder<credrecords::X509BundlesUpdate> vc_;
  const xcontext::Context open_ctx_;
  StreamProcessor p_;
  Req req_;
  std::optional<Outgoing> out_;  // the response in flight
  std::string_view write_phrase_;
  bool dirty_ = false;  // something changed since the last evaluation
  bool tls_fresh_ = false, vc_fresh_ = false;
};

}  // namespace

template <class Req, class Resp>
void ServeStream(std::shared_ptr<StreamIO<Req, Resp>> io, DriverConfig c, StreamDone done) {
  std::make_shared<Driver<Req, Resp>>(std::move(io), std::move(c), std::move(done))->Start();
}

template void ServeStream<DiscoveryRequest, DiscoveryResponse>(
    std::shared_ptr<StreamIO<DiscoveryRequest, DiscoveryResponse>> io, DriverConfig c, StreamDone done);
template void ServeStream<DeltaDiscoveryRequest, DeltaDiscoveryResponse>(
    std::shared_ptr<StreamIO<DeltaDiscoveryRequest, DeltaDiscoveryResponse>> io, DriverConfig c, StreamDone done);

}  // namespace kelto::sdsv3

/*
 * Serves the SPIFFE broker calls, in which an identified peer asks for SVIDs or trust bundles on
 * behalf of a workload it names by reference. Each call passes the same gates in order: caller
 * identity, choice and validation of the reference, entitlement for the reference type, and then
 * attestation of the workload. The streaming calls wrap this in a Subscription, whose first step
 * runs the gates and opens an update source, after which each update is built into a response.
 * Bundle streams attest the workload themselves and repeat it on a timer, while the X509-SVID
 * stream hands its verifier to the source. The unary JWT call walks the gates inline and mints one
 * token.
 */
#include "agent/internal/brokerendpoint/service.h"

#include <optional>

#include "agent/internal/endpoints/svidresponse/svidresponse.h"
#include "agent/internal/credstream/bundle_sources.h"
#include "agent/internal/credstream/x509svid_source.h"
#include "common/grpcerror/grpcerror.h"
#include "common/servedstream/updates.h"

namespace kelto::brokerendpoint {

namespace pb = ::spiffe::broker;
using xerrors::Code;

namespace {

// Passed to the X509-SVID source. The bundle streams use kReverifyInterval instead; 300 seconds is
// the same five minutes, but changing one does not change the other.
constexpr core::Duration kReattestInterval = std::chrono::minutes(5);
constexpr core::Duration kReverifyInterval = std::chrono::seconds(300);
constexpr char kMissingBundle[] = "bundle for SVID trust domain %q is not available";

// Gives the metric label for an error. kUnknown is the fallback for an error without a status, and
// a null status reads as OK.
std::string codeName(const xerrors::Error& err) {
  auto st = grpcerror::EnsureStatus(err, Code::kUnknown);
  return xerrors::CodeName(st ? st->code : Code::kOK);
}

// Leaves *out untouched on failure, so callers must return the Unauthenticated error before using
// the ID.
xerrors::Error requireCallerID(const xcontext::Context& ctx, spiffe::ID* out) {
  std::optional<spiffe::ID> id = CallerIDFromContext(ctx);
  if (!id) return xerrors::Status(Code::kUnauthenticated, "no verified peer identity");
  *out = std::move(*id);
  return {};
}

// Attests the referenced workload for one subscription, checking the
// broker's entitlement first each time.
class ReferenceVerifier final : public attestor::CallerAttestor {
 public:
  // Everything is held by value or shared pointer, so the verifier stays usable after the open
  // step that built it has returned.
  ReferenceVerifier(std::shared_ptr<const Entitlement> authz, spiffe::ID callerID, std::string typeURL,
                    std::shared_ptr<const refresolver::Resolver> resolver, refresolver::ParsedReference parsed,
                    telemetry::OperationRecorder recorder, std::string svidType, std::shared_ptr<const Metrics> metrics)
      : authz_(std::move(authz)),
        caller_id_(std::move(callerID)),
        type_url_(std::move(typeURL)),
        resolver_(std::move(resolver)),
        parsed_(std::move(parsed)),
        recorder_(std::move(recorder)),
        svid_type_(std::move(svidType)),
        metrics_(std::move(metrics)) {}

  // A caller whose entitlement was withdrawn is refused before either span starts and before the
  // resolver runs, so denials are not measured as attestations. Past that point both spans end on
  // success and on failure alike.
  xerrors::Error Attest(const xcontext::Context& ctx, attestor::Report* out) override {
    if (xerrors::Error err = authz_->CheckEntitled(ctx, caller_id_, type_url_)) return err;
    // The recorder and the metrics are both optional; a default span stands in so that the calls
    // below need no null checks.
    telemetry::OperationSpan attest = recorder_ ? recorder_.Start(svid_type_) : telemetry::OperationSpan();
    telemetry::OperationSpan res =
        metrics_ ? metrics_->StartReferenceResolution(svid_type_, type_url_) : telemetry::OperationSpan();
    xerrors::Error err = resolver_->Resolve(ctx, parsed_, out);
    if (err) {
      // The two spans label the same failure differently: a fixed word for the attestation, the
      // status code name for the resolution.
      attest.SetError("attestation_failed", err);
      res.SetError(codeName(err), err);
    }
    attest.End();
    res.End();
    return err;
  }

 private:
  std::shared_ptr<const Entitlement> authz_;
  spiffe::ID caller_id_;
  std::string type_url_;
  std::shared_ptr<const refresolver::Resolver> resolver_;
  refresolver::ParsedReference parsed_;
  telemetry::OperationRecorder recorder_;
  std::string svid_type_;
  std::shared_ptr<const Metrics> metrics_;
};

// Called from OnFinish for every ended subscription, even if OnSent has already ended the span, so
// the span must tolerate a second End. An empty error means the stream finished without a failure
// to report, such as a cancelled client, and is labelled Canceled.
void endSubscriptionFirstUpdateFailed(telemetry::OperationSpan& span, const xerrors::Error& err) {
  if (err) {
    span.SetError(codeName(err), err);
  } else {
    span.SetError("Canceled", xcontext::Canceled());
  }
  span.End();
}

// One subscription, served on the one stream pump (servedstream): opening
// it (resolving and attesting the workload) runs in its first step, and its
// own event is the re-verification timer.
template <class U, class R>
class Subscription final : public servedstream::UpdatePump<U, R> {
 public:
  using Build = std::function<xerrors::Error(const U&, R*)>;
  // Opens the update stream and whatever it needs (cleanups run in reverse
  // order at the end); an error ends the subscription before any response.
  using Open = std::function<xerrors::Error(Subscription& s)>;

  // The span arrives already started, so it covers the gates and any attestation done while
  // opening, up to the first successful send.
  Subscription(std::string text, Build build, Open open, grpcruntime::AsyncServerWriter<R> w,
               grpcruntime::StreamDone done, telemetry::OperationSpan first)
      : servedstream::UpdatePump<U, R>(w, std::move(done)),
        text_(std::move(text)),
        build_(std::move(build)),
        open_(std::move(open)),
        first_(std::move(first)) {}

  using servedstream::UpdatePump<U, R>::Context;
  // Register a cleanup right after acquiring what it undoes. If opening fails halfway, only the
  // steps that were completed are then undone.
  void Defer(std::function<void()> f) { cleanups_.push_back(std::move(f)); }
  // The open steps give the stream's close function to Defer, which keeps it in the same reverse
  // order as the other cleanups; the base gets null as its second argument.
  void SetStream(updatestream::Stream<U> stream) {
    servedstream::UpdatePump<U, R>::SetStream(std::move(stream), nullptr);
  }
  // Runs verify each time timer fires.
  void SetReverify(clock::Timer* timer, std::function<xerrors::Error()> verify) {
    // The timer is not owned here. Whoever sets it must keep it alive as long as the subscription
    // can poll it; the bundle streams do so by capturing a shared pointer in verify.
    timer_ = timer;
    reverify_ = std::move(verify);
  }

 private:
  void OnStart() override {
    // Taking open_ out of the member makes it run once and destroys its captures, such as the
    // copied reference, as soon as opening is done.
    if (xerrors::Error err = std::exchange(open_, nullptr)(*this)) this->End(std::move(err));
  }

  xerrors::Error OnUpdate(updatestream::UpdateOrErr<U>& item, R* out) override {
    // The end of the source is reported as Unavailable rather than as a normal finish, for example
    // "X509-SVID update stream closed".
    if (xerrors::Is(item.Err, updatestream::ErrNoMoreUpdates())) {
      return xerrors::Statusf(Code::kUnavailable, "%s update stream closed", text_);
    }
    // Other errors go on unchanged; OnFinish supplies Internal as the fallback code. Update may be
    // dereferenced only once Err is known to be empty.
    if (item.Err) return std::move(item.Err);
    return build_(*item.Update, out);
  }

  bool PollOwn(xerrors::Error* err) override {
    // Without SetReverify the timer is null and there is no own event, which is the case for
    // X509-SVID subscriptions. TryRecv consumes the tick, so one firing leads to one verification.
    // Returning true with an empty *err means the workload passed again.
    if (timer_ == nullptr || !timer_->Chan().TryRecv()) return false;
    *err = reverify_();
    return true;
  }
  bool ArmOwn(const std::function<void()>& wake) override {
    return timer_ != nullptr && timer_->Chan().NotifyWhenReady(wake);
  }
  // Undoes ArmOwn, so the wake callback is no longer registered on the timer's channel.
  void DisarmOwn() override {
    if (timer_ != nullptr) timer_->Chan().CancelNotify();
  }

  // The span is ended on every successful send, not just the first, so later calls must have no
  // effect on it.
  void OnSent(xerrors::Error err) override {
    if (err) return this->End(xerrors::Wrapf(err, "failed to send broker %s response", text_));
    first_.End();
  }

  void OnClose() override {
    // Reverse order matters: a bundle stream closes its update stream first, then stops the timer,
    // then records the subscription as closed. Clearing the list also drops what the cleanups
    // captured.
    for (auto it = cleanups_.rbegin(); it != cleanups_.rend(); ++it) (*it)();
    cleanups_.clear();
  }

  xerrors::Error OnFinish(xerrors::Error err) override {
    // The status is settled first and cancellation is filtered out second, so the span and the
    // returned result see the same error. A cancelled stream thus arrives below as an empty error.
    err = grpcerror::IgnoreStreamCanceled(Context(), grpcerror::EnsureStatusError(std::move(err), Code::kInternal));
    endSubscriptionFirstUpdateFailed(first_, err);
    return err;
  }

  // Used only in error messages: "X509-SVID", or the kind followed by " bundle", as in "jwt
  // bundle".
  const std::string text_;
  const Build build_;
  Open open_;
  telemetry::OperationSpan first_;
  std::vector<std::function<void()>> cleanups_;
  clock::Timer* timer_ = nullptr;
  std::function<xerrors::Error()> reverify_;
};

}  // namespace

// Carries what the gates established from openReferenceStream to the open step, which copies it
// into a ReferenceVerifier.
struct service::refStream {
  std::shared_ptr<const refresolver::Resolver> resolver;
  refresolver::ParsedReference parsed;
  spiffe::ID callerID;
};

// Reports the first missing dependency and leaves *out alone in that case. Metrics are not
// required here, so each use must test for null.
xerrors::Error service::New(grpcruntime::ServerChain& chain, ServiceDeps d, std::unique_ptr<service>* out) {
  if (!d.resolvers) return xerrors::New("reference resolver registry is required");
  if (!d.authz) return xerrors::New("entitlement gate is required");
  if (!d.minter) return xerrors::New("JWT minter is required");
  if (!d.x509Minter) return xerrors::New("X509 minter is required");
  if (!d.bundleCache) return xerrors::New("bundle cache is required");
  out->reset(new service(chain, std::move(d)));
  return {};
}

// Picks the resolver, applies the local-only rule and parses the reference; it neither checks
// entitlement nor attests. ref is null when the request has no reference, and ResolverFor must
// answer that with an error because ref is dereferenced further down.
xerrors::Error service::resolveReference(const xcontext::Context& ctx, const pb::WorkloadReference* ref,
                                         const char* kind, std::shared_ptr<const refresolver::Resolver>* resolver,
                                         refresolver::ParsedReference* parsed) const {
  const Metrics* m = d_.metrics.get();
  if (xerrors::Error err = d_.resolvers->ResolverFor(ref, resolver)) {
    // No resolver was found, so there is no type URL to use as the label.
    if (m) m->RecordReferenceResolutionFailure(kind, "unknown", err);
    return err;
  }
  const std::string url = (*resolver)->TypeURL();
  // Checked before Validate, so the payload of a local-only reference from a non-unix peer is
  // never parsed. It counts as a policy denial, not as a resolution failure.
  if ((*resolver)->LocalOnly() && !IsUnixPeer(ctx)) {
    if (m) m->RecordPolicyDenial("local_only");
    d_.log.Warn(ctx, "Rejecting local-only reference type from non-unix peer", {xlog::String("referenceType", url)});
    return xerrors::Statusf(Code::kPermissionDenied, "reference type %q is local-only", url);
  }
  if (xerrors::Error err = (*resolver)->Validate(ref->reference(), parsed)) {
    if (m) m->RecordReferenceResolutionFailure(kind, url, err);
    return err;
  }
  return {};
}

xerrors::Error service::openReferenceStream(const xcontext::Context& ctx, const pb::WorkloadReference* ref,
                                            const char* kind, refStream* out) const {
  // The order is fixed by the data: the entitlement check needs both the caller ID and the type
  // URL of the chosen resolver. On error *out may be partly filled. Attest repeats the entitlement
  // check later, but failing here ends the subscription before it is counted as opened.
  if (xerrors::Error err = requireCallerID(ctx, &out->callerID)) return err;
  if (xerrors::Error err = resolveReference(ctx, ref, kind, &out->resolver, &out->parsed)) return err;
  return d_.authz->CheckEntitled(ctx, out->callerID, out->resolver->TypeURL());
}

void service::startSubscribeToX509SVID(const pb::SubscribeToX509SVIDRequest& req,
                                       grpcruntime::AsyncServerWriter<pb::SubscribeToX509SVIDResponse> w,
                                       grpcruntime::StreamDone done) const {
  const Metrics* m = d_.metrics.get();
  telemetry::OperationSpan first =
      m ? m->StartSubscriptionFirstUpdate("x509", kSubscribeToX509SVID) : telemetry::OperationSpan();
  using X509Subscription = Subscription<credrecords::X509SVIDUpdate, pb::SubscribeToX509SVIDResponse>;
  // One builder per subscription: it keeps the subscription's key encoded.
  auto builder = std::make_shared<svidresponse::X509SVIDBuilder>(encodings_, kMissingBundle);
  // Capturing a shared pointer lets every copy of this function use the same builder and the state
  // it keeps between updates.
  auto build = [builder](const credrecords::X509SVIDUpdate& u, pb::SubscribeToX509SVIDResponse* out) {
    return builder->Build(u, out);
  };
  // Copied because open runs later, from the subscription's first step, and must not depend on the
  // lifetime of req.
  std::optional<pb::WorkloadReference> ref;
  if (req.has_reference()) ref = req.reference();
  auto open = [this, m, ref = std::move(ref)](X509Subscription& s) -> xerrors::Error {
    const xcontext::Context& ctx = s.Context();
    refStream rs;
    if (xerrors::Error err = openReferenceStream(ctx, ref ? &*ref : nullptr, "x509", &rs)) return err;
    // Counted only after the gates pass and paired at once with the deferred close, so a refused
    // caller changes neither count.
    if (m) m->SubscriptionOpened(kSubscribeToX509SVID);
    s.Defer([m] {
      if (m) m->SubscriptionClosed(kSubscribeToX509SVID);
    });
    // Subscriptions naming the same workload share one SVID.
    auto [store, release] = refcache::Cache::StoreFor(d_.refCache, rs.resolver, rs.parsed);
    // Deferred before the stream's close function, so the stream is closed first and the shared
    // store is released after it.
    if (release) s.Defer(release);
    // Attest is not called here. The source receives the verifier together with kReattestInterval,
    // so this subscription sets no timer of its own.
    auto verifier = std::make_shared<ReferenceVerifier>(d_.authz, rs.callerID, rs.resolver->TypeURL(), rs.resolver,
                                                        rs.parsed, d_.attestationRecorder, "x509", d_.metrics);
    auto source = credstream::NewX509SVIDSource(d_.log, verifier, d_.x509Minter, d_.bundleCache, kReattestInterval,
                                                d_.clock, d_.cacheMetrics, telemetry::OperationRecorder(), nullptr,
                                                d_.taintGate, store, d_.mintExecutors);
    auto [stream, close] = source->OpenUpdateStream(ctx);
    s.SetStream(std::move(stream));
    if (close) s.Defer(close);
    return {};
  };
  // No reference is kept here after Start returns, so the running pump has to keep the
  // subscription alive.
  std::make_shared<X509Subscription>("X509-SVID", std::move(build), std::move(open), w, std::move(done),
                                     std::move(first))
      ->Start();
}

// Common path for both bundle kinds. The source is built without reference to the workload, so the
// attestation here is what ties the stream to it: once before the stream opens, then on each timer
// firing, with a failure ending the subscription.
template <class U, class R>
void service::startBundleStream(const char* kind, const char* method, const pb::WorkloadReference* ref,
                                std::shared_ptr<updatestream::Source<U>> source,
                                std::function<xerrors::Error(const U&, R*)> build, grpcruntime::AsyncServerWriter<R> w,
                                grpcruntime::StreamDone done) const {
  const Metrics* m = d_.metrics.get();
  telemetry::OperationSpan first = m ? m->StartSubscriptionFirstUpdate(kind, method) : telemetry::OperationSpan();
  std::optional<pb::WorkloadReference> owned;
  if (ref != nullptr) owned = *ref;
  // kind and method are captured as bare pointers, so callers must pass strings that outlive the
  // subscription, such as literals or constants.
  auto open = [this, m, kind, method, source = std::move(source),
               ref = std::move(owned)](Subscription<U, R>& s) -> xerrors::Error {
    const xcontext::Context& ctx = s.Context();
    const xlog::ContextLogger log = d_.log;  // no caller pid on broker connections
    refStream rs;
    if (xerrors::Error err = openReferenceStream(ctx, ref ? &*ref : nullptr, kind, &rs)) return err;
    if (m) m->SubscriptionOpened(method);
    s.Defer([m, method] {
      if (m) m->SubscriptionClosed(method);
    });
    auto verifier = std::make_shared<ReferenceVerifier>(d_.authz, rs.callerID, rs.resolver->TypeURL(), rs.resolver,
                                                        rs.parsed, d_.attestationRecorder, kind, d_.metrics);
    std::shared_ptr<clock::Timer> timer = d_.clock.NewTimer(kReverifyInterval);
    s.Defer([timer] { timer->Stop(); });
    // Capturing s by reference is deliberate in effect: the closure is stored inside s, and a
    // shared pointer there would keep the subscription alive forever. The captured timer pointer
    // keeps the timer valid for PollOwn.
    auto verify = [&s, log, verifier, timer]() -> xerrors::Error {
      const xcontext::Context& ctx = s.Context();
      attestor::Report report;
      if (xerrors::Error err = verifier->Attest(ctx, &report)) {
        log.Warn(ctx, "Attestation failed", {xlog::Err(err)});
        return err;
      }
      log.Info(ctx, "Attestation finished");
      // Stop, drain, then reset: a tick that fired while attestation was running would otherwise
      // trigger another one at once. The interval counts from the end of a success, so if the
      // timer fires at 300 s and attestation takes 4 s, the next firing is at 604 s.
      timer->Stop();
      (void)timer->Chan().TryRecv();
      timer->Reset(kReverifyInterval);
      return {};
    };
    // Must succeed before the source is opened, so no bundle is sent for a workload that has not
    // been attested.
    if (xerrors::Error err = verify()) return err;
    s.SetReverify(timer.get(), verify);
    auto [stream, close] = source->OpenUpdateStream(ctx);
    s.SetStream(std::move(stream));
    if (close) s.Defer(close);
    return {};
  };
  std::make_shared<Subscription<U, R>>(std::string(kind) + " bundle", std::move(build), std::move(open), w,
                                       std::move(done), std::move(first))
      ->Start();
}

void service::startSubscribeToX509Bundles(const pb::SubscribeToX509BundlesRequest& req,
                                          grpcruntime::AsyncServerWriter<pb::SubscribeToX509BundlesResponse> w,
                                          grpcruntime::StreamDone done) const {
  // The pointer into req need only last for this call, since startBundleStream copies the
  // reference.
  startBundleStream<credrecords::X509BundlesUpdate, pb::SubscribeToX509BundlesResponse>(
      "x509", kSubscribeToX509Bundles, req.has_reference() ? &req.reference() : nullptr,
      credstream::NewX509BundlesSource(d_.bundleCache),
      [enc = encodings_](const credrecords::X509BundlesUpdate& u, pb::SubscribeToX509BundlesResponse* out) {
        // Uses the encodings_ object that the X509-SVID builders also receive. This build step
        // always reports success.
        svidresponse::FillX509Bundles(*enc->X509(u.X509Bundles), out->mutable_bundles());
        return xerrors::Error();
      },
      w, std::move(done));
}

void service::startSubscribeToJWTBundles(const pb::SubscribeToJWTBundlesRequest& req,
                                         grpcruntime::AsyncServerWriter<pb::SubscribeToJWTBundlesResponse> w,
                                         grpcruntime::StreamDone done) const {
  startBundleStream<credrecords::JWTBundlesUpdate, pb::SubscribeToJWTBundlesResponse>(
      "jwt", kSubscribeToJWTBundles, req.has_reference() ? &req.reference() : nullptr,
      credstream::NewJWTBundlesSource(d_.bundleCache, d_.cacheMetrics),
      [](const credrecords::JWTBundlesUpdate& u, pb::SubscribeToJWTBundlesResponse* out) {
        // Unlike the X.509 case this step can fail, and its error is returned through OnUpdate.
        return svidresponse::FillKeySetBundles(u.JWTBundles.get(), out->mutable_bundles(),
                                               "failed to marshal JWT bundle for %q");
      },
      w, std::move(done));
}

// Checks the request's own fields before any resolver work, then attests and mints once per call.
// resp is written only after every check has passed.
xerrors::Error service::fetchJWTSVID(const xcontext::Context& ctx, const pb::FetchJWTSVIDRequest& req,
                                     pb::FetchJWTSVIDResponse* resp) const {
  spiffe::ID caller;
  if (xerrors::Error err = requireCallerID(ctx, &caller)) return err;
  if (req.audience().empty()) return xerrors::Status(Code::kInvalidArgument, "audience must be specified");
  // One empty entry rejects the whole request, so the audiences "a" and "" fail together.
  for (const std::string& a : req.audience()) {
    if (a.empty()) return xerrors::Status(Code::kInvalidArgument, "audience must not contain an empty string");
  }
  // An empty ID means the caller accepts whichever ID is minted. The parsed value serves only as a
  // syntax check; the comparison after minting uses the request's string.
  if (!req.spiffe_id().empty()) {
    spiffe::ID want;
    if (xerrors::Error err = spiffe::IDFromString(req.spiffe_id(), &want)) {
      return xerrors::Statusf(Code::kInvalidArgument, "invalid requested SPIFFE ID: %v", err);
    }
  }
  std::shared_ptr<const refresolver::Resolver> resolver;
  refresolver::ParsedReference parsed;
  if (xerrors::Error err =
          resolveReference(ctx, req.has_reference() ? &req.reference() : nullptr, "jwt", &resolver, &parsed)) {
    return err;
  }
  // Comes before Resolve, so a caller without entitlement cannot trigger attestation of a
  // workload.
  if (xerrors::Error err = d_.authz->CheckEntitled(ctx, caller, resolver->TypeURL())) return err;
  attestor::Report report;
  {
    telemetry::OperationSpan span =
        d_.metrics ? d_.metrics->StartReferenceResolution("jwt", resolver->TypeURL()) : telemetry::OperationSpan();
    xerrors::Error err = resolver->Resolve(ctx, parsed, &report);
    // The span is marked and ended before the error is returned, so failed resolutions are
    // measured too.
    if (err) span.SetError(codeName(err), err);
    span.End();
    if (err) return err;
  }
  std::vector<std::string> audiences(req.audience().begin(), req.audience().end());
  spiffe::ID minted;
  std::string token;
  // Every minting failure reaches the client as Unavailable, with the original error kept only as
  // text.
  if (xerrors::Error err = d_.minter->MintJWTSVID(ctx, audiences, report, &minted, &token)) {
    return xerrors::Statusf(Code::kUnavailable, "failed to mint JWT-SVID: %v", err);
  }
  // The central service chooses the ID; the request only constrains it.
  if (!req.spiffe_id().empty() && req.spiffe_id() != minted.String()) {
    if (d_.metrics) d_.metrics->RecordPolicyDenial("not_entitled");
    return xerrors::Statusf(Code::kPermissionDenied, "WORKLOAD_NOT_ENTITLED: caller is not entitled to SPIFFE ID %q",
                            req.spiffe_id());
  }
  pb::JWTSVID* svid = resp->add_svids();
  svid->set_spiffe_id(minted.String());
  svid->set_svid(std::move(token));
  return {};
}

// The lambda only starts the subscription; responses and the final status travel through w and
// done. It captures this, as the open step does, so the service must outlive its running streams.
grpc::ServerWriteReactor<pb::SubscribeToX509SVIDResponse>* service::SubscribeToX509SVID(
    grpc::CallbackServerContext* c, const pb::SubscribeToX509SVIDRequest* req) {
  return chain_.ServerStreamingAsync<pb::SubscribeToX509SVIDRequest, pb::SubscribeToX509SVIDResponse>(
      c, req, kSubscribeToX509SVID,
      [this](const pb::SubscribeToX509SVIDRequest& r, grpcruntime::AsyncServerWriter<pb::SubscribeToX509SVIDResponse> w,
             grpcruntime::StreamDone done) { startSubscribeToX509SVID(r, w, std::move(done)); });
}

// Follows the same pattern as SubscribeToX509SVID, with startBundleStream doing the work behind
// the start method.
grpc::ServerWriteReactor<pb::SubscribeToX509BundlesResponse>* service::SubscribeToX509Bundles(
    grpc::CallbackServerContext* c, const pb::SubscribeToX509BundlesRequest* req) {
  return chain_.ServerStreamingAsync<pb::SubscribeToX509BundlesRequest, pb::SubscribeToX509BundlesResponse>(
      c, req, kSubscribeToX509Bundles,
      [this](const pb::SubscribeToX509BundlesRequest& r,
             grpcruntime::AsyncServerWriter<pb::SubscribeToX509BundlesResponse> w,
             grpcruntime::StreamDone done) { startSubscribeToX509Bundles(r, w, std::move(done)); });
}

// Same route as the X.509 bundles, differing in the source and in how a response is built.
grpc::ServerWriteReactor<pb::SubscribeToJWTBundlesResponse>* service::SubscribeToJWTBundles(
    grpc::CallbackServerContext* c, const pb::SubscribeToJWTBundlesRequest* req) {
  return chain_.ServerStreamingAsync<pb::SubscribeToJWTBundlesRequest, pb::SubscribeToJWTBundlesResponse>(
      c, req, kSubscribeToJWTBundles,
      [this](const pb::SubscribeToJWTBundlesRequest& r,
             grpcruntime::AsyncServerWriter<pb::SubscribeToJWTBundlesResponse> w,
             grpcruntime::StreamDone done) { startSubscribeToJWTBundles(r, w, std::move(done)); });
}

// The only call without a subscription: the chain supplies the context, and the handler's error
// becomes the returned status.
grpc::Status service::FetchJWTSVID(grpc::ServerContext* c, const pb::FetchJWTSVIDRequest* req,
                                   pb::FetchJWTSVIDResponse* resp) {
  return chain_.Unary(c, req, resp, kFetchJWTSVID,
                      [this](const xcontext::Context& ctx, const pb::FetchJWTSVIDRequest& r,
                             pb::FetchJWTSVIDResponse* out) { return fetchJWTSVID(ctx, r, out); });
}

// Builds a single response outside any subscription. The encodings and the builder are new on each
// call, so nothing encoded is reused between calls, while the missing-bundle message is the one
// the stream uses.
xerrors::Error MakeBrokerX509SVIDResponse(const credrecords::X509SVIDUpdate& u, pb::SubscribeToX509SVIDResponse* out) {
  svidresponse::X509SVIDBuilder builder(std::make_shared<svidresponse::Encodings>(), kMissingBundle);
  return builder.Build(u, out);
}

}  // namespace kelto::brokerendpoint

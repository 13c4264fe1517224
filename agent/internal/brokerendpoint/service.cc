#include "agent/internal/brokerendpoint/service.h"

#include "common/credstream/bundle_sources.h"
#include "common/credstream/x509svid_source.h"
#include "common/grpcerror/grpcerror.h"
#include "common/x509util/x509util.h"

namespace kelto::brokerendpoint {

namespace pb = ::spiffe::broker;
using xerrors::Code;

namespace {

constexpr core::Duration kReattestInterval = std::chrono::minutes(5);
constexpr core::Duration kReverifyInterval = std::chrono::seconds(300);

std::string codeName(const xerrors::Error& err) {
  auto st = grpcerror::EnsureStatus(err, Code::kUnknown);
  return xerrors::CodeName(st ? st->code : Code::kOK);
}

xerrors::Error requireCallerID(const xcontext::Context& ctx, spiffe::ID* out) {
  std::optional<spiffe::ID> id = CallerIDFromContext(ctx);
  if (!id) return xerrors::Status(Code::kUnauthenticated, "no verified peer identity");
  *out = std::move(*id);
  return {};
}

// Attests the referenced workload for one subscription, checking the
// broker's entitlement first each time.
class referenceVerifier final : public attestor::Attestor {
 public:
  referenceVerifier(std::shared_ptr<const Entitlement> authz, spiffe::ID callerID, std::string typeURL,
                    std::shared_ptr<const refresolver::Resolver> resolver, refresolver::ParsedReference parsed,
                    telemetry::OperationRecorder recorder, std::string svidType, std::shared_ptr<const Metrics> metrics)
      : authz_(std::move(authz)),
        callerID_(std::move(callerID)),
        typeURL_(std::move(typeURL)),
        resolver_(std::move(resolver)),
        parsed_(std::move(parsed)),
        recorder_(std::move(recorder)),
        svidType_(std::move(svidType)),
        metrics_(std::move(metrics)) {}

  xerrors::Error Attest(const xcontext::Context& ctx, attestor::Report* out) override {
    if (xerrors::Error err = authz_->CheckEntitled(ctx, callerID_, typeURL_)) return err;
    telemetry::OperationSpan attest = recorder_ ? recorder_.Start(svidType_) : telemetry::OperationSpan();
    telemetry::OperationSpan res =
        metrics_ ? metrics_->StartReferenceResolution(svidType_, typeURL_) : telemetry::OperationSpan();
    xerrors::Error err = resolver_->Resolve(ctx, parsed_, out);
    if (err) {
      attest.SetError("attestation_failed", err);
      res.SetError(codeName(err), err);
    }
    attest.End();
    res.End();
    return err;
  }

 private:
  std::shared_ptr<const Entitlement> authz_;
  spiffe::ID callerID_;
  std::string typeURL_;
  std::shared_ptr<const refresolver::Resolver> resolver_;
  refresolver::ParsedReference parsed_;
  telemetry::OperationRecorder recorder_;
  std::string svidType_;
  std::shared_ptr<const Metrics> metrics_;
};

void endSubscriptionFirstUpdateFailed(telemetry::OperationSpan& span, const xerrors::Error& err) {
  if (err) {
    span.SetError(codeName(err), err);
  } else {
    span.SetError("Canceled", xcontext::Canceled());
  }
  span.End();
}

template <class U, class R, class Build>
xerrors::Error forwardUpdate(const std::optional<updatestream::UpdateOrErr<U>>& item, const char* text, Build build,
                             grpcruntime::ServerWriter<R>& w) {
  if (!item || xerrors::Is(item->Err, updatestream::ErrNoMoreUpdates())) {
    return xerrors::Statusf(Code::kUnavailable, "%s update stream closed", std::string(text));
  }
  if (item->Err) return item->Err;
  R resp;
  if (xerrors::Error err = build(*item->Update, &resp)) return err;
  if (xerrors::Error err = w.Send(resp)) return xerrors::Wrapf(err, "failed to send broker %s response", std::string(text));
  return {};
}

void makeBrokerX509Bundles(const spiffe::X509BundleSet* set, google::protobuf::Map<std::string, std::string>* out) {
  if (set == nullptr) return;
  for (const auto& [td, bundle] : set->Map()) {
    (*out)[td.IDString()] = x509util::DERFromCertificates(bundle->X509Authorities());
  }
}

xerrors::Error makeBrokerX509BundlesResponse(const credrecords::X509BundlesUpdate& u,
                                             pb::SubscribeToX509BundlesResponse* out) {
  makeBrokerX509Bundles(u.X509Bundles.get(), out->mutable_bundles());
  return {};
}

xerrors::Error makeBrokerJWTBundlesResponse(const credrecords::JWTBundlesUpdate& u,
                                            pb::SubscribeToJWTBundlesResponse* out) {
  if (!u.JWTBundles) return {};
  for (const auto& [td, bundle] : u.JWTBundles->Map()) {
    std::string doc;
    if (xerrors::Error err = bundle->Marshal(&doc)) {
      return xerrors::Wrapf(err, "failed to marshal JWT bundle for %q", td.IDString());
    }
    (*out->mutable_bundles())[td.IDString()] = std::move(doc);
  }
  return {};
}

struct Deferred {
  std::function<void()> f;
  ~Deferred() {
    if (f) f();
  }
};

}  // namespace

struct service::refStream {
  std::shared_ptr<const refresolver::Resolver> resolver;
  refresolver::ParsedReference parsed;
  spiffe::ID callerID;
};

xerrors::Error service::New(grpcruntime::ServerChain& chain, serviceDeps d, std::unique_ptr<service>* out) {
  if (!d.resolvers) return xerrors::New("reference resolver registry is required");
  if (!d.authz) return xerrors::New("entitlement gate is required");
  if (!d.minter) return xerrors::New("JWT minter is required");
  if (!d.x509Minter) return xerrors::New("X509 minter is required");
  if (!d.bundleCache) return xerrors::New("bundle cache is required");
  out->reset(new service(chain, std::move(d)));
  return {};
}

xerrors::Error service::resolveReference(const xcontext::Context& ctx, const pb::WorkloadReference* ref,
                                         const char* kind, std::shared_ptr<const refresolver::Resolver>* resolver,
                                         refresolver::ParsedReference* parsed) const {
  const Metrics* m = d_.metrics.get();
  if (xerrors::Error err = d_.resolvers->ResolverFor(ref, resolver)) {
    if (m) m->RecordReferenceResolutionFailure(kind, "unknown", err);
    return err;
  }
  const std::string url = (*resolver)->TypeURL();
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
  if (xerrors::Error err = requireCallerID(ctx, &out->callerID)) return err;
  if (xerrors::Error err = resolveReference(ctx, ref, kind, &out->resolver, &out->parsed)) return err;
  return d_.authz->CheckEntitled(ctx, out->callerID, out->resolver->TypeURL());
}

xerrors::Error service::subscribeToX509SVID(const pb::SubscribeToX509SVIDRequest& req,
                                            grpcruntime::ServerWriter<pb::SubscribeToX509SVIDResponse>& w) const {
  const xcontext::Context& ctx = w.Context();
  const Metrics* m = d_.metrics.get();
  telemetry::OperationSpan first =
      m ? m->StartSubscriptionFirstUpdate("x509", kSubscribeToX509SVID) : telemetry::OperationSpan();
  auto run = [&]() -> xerrors::Error {
    refStream rs;
    if (xerrors::Error err = openReferenceStream(ctx, req.has_reference() ? &req.reference() : nullptr, "x509", &rs)) {
      return err;
    }
    if (m) m->SubscriptionOpened(kSubscribeToX509SVID);
    Deferred closed{[m] {
      if (m) m->SubscriptionClosed(kSubscribeToX509SVID);
    }};
    // Subscriptions naming the same workload share one SVID.
    auto [store, release] = refcache::Cache::StoreFor(d_.refCache, rs.resolver, rs.parsed);
    Deferred released{release};
    auto verifier = std::make_shared<referenceVerifier>(d_.authz, rs.callerID, rs.resolver->TypeURL(), rs.resolver,
                                                        rs.parsed, d_.attestationRecorder, "x509", d_.metrics);
    auto source = credstream::NewX509SVIDSource(d_.log, verifier, d_.x509Minter, d_.bundleCache, kReattestInterval,
                                                d_.clock, d_.cacheMetrics, telemetry::OperationRecorder(), nullptr,
                                                d_.taintGate, store);
    auto [stream, close] = source->OpenUpdateStream(ctx);
    Deferred closer{close};
    for (;;) {
      auto item = stream.Recv(ctx);
      if (!item) return ctx.Err();
      if (xerrors::Error err = forwardUpdate(item, "X509-SVID", MakeBrokerX509SVIDResponse, w)) return err;
      first.End();
    }
  };
  xerrors::Error err = grpcerror::IgnoreStreamCanceled(ctx, grpcerror::EnsureStatusError(run(), Code::kInternal));
  endSubscriptionFirstUpdateFailed(first, err);
  return err;
}

template <class U, class R>
xerrors::Error service::subscribeBundleStream(const char* kind, const char* method, const pb::WorkloadReference* ref,
                                              std::shared_ptr<updatestream::Source<U>> source,
                                              xerrors::Error (*build)(const U&, R*),
                                              grpcruntime::ServerWriter<R>& w) const {
  const xcontext::Context& ctx = w.Context();
  const xlog::ContextLogger log = d_.log;  // no caller pid on broker connections
  const Metrics* m = d_.metrics.get();
  const std::string text = std::string(kind) + " bundle";
  telemetry::OperationSpan first = m ? m->StartSubscriptionFirstUpdate(kind, method) : telemetry::OperationSpan();
  auto run = [&]() -> xerrors::Error {
    refStream rs;
    if (xerrors::Error err = openReferenceStream(ctx, ref, kind, &rs)) return err;
    if (m) m->SubscriptionOpened(method);
    Deferred closed{[m, method] {
      if (m) m->SubscriptionClosed(method);
    }};
    referenceVerifier verifier(d_.authz, rs.callerID, rs.resolver->TypeURL(), rs.resolver, rs.parsed,
                               d_.attestationRecorder, kind, d_.metrics);
    std::unique_ptr<clock::Timer> timer = d_.clock.NewTimer(kReverifyInterval);
    Deferred stopTimer{[&timer] { timer->Stop(); }};
    auto verify = [&]() -> xerrors::Error {
      attestor::Report report;
      if (xerrors::Error err = verifier.Attest(ctx, &report)) {
        log.Warn(ctx, "Attestation failed", {xlog::Err(err)});
        return err;
      }
      log.Info(ctx, "Attestation finished");
      timer->Stop();
      (void)timer->Chan().TryRecv();
      timer->Reset(kReverifyInterval);
      return {};
    };
    if (xerrors::Error err = verify()) return err;
    auto [stream, close] = source->OpenUpdateStream(ctx);
    Deferred closer{close};
    for (;;) {
      const int which = xcontext::Select(ctx, {&stream.Chan(), &timer->Chan()});
      if (which == 0) {
        auto item = stream.TryRecv();
        if (!item) continue;
        if (xerrors::Error err = forwardUpdate(item, text.c_str(), build, w)) return err;
        first.End();
      } else if (which == 1) {
        if (!timer->Chan().TryRecv()) continue;
        if (xerrors::Error err = verify()) return err;
      } else {
        return ctx.Err();
      }
    }
  };
  xerrors::Error err = grpcerror::IgnoreStreamCanceled(ctx, grpcerror::EnsureStatusError(run(), Code::kInternal));
  endSubscriptionFirstUpdateFailed(first, err);
  return err;
}

xerrors::Error service::subscribeToX509Bundles(const pb::SubscribeToX509BundlesRequest& req,
                                               grpcruntime::ServerWriter<pb::SubscribeToX509BundlesResponse>& w) const {
  return subscribeBundleStream<credrecords::X509BundlesUpdate, pb::SubscribeToX509BundlesResponse>(
      "x509", kSubscribeToX509Bundles, req.has_reference() ? &req.reference() : nullptr,
      credstream::NewX509BundlesSource(d_.bundleCache), makeBrokerX509BundlesResponse, w);
}

xerrors::Error service::subscribeToJWTBundles(const pb::SubscribeToJWTBundlesRequest& req,
                                              grpcruntime::ServerWriter<pb::SubscribeToJWTBundlesResponse>& w) const {
  return subscribeBundleStream<credrecords::JWTBundlesUpdate, pb::SubscribeToJWTBundlesResponse>(
      "jwt", kSubscribeToJWTBundles, req.has_reference() ? &req.reference() : nullptr,
      credstream::NewJWTBundlesSource(d_.bundleCache, d_.cacheMetrics), makeBrokerJWTBundlesResponse, w);
}

xerrors::Error service::fetchJWTSVID(const xcontext::Context& ctx, const pb::FetchJWTSVIDRequest& req,
                                     pb::FetchJWTSVIDResponse* resp) const {
  spiffe::ID caller;
  if (xerrors::Error err = requireCallerID(ctx, &caller)) return err;
  if (req.audience().empty()) return xerrors::Status(Code::kInvalidArgument, "audience must be specified");
  for (const std::string& a : req.audience()) {
    if (a.empty()) return xerrors::Status(Code::kInvalidArgument, "audience must not contain an empty string");
  }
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
  if (xerrors::Error err = d_.authz->CheckEntitled(ctx, caller, resolver->TypeURL())) return err;
  attestor::Report report;
  {
    telemetry::OperationSpan span =
        d_.metrics ? d_.metrics->StartReferenceResolution("jwt", resolver->TypeURL()) : telemetry::OperationSpan();
    xerrors::Error err = resolver->Resolve(ctx, parsed, &report);
    if (err) span.SetError(codeName(err), err);
    span.End();
    if (err) return err;
  }
  std::vector<std::string> audiences(req.audience().begin(), req.audience().end());
  spiffe::ID minted;
  std::string token;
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

grpc::Status service::SubscribeToX509SVID(grpc::ServerContext* c, const pb::SubscribeToX509SVIDRequest* req,
                                          grpc::ServerWriter<pb::SubscribeToX509SVIDResponse>* w) {
  return chain_.ServerStreaming(c, req, w, kSubscribeToX509SVID,
                                [this](const pb::SubscribeToX509SVIDRequest& r,
                                       grpcruntime::ServerWriter<pb::SubscribeToX509SVIDResponse>& s) {
                                  return subscribeToX509SVID(r, s);
                                });
}

grpc::Status service::SubscribeToX509Bundles(grpc::ServerContext* c, const pb::SubscribeToX509BundlesRequest* req,
                                             grpc::ServerWriter<pb::SubscribeToX509BundlesResponse>* w) {
  return chain_.ServerStreaming(c, req, w, kSubscribeToX509Bundles,
                                [this](const pb::SubscribeToX509BundlesRequest& r,
                                       grpcruntime::ServerWriter<pb::SubscribeToX509BundlesResponse>& s) {
                                  return subscribeToX509Bundles(r, s);
                                });
}

grpc::Status service::SubscribeToJWTBundles(grpc::ServerContext* c, const pb::SubscribeToJWTBundlesRequest* req,
                                            grpc::ServerWriter<pb::SubscribeToJWTBundlesResponse>* w) {
  return chain_.ServerStreaming(c, req, w, kSubscribeToJWTBundles,
                                [this](const pb::SubscribeToJWTBundlesRequest& r,
                                       grpcruntime::ServerWriter<pb::SubscribeToJWTBundlesResponse>& s) {
                                  return subscribeToJWTBundles(r, s);
                                });
}

grpc::Status service::FetchJWTSVID(grpc::ServerContext* c, const pb::FetchJWTSVIDRequest* req,
                                   pb::FetchJWTSVIDResponse* resp) {
  return chain_.Unary(c, req, resp, kFetchJWTSVID,
                      [this](const xcontext::Context& ctx, const pb::FetchJWTSVIDRequest& r,
                             pb::FetchJWTSVIDResponse* out) { return fetchJWTSVID(ctx, r, out); });
}

xerrors::Error MakeBrokerX509SVIDResponse(const credrecords::X509SVIDUpdate& u, pb::SubscribeToX509SVIDResponse* out) {
  google::protobuf::Map<std::string, std::string> bundles;
  makeBrokerX509Bundles(u.X509Bundles.get(), &bundles);
  const spiffe::TrustDomain td = u.X509SVID.ID.trust_domain();
  auto it = bundles.find(td.IDString());
  if (it == bundles.end()) {
    return xerrors::Statusf(Code::kInternal, "bundle for SVID trust domain %q is not available", td.Name());
  }
  std::string key;
  if (xerrors::Error err = x509util::MarshalPKCS8PrivateKey(u.X509SVID.PrivateKey.get(), &key)) {
    return xerrors::Wrap(err, "failed to marshal X509-SVID private key");
  }
  pb::X509SVID* svid = out->add_svids();
  svid->set_spiffe_id(u.X509SVID.ID.String());
  svid->set_x509_svid(x509util::DERFromCertificates(u.X509SVID.Certificates));
  svid->set_x509_svid_key(std::move(key));
  svid->set_bundle(std::move(it->second));
  bundles.erase(it);
  *out->mutable_federated_bundles() = std::move(bundles);
  return {};
}

}  // namespace kelto::brokerendpoint

#include "agent/internal/endpoints/workloadapi/handler.h"

#include <google/protobuf/util/json_util.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>

#include "agent/internal/endpoints/workloadapi/metricnames.h"
#include "common/core/format.h"
#include "common/core/truncate.h"
#include "common/xcontext/executor.h"
#include "common/grpcerror/grpcerror.h"
#include "common/jwtsvid/jwtsvid.h"
#include "common/spiffe/bundlesetmemo.h"
#include "common/x509util/x509util.h"

namespace kelto::workloadapi {
namespace {

using xerrors::Code;

struct StreamTexts {
  const char* opening;
  const char* stream_failed;  // with one %w
  const char* streaming;
  const char* send_failed;
};

constexpr StreamTexts kX509SVIDTexts{"Opening X509-SVID stream", "x509 SVID stream failed: %w",
                                     "Streaming X509-SVID update", "failed to send X509-SVID response"};
constexpr StreamTexts kX509BundlesTexts{"Opening X.509 bundles stream", "X.509 bundles stream failed: %w",
                                        "Streaming X.509 bundles update", "failed to send X.509 bundles response"};
constexpr StreamTexts kJWTBundlesTexts{"Opening JWT bundles stream", "JWT bundles stream failed: %w",
                                       "Streaming JWT bundles update", "failed to send JWT bundles response"};
constexpr StreamTexts kWITSVIDTexts{"Opening WIT-SVID stream", "WIT-SVID stream failed: %w",
                                    "Streaming WIT-SVID update", "failed to send WIT-SVID response"};
constexpr StreamTexts kWITBundlesTexts{"Opening WIT bundles stream", "WIT bundles stream failed: %w",
                                       "Streaming WIT bundles update", "failed to send WIT bundles response"};

// One response per update until the stream fails, a send fails or the call
// ends; a cancelled call ends without an error. The stream holds no thread:
// an update that arrives wakes it through the update stream's notify form,
// the end of a send through its completion, the end of the call through
// the context. At most one of the first two is armed at a time, so Pump
// never runs twice at once; End may race with either and runs once.
template <class U, class R>
class UpdateSender final : public std::enable_shared_from_this<UpdateSender<U, R>> {
 public:
  using Build = std::function<xerrors::Error(const U&, R*)>;

  UpdateSender(const Config& c, const StreamTexts& t, Build build, grpcruntime::AsyncServerWriter<R> w,
               grpcruntime::StreamDone done)
      : c_(c), t_(t), build_(std::move(build)), w_(w), done_(std::move(done)) {}

  void Start(updatestream::Source<U>* source, const xerrors::Error& precheck) {
    const xcontext::Context& ctx = w_.Context();
    if (const Metrics* m = c_.WorkloadAPIMetrics.get()) m->connections.Connect();
    if (precheck) return End(precheck);
    if (source == nullptr) return End(xerrors::New("update source is not configured"));
    c_.Log.Debug(ctx, t_.opening);
    auto [stream, close] = source->OpenUpdateStream(ctx);
    stream_.emplace(std::move(stream));
    close_ = std::move(close);
    ctx_done_ = ctx.AfterFunc([self = this->shared_from_this()] { self->End(self->w_.Context().Err()); });
    Pump();
  }

 private:
  bool Ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }

  void Pump() {
    for (;;) {
      if (Ended()) return;
      std::optional<updatestream::UpdateOrErr<U>> item = stream_->TryRecv();
      if (!item) {
        auto wake = [self = this->shared_from_this()] { self->w_.RunCallback([&] { self->Pump(); }); };
        if (stream_->NotifyWhenReady(std::move(wake))) continue;
        return;
      }
      if (item->Err) return End(xerrors::Newf(t_.stream_failed, item->Err));
      // The message lives only while it is sent: thousands of streams wait
      // between updates.
      resp_ = std::make_unique<R>();
      if (xerrors::Error err = build_(*item->Update, resp_.get()); err) {
        return End(xerrors::Newf("failed to build response: %w", err));
      }
      c_.Log.Info(w_.Context(), t_.streaming);
      w_.Send(*resp_, [self = this->shared_from_this()](xerrors::Error err) {
        self->resp_.reset();
        if (err) return self->End(xerrors::Wrap(err, self->t_.send_failed));
        self->Pump();
      });
      return;
    }
  }

  // Closing the update stream may wait for its producer's turn (a mint, an
  // attestation), which no gRPC thread may do: the end runs on the shared
  // executor, and the call ends once the stream is closed.
  void End(xerrors::Error err) {
    {
      std::lock_guard lk(mu_);
      if (ended_) return;
      ended_ = true;
    }
    xcontext::Executor::Shared().Post([self = this->shared_from_this(), err = std::move(err)]() mutable {
      if (self->stream_) self->stream_->CancelNotify();
      if (self->close_) self->close_();
      if (const Metrics* m = self->c_.WorkloadAPIMetrics.get()) m->connections.Disconnect();
      const xcontext::Context& ctx = self->w_.Context();
      err = grpcerror::EnsureStatusError(std::move(err), Code::kInternal);
      self->done_(grpcerror::IgnoreStreamCanceled(ctx, err));
    });
  }

  const Config& c_;
  const StreamTexts& t_;
  const Build build_;
  const grpcruntime::AsyncServerWriter<R> w_;
  const grpcruntime::StreamDone done_;
  std::optional<updatestream::Stream<U>> stream_;
  updatestream::CloseFunc close_;
  xcontext::Registration ctx_done_;
  std::unique_ptr<R> resp_;
  std::mutex mu_;
  bool ended_ = false;
};

template <class U, class R>
void RunStream(const Config& c, updatestream::Source<U>* source, const StreamTexts& t,
               typename UpdateSender<U, R>::Build build, grpcruntime::AsyncServerWriter<R> w,
               grpcruntime::StreamDone done, const xerrors::Error& precheck = {}) {
  auto s = std::make_shared<UpdateSender<U, R>>(c, t, std::move(build), w, std::move(done));
  s->Start(source, precheck);
}

std::string ConcatDER(const std::vector<spiffe::CertPtr>& certs) { return x509util::DERFromCertificates(certs); }

void MakeX509Bundles(const spiffe::X509BundleSet* set,
                     google::protobuf::Map<std::string, std::string>* out) {
  if (set == nullptr) return;
  for (const auto& [td, bundle] : set->Map()) (*out)[td.IDString()] = ConcatDER(bundle->X509Authorities());
}

template <class Set, class Map>
xerrors::Error MakeKeySetBundles(const Set* set, Map* out, const char* failure) {
  if (set == nullptr) return xerrors::Error();
  for (const auto& [td, bundle] : set->Map()) {
    std::string doc;
    if (xerrors::Error err = bundle->Marshal(&doc); err) return xerrors::Wrapf(err, failure, td.IDString());
    (*out)[td.IDString()] = std::move(doc);
  }
  return xerrors::Error();
}

xerrors::Error InvalidRequestedID(const Config& c, const xcontext::Context& ctx, const std::string& text) {
  if (text.empty()) return xerrors::Error();
  spiffe::ID id;
  xerrors::Error err = spiffe::IDFromString(text, &id);
  if (!err) return xerrors::Error();
  c.Log.Debug(ctx, "Invalid requested SPIFFE ID",
              {xlog::String("spiffeID", core::TruncateValue(text)), xlog::Err(err)});
  return xerrors::Statusf(Code::kInvalidArgument, "invalid requested SPIFFE ID: %v", err);
}

bool IsClaimAllowed(const std::string& name) { return name == "aud" || name == "exp" || name == "sub"; }

}  // namespace

std::shared_ptr<const Metrics> NewMetrics(telemetry::Registry* registry) {
  if (registry == nullptr) return nullptr;
  auto m = std::make_shared<Metrics>();
  m->connections = telemetry::NewConnectionTracker(registry, kMetricSubsystem, kMetricConnectionPrefix);
  m->attestation = telemetry::NewOperationRecorder(registry, kMetricSubsystem, kMetricWorkloadAttestation, {});
  return m;
}

// The DER of every trust domain's X.509 authorities in one bundle set, made
// once for the set: a bundle change reaches every open X509-SVID stream with
// the same set, and encoding it again for each is most of a response's cost.
class internal::X509BundleDER {
 public:
  using Map = std::vector<std::pair<spiffe::TrustDomain, std::string>>;

  std::shared_ptr<const Map> Get(const std::shared_ptr<const spiffe::X509BundleSet>& set) {
    std::shared_ptr<const Map> out;
    // Encoding certificates already parsed does not fail.
    (void)memo_.Get(
        set,
        [&](Map* m) {
          if (set) {
            for (const auto& [td, bundle] : set->Map()) m->emplace_back(td, ConcatDER(bundle->X509Authorities()));
          }
          return xerrors::Error();
        },
        &out);
    return out;
  }

 private:
  spiffe::BundleSetMemo<Map> memo_;
};

namespace {

// Fills out from the update's SVID, its chain and key already encoded, and
// the encoded bundles of the update's set.
xerrors::Error FillX509SVIDResponse(const credrecords::X509SVIDUpdate& u, const std::string& chain_der,
                                    const std::string& key_der, const internal::X509BundleDER::Map& bundles,
                                    X509SVIDResponse* out) {
  const spiffe::TrustDomain& own = u.X509SVID.ID.trust_domain();
  const std::string* own_der = nullptr;
  for (const auto& [td, der] : bundles) {
    if (td == own) own_der = &der;
  }
  if (own_der == nullptr) {
    return xerrors::Statusf(Code::kInternal, "Bundle for SVID trust domain %q is not available", own.Name());
  }
  X509SVID* svid = out->add_svids();
  svid->set_spiffe_id(u.X509SVID.ID.String());
  svid->set_x509_svid(chain_der);
  svid->set_x509_svid_key(key_der);
  svid->set_bundle(*own_der);
  auto* federated = out->mutable_federated_bundles();
  for (const auto& [td, der] : bundles) {
    if (td != own) (*federated)[td.IDString()] = der;
  }
  return xerrors::Error();
}

// The X.509-SVID responses of one stream. The private key's PKCS#8 form is
// kept while the SVID keeps its key: a bundle change sends the same key
// again, and encoding a key is the costliest part of a response. The chain
// is encoded for each response rather than held by thousands of waiting
// streams; the bundles' DER comes from the handler's shared encoding.
class X509SVIDResponses {
 public:
  explicit X509SVIDResponses(std::shared_ptr<internal::X509BundleDER> bundles) : bundles_(std::move(bundles)) {}

  xerrors::Error operator()(const credrecords::X509SVIDUpdate& u, X509SVIDResponse* out) {
    if (u.X509SVID.PrivateKey != key_) {
      key_.reset();
      der_.clear();
      if (xerrors::Error err = x509util::MarshalPKCS8PrivateKey(u.X509SVID.PrivateKey.get(), &der_); err) {
        return xerrors::Wrap(err, "failed to marshal X509-SVID private key");
      }
      key_ = u.X509SVID.PrivateKey;
    }
    return FillX509SVIDResponse(u, ConcatDER(u.X509SVID.Certificates), der_, *bundles_->Get(u.X509Bundles), out);
  }

 private:
  const std::shared_ptr<internal::X509BundleDER> bundles_;
  spiffe::KeyPtr key_;
  std::string der_;
};

}  // namespace

Handler::Handler(Config config) : c_(std::move(config)), x509_der_(std::make_shared<internal::X509BundleDER>()) {}

xerrors::Error MakeX509SVIDResponse(const credrecords::X509SVIDUpdate& u, X509SVIDResponse* out) {
  std::string key;
  if (xerrors::Error err = x509util::MarshalPKCS8PrivateKey(u.X509SVID.PrivateKey.get(), &key); err) {
    return xerrors::Wrap(err, "failed to marshal X509-SVID private key");
  }
  return internal::MakeX509SVIDResponse(u, key, out);
}

xerrors::Error internal::MakeX509SVIDResponse(const credrecords::X509SVIDUpdate& u, const std::string& key_der,
                                              X509SVIDResponse* out) {
  X509BundleDER bundles;
  return FillX509SVIDResponse(u, ConcatDER(u.X509SVID.Certificates), key_der, *bundles.Get(u.X509Bundles), out);
}

void MakeX509BundlesResponse(const credrecords::X509BundlesUpdate& u, X509BundlesResponse* out) {
  MakeX509Bundles(u.X509Bundles.get(), out->mutable_bundles());
}

xerrors::Error MakeJWTBundlesResponse(const credrecords::JWTBundlesUpdate& u, JWTBundlesResponse* out) {
  return MakeKeySetBundles(u.JWTBundles.get(), out->mutable_bundles(), "failed to marshal JWT bundle for %q");
}

xerrors::Error MakeWITBundlesResponse(const credrecords::WITBundlesUpdate& u, WITBundlesResponse* out) {
  return MakeKeySetBundles(u.WITBundles.get(), out->mutable_bundles(), "failed to marshal WIT bundle for %q");
}

void MakeWITSVIDResponse(const credrecords::WITSVIDUpdate& u, WITSVIDResponse* out) {
  WITSVID* svid = out->add_svids();
  svid->set_spiffe_id(u.SpiffeID.String());
  svid->set_wit_svid(u.Token);
  svid->set_wit_svid_key(u.PrivateKeyJWK);
}

void Handler::FetchX509SVID(const X509SVIDRequest&, grpcruntime::AsyncServerWriter<X509SVIDResponse> w,
                            grpcruntime::StreamDone done) const {
  RunStream<credrecords::X509SVIDUpdate, X509SVIDResponse>(c_, c_.X509SVIDSource.get(), kX509SVIDTexts,
                                                           X509SVIDResponses(x509_der_), w, std::move(done));
}

void Handler::FetchX509Bundles(const X509BundlesRequest&, grpcruntime::AsyncServerWriter<X509BundlesResponse> w,
                               grpcruntime::StreamDone done) const {
  RunStream<credrecords::X509BundlesUpdate, X509BundlesResponse>(
      c_, c_.X509BundlesSource.get(), kX509BundlesTexts,
      [](const credrecords::X509BundlesUpdate& u, X509BundlesResponse* r) {
        MakeX509BundlesResponse(u, r);
        return xerrors::Error();
      },
      w, std::move(done));
}

void Handler::FetchJWTBundles(const JWTBundlesRequest&, grpcruntime::AsyncServerWriter<JWTBundlesResponse> w,
                              grpcruntime::StreamDone done) const {
  RunStream<credrecords::JWTBundlesUpdate, JWTBundlesResponse>(c_, c_.JWTBundlesSource.get(), kJWTBundlesTexts,
                                                               MakeJWTBundlesResponse, w, std::move(done));
}

void Handler::FetchWITSVID(const WITSVIDRequest& req, grpcruntime::AsyncServerWriter<WITSVIDResponse> w,
                           grpcruntime::StreamDone done) const {
  RunStream<credrecords::WITSVIDUpdate, WITSVIDResponse>(
      c_, c_.WITSVIDSource.get(), kWITSVIDTexts,
      [](const credrecords::WITSVIDUpdate& u, WITSVIDResponse* r) {
        MakeWITSVIDResponse(u, r);
        return xerrors::Error();
      },
      w, std::move(done), InvalidRequestedID(c_, w.Context(), req.spiffe_id()));
}

void Handler::FetchWITBundles(const WITBundlesRequest&, grpcruntime::AsyncServerWriter<WITBundlesResponse> w,
                              grpcruntime::StreamDone done) const {
  RunStream<credrecords::WITBundlesUpdate, WITBundlesResponse>(c_, c_.WITBundlesSource.get(), kWITBundlesTexts,
                                                               MakeWITBundlesResponse, w, std::move(done));
}

xerrors::Error Handler::FetchJWTSVID(const xcontext::Context& ctx, const JWTSVIDRequest& req,
                                     JWTSVIDResponse* resp) const {
  telemetry::OperationSpan span = credstream::MintSVID(c_.Metrics.get()).Start("jwt");
  auto fail = [&](const char* status, xerrors::Error err) {
    span.SetError(status, err);
    span.End();
    return err;
  };
  if (req.audience().empty()) {
    return fail("invalid_request", xerrors::Status(Code::kInvalidArgument, "audience must be specified"));
  }
  if (xerrors::Error err = InvalidRequestedID(c_, ctx, req.spiffe_id()); err) return fail("invalid_request", err);

  attestor::Report report;
  {
    telemetry::OperationSpan attest;
    if (c_.WorkloadAPIMetrics) attest = c_.WorkloadAPIMetrics->attestation.Start("jwt");
    xerrors::Error err = c_.Attestor ? c_.Attestor->Attest(ctx, &report) : xerrors::New("no attestor configured");
    if (err) {
      attest.SetError("attestation_failed", err);
      attest.End();
      return fail("attestation_failed",
                  grpcerror::EnsureStatusError(xerrors::Newf("workload attestation failed: %w", err), Code::kInternal));
    }
    attest.End();
  }
  c_.Log.Debug(ctx, "JWT-SVID attestation finished",
               {xlog::Array("attributes", report.Attributes), xlog::Array("redactions", report.Redactions)});

  const std::vector<std::string> audiences(req.audience().begin(), req.audience().end());
  spiffe::ID id;
  std::string token;
  xerrors::Error err = c_.SignerClient ? c_.SignerClient->MintJWTSVID(ctx, audiences, report, &id, &token)
                                       : xerrors::New("no signer client configured");
  if (err) {
    return fail("signer_mint_failed",
                grpcerror::EnsureStatusError(xerrors::Newf("failed to mint jwt: %w", err), Code::kInternal));
  }
  // Never hand a caller an identity other than the one it asked for. The
  // caller must be able to tell this refusal from an outage.
  if (!req.spiffe_id().empty() && id.String() != req.spiffe_id()) {
    return fail("invalid_request",
                grpcerror::CallerPermissionDenied(core::Sprintf("requested SPIFFE ID %q was not issued to the caller",
                                                                core::TruncateValue(req.spiffe_id()))));
  }
  const core::TruncatedList logged = core::TruncateList(audiences);
  c_.Log.Info(ctx, "Received request for JWT-SVID",
              {xlog::Strings("audience", logged.entries), xlog::ListCount("audienceCount", logged)});
  JWTSVID* svid = resp->add_svids();
  svid->set_spiffe_id(id.String());
  svid->set_svid(std::move(token));
  span.End();
  return xerrors::Error();
}

xerrors::Error Handler::ValidateJWTSVID(const xcontext::Context& ctx, const ValidateJWTSVIDRequest& req,
                                        ValidateJWTSVIDResponse* resp) const {
  if (req.audience().empty()) return xerrors::Status(Code::kInvalidArgument, "audience must be specified");
  if (req.svid().empty()) return xerrors::Status(Code::kInvalidArgument, "svid must be specified");
  const xlog::ContextLogger log = c_.Log.With({xlog::String("audience", core::TruncateValue(req.audience()))});

  std::shared_ptr<const spiffe::JWTBundleSet> bundles;
  {
    auto [tctx, cancel] = xcontext::WithTimeout(ctx, std::chrono::seconds(5));
    xerrors::Error err;
    if (c_.JWTBundlesSource == nullptr) {
      err = xerrors::New("JWT bundles source is not configured");
    } else {
      auto [stream, close] = c_.JWTBundlesSource->OpenUpdateStream(tctx);
      auto item = stream.Recv(tctx);
      close();
      if (!item) err = tctx.Err();
      else if (item->Err) err = item->Err;
      else bundles = item->Update->JWTBundles;
    }
    cancel();
    if (err) {
      log.Debug(ctx, "Failed to get JWT bundles", {xlog::Err(err)});
      return xerrors::Newf("failed to get JWS bundles: %w", err);
    }
  }

  jwtsvid::Validated v;
  xerrors::Error err =
      jwtsvid::ValidateToken(ctx, c_.Clock, req.svid(), jwtsvid::JWTBundleSourceOf(bundles),
                             {req.audience()}, &v);
  if (err) {
    log.Debug(ctx, "Failed to validate JWT", {xlog::Err(err)});
    return xerrors::Statusf(Code::kInvalidArgument, "failed to validate JWT: %v", err);
  }
  log.Debug(ctx, "Successfully validated JWT", {xlog::String("spiffeID", v.id.String())});

  nlohmann::json claims = *v.claims;
  if (v.id.trust_domain().Name() != c_.TrustDomain) {
    for (auto it = claims.begin(); it != claims.end();) {
      if (IsClaimAllowed(it.key())) ++it;
      else it = claims.erase(it);
    }
  }
  const std::string text = claims.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto status = google::protobuf::util::JsonStringToMessage(text, resp->mutable_claims());
  if (!status.ok()) {
    xerrors::Error cause = xerrors::Wrap(xerrors::New(std::string(status.message())), "unmarshaling values into struct proto");
    log.Debug(ctx, "Error deserializing claims from JWT-SVID", {xlog::Err(cause)});
    return xerrors::Statusf(Code::kInvalidArgument, "error deserializing claims from JWT-SVID: %v", cause);
  }
  resp->set_spiffe_id(v.id.String());
  return xerrors::Error();
}

}  // namespace kelto::workloadapi

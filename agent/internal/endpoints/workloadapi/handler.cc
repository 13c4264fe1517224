/*
 * Serves the Workload API. The five Fetch streams share one path: RunStream creates an
 * UpdateSender, which opens an update source, turns each update into a response with the build
 * function it was given, and ends with a status error or, for a cancelled call, none. FetchJWTSVID
 * and ValidateJWTSVID are plain calls that check their input before doing costly work. The streams
 * refer to the handler's config instead of copying it, and X.509 streams also share its cache of
 * encoded bundles, so the handler must outlive the streams it starts.
 */
#include "agent/internal/endpoints/workloadapi/handler.h"

#include <google/protobuf/util/json_util.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

#include "agent/internal/endpoints/svidresponse/svidresponse.h"
#include "agent/internal/endpoints/workloadapi/metricnames.h"
#include "common/core/format.h"
#include "common/core/truncate.h"
#include "common/grpcerror/grpcerror.h"
#include "agent/internal/jwtsvid/jwtsvid.h"
#include "common/servedstream/updates.h"

namespace kelto::workloadapi {
namespace {

using xerrors::Code;

// The wording in which one kind of stream differs from another. stream_failed is used as a format
// string and must keep its single %w; the others are used as plain text.
struct StreamTexts {
  const char* opening;
  const char* stream_failed;  // with one %w
  const char* streaming;
  const char* send_failed;
};

// Handed on as a bare pointer that a stream's builder stores, so it needs static storage.
constexpr char kMissingBundle[] = "Bundle for SVID trust domain %q is not available";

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
// ends; a cancelled call ends without an error.
template <class U, class R>
class UpdateSender final : public servedstream::UpdatePump<U, R> {
 public:
  using Build = std::function<xerrors::Error(const U&, R*)>;

  // Takes the config and texts by reference and keeps them so: the config must outlive the stream,
  // and the texts are namespace constants. The build function is owned, along with anything it
  // captured.
  UpdateSender(const Config& c, const StreamTexts& t, Build build, updatestream::Source<U>* source,
               xerrors::Error precheck, grpcruntime::AsyncServerWriter<R> w, grpcruntime::StreamDone done)
      : servedstream::UpdatePump<U, R>(w, std::move(done)),
        c_(c),
        t_(t),
        build_(std::move(build)),
        source_(source),
        precheck_(std::move(precheck)) {}

 private:
  // Connect comes before the early exits, so the Disconnect in OnClose has a count to take back
  // even for a stream refused here.
  void OnStart() override {
    const xcontext::Context& ctx = this->Context();
    if (const Metrics* m = c_.WorkloadAPIMetrics.get()) m->connections.Connect();
    // A request already found invalid ends here, before the source is touched.
    if (precheck_) return this->End(precheck_);
    if (source_ == nullptr) return this->End(xerrors::New("update source is not configured"));
    c_.Log.Debug(ctx, t_.opening);
    auto [stream, close] = source_->OpenUpdateStream(ctx);
    // Hands over both the stream and its close function; from here the pump drives OnUpdate.
    this->SetStream(std::move(stream), std::move(close));
  }

  // Returning an error reports failure for this item. Update is read only after Err has been ruled
  // out.
  xerrors::Error OnUpdate(updatestream::UpdateOrErr<U>& item, R* out) override {
    if (item.Err) return xerrors::Newf(t_.stream_failed, item.Err);
    if (xerrors::Error err = build_(*item.Update, out)) return xerrors::Newf("failed to build response: %w", err);
    c_.Log.Info(this->Context(), t_.streaming);
    return {};
  }

  void OnSent(xerrors::Error err) override {
    if (err) this->End(xerrors::Wrap(err, t_.send_failed));
  }

  void OnClose() override {
    if (const Metrics* m = c_.WorkloadAPIMetrics.get()) m->connections.Disconnect();
  }

  // The order counts: the error first gets a status, with kInternal as the code to fall back on,
  // and then a cancellation is dropped.
  xerrors::Error OnFinish(xerrors::Error err) override {
    err = grpcerror::EnsureStatusError(std::move(err), Code::kInternal);
    return grpcerror::IgnoreStreamCanceled(this->Context(), err);
  }

  const Config& c_;
  const StreamTexts& t_;
  const Build build_;
  updatestream::Source<U>* const source_;
  const xerrors::Error precheck_;
};

// U is the update type and R the response type. The sender is created as a shared_ptr and no
// reference is kept here, so its life is up to Start and the callbacks. The default precheck is an
// empty error, meaning there is nothing to refuse.
template <class U, class R>
void RunStream(const Config& c, updatestream::Source<U>* source, const StreamTexts& t,
               typename UpdateSender<U, R>::Build build, grpcruntime::AsyncServerWriter<R> w,
               grpcruntime::StreamDone done, const xerrors::Error& precheck = {}) {
  // Opening an update stream does not block: the first response goes out
  // from the call's own start.
  std::make_shared<UpdateSender<U, R>>(c, t, std::move(build), source, precheck, w, std::move(done))
      ->Start(/*here=*/true);
}

// An empty text means no particular ID was requested and passes. Otherwise the text just has to
// parse; the parsed ID is thrown away. The text goes to the log shortened, since the caller
// chooses its length.
xerrors::Error InvalidRequestedID(const Config& c, const xcontext::Context& ctx, const std::string& text) {
  if (text.empty()) return xerrors::Error();
  spiffe::ID id;
  xerrors::Error err = spiffe::IDFromString(text, &id);
  if (!err) return xerrors::Error();
  c.Log.Debug(ctx, "Invalid requested SPIFFE ID",
              {xlog::String("spiffeID", core::TruncateValue(text)), xlog::Err(err)});
  return xerrors::Statusf(Code::kInvalidArgument, "invalid requested SPIFFE ID: %v", err);
}

xerrors::Error CheckAudiences(const google::protobuf::RepeatedPtrField<std::string>& audiences) {
  // Checked first, so the loop below runs at most kMaxAudiences times whatever the caller sent.
  if (audiences.size() > kMaxAudiences) {
    return xerrors::Statusf(Code::kInvalidArgument, "too many audiences: %d, at most %d", audiences.size(),
                            kMaxAudiences);
  }
  size_t total = 0;
  for (int i = 0; i < audiences.size(); ++i) {
    const size_t n = audiences[i].size();
    if (n > kMaxAudienceBytes) {
      return xerrors::Statusf(Code::kInvalidArgument, "audience %d is too long: %d bytes, at most %d", i, n,
                              kMaxAudienceBytes);
    }
    // Cannot overflow in practice: the count and each length are already bounded. The sum has its
    // own limit because many audiences can each be short enough and still be too much together.
    total += n;
  }
  if (total > kMaxAudiencesBytes) {
    return xerrors::Statusf(Code::kInvalidArgument, "audiences are too long: %d bytes in all, at most %d", total,
                            kMaxAudiencesBytes);
  }
  return {};
}

// How long the mint may wait for the central service.
std::chrono::nanoseconds MintTimeout(const xcontext::Context& ctx) {
  // The constant is the upper bound; a caller with less time gets nine tenths of it. With 10 s
  // left the mint gets at most 9 s, leaving 1 s to report the failure before the caller's own
  // deadline. Without a deadline the constant stands.
  std::chrono::nanoseconds d = kMintJWTSVIDTimeout;
  if (std::optional<std::chrono::nanoseconds> left = xcontext::TimeLeft(ctx)) d = std::min(d, *left * 9 / 10);
  return d;
}

// The claims that may be shown for a token from another trust domain.
bool IsClaimAllowed(const std::string& name) {
  return name == "aud" || name == "exp" || name == "sub";
}

}  // namespace

// Without a registry the result is null, which users of WorkloadAPIMetrics test for before
// recording.
std::shared_ptr<const Metrics> NewMetrics(telemetry::Registry* registry) {
  if (registry == nullptr) return nullptr;
  auto m = std::make_shared<Metrics>();
  m->connections = telemetry::NewConnectionTracker(registry, kMetricSubsystem, kMetricConnectionPrefix);
  m->attestation = telemetry::NewOperationRecorder(registry, kMetricSubsystem, kMetricWorkloadAttestation, {});
  return m;
}

// The encodings are created once here and shared by the streams, so a bundle set is not encoded
// per stream.
Handler::Handler(Config config) : c_(std::move(config)), encodings_(std::make_shared<svidresponse::Encodings>()) {}

// Builds a single response without any cache. der points into u or into the local key, and both
// last until the return.
xerrors::Error MakeX509SVIDResponse(const credrecords::X509SVIDUpdate& u, X509SVIDResponse* out) {
  svidresponse::KeyDER key;
  const std::string* der = nullptr;
  if (xerrors::Error err = key.Get(u, &der)) return err;
  return svidresponse::FillX509SVID(u, *der, svidresponse::EncodeX509Bundles(u.X509Bundles.get()), kMissingBundle, out);
}

void MakeX509BundlesResponse(const credrecords::X509BundlesUpdate& u, X509BundlesResponse* out) {
  svidresponse::FillX509Bundles(svidresponse::EncodeX509Bundles(u.X509Bundles.get()), out->mutable_bundles());
}

xerrors::Error MakeJWTBundlesResponse(const credrecords::JWTBundlesUpdate& u, JWTBundlesResponse* out) {
  return svidresponse::FillKeySetBundles(u.JWTBundles.get(), out->mutable_bundles(),
                                         "failed to marshal JWT bundle for %q");
}

xerrors::Error MakeWITBundlesResponse(const credrecords::WITBundlesUpdate& u, WITBundlesResponse* out) {
  return svidresponse::FillKeySetBundles(u.WITBundles.get(), out->mutable_bundles(),
                                         "failed to marshal WIT bundle for %q");
}

// Appends an entry to out without clearing it, so the caller passes an empty response.
void MakeWITSVIDResponse(const credrecords::WITSVIDUpdate& u, WITSVIDResponse* out) {
  WITSVID* svid = out->add_svids();
  svid->set_spiffe_id(u.SpiffeID.String());
  svid->set_wit_svid(u.Token);
  svid->set_wit_svid_key(u.PrivateKeyJWK);
}

void Handler::FetchX509SVID(const X509SVIDRequest&, grpcruntime::AsyncServerWriter<X509SVIDResponse> w,
                            grpcruntime::StreamDone done) const {
  // One builder per stream: it keeps the stream's key encoded.
  auto builder = std::make_shared<svidresponse::X509SVIDBuilder>(encodings_, kMissingBundle);
  // The builder is held through a shared_ptr because std::function must be copyable, and copies
  // have to share one cached key.
  RunStream<credrecords::X509SVIDUpdate, X509SVIDResponse>(
      c_, c_.X509SVIDSource.get(), kX509SVIDTexts,
      [builder](const credrecords::X509SVIDUpdate& u, X509SVIDResponse* r) { return builder->Build(u, r); }, w,
      std::move(done));
}

void Handler::FetchX509Bundles(const X509BundlesRequest&, grpcruntime::AsyncServerWriter<X509BundlesResponse> w,
                               grpcruntime::StreamDone done) const {
  RunStream<credrecords::X509BundlesUpdate, X509BundlesResponse>(
      c_, c_.X509BundlesSource.get(), kX509BundlesTexts,
      [enc = encodings_](const credrecords::X509BundlesUpdate& u, X509BundlesResponse* r) {
        // The temporary shared_ptr lives to the end of the full expression, which keeps the
        // encodings valid while they are copied.
        svidresponse::FillX509Bundles(*enc->X509(u.X509Bundles), r->mutable_bundles());
        return xerrors::Error();
      },
      w, std::move(done));
}

void Handler::FetchJWTBundles(const JWTBundlesRequest&, grpcruntime::AsyncServerWriter<JWTBundlesResponse> w,
                              grpcruntime::StreamDone done) const {
  RunStream<credrecords::JWTBundlesUpdate, JWTBundlesResponse>(c_, c_.JWTBundlesSource.get(), kJWTBundlesTexts,
                                                               MakeJWTBundlesResponse, w, std::move(done));
}

// The requested ID is checked before the stream starts, and the outcome is passed as the precheck,
// so a malformed ID ends the call through the same path as other failures.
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

// Goes from the cheap checks to attestation, then minting, then the comparison with the requested
// ID. The response is filled only once all of them have passed.
xerrors::Error Handler::FetchJWTSVID(const xcontext::Context& ctx, const JWTSVIDRequest& req,
                                     JWTSVIDResponse* resp) const {
  telemetry::OperationSpan span = credstream::MintSVID(c_.Metrics.get()).Start("jwt");
  // Failing returns below go through this, so the span is marked and ended exactly once; the
  // success path ends it itself.
  auto fail = [&](const char* status, xerrors::Error err) {
    span.SetError(status, err);
    span.End();
    return err;
  };
  if (req.audience().empty()) {
    return fail("invalid_request", xerrors::Status(Code::kInvalidArgument, "audience must be specified"));
  }
  if (xerrors::Error err = CheckAudiences(req.audience())) return fail("invalid_request", err);
  if (xerrors::Error err = InvalidRequestedID(c_, ctx, req.spiffe_id()); err) return fail("invalid_request", err);

  attestor::Report report;
  {
    // Stays default-constructed without metrics, and SetError and End are then called on it all
    // the same.
    telemetry::OperationSpan attest;
    if (c_.WorkloadAPIMetrics) attest = c_.WorkloadAPIMetrics->attestation.Start("jwt");
    xerrors::Error err = c_.Attestor ? c_.Attestor->Attest(ctx, &report) : xerrors::New("no attestor configured");
    if (err) {
      attest.SetError("attestation_failed", err);
      attest.End();
      return fail("attestation_failed",
                  grpcerror::EnsureStatusError(xerrors::Newf("workload attestation failed: %w", err), Code::kInternal));
    }
    // Ends before minting, so the recorded attestation time does not include the wait for the
    // signer.
    attest.End();
  }
  c_.Log.Debug(ctx, "JWT-SVID attestation finished",
               {xlog::Array("attributes", report.Attributes), xlog::Array("redactions", report.Redactions)});

  // Copied out of the protobuf field because both the signer and the log helper take the list as a
  // vector.
  const std::vector<std::string> audiences(req.audience().begin(), req.audience().end());
  spiffe::ID id;
  std::string token;
  xerrors::Error err;
  if (c_.SignerClient) {
    // A hung central service must not hold the call (and its thread) for
    // as long as the caller is willing to wait.
    auto [mint_ctx, cancel] = xcontext::WithTimeout(ctx, MintTimeout(ctx));
    err = c_.SignerClient->MintJWTSVID(mint_ctx, audiences, report, &id, &token);
    // Called on success and failure alike, to release the timer as soon as the mint is over.
    cancel();
  } else {
    err = xerrors::New("no signer client configured");
  }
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
  // Shortened for the log; the full list has already gone to the signer.
  const core::TruncatedList logged = core::TruncateList(audiences);
  c_.Log.Info(ctx, "Received request for JWT-SVID",
              {xlog::Strings("audience", logged.entries), xlog::ListCount("audienceCount", logged)});
  JWTSVID* svid = resp->add_svids();
  svid->set_spiffe_id(id.String());
  svid->set_svid(std::move(token));
  span.End();
  return xerrors::Error();
}

// Validates against a snapshot of the JWT bundles taken for this call, so a bundle change is seen
// by the next call without any state here.
xerrors::Error Handler::ValidateJWTSVID(const xcontext::Context& ctx, const ValidateJWTSVIDRequest& req,
                                        ValidateJWTSVIDResponse* resp) const {
  if (req.audience().empty()) return xerrors::Status(Code::kInvalidArgument, "audience must be specified");
  if (req.svid().empty()) return xerrors::Status(Code::kInvalidArgument, "svid must be specified");
  const xlog::ContextLogger log = c_.Log.With({xlog::String("audience", core::TruncateValue(req.audience()))});

  std::shared_ptr<const spiffe::JWTBundleSet> bundles;
  {
    // Bounds the wait for the first update, which would otherwise last as long as the caller's
    // context.
    auto [tctx, cancel] = xcontext::WithTimeout(ctx, std::chrono::seconds(5));
    xerrors::Error err;
    if (c_.JWTBundlesSource == nullptr) {
      err = xerrors::New("JWT bundles source is not configured");
    } else {
      auto [stream, close] = c_.JWTBundlesSource->OpenUpdateStream(tctx);
      auto item = stream.Recv(tctx);
      // One item is enough: the first update supplies the bundles, and nothing later is read.
      close();
      if (!item)
        err = tctx.Err();
      else if (item->Err)
        err = item->Err;
      else
        bundles = item->Update->JWTBundles;
    }
    cancel();
    if (err) {
      log.Debug(ctx, "Failed to get JWT bundles", {xlog::Err(err)});
      return xerrors::Newf("failed to get JWS bundles: %w", err);
    }
  }

  jwtsvid::Validated v;
  xerrors::Error err =
      jwtsvid::ValidateToken(ctx, c_.Clock, req.svid(), jwtsvid::JWTBundleSourceOf(bundles), {req.audience()}, &v);
  if (err) {
    log.Debug(ctx, "Failed to validate JWT", {xlog::Err(err)});
    return xerrors::Statusf(Code::kInvalidArgument, "failed to validate JWT: %v", err);
  }
  log.Debug(ctx, "Successfully validated JWT", {xlog::String("spiffeID", v.id.String())});

  // A copy, because claims may be erased below while the validated token is left as it was.
  nlohmann::json claims = *v.claims;
  // Tokens from the agent's own trust domain keep all claims. For others just the allowed ones
  // remain: {aud, exp, iat, sub} comes out as {aud, exp, sub}.
  if (v.id.trust_domain().Name() != c_.TrustDomain) {
    // The iterator advances only when an entry is kept, since erase already returns the next one;
    // stepping after an erase would skip a claim.
    for (auto it = claims.begin(); it != claims.end();) {
      if (IsClaimAllowed(it.key()))
        ++it;
      else
        it = claims.erase(it);
    }
  }
  // Compact output with non-ASCII text left as it is. The replace handler substitutes invalid
  // UTF-8, where the default handler would throw.
  const std::string text = claims.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // JSON text is the bridge between the two libraries: the claims object maps onto protobuf's
  // Struct, whose numbers are doubles.
  auto status = google::protobuf::util::JsonStringToMessage(text, resp->mutable_claims());
  if (!status.ok()) {
    xerrors::Error cause =
        xerrors::Wrap(xerrors::New(std::string(status.message())), "unmarshaling values into struct proto");
    log.Debug(ctx, "Error deserializing claims from JWT-SVID", {xlog::Err(cause)});
    return xerrors::Statusf(Code::kInvalidArgument, "error deserializing claims from JWT-SVID: %v", cause);
  }
  // Set last, so the ID is filled in only when the claims have been converted too.
  resp->set_spiffe_id(v.id.String());
  return xerrors::Error();
}

}  // namespace kelto::workloadapi

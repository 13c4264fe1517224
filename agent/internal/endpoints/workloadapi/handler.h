// The SPIFFE Workload API on the SPIFFE socket: five server streams fed by
// the credential update streams, one JWT-SVID mint per request and JWT-SVID
// validation against the current JWT bundles.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/endpoints/svidresponse/svidresponse.h"
#include "agent/internal/attestor/attestor.h"
#include "common/clock/clock.h"
#include "agent/internal/credrecords/credrecords.h"
#include "agent/internal/credstream/metrics.h"
#include "common/grpcruntime/server.h"
#include "common/spiffe/id.h"
#include "common/telemetry/telemetry.h"
#include "common/updatestream/updatestream.h"
#include "common/xlog/logger.h"
#include "protos/spiffe/workloadapi/workload.pb.h"

namespace kelto::workloadapi {

// Mints JWT-SVIDs for an attested caller; the credential client is one.
using SignerClient = credrecords::JWTSVIDMinter;

struct Metrics {
  telemetry::ConnectionTracker connections;
  telemetry::OperationRecorder attestation;
};
// Null without a registry; every use tolerates null.
std::shared_ptr<const Metrics> NewMetrics(telemetry::Registry* registry);

// The audiences a JWT-SVID may be asked for. Every audience goes into the
// token the central service signs and the workload then presents in each
// request it makes, so they are bounded well above any real use (a few
// URLs or names) and far below what would make a token unusable: at most
// kMaxAudiences, none longer than kMaxAudienceBytes, kMaxAudiencesBytes in
// all. Past a bound the call fails with InvalidArgument before attestation.
inline constexpr int kMaxAudiences = 100;
inline constexpr size_t kMaxAudienceBytes = 2048;
inline constexpr size_t kMaxAudiencesBytes = 16384;

// The longest a JWT-SVID mint may wait for the central service. A caller
// with a deadline gets an answer before it gives up: the mint takes at most
// nine tenths of the time the caller has left.
inline constexpr std::chrono::seconds kMintJWTSVIDTimeout{30};

struct Config {
  std::shared_ptr<attestor::CallerAttestor> Attestor;
  // Tokens of this trust domain keep all their claims when validated.
  std::string TrustDomain;
  xlog::ContextLogger Log;
  std::shared_ptr<workloadapi::SignerClient> SignerClient;
  std::shared_ptr<updatestream::Source<credrecords::X509SVIDUpdate>> X509SVIDSource;
  std::shared_ptr<updatestream::Source<credrecords::X509BundlesUpdate>> X509BundlesSource;
  std::shared_ptr<updatestream::Source<credrecords::JWTBundlesUpdate>> JWTBundlesSource;
  std::shared_ptr<updatestream::Source<credrecords::WITSVIDUpdate>> WITSVIDSource;
  std::shared_ptr<updatestream::Source<credrecords::WITBundlesUpdate>> WITBundlesSource;
  std::shared_ptr<const credstream::Metrics> Metrics;
  std::shared_ptr<const workloadapi::Metrics> WorkloadAPIMetrics;
  // What tokens are validated against; real time when empty.
  clock::Clock Clock;
};

// Shared by every call; keeps no state between calls.
class Handler {
 public:
  explicit Handler(Config config);

  // The streams, in the callback form: each returns at once and ends
  // through done.
  void FetchX509SVID(const X509SVIDRequest& req, grpcruntime::AsyncServerWriter<X509SVIDResponse> w,
                     grpcruntime::StreamDone done) const;
  void FetchX509Bundles(const X509BundlesRequest& req, grpcruntime::AsyncServerWriter<X509BundlesResponse> w,
                        grpcruntime::StreamDone done) const;
  void FetchJWTBundles(const JWTBundlesRequest& req, grpcruntime::AsyncServerWriter<JWTBundlesResponse> w,
                       grpcruntime::StreamDone done) const;
  void FetchWITSVID(const WITSVIDRequest& req, grpcruntime::AsyncServerWriter<WITSVIDResponse> w,
                    grpcruntime::StreamDone done) const;
  void FetchWITBundles(const WITBundlesRequest& req, grpcruntime::AsyncServerWriter<WITBundlesResponse> w,
                       grpcruntime::StreamDone done) const;
  xerrors::Error FetchJWTSVID(const xcontext::Context& ctx, const JWTSVIDRequest& req, JWTSVIDResponse* resp) const;
  xerrors::Error ValidateJWTSVID(const xcontext::Context& ctx, const ValidateJWTSVIDRequest& req,
                                 ValidateJWTSVIDResponse* resp) const;

  const Config& config() const { return c_; }

 private:
  Config c_;
  // The encoded X.509 bundles, shared by every stream.
  std::shared_ptr<svidresponse::Encodings> encodings_;
};

// The response builders, shared with tests.
xerrors::Error MakeX509SVIDResponse(const credrecords::X509SVIDUpdate& u, X509SVIDResponse* out);
void MakeX509BundlesResponse(const credrecords::X509BundlesUpdate& u, X509BundlesResponse* out);
xerrors::Error MakeJWTBundlesResponse(const credrecords::JWTBundlesUpdate& u, JWTBundlesResponse* out);
xerrors::Error MakeWITBundlesResponse(const credrecords::WITBundlesUpdate& u, WITBundlesResponse* out);
void MakeWITSVIDResponse(const credrecords::WITSVIDUpdate& u, WITSVIDResponse* out);

}  // namespace kelto::workloadapi

// The minters the agent's credential streams use: they have the central
// service sign what the streams ask for through the credential client.
//
//   auto x509 = std::make_shared<svidminter::SignerX509SVIDMinter>(client, mint_metrics, config_cache,
//                                                                   key_pool.NewLane());
//   auto wit = std::make_shared<svidminter::SignerWITSVIDMinter>(client, mint_metrics);
//   auto source = credstream::NewX509SVIDSource(log, attestor, x509, cache, 30min, {}, cache_metrics, ...);
//
// Every call counts on the "mint_svid" recorder when the metrics are given:
// "x509" with "ok", "invalid_request", "key_generation_failed" or
// "signer_mint_failed"; "wit" with "ok" or "signer_mint_failed".
#pragma once

#include <memory>

#include "agent/signerclient/client.h"
#include "agent/internal/credrecords/credrecords.h"
#include "agent/internal/credstream/metrics.h"
#include "agent/internal/crypto/keytype/keytype.h"

namespace kelto::svidminter {

class SignerX509SVIDMinter final : public credrecords::X509SVIDMinter {
 public:
  SignerX509SVIDMinter() = default;
  SignerX509SVIDMinter(std::shared_ptr<signerclient::Client> signer, std::shared_ptr<credstream::Metrics> metrics,
                       std::shared_ptr<credrecords::X509SVIDKeyTypeProvider> key_type_provider,
                       std::shared_ptr<keytype::Generator> key_generator = nullptr)
      : Signer(std::move(signer)),
        Metrics(std::move(metrics)),
        KeyTypeProvider(std::move(key_type_provider)),
        KeyGenerator(std::move(key_generator)) {}

  // Generates a key of the configured type (rsa-2048 without a provider or
  // for the empty name) and has the signer certify it. Failures: the key
  // type name's error unchanged; "generate private key" and "mint X509-SVID
  // from signer" wrapping the cause, whose status code stays readable.
  xerrors::Error MintX509SVID(const xcontext::Context& ctx, const attestor::Report& report,
                              credrecords::MintX509SVIDResult* out) override;

  // A key made ahead, or an ECDSA key made now; kSlow for an RSA key the
  // pool does not have ready. A key of another type than the one
  // configured when the mint runs is made again there.
  credrecords::KeyStep KeyNow(pemutil::KeyPtr* out) override;
  void MakeKey(pemutil::KeyPtr* out) override;
  xerrors::Error MintX509SVIDWithKey(const xcontext::Context& ctx, const attestor::Report& report,
                                     const pemutil::KeyPtr& key, credrecords::MintX509SVIDResult* out) override;
  // The signer's call holds no thread while it is out.
  void StartMintX509SVIDWithKey(const xcontext::Context& ctx, const attestor::Report& report,
                                const pemutil::KeyPtr& key, credrecords::MintX509SVIDResult* out,
                                std::function<void(xerrors::Error)> done) override;
  // As the signer's start.
  bool StartsWithoutWaiting() const override { return Signer && Signer->StartsWithoutWaiting(); }

  std::shared_ptr<signerclient::Client> Signer;                           // required
  std::shared_ptr<credstream::Metrics> Metrics;                           // may be null
  std::shared_ptr<credrecords::X509SVIDKeyTypeProvider> KeyTypeProvider;  // may be null
  // Where keys come from (the agent's key pool lane for X.509-SVID keys);
  // null: the system's cryptographic random source, on the calling thread.
  std::shared_ptr<keytype::Generator> KeyGenerator;
};

class SignerWITSVIDMinter final : public credrecords::WITSVIDMinter {
 public:
  SignerWITSVIDMinter() = default;
  SignerWITSVIDMinter(std::shared_ptr<signerclient::Client> signer, std::shared_ptr<credstream::Metrics> metrics)
      : Signer(std::move(signer)), Metrics(std::move(metrics)) {}

  // The signer's answer unchanged; a failure is "mint WIT-SVID from signer"
  // wrapping the cause.
  xerrors::Error MintWITSVID(const xcontext::Context& ctx, const spiffe::JWK& confirmation,
                             const attestor::Report& report, credrecords::MintWITSVIDResult* out) override;
  void StartMintWITSVID(const xcontext::Context& ctx, const spiffe::JWK& confirmation, const attestor::Report& report,
                        credrecords::MintWITSVIDResult* out, std::function<void(xerrors::Error)> done) override;

  std::shared_ptr<signerclient::Client> Signer;  // required
  std::shared_ptr<credstream::Metrics> Metrics;  // may be null
};

}  // namespace kelto::svidminter

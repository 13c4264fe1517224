#include "agent/internal/svidminter/minter.h"

#include "common/core/scope.h"

namespace kelto::svidminter {

xerrors::Error SignerX509SVIDMinter::MintX509SVID(const xcontext::Context& ctx, const attestor::Report& report,
                                                  credrecords::MintX509SVIDResult* out) {
  telemetry::OperationSpan span = credstream::MintSVID(Metrics.get()).Start(credstream::kSVIDTypeX509);
  const core::ScopeGuard end([&span] { span.End(); });

  keytype::KeyType kt = keytype::KeyType::kUnset;
  if (auto err = keytype::FromString(KeyTypeProvider ? KeyTypeProvider->GetX509SVIDKeyType() : "", &kt)) {
    span.SetError("invalid_request", err);
    return err;
  }
  pemutil::KeyPtr key;
  keytype::Generator& gen = KeyGenerator ? *KeyGenerator : keytype::DefaultGenerator();
  if (auto err = gen.GenerateKey(kt, &key)) {
    span.SetError("key_generation_failed", err);
    return xerrors::Wrap(err, "generate private key");
  }
  if (!Signer) {
    auto err = xerrors::New("X.509-SVID minter has no signer");
    span.SetError("signer_mint_failed", err);
    return err;
  }
  signerclient::MintX509SVIDResult res;
  if (auto err = Signer->MintX509SVID(ctx, key, report, &res)) {
    span.SetError("signer_mint_failed", err);
    return xerrors::Wrap(err, "mint X509-SVID from signer");
  }
  out->SVID.ID = std::move(res.ID);
  out->SVID.Certificates = std::move(res.Certificates);
  out->SVID.PrivateKey = std::move(res.PrivateKey);
  out->KeySetID = std::move(res.KeySetID);
  return {};
}

xerrors::Error SignerWITSVIDMinter::MintWITSVID(const xcontext::Context& ctx, const spiffe::JWK& confirmation,
                                                const attestor::Report& report, credrecords::MintWITSVIDResult* out) {
  telemetry::OperationSpan span = credstream::MintSVID(Metrics.get()).Start(credstream::kSVIDTypeWIT);
  const core::ScopeGuard end([&span] { span.End(); });
  if (!Signer) {
    auto err = xerrors::New("WIT-SVID minter has no signer");
    span.SetError("signer_mint_failed", err);
    return err;
  }
  credrecords::MintWITSVIDResult res;
  if (auto err = Signer->MintWITSVID(ctx, confirmation, report, &res)) {
    span.SetError("signer_mint_failed", err);
    return xerrors::Wrap(err, "mint WIT-SVID from signer");
  }
  *out = std::move(res);
  return {};
}

}  // namespace kelto::svidminter

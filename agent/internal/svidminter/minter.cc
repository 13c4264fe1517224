/*
 * Mints X.509-SVIDs and WIT-SVIDs by handing the request to the signer client, with a telemetry
 * span around each mint. For X.509 the configured key type is read first, then a key made earlier
 * is used if it is of that type, and otherwise one is generated before the signer is called.
 * KeyNow and MakeKey let a caller make that key apart from the mint, and they leave errors for the
 * mint to report. The blocking forms end the span with a scope guard; the Start forms share the
 * span and the result with the signer's callback. The caller's result is written only on success.
 */
#include "agent/internal/svidminter/minter.h"

#include "common/core/scope.h"

namespace kelto::svidminter {

namespace {

// The configured key type; kUnset with the name's error.
keytype::KeyType ConfiguredType(const credrecords::X509SVIDKeyTypeProvider* p, xerrors::Error* err) {
  // A null provider reads as the empty name, so both take the same default type.
  keytype::KeyType kt = keytype::KeyType::kUnset;
  *err = keytype::FromString(p ? p->GetX509SVIDKeyType() : "", &kt);
  return kt;
}

}  // namespace

// Tries the cheapest source first. With "ec-p256" and no KeyGenerator the key is generated right
// here; with "rsa-2048" and no KeyGenerator the answer is kSlow and out is left alone. kReady does
// not promise a key: out may be null after a failure, and the mint then makes its own.
credrecords::KeyStep SignerX509SVIDMinter::KeyNow(pemutil::KeyPtr* out) {
  xerrors::Error err;
  const keytype::KeyType kt = ConfiguredType(KeyTypeProvider.get(), &err);
  // The mint reports a wrong name.
  if (err) return credrecords::KeyStep::kReady;
  if (KeyGenerator && KeyGenerator->TakeReady(kt, out)) return credrecords::KeyStep::kReady;
  // Asked only after TakeReady, so an RSA key that is already made is handed out and not reported
  // as slow.
  if (keytype::IsSlow(kt)) return credrecords::KeyStep::kSlow;
  keytype::Generator& gen = KeyGenerator ? *KeyGenerator : keytype::DefaultGenerator();
  // A failure is left to the mint, which tries again and reports it.
  if (gen.GenerateKey(kt, out)) out->reset();
  return credrecords::KeyStep::kReady;
}

// The step after kSlow: it blocks the calling thread until the generator answers. With a wrong
// type name out stays as it was; after a failed generation it is null, and the mint then generates
// again.
void SignerX509SVIDMinter::MakeKey(pemutil::KeyPtr* out) {
  xerrors::Error err;
  const keytype::KeyType kt = ConfiguredType(KeyTypeProvider.get(), &err);
  if (err) return;
  keytype::Generator& gen = KeyGenerator ? *KeyGenerator : keytype::DefaultGenerator();
  if (gen.GenerateKey(kt, out)) out->reset();
}

xerrors::Error SignerX509SVIDMinter::MintX509SVID(const xcontext::Context& ctx, const attestor::Report& report,
                                                  credrecords::MintX509SVIDResult* out) {
  // A null key is of no type, so the mint generates one.
  return MintX509SVIDWithKey(ctx, report, nullptr, out);
}

xerrors::Error SignerX509SVIDMinter::MintX509SVIDWithKey(const xcontext::Context& ctx, const attestor::Report& report,
                                                         const pemutil::KeyPtr& ready,
                                                         credrecords::MintX509SVIDResult* out) {
  telemetry::OperationSpan span = credstream::MintSVID(Metrics.get()).Start(credstream::kSVIDTypeX509);
  // Ends the span on every return below, so an error must be set on it before returning.
  const core::ScopeGuard end([&span] { span.End(); });

  xerrors::Error type_err;
  const keytype::KeyType kt = ConfiguredType(KeyTypeProvider.get(), &type_err);
  if (type_err) {
    span.SetError("invalid_request", type_err);
    return type_err;
  }
  // A key made before the configured type changed is not used.
  pemutil::KeyPtr key = keytype::IsOfType(ready.get(), kt) ? ready : nullptr;
  keytype::Generator& gen = KeyGenerator ? *KeyGenerator : keytype::DefaultGenerator();
  // The type is read again for this mint. If ready is an ec-p256 key and the provider now says
  // ec-p384, a new key is made, and the signer never sees the old one.
  if (!key) {
    if (auto err = gen.GenerateKey(kt, &key)) {
      span.SetError("key_generation_failed", err);
      return xerrors::Wrap(err, "generate private key");
    }
  }
  if (!Signer) {
    auto err = xerrors::New("X.509-SVID minter has no signer");
    span.SetError("signer_mint_failed", err);
    return err;
  }
  // A local result keeps a failed call from leaving a half-filled *out.
  credrecords::MintX509SVIDResult res;
  if (auto err = Signer->MintX509SVID(ctx, key, report, &res)) {
    span.SetError("signer_mint_failed", err);
    return xerrors::Wrap(err, "mint X509-SVID from signer");
  }
  *out = std::move(res);
  return {};
}

void SignerX509SVIDMinter::StartMintX509SVIDWithKey(const xcontext::Context& ctx, const attestor::Report& report,
                                                    const pemutil::KeyPtr& ready, credrecords::MintX509SVIDResult* out,
                                                    std::function<void(xerrors::Error)> done) {
  // Shared because the signer's callback may run after this function has returned.
  auto span =
      std::make_shared<telemetry::OperationSpan>(credstream::MintSVID(Metrics.get()).Start(credstream::kSVIDTypeX509));
  // Holds references to locals, so it may be used only before this function returns. It runs done
  // on the calling thread, so a caller must be ready for done to run before the start call is
  // back.
  auto fail = [&span, &done](const char* reason, xerrors::Error err) {
    span->SetError(reason, err);
    span->End();
    done(std::move(err));
  };
  xerrors::Error type_err;
  const keytype::KeyType kt = ConfiguredType(KeyTypeProvider.get(), &type_err);
  if (type_err) return fail("invalid_request", type_err);
  pemutil::KeyPtr key = keytype::IsOfType(ready.get(), kt) ? ready : nullptr;
  keytype::Generator& gen = KeyGenerator ? *KeyGenerator : keytype::DefaultGenerator();
  if (!key) {
    // Generation happens on the calling thread even in this form; passing a fitting ready key
    // avoids that cost.
    if (auto err = gen.GenerateKey(kt, &key))
      return fail("key_generation_failed", xerrors::Wrap(err, "generate private key"));
  }
  if (!Signer) return fail("signer_mint_failed", xerrors::New("X.509-SVID minter has no signer"));
  auto res = std::make_shared<credrecords::MintX509SVIDResult>();
  // The signer writes through a raw pointer that stays valid because the callback holds res. The
  // caller's out is held only as a raw pointer, so it must live until done has run.
  Signer->StartMintX509SVID(ctx, key, report, res.get(), [span, res, out, done = std::move(done)](xerrors::Error err) {
    // The span ends before done: the caller may be
    // gone once done has run.
    if (err) {
      span->SetError("signer_mint_failed", err);
      span->End();
      return done(xerrors::Wrap(err, "mint X509-SVID from signer"));
    }
    *out = std::move(*res);
    span->End();
    done({});
  });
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
  // Filled apart from *out, as in the X.509 mint, so a failure leaves the caller's value alone.
  credrecords::MintWITSVIDResult res;
  if (auto err = Signer->MintWITSVID(ctx, confirmation, report, &res)) {
    span.SetError("signer_mint_failed", err);
    return xerrors::Wrap(err, "mint WIT-SVID from signer");
  }
  *out = std::move(res);
  return {};
}

}  // namespace kelto::svidminter

namespace kelto::svidminter {

void SignerWITSVIDMinter::StartMintWITSVID(const xcontext::Context& ctx, const spiffe::JWK& confirmation,
                                           const attestor::Report& report, credrecords::MintWITSVIDResult* out,
                                           std::function<void(xerrors::Error)> done) {
  auto span =
      std::make_shared<telemetry::OperationSpan>(credstream::MintSVID(Metrics.get()).Start(credstream::kSVIDTypeWIT));
  // Here too done runs inside the call, with the span already ended.
  if (!Signer) {
    auto err = xerrors::New("WIT-SVID minter has no signer");
    span->SetError("signer_mint_failed", err);
    span->End();
    return done(err);
  }
  auto res = std::make_shared<credrecords::MintWITSVIDResult>();
  // The lambda keeps the span and res alive until the answer comes; out must be kept alive by the
  // caller.
  Signer->StartMintWITSVID(ctx, confirmation, report, res.get(),
                           [span, res, out, done = std::move(done)](xerrors::Error err) {
                             if (err) {
                               span->SetError("signer_mint_failed", err);
                               span->End();
                               return done(xerrors::Wrap(err, "mint WIT-SVID from signer"));
                             }
                             *out = std::move(*res);
                             span->End();
                             done({});
                           });
}

}  // namespace kelto::svidminter

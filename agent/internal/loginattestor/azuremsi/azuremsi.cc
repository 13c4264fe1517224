/*
 * Turns a managed identity's access token into a login proof. New decodes and checks the settings
 * into a Config and builds an Attestor around it; tokens are asked for only in ProvideProof. With
 * no audience set, each proof takes two steps: ResolveTenantID obtains a management token and
 * ExtractTenantIDFromJWT reads the tenant from it, then the same credential asks for the token
 * that is sent. The tenant is not kept between proofs.
 */
#include "agent/internal/loginattestor/azuremsi/azuremsi.h"

#include "agent/internal/loginattestor/attestorconfig/attestorconfig.h"
#include "agent/internal/loginattestor/envelope/envelope.h"
#include "agent/internal/loginattestor/payload/payload.h"
#include "common/core/base64.h"
#include "protos/agent/v1/sessionapi/api.pb.h"

namespace kelto::azuremsi {
namespace {

constexpr char kType[] = "azure_msi";

struct Config {
  std::string Audience;
  std::string ClientID;
  std::string PrincipalID;
  std::string MSIID;
  void Bind(attestorconfig::Binder& b) {
    b.Text("audience", &Audience);
    b.Text("clientId", &ClientID);
    b.Text("object_id", &PrincipalID);
    b.Text("msi_res_id", &MSIID);
  }
  xerrors::Error Validate() const {
    // Each selector that is set counts as 1, so clientId with msi_res_id gives 1 + 0 + 1 = 2 and
    // is refused; none set gives 0 and passes.
    if (!ClientID.empty() + !PrincipalID.empty() + !MSIID.empty() > 1) {
      return xerrors::New("at most one of ClientID, PrincipalID (object_id), MSIID (msi_res_id) may be set");
    }
    return {};
  }
};

class Attestor final : public envelope::Attestor {
 public:
  Attestor(Config c, std::string base)
      : envelope::Attestor(kType),
        config_(std::move(c)),
        credential_({config_.ClientID, config_.PrincipalID, config_.MSIID}, std::move(base), std::chrono::seconds(5)),
        use_default_audience_(config_.Audience.empty()) {}

  xerrors::Error ProvideProof(const xcontext::Context& ctx, loginattestor::sessionapi::Proof* out) override {
    std::string audience = config_.Audience;
    if (use_default_audience_) {
      std::string tid;
      if (auto err = ResolveTenantID(ctx, &tid))
        return xerrors::Newf("resolve tenant ID for default audience: %w", err);
      audience = "api://" + tid + "/tavrino-server";
    }
    const std::string scope = audience.ends_with("/.default") ? audience : audience + "/.default";
    std::string token;
    if (auto err = credential_.GetToken(ctx, scope, &token)) return xerrors::Wrap(err, "get MSI token");
    payload::Writer w;
    w["token"] = token;
    return SealProof(w, "marshal attestation data", out);
  }

 private:
  xerrors::Error ResolveTenantID(const xcontext::Context& ctx, std::string* tid) const {
    std::string failures;
    for (const char* audience : kManagementAudiences) {
      std::string token;
      // These audiences end in "/" already, so only ".default" is added. A refusal moves on to the
      // next cloud, and its reason is kept for the final error.
      if (auto err = credential_.GetToken(ctx, std::string(audience) + ".default", &token)) {
        if (!failures.empty()) failures += "\n";
        failures += std::string(audience) + ": " + err.Message();
        continue;
      }
      // Once a cloud has issued a token, a bad one ends the search; later clouds are not asked.
      if (auto err = ExtractTenantIDFromJWT(token, tid)) {
        return xerrors::Newf("parse tenant ID from management token: %w", err);
      }
      return {};
    }
    return xerrors::Wrap(xerrors::New(failures), "failed to resolve tenant ID from all management audiences");
  }

  // Declared first because members are initialised in declaration order: the other two read
  // config_ after c has been moved into it.
  const Config config_;
  const azureapi::ManagedIdentityCredential credential_;
  const bool use_default_audience_;
};

}  // namespace

xerrors::Error ExtractTenantIDFromJWT(const std::string& token, std::string* tid) {
  const size_t a = token.find('.');
  // With no first dot, b becomes npos too, and the check below stops before using b + 1. "a.b.c.d"
  // gives a = 1, b = 3 and a third dot at 5, so it is refused.
  const size_t b = a == std::string::npos ? a : token.find('.', a + 1);
  if (b == std::string::npos || token.find('.', b + 1) != std::string::npos) {
    return xerrors::New("malformed JWT: expected 3 parts");
  }
  std::string raw;
  if (!core::Base64URLDecode(token.substr(a + 1, b - a - 1), &raw)) {
    return xerrors::Wrap(xerrors::New("illegal base64 data"), "decode JWT payload");
  }
  nlohmann::json claims;
  if (payload::Parse(raw, &claims) || !claims.is_object()) {
    return xerrors::Newf("unmarshal JWT payload: %w", xerrors::New("invalid character in JSON object"));
  }
  const auto* t = payload::Member(claims, "tid");
  // Must come before get_ref, which throws on a value that is not a string. Null passes on to be
  // reported like an absent or empty claim.
  if (t && !t->is_null() && !t->is_string()) {
    return xerrors::Newf("unmarshal JWT payload: %w",
                         xerrors::New("json: cannot unmarshal into field tid of type string"));
  }
  if (!t || t->is_null() || t->get_ref<const std::string&>().empty()) return xerrors::New("tid claim is empty");
  *tid = t->get<std::string>();
  return {};
}

xerrors::Error New(const nlohmann::json& settings, std::shared_ptr<loginattestor::LoginAttestor>* out,
                   std::string imds_base_url) {
  Config c;
  if (auto err = attestorconfig::ParseAndValidate(settings, &c)) return xerrors::Newf("decode config: %w", err);
  *out = std::make_shared<Attestor>(std::move(c), std::move(imds_base_url));
  return {};
}

}  // namespace kelto::azuremsi

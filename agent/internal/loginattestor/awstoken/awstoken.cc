/*
 * Proves the agent's AWS identity with a web identity token from STS, reusing the sealed proof
 * until shortly before the token expires. New validates the settings, fills in defaults and picks
 * the STS client; ProvideProof then answers from the cache or asks STS. The cache is the only
 * state that changes after construction, and mu_ guards it.
 */
#include "agent/internal/loginattestor/awstoken/awstoken.h"

#include <map>
#include <mutex>

#include "agent/internal/loginattestor/attestorconfig/attestorconfig.h"
#include "agent/internal/loginattestor/envelope/envelope.h"
#include "protos/agent/v1/sessionapi/api.pb.h"

namespace kelto::awstoken {
namespace {

constexpr char kType[] = "aws_token";
// A token expiring at 12:05:00 is reused only before 12:04:30, which leaves the receiver time to
// check it.
constexpr auto kReuseMargin = std::chrono::seconds(30);

struct Config {
  std::string Audience;
  std::string SigningAlgorithm;
  std::map<std::string, std::string> RequestTags;
  void Bind(attestorconfig::Binder& b) {
    b.Text("audience", &Audience);
    b.Text("signingAlgorithm", &SigningAlgorithm);
    b.TextMap("requestTags", &RequestTags);
  }
  xerrors::Error Validate() const {
    // An empty algorithm passes because New replaces it with ES384 after validation.
    if (!SigningAlgorithm.empty() && SigningAlgorithm != "ES384" && SigningAlgorithm != "RS256") {
      return xerrors::Newf("unsupported signing algorithm %q: must be %q or %q", SigningAlgorithm, "ES384", "RS256");
    }
    return {};
  }
};

class Attestor final : public envelope::Attestor {
 public:
  Attestor(Config c, std::shared_ptr<awsapi::STSClient> sts, clock::Clock clk)
      : envelope::Attestor(kType), config_(std::move(c)), sts_(std::move(sts)), clock_(clk) {}

  xerrors::Error ProvideProof(const xcontext::Context& ctx, loginattestor::sessionapi::Proof* out) override {
    {
      // The lock covers only the cache and not the STS call, so callers that find no fresh proof
      // at the same moment each request one, and the last to store it wins.
      std::lock_guard lock(mu_);
      if (cache_ && clock_.Now() < cache_->expires_at - kReuseMargin) {
        *out = *cache_->proof;
        return {};
      }
    }
    awsapi::GetWebIdentityTokenInput in;
    in.audience = {config_.Audience};
    in.signing_algorithm = config_.SigningAlgorithm;
    // RequestTags is an ordered map, so the tags go out in key order whatever their order in the
    // settings.
    for (const auto& [k, v] : config_.RequestTags) in.tags.emplace_back(k, v);
    awsapi::GetWebIdentityTokenOutput resp;
    if (auto err = sts_->GetWebIdentityToken(ctx, in, &resp)) {
      return xerrors::Wrap(err, "unable to get web identity token");
    }
    // An empty element carries no token either: there is nothing to prove.
    if (!resp.web_identity_token || resp.web_identity_token->empty()) {
      return xerrors::New("STS returned nil web identity token");
    }
    auto proof = std::make_shared<loginattestor::sessionapi::Proof>();
    SealProof(std::move(*resp.web_identity_token), proof.get());
    // Without an expiry there is no telling how long the proof holds, so it is not cached and the
    // next call asks STS again.
    if (resp.expiration) {
      std::lock_guard lock(mu_);
      cache_ = Cached{proof, *resp.expiration};
    }
    *out = *proof;
    return {};
  }

 private:
  struct Cached {
    std::shared_ptr<const loginattestor::sessionapi::Proof> proof;
    std::chrono::system_clock::time_point expires_at;
  };

  const Config config_;
  const std::shared_ptr<awsapi::STSClient> sts_;
  const clock::Clock clock_;
  std::mutex mu_;
  std::optional<Cached> cache_;
};

}  // namespace

xerrors::Error New(const nlohmann::json& settings, std::shared_ptr<loginattestor::LoginAttestor>* out, Options opts) {
  Config c;
  if (auto err = attestorconfig::ParseAndValidate(settings, &c)) return xerrors::Newf("parse config: %w", err);
  if (c.Audience.empty()) c.Audience = "urn:tavrino:security:server";
  if (c.SigningAlgorithm.empty()) c.SigningAlgorithm = "ES384";
  // A client passed in the options is used as it is, and no AWS configuration is loaded.
  std::shared_ptr<awsapi::STSClient> sts = opts.sts;
  if (!sts) {
    awsapi::Config cfg;
    if (auto err = awsapi::LoadDefaultConfig(opts.env, opts.clock, &cfg))
      return xerrors::Wrap(err, "loading AWS config");
    // The request signature names a region, so one is needed even when the configuration gives
    // none.
    if (cfg.region.empty()) cfg.region = "us-east-1";
    sts = awsapi::NewSTSClient(std::move(cfg));
  }
  *out = std::make_shared<Attestor>(std::move(c), std::move(sts), opts.clock);
  return {};
}

}  // namespace kelto::awstoken

/*
 * Proves the agent's identity with a token fetched anew for each proof. New decodes the settings
 * and fills in defaults; ProvideProof then makes one GET to the metadata server and seals the
 * response body as the "token" member. Config and client are const after construction, so calls
 * share no changing state.
 */
#include "agent/internal/loginattestor/gcpiit/gcpiit.h"

#include "agent/internal/loginattestor/attestorconfig/attestorconfig.h"
#include "agent/internal/loginattestor/envelope/envelope.h"
#include "agent/internal/loginattestor/payload/payload.h"
#include "common/core/format.h"
#include "common/httpclient/client.h"
#include "protos/agent/v1/sessionapi/api.pb.h"

namespace kelto::gcpiit {
namespace {

constexpr char kType[] = "gcp_iit";
constexpr char kAudience[] = "urn:tavrino:security:server";

// Both settings may be empty, so Validate has nothing to refuse; New replaces empty values.
struct Config {
  std::string IdentityTokenHost;
  std::string ServiceAccount;
  void Bind(attestorconfig::Binder& b) {
    b.Text("identityTokenHost", &IdentityTokenHost);
    b.Text("serviceAccount", &ServiceAccount);
  }
  xerrors::Error Validate() const { return {}; }
};

// The body limit is 1 << 20 = 1048576 bytes; a response one byte longer fails the fetch instead of
// being cut short.
httpclient::Options ClientOptions() {
  httpclient::Options o;
  o.timeout = std::chrono::seconds(5);
  o.connect_timeout = std::chrono::seconds(5);
  o.max_response_bytes = 1 << 20;
  return o;
}

class Attestor final : public envelope::Attestor {
 public:
  explicit Attestor(Config c) : envelope::Attestor(kType), config_(std::move(c)), http_(ClientOptions()) {}

  // When the fetch fails, its error is returned as it is and out is left untouched.
  xerrors::Error ProvideProof(const xcontext::Context& ctx, loginattestor::sessionapi::Proof* out) override {
    std::string token;
    if (auto err = FetchIdentityToken(ctx, &token)) return err;
    payload::Writer w;
    w["token"] = token;
    return SealProof(w, "marshal attestation data", out);
  }

 private:
  xerrors::Error FetchIdentityToken(const xcontext::Context& ctx, std::string* token) const {
    // The parts go in as configured, unescaped: the host may carry a port
    // and the account is a name or an e-mail-style address.
    httpclient::Request req;
    req.url =
        core::Sprintf("http://%s/computeMetadata/v1/instance/service-accounts/%s/identity?audience=%s&format=full",
                      config_.IdentityTokenHost, config_.ServiceAccount, kAudience);
    // The metadata server refuses requests that lack this header.
    req.headers = {{"Metadata-Flavor", "Google"}};
    httpclient::Response resp;
    if (auto err = http_.Do(ctx, req, &resp)) {
      // An oversized body gets its own text, because the server did answer; other failures, such
      // as a timeout or a dropped connection, read as a failed fetch.
      if (xerrors::Is(err, httpclient::ErrResponseTooLarge()))
        return xerrors::Newf("read identity token response: %w", err);
      return xerrors::Wrap(err, "fetch identity token");
    }
    // The client reports a 404 or 500 as a completed request, so the status has to be checked
    // before the body is taken for a token. The body itself is not inspected: an empty one gives
    // an empty token.
    if (resp.status != 200) return xerrors::Newf("unexpected status fetching identity token: %d", resp.status);
    *token = std::move(resp.body);
    return {};
  }

  const Config config_;
  const httpclient::Client http_;
};

}  // namespace

xerrors::Error New(const nlohmann::json& settings, std::shared_ptr<loginattestor::LoginAttestor>* out) {
  Config c;
  if (auto err = attestorconfig::ParseAndValidate(settings, &c)) return xerrors::Newf("parse config: %w", err);
  // Runs after decoding, so a setting given as "" gets the default just like an absent one.
  if (c.IdentityTokenHost.empty()) c.IdentityTokenHost = kDefaultIdentityTokenHost;
  if (c.ServiceAccount.empty()) c.ServiceAccount = "default";
  *out = std::make_shared<Attestor>(std::move(c));
  return {};
}

}  // namespace kelto::gcpiit

#include "agent/internal/workloadattestor/jwtattestor/attestor.h"

#include <unistd.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "common/attributes/attributes.h"
#include "common/fileutil/fileutil.h"
#include "common/identityexchange/context.h"
#include "common/jwtclaims/expand.h"

namespace kelto::jwtattestor {
namespace {

class IdentityExchangeFetcher final : public JWTFetcher {
 public:
  xerrors::Error GetJWTFromInboundContext(const xcontext::Context& ctx, jwtverify::Token* out) const override {
    return identityexchange::JWTFetcher{}.GetJWTFromInboundContext(ctx, out);
  }
};

class attestor final : public workloadattestor::Attestor {
 public:
  attestor(std::shared_ptr<jwtverify::JWKProvider> provider, std::shared_ptr<const IssuerAllowListFetcher> allow_list,
           std::shared_ptr<const JWTFetcher> jwt, xlog::ContextLogger log, std::string audience, clock::Clock clk)
      : jwkProvider_(std::move(provider)),
        issuerAllowListFetcher_(std::move(allow_list)),
        jwtFetcher_(std::move(jwt)),
        log_(std::move(log)),
        audience_(std::move(audience)),
        clock_(std::move(clk)) {}

  std::string Name() const override { return "jwt"; }

  xerrors::Error Attest(const xcontext::Context& ctx, int pid, attribute::Attributes* out) override {
    out->clear();
    log_.Debug(ctx, "Starting JWT attestation", {xlog::Int("pid", pid)});
    jwtverify::Token token;
    if (auto err = jwtFetcher_->GetJWTFromInboundContext(ctx, &token)) {
      if (xerrors::Is(err, identityexchange::ErrNoIdentityExchangeToken())) {
        log_.Debug(ctx, "No JWT token found in context, skipping JWT attestation");
        return {};
      }
      return xerrors::Wrap(err, "failed to get JWT from context");
    }
    // The issuer, unverified, only to pick the allow-list entry.
    jwtverify::RegisteredClaims unverified;
    if (auto err = jwtverify::DecodeRegisteredClaims(token.payload, &unverified))
      return xerrors::Wrap(err, "failed to parse JWT claims");
    const std::string iss = unverified.issuer.value_or("");
    IssuerAllowList list;
    if (!issuerAllowListFetcher_->GetIssuerAllowList(&list))
      return xerrors::Newf("no trusted JWT issuers configured for this cluster (issuer: %q)", iss);
    std::optional<Issuer> entry = list.Contains(iss);
    if (!entry) return xerrors::Newf("token issuer is not in issuer allow list: %s", iss);
    if (!token.has_header) return xerrors::New("identity exchange jwt has no header");
    if (token.kid.empty()) return xerrors::New("identity exchange jwt header has no kid");

    const bool by_jwks = !entry->jwks_uri.empty();
    jwtverify::RemoteKeyFinder finder(jwkProvider_.get(), by_jwks ? entry->jwks_uri : entry->issuer, by_jwks);
    std::vector<jwtverify::JWK> keys;
    if (auto err = finder.FindKeys(ctx, token.kid, &keys)) return xerrors::Newf("failed to get JWKS: %w", err);

    jwtverify::RegisteredClaims registered;
    nlohmann::json claims;
    jwtverify::Expected want{.audiences = {audience_}, .clock = clock_};
    if (auto err = jwtverify::VerifyWithKeys(token, keys, &registered, want, &claims))
      return xerrors::Wrap(err, "failed to validate claims");
    if (!registered.expiry) return xerrors::New("token missing exp claim");
    log_.Debug(ctx, "JWT claims validated", {xlog::Object("claims", registered)});

    attributes::BuildJWTBuilder build{attribute::Origin("jwt")};
    attribute::Attributes attrs;
    for (auto& [name, value] : claims.items()) {
      std::vector<jwtclaims::ExpandedAttr> expanded;
      if (auto err = jwtclaims::ExpandValue(name, value, &expanded))
        return xerrors::Newf("failed to expand claim %q: %w", name, err);
      for (const auto& e : expanded) {
        attrs.push_back(build.Claim(e.Name, e.Value));
        log_.Debug(ctx, "Adding claim to attributes", {xlog::String("claimName", e.Name)});
      }
    }
    *out = std::move(attrs);
    return {};
  }

 private:
  std::shared_ptr<jwtverify::JWKProvider> jwkProvider_;
  std::shared_ptr<const IssuerAllowListFetcher> issuerAllowListFetcher_;
  std::shared_ptr<const JWTFetcher> jwtFetcher_;
  xlog::ContextLogger log_;
  std::string audience_;
  clock::Clock clock_;
};

// The default transport trusting the system's roots plus every certificate
// of the PEM file at path (read once, now).
xerrors::Error transportWithRootCAs(const std::string& path, std::shared_ptr<const jwkscache::RoundTripper>* out) {
  std::string pem;
  if (auto err = fileutil::ReadFile(path, &pem)) return xerrors::Wrap(err, "failed to read root CA file");
  // The system's roots, then the file's: a custom root list replaces the
  // system's in the client, so both go in.
  std::string roots;
  const char* system_file = X509_get_default_cert_file();
  if (access(system_file, F_OK) == 0) {  // a host without a bundle has no system roots
    if (auto err = fileutil::ReadFile(system_file, &roots)) return xerrors::Wrap(err, "failed to load system root CAs");
  }
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    BIO* o = BIO_new(BIO_s_mem());
    if (PEM_write_bio_X509(o, cert) == 1) {
      char* data = nullptr;
      long len = BIO_get_mem_data(o, &data);
      roots.append("\n").append(data, static_cast<size_t>(len));
      ++added;
    }
    BIO_free(o);
    X509_free(cert);
  }
  BIO_free(bio);
  if (added == 0) return xerrors::New("failed to load ca certs from pem");
  httpclient::Options opts;
  opts.tls.ca_pem = std::move(roots);
  *out = jwkscache::NewClientTransport(std::move(opts));
  return {};
}

}  // namespace

std::shared_ptr<const JWTFetcher> NewIdentityExchangeFetcher() { return std::make_shared<IdentityExchangeFetcher>(); }

xerrors::Error New(const xcontext::Context&, const Settings& settings,
                   std::shared_ptr<const IssuerAllowListFetcher> allow_list, std::shared_ptr<const JWTFetcher> jwt,
                   xlog::ContextLogger log, std::unique_ptr<workloadattestor::Attestor>* out) {
  std::vector<jwkscache::Option> opts{jwkscache::WithClock(settings.clock)};
  if (!settings.root_ca_path.empty()) {
    std::shared_ptr<const jwkscache::RoundTripper> transport;
    if (auto err = transportWithRootCAs(settings.root_ca_path, &transport))
      return xerrors::Newf("failed to create http transport with additional root CAs: %w", err);
    opts.push_back(jwkscache::WithHTTPTransport(transport));
  }
  opts.insert(opts.end(), settings.manager_options.begin(), settings.manager_options.end());
  std::shared_ptr<jwtverify::JWKProvider> manager = jwkscache::NewJWKManager(log, opts);
  return NewWithProvider(std::move(manager), std::move(allow_list), std::move(jwt), std::move(log),
                         settings.expected_audience, settings.clock, out);
}

xerrors::Error NewWithProvider(std::shared_ptr<jwtverify::JWKProvider> provider,
                               std::shared_ptr<const IssuerAllowListFetcher> allow_list,
                               std::shared_ptr<const JWTFetcher> jwt, xlog::ContextLogger log,
                               std::string expected_audience, clock::Clock clk,
                               std::unique_ptr<workloadattestor::Attestor>* out) {
  if (!provider) return xerrors::New("jwk provider cannot be nil");
  if (!jwt) return xerrors::New("jwt fetcher cannot be nil");
  if (!allow_list) return xerrors::New("issuer allow list fetcher cannot be nil");
  *out = std::make_unique<attestor>(std::move(provider), std::move(allow_list), std::move(jwt), std::move(log),
                                    std::move(expected_audience), std::move(clk));
  return {};
}

}  // namespace kelto::jwtattestor

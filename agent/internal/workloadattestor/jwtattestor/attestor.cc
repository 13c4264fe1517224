/*
 * Turns the token a call carries into attributes. Create completes the configuration, building a
 * key manager when no provider was given. Attest then works through one call: the fetcher parses
 * the token, its still unverified issuer selects an allow-list entry, that entry says where the
 * keys are, and the claims handed back by verification are expanded. A token from an unlisted
 * issuer is refused before any key lookup. The result is assigned in one step at the end, so an
 * error leaves the output empty.
 */
#include "agent/internal/workloadattestor/jwtattestor/attestor.h"

#include <unistd.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "agent/internal/attributes/attributes.h"
#include "common/fileutil/fileutil.h"
#include "agent/internal/jwtclaims/expand.h"
#include "common/grpcruntime/metadata.h"
#include "common/pemutil/openssl.h"

namespace kelto::jwtattestor {

// Attest singles this error out with xerrors::Is and ends in success without attributes, so a
// fetcher must return it for an absent token, not for a malformed one.
const xerrors::Error& ErrNoIdentityExchangeToken() {
  static const xerrors::Error e = xerrors::Sentinel("no identity exchange token found in context");
  return e;
}

namespace {

class IdentityExchangeFetcher final : public JWTFetcher {
 public:
  xerrors::Error GetJWTFromInboundContext(const xcontext::Context& ctx, jwtverify::Token* out) const override {
    const grpcruntime::Metadata* md = grpcruntime::IncomingMetadata(ctx);
    if (!md) return ErrNoIdentityExchangeToken();
    auto value = md->First(kIdentityExchangeMetadataKey);
    // A key that is present with an empty value gets past this check and fails in parsing, so it
    // is an error and not a skip.
    if (!value) return ErrNoIdentityExchangeToken();
    if (auto err = jwtverify::ParseSigned(*value, jwtverify::AllowedAlgorithms(), out))
      return xerrors::Wrap(err, "failed to parse identity exchange token as JWT");
    return {};
  }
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
  // The BIO reads pem's own memory without copying it, so pem must stay alive and unchanged until
  // the loop ends.
  const pemutil::Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  int added = 0;
  while (bio) {
    const pemutil::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    // Writing each certificate out again passes on just the certificate, without text or other PEM
    // blocks around it in the file.
    const pemutil::Owned<BIO> o(BIO_new(BIO_s_mem()));
    if (o && PEM_write_bio_X509(o.get(), cert.get()) == 1) {
      char* data = nullptr;
      long len = BIO_get_mem_data(o.get(), &data);
      // data points into the BIO's buffer, which is freed at the end of this round, so it is
      // copied here. The newline keeps a BEGIN line from joining a bundle that lacks a final one.
      roots.append("\n").append(data, static_cast<size_t>(len));
      ++added;
    }
  }
  if (added == 0) return xerrors::New("failed to load ca certs from pem");
  httpclient::Options opts;
  opts.tls.ca_pem = std::move(roots);
  *out = jwkscache::NewClientTransport(std::move(opts));
  return {};
}

}  // namespace

std::shared_ptr<const JWTFetcher> NewIdentityExchangeFetcher() {
  return std::make_shared<IdentityExchangeFetcher>();
}

xerrors::Error Attestor::Create(const xcontext::Context&, Config cfg, std::unique_ptr<Attestor>* out) {
  if (!cfg.Fetcher) return xerrors::New("jwt fetcher cannot be nil");
  if (!cfg.AllowList) return xerrors::New("issuer allow list fetcher cannot be nil");
  // A given Provider leaves RootCAPath and ManagerOptions unused; Clock still serves Attest.
  if (!cfg.Provider) {
    std::vector<jwkscache::Option> opts{jwkscache::WithClock(cfg.Clock)};
    if (!cfg.RootCAPath.empty()) {
      std::shared_ptr<const jwkscache::RoundTripper> transport;
      if (auto err = transportWithRootCAs(cfg.RootCAPath, &transport))
        return xerrors::Newf("failed to create http transport with additional root CAs: %w", err);
      opts.push_back(jwkscache::WithHTTPTransport(transport));
    }
    opts.insert(opts.end(), cfg.ManagerOptions.begin(), cfg.ManagerOptions.end());
    cfg.Provider = jwkscache::NewJWKManager(cfg.Log, opts);
  }
  out->reset(new Attestor(std::move(cfg)));
  return {};
}

xerrors::Error Attestor::Attest(const xcontext::Context& ctx, int pid, attribute::Attributes* out) {
  out->clear();
  config_.Log.Debug(ctx, "Starting JWT attestation", {xlog::Int("pid", pid)});
  jwtverify::Token token;
  if (auto err = config_.Fetcher->GetJWTFromInboundContext(ctx, &token)) {
    if (xerrors::Is(err, ErrNoIdentityExchangeToken())) {
      config_.Log.Debug(ctx, "No JWT token found in context, skipping JWT attestation");
      return {};
    }
    return xerrors::Wrap(err, "failed to get JWT from context");
  }
  // The issuer, unverified, only to pick the allow-list entry.
  jwtverify::RegisteredClaims unverified;
  if (auto err = jwtverify::DecodeRegisteredClaims(token.payload, &unverified))
    return xerrors::Wrap(err, "failed to parse JWT claims");
  const std::string iss = unverified.issuer.value_or("");
  // Asked anew on each call, so a changed list applies from the next token on.
  IssuerAllowList list;
  if (!config_.AllowList->GetIssuerAllowList(&list))
    return xerrors::Newf("no trusted JWT issuers configured for this cluster (issuer: %q)", iss);
  std::optional<Issuer> entry = list.Contains(iss);
  if (!entry) return xerrors::Newf("token issuer is not in issuer allow list: %s", iss);
  if (!token.has_header) return xerrors::New("identity exchange jwt has no header");
  if (token.kid.empty()) return xerrors::New("identity exchange jwt header has no kid");

  // With a jwks_uri the keys come straight from that address; without one the finder starts from
  // the issuer and its discovery document, which costs one request more.
  const bool by_jwks = !entry->jwks_uri.empty();
  jwtverify::RemoteKeyFinder finder(config_.Provider.get(), by_jwks ? entry->jwks_uri : entry->issuer, by_jwks);
  std::vector<jwtverify::JWK> keys;
  if (auto err = finder.FindKeys(ctx, token.kid, &keys)) return xerrors::Newf("failed to get JWKS: %w", err);

  jwtverify::RegisteredClaims registered;
  nlohmann::json claims;
  // No issuer is given here because it was already matched, from this same token's payload.
  jwtverify::Expected want{.audiences = {config_.ExpectedAudience}, .clock = config_.Clock};
  if (auto err = jwtverify::VerifyWithKeys(token, keys, &registered, want, &claims))
    return xerrors::Wrap(err, "failed to validate claims");
  // Verification lets a token without exp through, so without this line such a token would never
  // run out.
  if (!registered.expiry) return xerrors::New("token missing exp claim");
  config_.Log.Debug(ctx, "JWT claims validated", {xlog::Object("claims", registered)});

  attributes::BuildJWTBuilder build{attribute::Origin("jwt")};
  attribute::Attributes attrs;
  // json objects iterate in key order, so attributes come out sorted by claim name. One claim that
  // fails to expand discards them all.
  for (auto& [name, value] : claims.items()) {
    // One claim may give several attributes or none: groups [a, b] gives two, null or an empty
    // list gives none.
    std::vector<jwtclaims::ExpandedAttr> expanded;
    if (auto err = jwtclaims::ExpandValue(name, value, &expanded))
      return xerrors::Newf("failed to expand claim %q: %w", name, err);
    for (const auto& e : expanded) {
      attrs.push_back(build.Claim(e.Name, e.Value));
      config_.Log.Debug(ctx, "Adding claim to attributes", {xlog::String("claimName", e.Name)});
    }
  }
  *out = std::move(attrs);
  return {};
}

}  // namespace kelto::jwtattestor

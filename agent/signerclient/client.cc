/*
 * Asks the central signer for JWT, WIT and X.509 SVIDs on behalf of the workload that an attestor
 * report describes. A mint builds its request from the report, sends it through the injected
 * session function and checks the answer before writing the caller's output. The WIT and X.509
 * mints keep building and checking in separate helpers, which their blocking and callback forms
 * share. In reflector mode the X.509 mint also sends the private key and uses the key that comes
 * back. Issuing certificates are shared between mints through a locked cache, the only client
 * state that changes after construction.
 */
#include "agent/signerclient/client.h"

#include <map>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "agent/signerclient/attributes.h"
#include "common/x509util/x509util.h"
#include "protos/agent/v1/agentapi/api.pb.h"

namespace kelto::signerclient {

google::protobuf::RepeatedPtrField<agentapi::Attribute> AttributesToProto(const attribute::Attributes& attrs) {
  google::protobuf::RepeatedPtrField<agentapi::Attribute> out;
  // An upper bound: attributes skipped below leave the list shorter than this.
  out.Reserve(static_cast<int>(attrs.size()));
  for (const auto& a : attrs) {
    // The name check also protects the code below, since front() and begin() + 1 need at least one
    // segment.
    if (a.origin.empty() || a.name.empty()) continue;
    agentapi::Attribute* pb = out.Add();
    pb->set_origin(a.origin.String());
    pb->mutable_name()->Add(a.name.begin(), a.name.end());
    pb->set_value(a.value);
    // Older readers know a name as its first segment plus the rest as a
    // TOML dotted key.
    pb->set_deprecated_origin(a.name.front());
    // For a name of the segments "a", "b" and "c", the deprecated origin is "a" and this key is
    // "b.c".
    pb->set_deprecated_key(attribute::Name(std::vector<std::string>(a.name.begin() + 1, a.name.end())).String());
  }
  return out;
}

google::protobuf::RepeatedPtrField<agentapi::AttributeName> AttributeNamesToProto(const attribute::Names& names) {
  google::protobuf::RepeatedPtrField<agentapi::AttributeName> out;
  for (const auto& n : names) {
    if (n.empty()) continue;
    out.Add()->mutable_name()->Add(n.begin(), n.end());
  }
  return out;
}

// Refuses one combination, reflector mode on with TLS off; the other three pass. NewClient does
// not make this check itself, so the code that knows both settings has to call it.
xerrors::Error CheckReflectorTransport(bool reflector_enabled, bool tls_enabled) {
  if (reflector_enabled && !tls_enabled) {
    return xerrors::New(
        "reflector mode requires TLS to the central service: workload private keys would be sent unencrypted");
  }
  return {};
}

namespace {

// Whether a key can sign: only RSA, ECDSA and Ed25519 keys make SVID keys.
bool CanSign(const EVP_PKEY* key) {
  // Key agreement types such as X25519 reach the default and are refused. So are RSA-PSS keys,
  // which OpenSSL gives an identifier of their own.
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_EC:
    case EVP_PKEY_ED25519:
      return true;
    default:
      return false;
  }
}

// Parsed issuing certificates by their exact DER. The chain after the leaf is
// the same for every mint of one signing key set, and OpenSSL 3.0 takes about
// as long to parse a certificate as to generate a P-256 key; certificates are
// never changed once parsed, so mints share them.
class IssuerCache {
 public:
  // Looks up under the lock, parses without it and locks again to store, so a slow parse does not
  // hold up mints whose issuers are already cached. Two threads that miss on the same certificate
  // may both parse it; each then returns the copy it parsed.
  xerrors::Error Parse(const std::string& der, pemutil::CertPtr* out) {
    {
      std::lock_guard lk(mu_);
      if (auto it = certs_.find(der); it != certs_.end()) {
        *out = it->second;
        return {};
      }
    }
    pemutil::CertPtr cert;
    // A failure returns before anything is stored, so bad bytes take up no entry and leave the
    // output as it was.
    if (auto err = x509util::ParseCertificateDER(der, &cert)) return err;
    std::lock_guard lk(mu_);
    // A new signing chain replaces the old ones.
    if (certs_.size() >= kMaxEntries) certs_.clear();
    // Does nothing if another thread has stored the same DER since the lookup. The map gets a copy
    // because cert itself is moved to the caller next.
    certs_.emplace(der, cert);
    *out = std::move(cert);
    return {};
  }

 private:
  // With 16 certificates held, storing another empties the map first, leaving just the new one.
  // Issuers still in use are parsed once more and come back.
  static constexpr size_t kMaxEntries = 16;
  // Guards certs_ and must be held for every access to it. std::lock_guard takes it in two
  // separate scopes in Parse, as the mutex is not recursive.
  std::mutex mu_;
  std::map<std::string, pemutil::CertPtr> certs_;
};

// The certificates of a chain in order: the leaf parsed afresh, the issuers
// through the cache. The first that fails ends the parse with "parsing
// certificate" wrapping the parser's error.
xerrors::Error ParseChain(const google::protobuf::RepeatedPtrField<std::string>& raw, IssuerCache& issuers,
                          std::vector<pemutil::CertPtr>* out) {
  // Collected locally so that a failure part way through leaves the caller's vector alone. An
  // empty chain is no error here; X509Response refuses it.
  std::vector<pemutil::CertPtr> certs;
  certs.reserve(static_cast<size_t>(raw.size()));
  for (int i = 0; i < raw.size(); ++i) {
    pemutil::CertPtr cert;
    // Index 0 is the leaf, which differs from mint to mint. Caching it would fill the 16 entries
    // with certificates that are not asked for again and push out the issuers.
    auto err = i == 0 ? x509util::ParseCertificateDER(raw[i], &cert) : issuers.Parse(raw[i], &cert);
    if (err) return xerrors::Wrap(err, "parsing certificate");
    certs.push_back(std::move(cert));
  }
  *out = std::move(certs);
  return {};
}

// The blocking mints go through raw_client_ and the callback ones through start_client_, which may
// be empty; the callback forms then run the blocking mint and hand its result to done.
class SessionBackedClient final : public Client {
 public:
  // The no-wait flag tests start_client_ because the start parameter has been moved from by then.
  // This relies on start_client_ being declared before start_without_waiting_, since members are
  // initialised in declaration order.
  SessionBackedClient(xlog::ContextLogger log, WithSessionFunc raw, StartWithSessionFunc start, bool start_no_wait,
                      bool reflector)
      : log_(std::move(log)),
        raw_client_(std::move(raw)),
        start_client_(std::move(start)),
        start_without_waiting_(start_client_ && start_no_wait),
        reflector_enabled_(reflector) {}

  // The request is built and sent on the caller's thread; no login waits.
  bool StartsWithoutWaiting() const override { return start_without_waiting_; }

  // Writes id and token together after the last check, so a failed call leaves both as they were.
  xerrors::Error MintJWTSVID(const xcontext::Context& ctx, const std::vector<std::string>& audiences,
                             const attestor::Report& report, spiffe::ID* id, std::string* token) override {
    log_.Debug(ctx, "MintJWTSVID called",
               {xlog::Array("attributes", report.Attributes), xlog::Array("redactions", report.Redactions)});
    agentapi::MintJWTSVIDRequest req;
    req.mutable_audience()->Add(audiences.begin(), audiences.end());
    *req.mutable_workload_attributes() = AttributesToProto(report.Attributes);
    *req.mutable_redacted_workload_attributes() = AttributeNamesToProto(report.Redactions);
    agentapi::MintJWTSVIDResponse resp;
    if (auto err = Call(ctx, kMintJWTSVIDMethod, "MintJWTSVID RPC failed", req, &resp)) return err;
    // The region serves the log line alone. It may be empty, and it is logged before the checks,
    // so the line can also appear for an answer that is then refused.
    if (!resp.region().empty()) {
      log_.Info(ctx, "Received JWT-SVID", {xlog::String("deploymentName", resp.region())});
    }
    spiffe::ID parsed;
    if (auto err = spiffe::IDFromString(resp.svid().spiffe_id(), &parsed)) {
      return xerrors::Wrap(err, "invalid MintJWTSVID response: invalid SPIFFE ID");
    }
    // An empty token is no credential: handing it on as a success would give
    // the workload nothing it can present.
    if (resp.svid().token().empty()) return xerrors::New("invalid MintJWTSVID response: missing token");
    *id = std::move(parsed);
    *token = resp.svid().token();
    return {};
  }

  // A confirmation key that fails the checks in WITRequest ends the mint before a session is used.
  xerrors::Error MintWITSVID(const xcontext::Context& ctx, const spiffe::JWK& confirmation,
                             const attestor::Report& report, MintWITSVIDResult* out) override {
    agentapi::MintWITSVIDRequest req;
    if (auto err = WITRequest(ctx, confirmation, report, &req)) return err;
    agentapi::MintWITSVIDResponse resp;
    if (auto err = Call(ctx, kMintWITSVIDMethod, "MintWITSVID RPC failed", req, &resp)) return err;
    return WITResponse(ctx, resp, out);
  }

  // When there is no start function or the request cannot be built, done runs on the caller's
  // thread before this returns, so the caller must not hold a lock that done needs. The callback
  // keeps this and out as plain pointers: both must stay valid until done has run.
  void StartMintWITSVID(const xcontext::Context& ctx, const spiffe::JWK& confirmation, const attestor::Report& report,
                        MintWITSVIDResult* out, std::function<void(xerrors::Error)> done) override {
    if (!start_client_) return done(MintWITSVID(ctx, confirmation, report, out));
    // Request and response live on the heap because the RPC may finish after this function has
    // returned.
    auto req = std::make_shared<agentapi::MintWITSVIDRequest>();
    if (auto err = WITRequest(ctx, confirmation, report, req.get())) return done(err);
    auto resp = std::make_shared<agentapi::MintWITSVIDResponse>();
    StartCall(ctx, kMintWITSVIDMethod, "MintWITSVID RPC failed", req, resp,
              [this, ctx, req, resp, out, done = std::move(done)](xerrors::Error err) {
                // WITResponse fills out before done is called. After a failed RPC it does not run,
                // and out stays as it was.
                done(err ? err : WITResponse(ctx, *resp, out));
              });
  }

  // Follows the same rules for done and out as StartMintWITSVID. The callback also holds on to the
  // key, which X509Response needs to compare with the leaf and to place in the SVID.
  void StartMintX509SVID(const xcontext::Context& ctx, const pemutil::KeyPtr& key, const attestor::Report& report,
                         MintX509SVIDResult* out, std::function<void(xerrors::Error)> done) override {
    if (!start_client_) return done(MintX509SVID(ctx, key, report, out));
    auto req = std::make_shared<agentapi::MintX509SVIDRequest>();
    if (auto err = X509Request(ctx, key, report, req.get())) return done(err);
    auto resp = std::make_shared<agentapi::MintX509SVIDResponse>();
    StartCall(ctx, kMintX509SVIDMethod, "MintX509SVID RPC failed", req, resp,
              [this, ctx, key, req, resp, out, done = std::move(done)](xerrors::Error err) {
                // Uses the same outer text as the blocking form, so a failure reads alike
                // whichever way the mint was started.
                if (err) return done(xerrors::Newf("failed to execute MintX509SVID on the signer: %w", err));
                done(X509Response(ctx, key, *resp, out));
              });
  }

 private:
  xerrors::Error WITRequest(const xcontext::Context& ctx, const spiffe::JWK& confirmation,
                            const attestor::Report& report, agentapi::MintWITSVIDRequest* req) const {
    log_.Debug(ctx, "MintWITSVID called",
               {xlog::Array("attributes", report.Attributes), xlog::Array("redactions", report.Redactions)});
    // The null test must come first, as the other two use the key. Refusing a private key before
    // MarshalJWK runs keeps private material out of the request.
    if (!confirmation.Key || spiffe::HasPrivateKey(confirmation.Key.get()) || !CanSign(confirmation.Key.get())) {
      return xerrors::New("confirmation JWK must be a public key");
    }
    if (confirmation.Algorithm.empty()) return xerrors::New("confirmation JWK must include an algorithm");
    std::string jwk;
    if (auto err = spiffe::MarshalJWK(confirmation, &jwk)) {
      return xerrors::Wrap(err, "failed to marshal confirmation JWK");
    }
    req->set_confirmation_jwk(std::move(jwk));
    *req->mutable_workload_attributes() = AttributesToProto(report.Attributes);
    *req->mutable_redacted_workload_attributes() = AttributeNamesToProto(report.Redactions);
    return {};
  }

  xerrors::Error WITResponse(const xcontext::Context& ctx, const agentapi::MintWITSVIDResponse& resp,
                             MintWITSVIDResult* out) const {
    if (!resp.region().empty()) {
      log_.Info(ctx, "Received WIT-SVID", {xlog::String("deploymentName", resp.region())});
    }
    spiffe::ID parsed;
    if (auto err = spiffe::IDFromString(resp.svid().spiffe_id(), &parsed)) {
      return xerrors::Wrap(err, "invalid MintWITSVID response: invalid SPIFFE ID");
    }
    // An unset protobuf integer reads as 0, so this catches a missing expiry as well as a negative
    // one.
    if (resp.svid().expires_at() <= 0) return xerrors::New("invalid MintWITSVID response: missing expiry");
    if (resp.svid().token().empty()) return xerrors::New("invalid MintWITSVID response: missing token");
    // All checks are done by this point, so out is either filled completely or not touched.
    out->ID = std::move(parsed);
    out->Token = resp.svid().token();
    out->KeySetID = resp.key_set_id();
    // The expiry counts seconds since the Unix epoch: 60 becomes one minute past it.
    out->ExpiresAt = std::chrono::system_clock::from_time_t(static_cast<time_t>(resp.svid().expires_at()));
    return {};
  }

 public:
  // The key stays with the caller and is used twice: its public half goes into the request, and
  // the answer's leaf is compared with it unless a reflector returns another key.
  xerrors::Error MintX509SVID(const xcontext::Context& ctx, const pemutil::KeyPtr& key, const attestor::Report& report,
                              MintX509SVIDResult* out) override {
    agentapi::MintX509SVIDRequest req;
    if (auto err = X509Request(ctx, key, report, &req)) return err;
    agentapi::MintX509SVIDResponse resp;
    if (auto err = Call(ctx, kMintX509SVIDMethod, "MintX509SVID RPC failed", req, &resp)) {
      return xerrors::Newf("failed to execute MintX509SVID on the signer: %w", err);
    }
    return X509Response(ctx, key, resp, out);
  }

 private:
  xerrors::Error X509Request(const xcontext::Context& ctx, const pemutil::KeyPtr& key, const attestor::Report& report,
                             agentapi::MintX509SVIDRequest* req) const {
    log_.Debug(ctx, "MintX509SVID called",
               {xlog::Array("attributes", report.Attributes), xlog::Array("redactions", report.Redactions)});
    // Marshals straight into the request field. That can leave a partly built request on failure,
    // which the callers drop without sending.
    if (auto err = x509util::MarshalPKIXPublicKey(key.get(), req->mutable_pkix()->mutable_data())) {
      return xerrors::Wrap(err, "failed to marshal public key");
    }
    *req->mutable_workload_attributes() = AttributesToProto(report.Attributes);
    *req->mutable_redacted_workload_attributes() = AttributeNamesToProto(report.Redactions);
    // The only place where the private key is put into a message. CheckReflectorTransport exists
    // because of this branch.
    if (reflector_enabled_) {
      if (auto err = x509util::MarshalPKCS8PrivateKey(key.get(), req->mutable_private_key()->mutable_data())) {
        return xerrors::Wrap(err, "failed to marshal private key");
      }
    }
    return {};
  }

  // The checked answer; issuing certificates go through the cache.
  xerrors::Error X509Response(const xcontext::Context& ctx, const pemutil::KeyPtr& key,
                              const agentapi::MintX509SVIDResponse& resp, MintX509SVIDResult* out) {
    if (!resp.region().empty()) {
      log_.Info(ctx, "Received X509-SVID", {xlog::String("deploymentName", resp.region())});
    }
    spiffe::ID id;
    if (auto err = spiffe::IDFromString(resp.svid().spiffe_id(), &id)) {
      return xerrors::Wrap(err, "invalid MintX509SVID response: invalid SPIFFE ID");
    }
    std::vector<pemutil::CertPtr> certs;
    // ParseChain keeps the signer's order, so the leaf is at the front for the key comparison
    // below.
    if (auto err = ParseChain(resp.svid().cert_chain(), issuers_, &certs)) {
      return xerrors::Newf("invalid MintX509SVID response: invalid cert chain: %w", err);
    }
    // In reflector mode the returned key is the one used, and a reflector may
    // return a key pair of its own making.
    pemutil::KeyPtr private_key = key;
    if (reflector_enabled_) {
      if (auto err = ReturnedKey(resp, &private_key)) {
        return xerrors::Wrap(err, "invalid MintX509SVID response: invalid private key");
      }
    }
    // The SVID is only of use when its leaf certifies the key the agent
    // holds for it.
    if (certs.empty()) return xerrors::New("invalid MintX509SVID response: empty cert chain");
    // Compares public halves, so a full key pair can be held against a certificate's key.
    // EVP_PKEY_eq answers 1 for a match, 0 for a difference and a negative number for different or
    // unsupported types; a plain truth test would take the negative ones for a match. front()
    // relies on the empty chain having been refused just before.
    if (EVP_PKEY_eq(X509_get0_pubkey(certs.front().get()), private_key.get()) != 1) {
      return xerrors::New(reflector_enabled_
                              ? "invalid MintX509SVID response: leaf certificate does not certify the returned "
                                "private key"
                              : "invalid MintX509SVID response: leaf certificate does not certify the submitted "
                                "public key");
    }
    // First write to out: every failure above leaves the caller's result unchanged.
    out->SVID.ID = std::move(id);
    out->SVID.Certificates = std::move(certs);
    out->SVID.PrivateKey = std::move(private_key);
    out->KeySetID = resp.key_set_id();
    return {};
  }

  // The reflected key: present, PKCS #8 and able to sign. Whether the leaf
  // certifies it is checked with the chain.
  static xerrors::Error ReturnedKey(const agentapi::MintX509SVIDResponse& resp, pemutil::KeyPtr* out) {
    // Tests for presence, so an absent key gets its own message and does not show up as a parse
    // error on empty bytes.
    if (!resp.has_private_key()) return xerrors::New("missing private key");
    pemutil::KeyPtr key;
    if (auto err = x509util::ParsePKCS8PrivateKey(resp.private_key().data(), &key)) return err;
    if (!CanSign(key.get())) {
      // OpenSSL may have no name for the type and return null, which must not reach the %s below.
      const char* type = EVP_PKEY_get0_type_name(key.get());
      return xerrors::Newf("a %s key cannot sign", type ? type : "unknown");
    }
    *out = std::move(key);
    return {};
  }

  // One unary call through WithSession; the response of the last attempt
  // is the one kept.
  xerrors::Error Call(const xcontext::Context& ctx, const char* method, std::string_view failure,
                      const google::protobuf::Message& req, google::protobuf::Message* resp) const {
    // The session function may run this more than once. Clearing resp first keeps fields of a
    // failed attempt out of the next answer. The lambda borrows the caller's locals by reference,
    // so raw_client_ must be finished with it on return. Wrap is also applied to a success and has
    // to pass it through as one.
    return raw_client_(ctx, [&](const xcontext::Context& c, grpcfallback::Conn& conn) -> xerrors::Error {
      resp->Clear();
      return xerrors::Wrap(conn.Invoke(c, method, req, resp), failure);
    });
  }

  // Call in the callback form; req and resp are kept until done has run.
  template <class Req, class Resp>
  void StartCall(const xcontext::Context& ctx, const char* method, std::string_view failure, std::shared_ptr<Req> req,
                 std::shared_ptr<Resp> resp, std::function<void(xerrors::Error)> done) const {
    // The method pointer and the failure view are kept without copying the text, so callers must
    // pass strings that outlive the RPC, such as literals. Attempts share one request and one
    // response, which is again cleared before each.
    start_client_(
        ctx,
        [method, failure, req, resp](const xcontext::Context& c, grpcfallback::Conn& conn, grpcfallback::UnaryDone d) {
          resp->Clear();
          conn.StartInvoke(c, method, *req, resp.get(),
                           [failure, d = std::move(d)](xerrors::Error err) { d(xerrors::Wrap(err, failure)); });
        },
        std::move(done));
  }

  // The members down to reflector_enabled_ are fixed at construction, so mints read them without a
  // lock.
  const xlog::ContextLogger log_;
  const WithSessionFunc raw_client_;
  const StartWithSessionFunc start_client_;
  const bool start_without_waiting_;
  const bool reflector_enabled_;
  // Locks for itself. Parsing through it changes it, which is why X509Response is not const while
  // the WIT helpers are.
  IssuerCache issuers_;
};

}  // namespace

// Checks the two required settings before anything is moved out of config, and leaves out alone on
// failure. StartSessionClient may stay empty: the callback mints then block, and
// StartsWithoutWaiting is false whatever the config says.
xerrors::Error NewClient(ClientConfig config, std::shared_ptr<Client>* out) {
  if (!config.Log) return xerrors::New("log is required");
  if (!config.SessionClient) return xerrors::New("signer session client is required");
  *out = std::make_shared<SessionBackedClient>(std::move(*config.Log), std::move(config.SessionClient),
                                               std::move(config.StartSessionClient), config.StartSessionWithoutWaiting,
                                               config.ReflectorEnabled);
  return {};
}

}  // namespace kelto::signerclient

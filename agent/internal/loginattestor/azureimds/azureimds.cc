/*
 * Answers a login in two steps. ProvideProof states the configured tenant domain without any I/O;
 * RespondToChallenge checks the challenge, takes its nonce and then makes two requests to the
 * metadata service, first for the signed document and then for the resource ID. Both requests go
 * through Get, and both answers, like the challenge itself, go through ParseRecord, so null and
 * malformed JSON are treated alike everywhere. An attestor changes nothing in itself after
 * construction, and it writes an answer only when both fetches have succeeded.
 */
#include "agent/internal/loginattestor/azureimds/azureimds.h"

#include "agent/internal/loginattestor/attestorconfig/attestorconfig.h"
#include "agent/internal/loginattestor/envelope/envelope.h"
#include "agent/internal/loginattestor/payload/payload.h"
#include "protos/agent/v1/sessionapi/api.pb.h"

namespace kelto::azureimds {
namespace {

// Goes out as the type of the proof and the answer, and a challenge must carry the same one.
constexpr char kType[] = "azure_imds";
constexpr char kAPIVersion[] = "2025-04-07";

// Bind ties the setting's name to the field, and Validate refuses an absent or empty domain, which
// New reports as "decode config: tenant_domain is required".
struct Config {
  std::string TenantDomain;
  void Bind(attestorconfig::Binder& b) { b.Text("tenant_domain", &TenantDomain); }
  xerrors::Error Validate() const {
    if (TenantDomain.empty()) return xerrors::New("tenant_domain is required");
    return {};
  }
};

// A JSON object, where a JSON null counts as an empty one: decoding null
// into a record leaves the record as it was, so a null answer is an answer
// without members (an attested document without a signature), not a
// malformed one.
xerrors::Error ParseRecord(std::string_view text, nlohmann::json* out) {
  // Trims the four blanks JSON allows, so " null\n" has a = 1 and b = 4 and the four characters
  // between compare equal to "null". Text that is empty or all blanks gives npos and goes on to
  // ParseObject.
  const size_t a = text.find_first_not_of(" \t\r\n");
  const size_t b = text.find_last_not_of(" \t\r\n");
  if (a != std::string_view::npos && text.substr(a, b - a + 1) == "null") {
    *out = nlohmann::json::object();
    return {};
  }
  return payload::ParseObject(text, out);
}

// The ten seconds hold for each request, so an answer to a challenge, which needs two, may take
// longer unless the caller's context ends it.
httpclient::Options ClientOptions() {
  httpclient::Options o;
  o.timeout = std::chrono::seconds(10);
  o.connect_timeout = std::chrono::seconds(10);
  o.max_response_bytes = azureapi::kMaxBody;
  return o;
}

class Attestor final : public envelope::Attestor {
 public:
  Attestor(Config c, std::string base)
      : envelope::Attestor(kType), config_(std::move(c)), base_(std::move(base)), http_(ClientOptions()) {}

  // Needs no context, because the domain is already known and the service is asked only once a
  // nonce has arrived.
  xerrors::Error ProvideProof(const xcontext::Context&, loginattestor::sessionapi::Proof* out) override {
    payload::Writer w;
    w["tenant_domain"] = config_.TenantDomain;
    return SealProof(w, "marshal proof payload", out);
  }

  xerrors::Error RespondToChallenge(const xcontext::Context& ctx, const loginattestor::sessionapi::Challenge& challenge,
                                    loginattestor::sessionapi::ChallengeResponse* out) override {
    // The checks run from the outside in, and the first that fails decides the message: a
    // challenge with no data and a wrong type is reported as missing data. None of them costs a
    // request.
    if (!challenge.has_data() || challenge.data().data().empty()) return xerrors::New("challenge data is missing");
    if (challenge.type() != kType) {
      return xerrors::Newf("unexpected challenge type: got %s, want %s", challenge.type(), kType);
    }
    if (challenge.data().version() != envelope::kVersion) {
      return xerrors::Newf("unexpected challenge version: got %s, want %s", challenge.data().version(),
                           envelope::kVersion);
    }
    nlohmann::json data;
    if (auto err = ParseRecord(challenge.data().data(), &data)) {
      return xerrors::Newf("unmarshal challenge data: %w", err);
    }
    std::string nonce;
    // The name is matched without regard to case, so "NONCE" works too. An absent or null nonce
    // falls through to the "empty" error below, while a number or another type is a decoding
    // error.
    if (const auto* n = payload::Member(data, "nonce"); n && !n->is_null()) {
      if (!n->is_string()) {
        return xerrors::Newf("unmarshal challenge data: %w",
                             xerrors::New("json: cannot unmarshal into field nonce of type string"));
      }
      nonce = n->get<std::string>();
    }
    if (nonce.empty()) return xerrors::New("challenge nonce is empty");

    // The document comes first because the login depends on it; if it fails, the resource ID is
    // never asked for.
    std::string document;
    if (auto err = FetchAttestedDocument(ctx, nonce, &document))
      return xerrors::Newf("fetch attested document: %w", err);
    std::string resource_id;
    // An absent ID is not an error and leaves the string empty, but a failed request or an
    // unreadable answer ends the whole response.
    if (auto err = FetchResourceID(ctx, &resource_id)) return xerrors::Newf("fetch resource ID: %w", err);
    payload::Writer w;
    w["document"] = document;
    w["resource_id_hint"] = resource_id;
    return SealAnswer(w, "marshal challenge response", out);
  }

 private:
  // The JSON body of a 200 answer; what and status_text name the endpoint
  // in the messages.
  xerrors::Error Get(const xcontext::Context& ctx, const std::string& url, const char* querying,
                     const char* status_text, std::string* body) const {
    httpclient::Request req;
    req.url = url;
    req.headers = {{"Metadata", "true"}};
    httpclient::Response resp;
    if (auto err = http_.Do(ctx, req, &resp)) {
      // An oversized answer is passed on as it is, without the "querying ..." prefix: the endpoint
      // was reached, and its answer was the problem.
      if (xerrors::Is(err, httpclient::ErrResponseTooLarge())) return err;
      return xerrors::Wrap(err, querying);
    }
    if (resp.status != 200) return xerrors::Newf("%s returned status %d", status_text, resp.status);
    *body = std::move(resp.body);
    return {};
  }

  // The nonce comes from the challenge and may hold any characters, so it is escaped; otherwise a
  // nonce such as "a&b=c" would add a parameter of its own to the query.
  xerrors::Error FetchAttestedDocument(const xcontext::Context& ctx, const std::string& nonce,
                                       std::string* signature) const {
    std::string body;
    if (auto err = Get(
            ctx,
            base_ + "/metadata/attested/document?api-version=" + kAPIVersion + "&nonce=" + azureapi::QueryEscape(nonce),
            "querying IMDS attested document endpoint", "IMDS attested/document", &body)) {
      return err;
    }
    nlohmann::json doc;
    if (auto err = ParseRecord(body, &doc)) return xerrors::Newf("parse attested document response: %w", err);
    const auto* sig = payload::Member(doc, "signature");
    // Separates a signature of the wrong type, a decoding error, from one that is absent, null or
    // empty, which the next check reports as empty. After both, the value is known to be a string
    // with content.
    if (sig && !sig->is_null() && !sig->is_string()) {
      return xerrors::Newf("parse attested document response: %w",
                           xerrors::New("json: cannot unmarshal into field signature of type string"));
    }
    if (!sig || sig->is_null() || sig->get_ref<const std::string&>().empty()) {
      return xerrors::New("attested document signature is empty");
    }
    *signature = sig->get<std::string>();
    return {};
  }

  // Reads compute.resourceId. When compute or the ID is absent or null, it succeeds and leaves *id
  // untouched, so the caller must pass in an empty string.
  xerrors::Error FetchResourceID(const xcontext::Context& ctx, std::string* id) const {
    std::string body;
    if (auto err = Get(ctx, base_ + "/metadata/instance?api-version=" + kAPIVersion, "querying IMDS instance endpoint",
                       "IMDS instance", &body)) {
      return err;
    }
    nlohmann::json doc;
    if (auto err = ParseRecord(body, &doc)) return xerrors::Newf("parse instance metadata response: %w", err);
    const nlohmann::json* compute = nullptr;
    // A compute that cannot be read as a record gives an error, whereas an absent one leaves the
    // pointer null.
    if (auto err = payload::Record(doc, "compute", &compute)) {
      return xerrors::Newf("parse instance metadata response: %w", err);
    }
    if (!compute) return {};
    const auto* rid = payload::Member(*compute, "resourceId");
    if (!rid || rid->is_null()) return {};
    if (!rid->is_string()) {
      return xerrors::Newf("parse instance metadata response: %w",
                           xerrors::New("json: cannot unmarshal into field resourceId of type string"));
    }
    *id = rid->get<std::string>();
    return {};
  }

  const Config config_;
  // Must not end in a slash, since the paths appended to it begin with one.
  const std::string base_;
  const httpclient::Client http_;
};

}  // namespace

// *out is set only when the settings are valid; on an error it keeps what it held.
xerrors::Error New(const nlohmann::json& settings, std::shared_ptr<loginattestor::LoginAttestor>* out,
                   std::string imds_base_url) {
  Config c;
  if (auto err = attestorconfig::ParseAndValidate(settings, &c)) return xerrors::Newf("decode config: %w", err);
  *out = std::make_shared<Attestor>(std::move(c), std::move(imds_base_url));
  return {};
}

}  // namespace kelto::azureimds

/*
 * Runs the agent's side of a two-step login on top of the device layer. Construction reads the
 * certificate and key files once; after that each step opens its own TPM handle, loads what it
 * needs and closes it again. The proof step leaves its serialized AK with the shared provider
 * under a session ID, and the answer step takes it back by the ID in the challenge, so an answer
 * needs an earlier proof from the same provider. Nothing else is carried from one step to the
 * other.
 */
#include "agent/internal/loginattestor/tpmdevid/devid.h"

#include "agent/internal/loginattestor/attestorconfig/attestorconfig.h"
#include "agent/internal/loginattestor/envelope/envelope.h"
#include "agent/internal/loginattestor/payload/payload.h"
#include "common/fileutil/fileutil.h"
#include "common/pemutil/pem.h"
#include "protos/agent/v1/sessionapi/api.pb.h"

#include <openssl/x509.h>

namespace kelto::tpmdevid {
namespace {

constexpr char kType[] = "tpm_devid";

// The three paths are required and the three passwords may stay empty. Validate stops at the first
// gap in the order certificate, public, private: settings that hold only devIDPubPath fail with
// "devIDCertPath is required".
struct Settings {
  std::string DevIDCertPath, DevIDPubPath, DevIDPrivPath, DevIDKeyPassword, OwnerHierarchyPassword,
      EndorsementHierarchyPassword;
  void Bind(attestorconfig::Binder& b) {
    b.Text("devIDCertPath", &DevIDCertPath);
    b.Text("devIDPubPath", &DevIDPubPath);
    b.Text("devIDPrivPath", &DevIDPrivPath);
    b.Text("devIDKeyPassword", &DevIDKeyPassword);
    b.Text("ownerHierarchyPassword", &OwnerHierarchyPassword);
    b.Text("endorsementHierarchyPassword", &EndorsementHierarchyPassword);
  }
  xerrors::Error Validate() const {
    if (DevIDCertPath.empty()) return xerrors::New("devIDCertPath is required");
    if (DevIDPubPath.empty()) return xerrors::New("devIDPubPath is required");
    if (DevIDPrivPath.empty()) return xerrors::New("devIDPrivPath is required");
    return {};
  }
};

class Attestor final : public envelope::Attestor {
 public:
  Attestor(std::shared_ptr<tpmprovider::Provider> provider, std::vector<std::string> certs, std::string pub,
           std::string priv, Passwords pw, Opener open)
      : envelope::Attestor(kType),
        provider_(std::move(provider)),
        certs_(std::move(certs)),
        pub_(std::move(pub)),
        priv_(std::move(priv)),
        pw_(std::move(pw)),
        open_(std::move(open)) {}

  // The helper supplies the session ID and receives the AK through ak_bytes. The proof is sealed
  // only after Gather succeeded, so a TPM failure leaves out unwritten here and reads "generate
  // attestation data: " followed by the failing step.
  xerrors::Error ProvideProof(const xcontext::Context& ctx, loginattestor::sessionapi::Proof* out) override {
    return tpmprovider::ProveWithPendingAK(*provider_, [&](const std::string& session_id, std::string* ak_bytes) {
      payload::Writer w;
      if (auto err = Gather(ctx, session_id, &w, ak_bytes)) return xerrors::Newf("generate attestation data: %w", err);
      return SealProof(w, "marshal attestation data", out);
    });
  }

  // Works from the cheapest check to the costliest: type and version, JSON, empty fields, the
  // pending session, and only then the TPM. A malformed challenge therefore neither opens the
  // device nor uses up the session.
  xerrors::Error RespondToChallenge(const xcontext::Context& ctx, const loginattestor::sessionapi::Challenge& challenge,
                                    loginattestor::sessionapi::ChallengeResponse* out) override {
    if (auto err = CheckDataThenTypeAndVersion(challenge)) return err;
    nlohmann::json c;
    std::string session_id, nonce, credential, secret;
    const nlohmann::json* act = nullptr;
    // Grouped in a lambda so that each parse error gets the same "unmarshal challenge: " prefix.
    // act points into c, so c must outlive its use.
    auto decode = [&]() -> xerrors::Error {
      if (auto err = payload::ParseObject(challenge.data().data(), &c)) return err;
      if (auto err = payload::Bytes(c, "devidNonce", &nonce)) return err;
      if (auto err = payload::Record(c, "credActivation", &act)) return err;
      // A null or absent record is not a decoding error; act stays null and the check below
      // reports it with its own message, after the session ID and the nonce.
      if (act) {
        if (auto err = payload::Bytes(*act, "credential", &credential)) return err;
        if (auto err = payload::Bytes(*act, "secret", &secret)) return err;
      }
      return payload::Text(c, "sessionID", &session_id);
    };
    if (auto err = decode()) return xerrors::Newf("unmarshal challenge: %w", err);
    if (session_id.empty()) return xerrors::New("challenge is missing session ID");
    if (nonce.empty()) return xerrors::New("challenge is missing DevID nonce");
    if (!act) return xerrors::New("challenge is missing credential activation data");
    if (credential.empty()) return xerrors::New("challenge is missing credential activation credential");
    if (secret.empty()) return xerrors::New("challenge is missing credential activation secret");
    std::string ak_bytes;
    // This removes the entry, so it must come after the field checks: a refused challenge leaves
    // the AK waiting for the right one. Once taken it is not put back, so if Respond fails the
    // agent has to start again with a new proof.
    if (!provider_->TakePending(session_id, &ak_bytes)) {
      return xerrors::Newf("unknown session ID %q: ProvideProof must be called first", session_id);
    }
    std::string sig, released;
    if (auto err = Respond(ctx, ak_bytes, nonce, credential, secret, &sig, &released)) {
      return xerrors::Newf("calculate response: %w", err);
    }
    payload::Writer w;
    w["devidSig"] = payload::B64(sig);
    w["credActivationSecret"] = payload::B64(released);
    return SealAnswer(w, "marshal challenge response", out);
  }

 private:
  // The TPM, the DevID key and the AK are closed on every way out: the AK
  // first, then the key, then the TPM (declaration order, reversed).
  xerrors::Error Gather(const xcontext::Context& ctx, const std::string& session_id, payload::Writer* w,
                        std::string* ak_bytes) {
    std::unique_ptr<TPM> tpm;
    if (auto err = open_(ctx, pw_, &tpm)) return err;
    // Declared after tpm, so it is destroyed first and calls Close while the object still exists.
    // It is also placed after the open check, which keeps it from ever holding the pointer of a
    // failed open. A destructor cannot return the Close error, so that is dropped.
    struct CloseTPM {
      TPM* t;
      ~CloseTPM() { (void)t->Close(); }
    } close_tpm{tpm.get()};
    std::string ek_cert, ek_pub;
    // Must come before GetEKPub and NewAK, because it chooses the EK algorithm; without it
    // GetEKPub fails with "unsupported EK key type: AlgUnknown". A TPM without a certificate is no
    // error and leaves ek_cert empty.
    if (auto err = tpm->GetEKCert(&ek_cert)) return xerrors::Wrap(err, "get EK certificate");
    if (auto err = tpm->GetEKPub(&ek_pub)) return xerrors::Wrap(err, "get EK public key");
    std::unique_ptr<DevIDKey> key;
    if (auto err = tpm->LoadDevIDKey(pub_, priv_, &key)) return xerrors::Wrap(err, "load DevID key");
    std::unique_ptr<AK> ak;
    if (auto err = tpm->NewAK(&ak)) return xerrors::Wrap(err, "create AK");
    std::string attest, sig;
    if (auto err = key->CertifyWith(ak.get(), &attest, &sig)) return xerrors::Wrap(err, "certify DevID key");
    // The AK object ends with this handle, so its serialized form is what lets Respond load the
    // same key through another one.
    if (auto err = ak->Marshal(ak_bytes)) return xerrors::Wrap(err, "marshal AK");
    // The payload is filled after the last step that can fail, so an error never leaves half a
    // record in it.
    auto& p = *w;
    p["devidCerts"] = payload::Writer::array();
    for (const auto& d : certs_) p["devidCerts"].push_back(payload::B64(d));
    p["devidPub"] = payload::B64(key->Pub());
    // A missing certificate is written as JSON null and not as an empty string.
    p["ekCert"] = ek_cert.empty() ? payload::Writer(nullptr) : payload::Writer(payload::B64(ek_cert));
    p["ekPub"] = payload::B64(ek_pub);
    p["akPub"] = payload::B64(ak->Public());
    p["certifiedDevID"] = payload::B64(attest);
    p["certificationSig"] = payload::B64(sig);
    p["sessionID"] = session_id;
    ak->Close();
    key->Close();
    return {};
  }

  // Repeats the opening and loading of Gather on a new handle, but does not look up the EK
  // certificate: the serialized AK carries the EK algorithm that its activation needs.
  xerrors::Error Respond(const xcontext::Context& ctx, const std::string& ak_bytes, const std::string& nonce,
                         const std::string& credential, const std::string& secret, std::string* sig,
                         std::string* released) {
    std::unique_ptr<TPM> tpm;
    if (auto err = open_(ctx, pw_, &tpm)) return err;
    struct CloseTPM {
      TPM* t;
      ~CloseTPM() { (void)t->Close(); }
    } close_tpm{tpm.get()};
    std::unique_ptr<AK> ak;
    if (auto err = tpm->LoadAK(ak_bytes, &ak)) return xerrors::Wrap(err, "load AK");
    std::unique_ptr<DevIDKey> key;
    if (auto err = tpm->LoadDevIDKey(pub_, priv_, &key)) return xerrors::Wrap(err, "load DevID key");
    if (auto err = key->Sign(nonce, sig)) return xerrors::Wrap(err, "sign DevID nonce");
    if (auto err = ak->ActivateCredential(credential, secret, released)) {
      return xerrors::Wrap(err, "activate credential");
    }
    key->Close();
    ak->Close();
    return {};
  }

  std::shared_ptr<tpmprovider::Provider> provider_;
  const std::vector<std::string> certs_;
  const std::string pub_, priv_;
  // Kept for the attestor's whole life, since both the proof and the answer open the TPM anew with
  // them.
  const Passwords pw_;
  Opener open_;
};

// The DER of every PEM block, each of which must be a certificate.
xerrors::Error ParseCertificates(const std::string& pem, std::vector<std::string>* out) {
  // The whole text is parsed before anything is appended, so a block that is not a certificate
  // leaves out unchanged. File order is kept.
  std::vector<pemutil::CertPtr> certs;
  if (auto err = pemutil::ParseCertificates(pem, &certs)) return err;
  for (const auto& c : certs) {
    unsigned char* der = nullptr;
    // With a null pointer passed in, i2d_X509 allocates the buffer and returns its length, or a
    // value below one on failure. The owner is set up before that check so the buffer is freed on
    // both ways out.
    const int n = i2d_X509(c.get(), &der);
    const pemutil::Owned<unsigned char> owned(der);
    if (n <= 0) return xerrors::New("cannot encode certificate");
    out->emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

// Stops at the first error, in the order logger, settings, certificate, public file, private file.
// out is assigned only at the end, so a failed call leaves the caller's pointer as it was.
xerrors::Error NewWithOpener(const xlog::ContextLogger* log, const nlohmann::json& settings,
                             std::shared_ptr<tpmprovider::Provider> provider, Opener open,
                             std::shared_ptr<loginattestor::LoginAttestor>* out) {
  if (!log) return xerrors::New("logger is required");
  Settings s;
  if (auto err = attestorconfig::ParseAndValidate(settings, &s)) return xerrors::Newf("parse config: %w", err);
  std::string cert_pem, pub, priv;
  if (auto err = fileutil::ReadFile(s.DevIDCertPath, &cert_pem)) {
    return xerrors::Wrapf(err, "read devIDCertPath %q", s.DevIDCertPath);
  }
  std::vector<std::string> certs;
  if (auto err = ParseCertificates(cert_pem, &certs)) {
    return xerrors::Newf("parse DevID certificate from %q: %w", s.DevIDCertPath, err);
  }
  if (auto err = fileutil::ReadFile(s.DevIDPubPath, &pub))
    return xerrors::Wrapf(err, "read devIDPubPath %q", s.DevIDPubPath);
  if (auto err = fileutil::ReadFile(s.DevIDPrivPath, &priv)) {
    return xerrors::Wrapf(err, "read devIDPrivPath %q", s.DevIDPrivPath);
  }
  // Positional, in the field order owner, endorsement, DevID key. All three are strings, so the
  // compiler would not notice a swap.
  Passwords pw{s.OwnerHierarchyPassword, s.EndorsementHierarchyPassword, s.DevIDKeyPassword};
  *out = std::make_shared<Attestor>(std::move(provider), std::move(certs), std::move(pub), std::move(priv),
                                    std::move(pw), std::move(open));
  return {};
}

xerrors::Error New(const xlog::ContextLogger* log, const nlohmann::json& settings,
                   std::shared_ptr<tpmprovider::Provider> provider,
                   std::shared_ptr<loginattestor::LoginAttestor>* out) {
  // Read before provider is moved away below. An empty transport leaves the choice of device to
  // OpenTPM.
  std::string transport = provider ? provider->Transport() : std::string();
  // The attestor calls this for each proof and answer, long after New returned, so the transport
  // is held by value.
  Opener open = [transport = std::move(transport)](const xcontext::Context& ctx, const Passwords& pw,
                                                   std::unique_ptr<TPM>* tpm) {
    return OpenTPM(ctx, transport, pw, tpm);
  };
  return NewWithOpener(log, settings, std::move(provider), std::move(open), out);
}

}  // namespace kelto::tpmdevid

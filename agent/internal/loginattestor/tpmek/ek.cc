/*
 * Proves possession of a TPM's endorsement key (EK) in two calls. ProvideProof sends the EK, as
 * certificate or public key, with a fresh attestation key (AK) that certifies its own creation,
 * and leaves the AK's blobs with the provider under a session ID. RespondToChallenge must follow
 * with that ID: it fetches the blobs, reloads the AK and has the TPM release the secret of the
 * encrypted credential. Each call opens its own Session, so no TPM connection or loaded handle is
 * carried from one to the other. The AK can be reloaded because both calls use the storage root
 * key at the same persistent handle as its parent.
 */
#include "agent/internal/loginattestor/tpmek/ek.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "agent/internal/loginattestor/envelope/envelope.h"
#include "agent/internal/loginattestor/payload/payload.h"
#include "agent/internal/loginattestor/tpmdevid/tpmdevid.h"
#include "agent/internal/loginattestor/tpmesys/esys.h"
#include "common/pemutil/openssl.h"
#include "protos/agent/v1/sessionapi/api.pb.h"

namespace kelto::tpmek {
namespace {

using tpmesys::AKTemplate;
using tpmesys::BufferBytes;
using tpmesys::Conn;
using tpmesys::EKTemplateForAlg;
using tpmesys::FillBuffer;
using tpmesys::Flushed;
using tpmesys::IsMissingNVIndex;
using tpmesys::Out;
using tpmesys::RCError;
using tpmesys::ReadNV;
using tpmesys::RSATemplate;

// The attestor type handed to the envelope base class.
constexpr char kType[] = "tpm_ek";
constexpr uint32_t kRSAEKCertIndex = 0x01C00002;
// Persistent handles where the storage root key and the EK are looked up and, if missing, created.
// An AK blob loads only under the parent that wrapped it, so changing the first handle between a
// proof and its response can break the load.
constexpr TPM2_HANDLE kSRKHandle = 0x81000001;
constexpr TPM2_HANDLE kEKHandle = 0x81010001;

// Runs one TSS marshalling function, given as a callable that takes buffer, capacity and offset
// and returns nonzero on failure. The string starts at 4096 bytes and is cut to the offset
// reached; out is replaced only on success.
template <class F>
xerrors::Error Marshalled(F marshal, std::string* out) {
  std::string buf(4096, '\0');
  size_t off = 0;
  if (marshal(reinterpret_cast<uint8_t*>(buf.data()), buf.size(), &off)) {
    return xerrors::New("TPM structure marshalling failed");
  }
  buf.resize(off);
  *out = std::move(buf);
  return {};
}

// The PEM text of the EK: its certificate, else its public key.
xerrors::Error EncodeEK(const std::string& cert_der, const TPMT_PUBLIC& pub, std::string* out) {
  const pemutil::Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio) return xerrors::New("out of memory");
  if (!cert_der.empty()) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(cert_der.data());
    // The certificate is parsed and written again as PEM, so bytes after the end of the DER
    // structure do not reach the output. A certificate that does not parse is an error; there is
    // no fall back to the public key.
    const pemutil::Owned<X509> x(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())));
    if (!x || PEM_write_bio_X509(bio.get(), x.get()) != 1) return xerrors::New("malformed EK certificate");
  } else {
    // The allocations are checked together in the condition below. If one of them or a later step
    // fails, params or raw_key stays null, and the single check on key reports it.
    const pemutil::Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    const pemutil::Owned<BIGNUM> n(BN_bin2bn(pub.unique.rsa.buffer, pub.unique.rsa.size, nullptr));
    const pemutil::Owned<BIGNUM> e(BN_new());
    const pemutil::Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    pemutil::Owned<OSSL_PARAM> params;
    EVP_PKEY* raw_key = nullptr;
    // A TPM stores exponent 0 to mean the default 65537, so 0 must be replaced before the key is
    // built; a value such as 3 is used as it is.
    if (bld && n && e && ctx &&
        BN_set_word(e.get(), pub.parameters.rsaDetail.exponent ? pub.parameters.rsaDetail.exponent : 65537) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) == 1) {
      params.reset(OSSL_PARAM_BLD_to_param(bld.get()));
    }
    if (params && EVP_PKEY_fromdata_init(ctx.get()) == 1) {
      EVP_PKEY_fromdata(ctx.get(), &raw_key, EVP_PKEY_PUBLIC_KEY, params.get());
    }
    const pemutil::Owned<EVP_PKEY> key(raw_key);
    if (!key || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) {
      return xerrors::New("unable to marshal PKIX public key");
    }
  }
  char* data = nullptr;
  // data points into memory owned by the BIO, so the text has to be copied before bio goes out of
  // scope.
  const long len = BIO_get_mem_data(bio.get(), &data);
  out->assign(data, static_cast<size_t>(len));
  return {};
}

// One open TPM for one call of the attestor.
class Session {
 public:
  Session(const xcontext::Context& ctx, const std::string& transport) : conn_(ctx, transport) {}
  xerrors::Error Open() {
    if (auto err = conn_.Open()) return xerrors::Wrap(err, "connect to TPM");
    return {};
  }
  // A destructor has no way to report an error, so the result of Close is dropped. Objects that
  // hold handles on this connection must be declared after the Session, so that they are destroyed
  // before it closes.
  ~Session() { (void)conn_.Close(); }
  Conn& conn() { return conn_; }

  // A persistent object, created from the template and made persistent when
  // the TPM lacks it.
  xerrors::Error Persistent(TPM2_HANDLE handle, ESYS_TR hierarchy, const TPMT_PUBLIC& tmpl, ESYS_TR* out) {
    ESYS_CONTEXT* e = conn_.esys();
    TSS2_RC rc = conn_.Run(
        [&] { return tsslib::Lib().Esys_TR_FromTPMPublic_Async(e, handle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE); },
        [&] { return tsslib::Lib().Esys_TR_FromTPMPublic_Finish(e, out); });
    // An object already at the handle is used as found; the template matters only when there is
    // none.
    if (rc == TSS2_RC_SUCCESS) return {};
    // Only a missing object leads on to creation. Any other failure is returned, so a passing TPM
    // error does not cause an attempt to write to the handle.
    if (!IsMissingNVIndex(rc)) return RCError(rc);
    // t holds the transient primary. It is a different object from the persistent copy that
    // EvictControl makes, so it needs its own clean-up on success as well as on failure.
    Flushed t{&conn_};
    if (TSS2_RC rc2 = conn_.CreatePrimary(hierarchy, tmpl, "", &t.h)) {
      t.h = ESYS_TR_NONE;
      return RCError(rc2);
    }
    rc = conn_.Run(
        [&] {
          // The owner hierarchy authorizes the change with a password session, also when the key
          // itself belongs to the endorsement hierarchy. On success out receives the handle of the
          // persistent copy, not t.h.
          return tsslib::Lib().Esys_EvictControl_Async(e, ESYS_TR_RH_OWNER, t.h, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                                       ESYS_TR_NONE, handle);
        },
        [&] { return tsslib::Lib().Esys_EvictControl_Finish(e, out); });
    if (rc) return RCError(rc);
    return {};
  }

  xerrors::Error SRK(ESYS_TR* out) {
    return Persistent(kSRKHandle, ESYS_TR_RH_OWNER, RSATemplate(0x00030472, true), out);
  }

 private:
  Conn conn_;
};

// Holds no data of a running attestation itself: what must last from the proof to the response
// sits in the provider.
class Attestor final : public envelope::Attestor {
 public:
  explicit Attestor(std::shared_ptr<tpmprovider::Provider> provider)
      : envelope::Attestor(kType), provider_(std::move(provider)) {}

  xerrors::Error ProvideProof(const xcontext::Context& ctx, loginattestor::sessionapi::Proof* out) override {
    // The callback gets the session ID and fills ak_bytes along with the proof. The same ID goes
    // into the payload, so that the challenge can name the AK it belongs to.
    return tpmprovider::ProveWithPendingAK(*provider_, [&](const std::string& session_id, std::string* ak_bytes) {
      payload::Writer w;
      if (auto err = Gather(ctx, &w, ak_bytes)) return xerrors::Newf("generate attestation data: %w", err);
      w["sessionID"] = session_id;
      return SealProof(w, "marshal attestation data", out);
    });
  }

  xerrors::Error RespondToChallenge(const xcontext::Context& ctx, const loginattestor::sessionapi::Challenge& challenge,
                                    loginattestor::sessionapi::ChallengeResponse* out) override {
    if (auto err = CheckDataThenTypeAndVersion(challenge)) return err;
    nlohmann::json c;
    const nlohmann::json* ec = nullptr;
    std::string credential, secret, session_id;
    // The steps share one lambda so that each parse failure gets the same "unmarshal challenge"
    // prefix. A missing "ec" record is not a parse failure: ec stays null and is reported
    // separately below.
    auto decode = [&]() -> xerrors::Error {
      if (auto err = payload::ParseObject(challenge.data().data(), &c)) return err;
      if (auto err = payload::Record(c, "ec", &ec)) return err;
      if (ec) {
        if (auto err = payload::Bytes(*ec, "Credential", &credential)) return err;
        if (auto err = payload::Bytes(*ec, "Secret", &secret)) return err;
      }
      return payload::Text(c, "sessionID", &session_id);
    };
    if (auto err = decode()) return xerrors::Newf("unmarshal challenge: %w", err);
    if (!ec) return xerrors::New("challenge is missing encrypted credential");
    if (session_id.empty()) return xerrors::New("challenge is missing session ID");
    std::string ak_bytes;
    // The lookup comes before any TPM work, so an ID without a pending AK fails without opening
    // the device.
    if (!provider_->TakePending(session_id, &ak_bytes)) {
      return xerrors::Newf("unknown session ID %q: ProvideProof must be called before RespondToChallenge", session_id);
    }
    std::string released;
    if (auto err = Respond(ctx, ak_bytes, credential, secret, &released)) {
      return xerrors::Newf("calculate response: %w", err);
    }
    payload::Writer w;
    w["secret"] = payload::B64(released);
    return SealAnswer(w, "marshal challenge response", out);
  }

 private:
  // Builds the proof payload in w and the AK record in ak_bytes. Both are filled at the end, after
  // the EK has been read and the AK created and certified, so an error before that leaves them
  // unwritten.
  xerrors::Error Gather(const xcontext::Context& ctx, payload::Writer* w, std::string* ak_bytes) {
    Session s(ctx, provider_->Transport());
    if (auto err = s.Open()) return err;
    Conn& conn = s.conn();
    ESYS_CONTEXT* e = conn.esys();
    // The EK: the certificate at its NV index, and the public key of the
    // RSA EK the profile's template derives.
    std::string nv, cert_der;
    if (TSS2_RC rc = ReadNV(conn, kRSAEKCertIndex, &nv)) {
      // A TPM without an EK certificate is accepted: cert_der stays empty and EncodeEK writes the
      // public key instead. Other read errors end the proof.
      if (!IsMissingNVIndex(rc)) return xerrors::Wrap(xerrors::Wrap(RCError(rc), "listing EKs"), "read EKs");
    } else {
      cert_der = nv;
    }
    TPMT_PUBLIC ek_tmpl;
    (void)EKTemplateForAlg(TPM2_ALG_RSA, &ek_tmpl);
    TPMT_PUBLIC ek_pub{};
    {
      // The inner scope ends the life of this primary before the AK is created, so the two do not
      // compete for the TPM's few transient object slots.
      Flushed ek{&conn};
      TPM2B_PUBLIC* out_pub = nullptr;
      TSS2_RC rc = conn.CreatePrimary(ESYS_TR_RH_ENDORSEMENT, ek_tmpl, "", &ek.h);
      if (rc) {
        // After a failed create there is no object to clean up, so the holder is set to the empty
        // handle. The same step follows the other failed loads and session starts below.
        ek.h = ESYS_TR_NONE;
      } else {
        TPM2B_NAME* name = nullptr;
        TPM2B_NAME* qname = nullptr;
        rc = conn.Run(
            [&] { return tsslib::Lib().Esys_ReadPublic_Async(e, ek.h, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE); },
            [&] { return tsslib::Lib().Esys_ReadPublic_Finish(e, &out_pub, &name, &qname); });
        // ReadPublic always hands out the names too. They are not needed, and the pointers start
        // as null, so freeing them is also right when the call failed.
        tsslib::Lib().Esys_Free(name);
        tsslib::Lib().Esys_Free(qname);
      }
      if (rc) return xerrors::Wrap(xerrors::Wrap(RCError(rc), "listing EKs"), "read EKs");
      // The area is copied by value because the library's buffer is freed on the next line.
      ek_pub = out_pub->publicArea;
      tsslib::Lib().Esys_Free(out_pub);
    }
    std::string pem;
    if (auto err = EncodeEK(cert_der, ek_pub, &pem)) return xerrors::Newf("encode EK: %w", err);
    // A new AK under the persistent storage root key, certifying its own
    // creation.
    auto create_ak = [&](std::string* pub, std::string* priv, payload::Writer* params) -> xerrors::Error {
      ESYS_TR srk = ESYS_TR_NONE;
      if (auto err = s.SRK(&srk)) return err;
      // A zeroed sensitive part gives the AK an empty authorization value, which is why plain
      // ESYS_TR_PASSWORD is enough when the AK is used later, here and in Respond.
      TPM2B_SENSITIVE_CREATE sens{};
      TPM2B_PUBLIC in_pub{};
      in_pub.publicArea = AKTemplate();
      TPM2B_DATA outside{};
      TPML_PCR_SELECTION pcrs{};
      TPM2B_PRIVATE* out_priv = nullptr;
      TPM2B_PUBLIC* out_pub = nullptr;
      TPM2B_CREATION_DATA* cd = nullptr;
      TPM2B_DIGEST* ch = nullptr;
      TPMT_TK_CREATION* ct = nullptr;
      TSS2_RC rc = conn.Run(
          [&] {
            return tsslib::Lib().Esys_Create_Async(e, srk, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sens, &in_pub,
                                                   &outside, &pcrs);
          },
          [&] { return tsslib::Lib().Esys_Create_Finish(e, &out_priv, &out_pub, &cd, &ch, &ct); });
      // The outputs get their owners before rc is checked, so they are released on every return,
      // including the ones further down.
      Out<TPM2B_PRIVATE> p1(out_priv);
      Out<TPM2B_PUBLIC> p2(out_pub);
      Out<TPM2B_CREATION_DATA> p3(cd);
      Out<TPM2B_DIGEST> p4(ch);
      Out<TPMT_TK_CREATION> p5(ct);
      if (rc) return RCError(rc);
      Flushed ak{&conn};
      // Create returns only the public area and the wrapped private part. The key has to be loaded
      // to get the handle that certification needs.
      rc = conn.Load(srk, *out_priv, *out_pub, &ak.h);
      if (rc) {
        ak.h = ESYS_TR_NONE;
        return RCError(rc);
      }
      TPM2B_DATA qualifying{};
      TPMT_SIG_SCHEME scheme{};
      scheme.scheme = TPM2_ALG_RSASSA;
      scheme.details.rsassa.hashAlg = TPM2_ALG_SHA256;
      TPM2B_ATTEST* attest = nullptr;
      TPMT_SIGNATURE* sig = nullptr;
      rc = conn.Run(
          [&] {
            // The AK is passed twice, as the signing key and as the object being certified. The
            // creation hash and ticket must be those of the Create call above: the TPM checks the
            // ticket to confirm that it created this key with this creation data.
            return tsslib::Lib().Esys_CertifyCreation_Async(e, ak.h, ak.h, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                                                            &qualifying, ch, &scheme, ct);
          },
          [&] { return tsslib::Lib().Esys_CertifyCreation_Finish(e, &attest, &sig); });
      Out<TPM2B_ATTEST> p6(attest);
      Out<TPMT_SIGNATURE> p7(sig);
      if (rc) return RCError(rc);
      std::string create_data, signature;
      // This is the bare public area without a size prefix, the form that UnmarshalPublic expects
      // when Respond reads it back.
      if (auto err = tpmdevid::MarshalPublic(out_pub->publicArea, pub)) return err;
      if (auto err = Marshalled(
              [&](uint8_t* b, size_t n, size_t* o) {
                return tsslib::Lib().Tss2_MU_TPMS_CREATION_DATA_Marshal(&cd->creationData, b, n, o);
              },
              &create_data)) {
        return err;
      }
      // The whole TPM signature structure is sent, with its algorithm identifiers in front, not
      // just the signature value.
      if (auto err = Marshalled([&](uint8_t* b, size_t n,
                                    size_t* o) { return tsslib::Lib().Tss2_MU_TPMT_SIGNATURE_Marshal(sig, b, n, o); },
                                &signature)) {
        return err;
      }
      *priv = BufferBytes(*out_priv);
      (*params)["Public"] = payload::B64(*pub);
      (*params)["UseTCSDActivationFormat"] = false;
      (*params)["CreateData"] = payload::B64(create_data);
      (*params)["CreateAttestation"] =
          payload::B64(std::string(reinterpret_cast<char*>(attest->attestationData), attest->size));
      (*params)["CreateSignature"] = payload::B64(signature);
      return {};
    };
    std::string pub, priv;
    payload::Writer params = payload::Writer::object();
    if (auto err = create_ak(&pub, &priv, &params))
      return xerrors::Wrap(xerrors::Wrap(err, "creating AK"), "create AK");
    // Respond reads these two entries back under the same names. The private part is wrapped by
    // the storage root key, so it is of use only inside this TPM.
    payload::Writer ak;
    ak["pub"] = payload::B64(pub);
    ak["priv"] = payload::B64(priv);
    if (auto err = payload::Compact(ak, ak_bytes)) return xerrors::Wrap(err, "marshal AK");
    (*w)["ekCert"] = payload::B64(pem);
    (*w)["ak"] = params;
    return {};
  }

  // Loads the AK again and lets the TPM decrypt the credential. The TPM releases the secret only
  // if the credential was made for this EK and for the name of this AK.
  xerrors::Error Respond(const xcontext::Context& ctx, const std::string& ak_bytes, const std::string& credential,
                         const std::string& secret, std::string* released) {
    Session s(ctx, provider_->Transport());
    if (auto err = s.Open()) return err;
    Conn& conn = s.conn();
    ESYS_CONTEXT* e = conn.esys();
    // Declared outside the lambda because the loaded AK must outlive it: activate needs the
    // handle.
    Flushed ak{&conn};
    auto load = [&]() -> xerrors::Error {
      nlohmann::json j;
      std::string pub, priv;
      if (auto err = payload::ParseObject(ak_bytes, &j)) return err;
      if (auto err = payload::Bytes(j, "pub", &pub)) return err;
      if (auto err = payload::Bytes(j, "priv", &priv)) return err;
      ESYS_TR srk = ESYS_TR_NONE;
      if (auto err = s.SRK(&srk)) return err;
      TPM2B_PUBLIC in_pub{};
      if (auto err = tpmdevid::UnmarshalPublic(pub, &in_pub.publicArea)) return err;
      TPM2B_PRIVATE in_priv{};
      if (auto err = FillBuffer(priv, &in_priv)) return err;
      if (TSS2_RC rc = conn.Load(srk, in_priv, in_pub, &ak.h)) {
        ak.h = ESYS_TR_NONE;
        return RCError(rc);
      }
      return {};
    };
    if (auto err = load()) return xerrors::Wrap(xerrors::Wrap(err, "loading AK"), "load AK");
    auto activate = [&]() -> xerrors::Error {
      // The credential and the secret arrive with their size fields.
      if (credential.size() < 2 || secret.size() < 2) return xerrors::New("credential or secret too short");
      TPM2B_ID_OBJECT blob{};
      TPM2B_ENCRYPTED_SECRET sec{};
      // The bounds protect the fixed-size arrays from the copies and keep the lengths within the
      // UINT16 size fields.
      if (credential.size() - 2 > sizeof blob.credential || secret.size() - 2 > sizeof sec.secret) {
        return xerrors::New("credential or secret too large");
      }
      // The size comes from the length of the input, less its two-byte size field: 70 bytes of
      // credential give a blob of 68, copied from offset 2.
      blob.size = static_cast<UINT16>(credential.size() - 2);
      std::memcpy(blob.credential, credential.data() + 2, blob.size);
      sec.size = static_cast<UINT16>(secret.size() - 2);
      std::memcpy(sec.secret, secret.data() + 2, sec.size);
      TPMT_PUBLIC ek_tmpl;
      (void)EKTemplateForAlg(TPM2_ALG_RSA, &ek_tmpl);
      ESYS_TR ek = ESYS_TR_NONE;
      // The template is the one Gather used. A primary key is derived from the hierarchy's seed
      // and its template, so a key created here equals the EK sent in the proof as long as the
      // endorsement seed is unchanged.
      if (auto err = s.Persistent(kEKHandle, ESYS_TR_RH_ENDORSEMENT, ek_tmpl, &ek)) return err;
      Flushed session{&conn};
      // The EK is used under a policy, so it needs a policy session rather than a password. The
      // session starts out empty and counts only after the PolicySecret step below.
      if (TSS2_RC rc = conn.StartPolicySession(&session.h)) {
        session.h = ESYS_TR_NONE;
        return RCError(rc);
      }
      TPM2B_NONCE nonce_tpm{};
      TPM2B_DIGEST cp_hash{};
      TPM2B_NONCE policy_ref{};
      TPM2B_TIMEOUT* timeout = nullptr;
      TPMT_TK_AUTH* ticket = nullptr;
      TSS2_RC rc = conn.Run(
          [&] {
            // Satisfies the policy by authorizing with the endorsement hierarchy. The empty nonce,
            // command hash and reference and the expiration of 0 add no further limits to the
            // authorization.
            return tsslib::Lib().Esys_PolicySecret_Async(e, ESYS_TR_RH_ENDORSEMENT, session.h, ESYS_TR_PASSWORD,
                                                         ESYS_TR_NONE, ESYS_TR_NONE, &nonce_tpm, &cp_hash, &policy_ref,
                                                         0);
          },
          [&] { return tsslib::Lib().Esys_PolicySecret_Finish(e, &timeout, &ticket); });
      // Timeout and ticket would serve to repeat the authorization in another session. This one is
      // used at once, so they are freed before rc is looked at.
      tsslib::Lib().Esys_Free(timeout);
      tsslib::Lib().Esys_Free(ticket);
      if (rc) return RCError(rc);
      // Flags 0 under mask 0xFF clear all eight attribute bits of the session.
      tsslib::Lib().Esys_TRSess_SetAttributes(e, session.h, 0, 0xFF);
      TPM2B_DIGEST* cert_info = nullptr;
      rc = conn.Run(
          [&] {
            // The order of the sessions follows the order of the handles: the password session
            // authorizes the AK and the policy session the EK. Swapping either pair makes the TPM
            // refuse the command.
            return tsslib::Lib().Esys_ActivateCredential_Async(e, ak.h, ek, ESYS_TR_PASSWORD, session.h, ESYS_TR_NONE,
                                                               &blob, &sec);
          },
          [&] { return tsslib::Lib().Esys_ActivateCredential_Finish(e, &cert_info); });
      if (rc) return RCError(rc);
      *released = BufferBytes(*cert_info);
      tsslib::Lib().Esys_Free(cert_info);
      return {};
    };
    if (auto err = activate()) return xerrors::Wrap(xerrors::Wrap(err, "activating credential"), "activate credential");
    return {};
  }

  // Shared because the pending AK records must still be there when the response call comes.
  std::shared_ptr<tpmprovider::Provider> provider_;
};

}  // namespace

// The new attestor shares ownership of the provider. Without a logger the call fails and out keeps
// its old value.
xerrors::Error New(const xlog::ContextLogger* log, std::shared_ptr<tpmprovider::Provider> provider,
                   std::shared_ptr<loginattestor::LoginAttestor>* out) {
  if (!log) return xerrors::New("logger is required");
  *out = std::make_shared<Attestor>(std::move(provider));
  return {};
}

}  // namespace kelto::tpmek

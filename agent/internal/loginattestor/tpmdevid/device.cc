/*
 * Talks to a TPM to load a DevID key, make or reload an attestation key, and use the two for
 * certifying, signing and credential activation. OpenTPM returns a RealTPM that owns the
 * connection; the keys it hands out point to that connection and must be destroyed before it.
 * GetEKCert goes first, because it picks the endorsement key algorithm that GetEKPub and NewAK
 * then use. Storage and endorsement primaries are recreated for each operation and flushed
 * afterwards, so between calls just the loaded AK and DevID handles remain. Passwords are set on a
 * handle before the command that needs them.
 */
#include "agent/internal/loginattestor/tpmdevid/device.h"

#include "agent/internal/loginattestor/tpmesys/esys.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "agent/internal/loginattestor/payload/payload.h"
#include "agent/internal/loginattestor/tpmdevid/tpmdevid.h"
#include "common/core/format.h"

namespace kelto::tpmdevid {
namespace {

// GetEKCert tries this index first and turns to the ECC one below when nothing is stored here.
constexpr uint32_t kRSAEKCertIndex = 0x01C00002;
constexpr uint32_t kECCEKCertIndex = 0x01C0000A;
using tpmesys::AKTemplate;
using tpmesys::Auth;
using tpmesys::BufferBytes;
using tpmesys::Conn;
using tpmesys::EKTemplateForAlg;
using tpmesys::FillBuffer;
using tpmesys::Flushed;
using tpmesys::IsMissingNVIndex;
using tpmesys::kSRKAttrs;
using tpmesys::Out;
using tpmesys::RandomPassword;
using tpmesys::RCError;
using tpmesys::ReadNV;
using tpmesys::RSATemplate;
using tpmesys::SRKTemplatesForAlgorithm;

// An attestation key loaded in the TPM. It keeps its public and private blobs and its password so
// that Marshal can save it for a later LoadAK, and its handle is flushed when it goes. The
// connection is borrowed from the RealTPM that made it.
class RealAK final : public AK {
 public:
  RealAK(Conn* conn, ESYS_TR h, std::string pub, std::string priv, std::string password, std::string endorsement,
         uint16_t ek_alg)
      : conn_(conn),
        handle_(h),
        pub_(std::move(pub)),
        priv_(std::move(priv)),
        password_(std::move(password)),
        endorsement_(std::move(endorsement)),
        ek_alg_(ek_alg) {}
  ~RealAK() override { Close(); }

  ESYS_TR handle() const { return handle_; }
  const std::string& password() const { return password_; }

  // Recovers the secret that the server wrapped for this AK and the endorsement key. The EK is
  // recreated, a policy session is opened and satisfied with the endorsement password, and the TPM
  // then decrypts the credential if it was made for this AK's name. Both inputs are the bare
  // contents, without their two-byte size prefixes.
  xerrors::Error ActivateCredential(const std::string& credential, const std::string& secret,
                                    std::string* out) override {
    TPMT_PUBLIC tmpl;
    if (auto err = EKTemplateForAlg(ek_alg_, &tmpl)) return xerrors::Newf("pick EK template: %w", err);
    // One call serves two commands: creating the EK and the policy secret further down are both
    // authorized by the endorsement hierarchy.
    if (auto err = conn_->SetAuth(ESYS_TR_RH_ENDORSEMENT, endorsement_)) return xerrors::Wrap(err, "create EK");
    Flushed ek{conn_};
    if (TSS2_RC rc = conn_->CreatePrimary(ESYS_TR_RH_ENDORSEMENT, tmpl, "", &ek.h)) {
      // Nothing was created, so the guard is set back to holding no handle.
      ek.h = ESYS_TR_NONE;
      return xerrors::Wrap(RCError(rc), "create EK");
    }
    ESYS_CONTEXT* e = conn_->esys();
    Flushed session{conn_};
    if (TSS2_RC rc = conn_->StartPolicySession(&session.h)) {
      session.h = ESYS_TR_NONE;
      return xerrors::Wrap(RCError(rc), "start policy session");
    }
    // Left empty, together with the expiration of 0, so the authorization is not tied to a nonce,
    // a command or a time limit.
    TPM2B_NONCE nonce_tpm{};
    TPM2B_DIGEST cp_hash{};
    TPM2B_NONCE policy_ref{};
    TPM2B_TIMEOUT* timeout = nullptr;
    TPMT_TK_AUTH* ticket = nullptr;
    // Run gets the start and the finish of the command as two functions. They refer to locals of
    // this method, which therefore have to outlive the call.
    TSS2_RC rc = conn_->Run(
        [&] {
          return tsslib::Lib().Esys_PolicySecret_Async(e, ESYS_TR_RH_ENDORSEMENT, session.h, ESYS_TR_PASSWORD,
                                                       ESYS_TR_NONE, ESYS_TR_NONE, &nonce_tpm, &cp_hash, &policy_ref,
                                                       0);
        },
        [&] { return tsslib::Lib().Esys_PolicySecret_Finish(e, &timeout, &ticket); });
    // The timeout and ticket are of no use here and are freed before the result is checked, so the
    // error return does not leak them. Both start as null, which the free accepts.
    tsslib::Lib().Esys_Free(timeout);
    tsslib::Lib().Esys_Free(ticket);
    if (rc) return xerrors::Wrap(RCError(rc), "policy secret");
    // The command needs two authorizations: the AK by its password, set here, and the EK by the
    // policy session passed in the second slot.
    if (auto err = conn_->SetAuth(handle_, password_)) return xerrors::Wrap(err, "activate credential");
    // All session attributes clear: the TPM ends the session after this
    // command; the flush on the way out then has nothing left to do.
    tsslib::Lib().Esys_TRSess_SetAttributes(e, session.h, 0, 0xFF);
    TPM2B_ID_OBJECT blob{};
    TPM2B_ENCRYPTED_SECRET sec{};
    // The sizes come from the server's message, so they are checked against the fixed arrays
    // before the copies below. After this check they also fit the 16-bit size fields.
    if (credential.size() > sizeof blob.credential || secret.size() > sizeof sec.secret) {
      return xerrors::Wrap(xerrors::New("credential or secret too large"), "activate credential");
    }
    blob.size = static_cast<UINT16>(credential.size());
    std::memcpy(blob.credential, credential.data(), credential.size());
    sec.size = static_cast<UINT16>(secret.size());
    std::memcpy(sec.secret, secret.data(), secret.size());
    TPM2B_DIGEST* cert_info = nullptr;
    rc = conn_->Run(
        [&] {
          return tsslib::Lib().Esys_ActivateCredential_Async(e, handle_, ek.h, ESYS_TR_PASSWORD, session.h,
                                                             ESYS_TR_NONE, &blob, &sec);
        },
        [&] { return tsslib::Lib().Esys_ActivateCredential_Finish(e, &cert_info); });
    if (rc) return xerrors::Wrap(RCError(rc), "activate credential");
    *out = BufferBytes(*cert_info);
    tsslib::Lib().Esys_Free(cert_info);
    return {};
  }

  // May be called more than once: the handle is cleared after the flush, so the destructor does
  // nothing after an explicit Close.
  void Close() override {
    if (handle_ != ESYS_TR_NONE) conn_->Flush(handle_);
    handle_ = ESYS_TR_NONE;
  }

  // Writes the members that DecodeAK reads back, and the names must match there. The endorsement
  // password is not stored; LoadAK takes it from the TPM's own passwords.
  xerrors::Error Marshal(std::string* out) override {
    payload::Writer w;
    w["pub"] = payload::B64(pub_);
    w["priv"] = payload::B64(priv_);
    w["password"] = password_;
    w["ekAlg"] = ek_alg_;
    return payload::Compact(w, out);
  }

  const std::string& Public() const override { return pub_; }

 private:
  Conn* conn_;
  ESYS_TR handle_;
  std::string pub_, priv_, password_, endorsement_;
  uint16_t ek_alg_;
};

// The DevID key loaded in the TPM, with the signature scheme that LoadDevIDKey derived from its
// public area. Like RealAK it borrows the connection and flushes its handle when it goes.
class RealDevIDKey final : public DevIDKey {
 public:
  RealDevIDKey(Conn* conn, ESYS_TR h, std::string pub, std::string password, TPMT_SIG_SCHEME scheme)
      : conn_(conn), handle_(h), pub_(std::move(pub)), password_(std::move(password)), scheme_(scheme) {}
  ~RealDevIDKey() override { Close(); }

  // Has the AK sign a statement that the DevID key is loaded in the same TPM. attest receives the
  // signed structure without its size prefix, and sig the whole encoded TPMT_SIGNATURE, including
  // its algorithm fields.
  xerrors::Error CertifyWith(AK* ak, std::string* attest, std::string* sig) override {
    // The AK's handle and password are not part of the AK interface, so another implementation
    // cannot be used here and gets an error.
    auto* real = dynamic_cast<RealAK*>(ak);
    if (!real) return xerrors::New("CertifyWith requires a realAK");
    ESYS_CONTEXT* e = conn_->esys();
    if (auto err = conn_->SetAuth(handle_, password_)) return xerrors::Wrap(err, "certify DevID key");
    // Certify is authorized twice, by the certified key and by the signing key, so both passwords
    // must be set before it runs.
    if (auto err = conn_->SetAuth(real->handle(), real->password())) return xerrors::Wrap(err, "certify DevID key");
    TPM2B_DATA qualifying{};
    TPMT_SIG_SCHEME scheme{};
    // The signing scheme is that of the AK, not of the DevID key, so scheme_ is not used here.
    scheme.scheme = TPM2_ALG_RSASSA;
    scheme.details.rsassa.hashAlg = TPM2_ALG_SHA256;
    TPM2B_ATTEST* info = nullptr;
    TPMT_SIGNATURE* signature = nullptr;
    TSS2_RC rc = conn_->Run(
        [&] {
          return tsslib::Lib().Esys_Certify_Async(e, handle_, real->handle(), ESYS_TR_PASSWORD, ESYS_TR_PASSWORD,
                                                  ESYS_TR_NONE, &qualifying, &scheme);
        },
        [&] { return tsslib::Lib().Esys_Certify_Finish(e, &info, &signature); });
    // Ownership is taken before the result is checked, so the returns below free both outputs
    // whether the command worked or not.
    Out<TPM2B_ATTEST> info_owned(info);
    Out<TPMT_SIGNATURE> sig_owned(signature);
    if (rc) return xerrors::Wrap(RCError(rc), "certify DevID key");
    attest->assign(reinterpret_cast<const char*>(info->attestationData), info->size);
    uint8_t buf[sizeof(TPMT_SIGNATURE)];
    size_t off = 0;
    // A nonzero result is a failure. On success off has moved from 0 to the number of bytes
    // written, which is the length copied out.
    if (tsslib::Lib().Tss2_MU_TPMT_SIGNATURE_Marshal(signature, buf, sizeof buf, &off)) {
      return xerrors::Wrap(xerrors::New("cannot encode the signature"), "certify DevID key");
    }
    sig->assign(reinterpret_cast<char*>(buf), off);
    return {};
  }

  void Close() override {
    if (handle_ != ESYS_TR_NONE) conn_->Flush(handle_);
    handle_ = ESYS_TR_NONE;
  }

  const std::string& Pub() const override { return pub_; }

  // Hashes the nonce message outside the TPM and has the DevID key sign the digest. SHA-256 is
  // fixed here, which is why LoadDevIDKey refuses keys with another hash.
  xerrors::Error Sign(const std::string& nonce, std::string* out) override {
    const std::string msg = NonceMessage(nonce);
    TPM2B_DIGEST digest{};
    unsigned int len = 0;
    EVP_Digest(msg.data(), msg.size(), digest.buffer, &len, EVP_sha256(), nullptr);
    digest.size = static_cast<UINT16>(len);
    if (auto err = conn_->SetAuth(handle_, password_)) return xerrors::Wrap(err, "sign nonce");
    // A null ticket tells the TPM that it did not compute this digest itself. That is accepted for
    // an ordinary signing key but not for a restricted one such as an AK.
    TPMT_TK_HASHCHECK validation{};
    validation.tag = TPM2_ST_HASHCHECK;
    validation.hierarchy = TPM2_RH_NULL;
    TPMT_SIGNATURE* signature = nullptr;
    ESYS_CONTEXT* e = conn_->esys();
    TSS2_RC rc = conn_->Run(
        [&] {
          return tsslib::Lib().Esys_Sign_Async(e, handle_, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &digest,
                                               &scheme_, &validation);
        },
        [&] { return tsslib::Lib().Esys_Sign_Finish(e, &signature); });
    Out<TPMT_SIGNATURE> owned(signature);
    if (rc) return xerrors::Wrap(RCError(rc), "sign nonce");
    return PackSignature(signature, out);
  }

 private:
  Conn* conn_;
  ESYS_TR handle_;
  std::string pub_, password_;
  TPMT_SIG_SCHEME scheme_;
};

// One open TPM. Its connection is shared by the keys it creates, and chosen_ek_alg_ carries the
// result of GetEKCert over to the later calls.
class RealTPM final : public TPM {
 public:
  RealTPM(xcontext::Context ctx, std::string transport, Passwords pw)
      : conn_(std::move(ctx), std::move(transport)), pw_(std::move(pw)) {}

  xerrors::Error Open() { return conn_.Open(); }

  xerrors::Error Close() override {
    if (auto err = conn_.Close()) return xerrors::Wrap(err, "close TPM");
    return {};
  }

  // Looks for an RSA certificate and then an ECC one, and remembers which kind it found. Finding
  // neither is not an error: der comes back empty and RSA is chosen, so an empty der is the
  // caller's sign that there is no certificate.
  xerrors::Error GetEKCert(std::string* der) override {
    bool missing = false;
    // Just a missing index leads on to the ECC try. A failed read or a malformed certificate ends
    // the search, so a damaged RSA certificate is not hidden by falling back.
    if (auto err = ReadEKCertNV(kRSAEKCertIndex, der, &missing); err && !missing) {
      return xerrors::Newf("read RSA EK cert NV: %w", err);
    }
    if (!missing) {
      chosen_ek_alg_ = TPM2_ALG_RSA;
      return {};
    }
    if (auto err = ReadEKCertNV(kECCEKCertIndex, der, &missing); err && !missing) {
      return xerrors::Newf("read ECC EK cert NV: %w", err);
    }
    if (!missing) {
      chosen_ek_alg_ = TPM2_ALG_ECC;
      return {};
    }
    chosen_ek_alg_ = TPM2_ALG_RSA;
    der->clear();
    return {};
  }

  // Recreates the EK from the template for the chosen algorithm and returns its encoded public
  // area. Call GetEKCert before it, since that sets the algorithm and keeps this key matched to
  // the certificate.
  xerrors::Error GetEKPub(std::string* pub) override {
    TPMT_PUBLIC tmpl;
    if (auto err = EKTemplateForAlg(chosen_ek_alg_, &tmpl)) return err;
    if (auto err = conn_.SetAuth(ESYS_TR_RH_ENDORSEMENT, pw_.endorsement)) {
      return xerrors::Wrap(err, "create EK primary");
    }
    Flushed ek{&conn_};
    if (TSS2_RC rc = conn_.CreatePrimary(ESYS_TR_RH_ENDORSEMENT, tmpl, "", &ek.h)) {
      ek.h = ESYS_TR_NONE;
      return xerrors::Wrap(RCError(rc), "create EK primary");
    }
    ESYS_CONTEXT* e = conn_.esys();
    TPM2B_PUBLIC* out_pub = nullptr;
    TPM2B_NAME* name = nullptr;
    TPM2B_NAME* qname = nullptr;
    TSS2_RC rc = conn_.Run(
        [&] { return tsslib::Lib().Esys_ReadPublic_Async(e, ek.h, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE); },
        [&] { return tsslib::Lib().Esys_ReadPublic_Finish(e, &out_pub, &name, &qname); });
    // Needed after the command for encoding, so it is held by an owner; the two names are not used
    // and are freed at once.
    Out<TPM2B_PUBLIC> owned(out_pub);
    tsslib::Lib().Esys_Free(name);
    tsslib::Lib().Esys_Free(qname);
    if (rc) return xerrors::Wrap(RCError(rc), "read EK public");
    if (auto err = MarshalPublic(out_pub->publicArea, pub)) return xerrors::Wrap(err, "encode EK public");
    return {};
  }

  // Reloads an AK saved by Marshal. The SRK must be recreated from the same template NewAK used,
  // because the private blob is encrypted under it. Its password can be new each time: a primary
  // key is derived from the hierarchy's seed and the template, not from its password.
  xerrors::Error LoadAK(const std::string& serialized, std::unique_ptr<AK>* out) override {
    std::string pub, priv, password;
    int64_t ek_alg = 0;
    if (auto err = DecodeAK(serialized, &pub, &priv, &password, &ek_alg)) return xerrors::Newf("unmarshal AK: %w", err);
    std::string srk_pw;
    if (auto err = RandomPassword(&srk_pw)) return xerrors::Newf("generate SRK password: %w", err);
    Flushed srk{&conn_};
    if (auto err = CreateSRK(RSATemplate(kSRKAttrs, true), srk_pw, &srk.h)) return err;
    ESYS_TR h = ESYS_TR_NONE;
    // The SRK is needed just for loading. The AK stays usable after the guard has flushed its
    // parent.
    if (auto err = LoadUnder(srk.h, pub, priv, &h)) return xerrors::Wrap(err, "load AK");
    *out = std::make_unique<RealAK>(&conn_, h, pub, priv, password, pw_.endorsement, static_cast<uint16_t>(ek_alg));
    return {};
  }

  // Loads a DevID key from the contents of its public and private files. The file does not say
  // which SRK template its parent was made from, so two templates for the key's algorithm are
  // tried in turn.
  xerrors::Error LoadDevIDKey(const std::string& pub_file, const std::string& priv_file,
                              std::unique_ptr<DevIDKey>* out) override {
    const std::string pub = StripTPM2BPrefix(pub_file);
    const std::string priv = StripTPM2BPrefix(priv_file);
    TPMT_PUBLIC area;
    // Everything that can be told from the public area is checked first, so an unsupported key
    // fails before an SRK is created.
    if (auto err = UnmarshalPublic(pub, &area)) return xerrors::Wrap(err, "decode DevID public");
    TPMT_SIG_SCHEME scheme{};
    if (auto err = SigScheme(area, &scheme)) return xerrors::Newf("get DevID sign scheme: %w", err);
    if (scheme.details.any.hashAlg != TPM2_ALG_SHA256) {
      return xerrors::Newf("DevID key has unsupported hash algorithm %s: only SHA-256 is supported",
                           AlgName(scheme.details.any.hashAlg));
    }
    std::string srk_pw;
    if (auto err = RandomPassword(&srk_pw)) return xerrors::Newf("generate SRK password: %w", err);
    TPMT_PUBLIC templates[2];
    if (auto err = SRKTemplatesForAlgorithm(area.type, templates)) return err;
    xerrors::Error last;
    for (const auto& t : templates) {
      ESYS_TR h = ESYS_TR_NONE;
      {
        // The inner block flushes this SRK before the next template is tried, so two primaries do
        // not take up TPM memory at once.
        Flushed srk{&conn_};
        // Failing to create an SRK ends the attempt right away, since it says nothing about
        // whether the key fits; a failed load moves on to the next template.
        if (auto err = CreateSRK(t, srk_pw, &srk.h)) return err;
        last = LoadUnder(srk.h, pub, priv, &h);
      }
      if (!last) {
        *out = std::make_unique<RealDevIDKey>(&conn_, h, pub, pw_.devid_key, scheme);
        return {};
      }
    }
    // Carries the error from the last template; the first one's is overwritten.
    return xerrors::Newf("failed to load DevID with any SRK template: %w", last);
  }

  // Creates an AK under a fresh SRK, protected by a random password, and loads it. Create returns
  // the key as a public part and a wrapped private blob without loading it, hence the separate
  // load at the end. The AK records the EK algorithm chosen so far, which makes GetEKCert a step
  // that comes before this one.
  xerrors::Error NewAK(std::unique_ptr<AK>* out) override {
    std::string srk_pw, ak_pw;
    if (auto err = RandomPassword(&srk_pw)) return xerrors::Newf("generate SRK password: %w", err);
    if (auto err = RandomPassword(&ak_pw)) return xerrors::Newf("generate AK password: %w", err);
    Flushed srk{&conn_};
    if (auto err = CreateSRK(RSATemplate(kSRKAttrs, true), srk_pw, &srk.h)) return err;
    ESYS_CONTEXT* e = conn_.esys();
    TPM2B_SENSITIVE_CREATE sens{};
    (void)Auth(ak_pw, &sens.sensitive.userAuth);
    TPM2B_PUBLIC in_pub{};
    in_pub.publicArea = AKTemplate();
    TPM2B_DATA outside{};
    TPML_PCR_SELECTION pcrs{};
    TPM2B_PRIVATE* out_priv = nullptr;
    TPM2B_PUBLIC* out_pub = nullptr;
    TPM2B_CREATION_DATA* cd = nullptr;
    TPM2B_DIGEST* ch = nullptr;
    TPMT_TK_CREATION* ct = nullptr;
    TSS2_RC rc = conn_.Run(
        [&] {
          return tsslib::Lib().Esys_Create_Async(e, srk.h, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sens, &in_pub,
                                                 &outside, &pcrs);
        },
        [&] { return tsslib::Lib().Esys_Create_Finish(e, &out_priv, &out_pub, &cd, &ch, &ct); });
    Out<TPM2B_PRIVATE> p1(out_priv);
    Out<TPM2B_PUBLIC> p2(out_pub);
    // The creation data, hash and ticket would serve to prove how the key was made; they are not
    // used here and are freed before the result is checked.
    tsslib::Lib().Esys_Free(cd);
    tsslib::Lib().Esys_Free(ch);
    tsslib::Lib().Esys_Free(ct);
    if (rc) return xerrors::Wrap(RCError(rc), "create AK key");
    // The private part stays encrypted under the SRK, so this blob can be loaded again just in
    // this TPM while its owner seed is unchanged.
    std::string pub, priv = BufferBytes(*out_priv);
    if (auto err = MarshalPublic(out_pub->publicArea, &pub)) return xerrors::Wrap(err, "create AK key");
    ESYS_TR h = ESYS_TR_NONE;
    if (auto err = LoadUnder(srk.h, pub, priv, &h)) return xerrors::Wrap(err, "load AK");
    *out = std::make_unique<RealAK>(&conn_, h, pub, priv, ak_pw, pw_.endorsement, chosen_ek_alg_);
    return {};
  }

 private:
  // Creates a storage primary in the owner hierarchy and leaves it ready for use as a parent.
  // Callers pass the handle of a Flushed guard, which then frees it.
  xerrors::Error CreateSRK(const TPMT_PUBLIC& tmpl, const std::string& srk_pw, ESYS_TR* out) {
    if (auto err = conn_.SetAuth(ESYS_TR_RH_OWNER, pw_.owner)) return xerrors::Wrap(err, "create SRK");
    if (TSS2_RC rc = conn_.CreatePrimary(ESYS_TR_RH_OWNER, tmpl, srk_pw, out)) {
      *out = ESYS_TR_NONE;
      return xerrors::Wrap(RCError(rc), "create SRK");
    }
    // The password given at creation also has to be attached to the handle, because creating or
    // loading a child is authorized by the parent.
    if (auto err = conn_.SetAuth(*out, srk_pw)) return xerrors::Wrap(err, "create SRK");
    return {};
  }

  // Decodes both blobs and loads the key under parent. Errors are returned without context, and
  // the callers add their own, such as the AK or the template attempt.
  xerrors::Error LoadUnder(ESYS_TR parent, const std::string& pub, const std::string& priv, ESYS_TR* out) {
    TPM2B_PUBLIC in_pub{};
    if (auto err = UnmarshalPublic(pub, &in_pub.publicArea)) return err;
    TPM2B_PRIVATE in_priv{};
    if (auto err = FillBuffer(priv, &in_priv)) return err;
    if (TSS2_RC rc = conn_.Load(parent, in_priv, in_pub, out)) {
      *out = ESYS_TR_NONE;
      return RCError(rc);
    }
    return {};
  }

  // Reads one certificate from an NV index. missing is true just when the index does not exist,
  // which lets GetEKCert tell that apart from the other errors; an error is returned in both
  // cases.
  xerrors::Error ReadEKCertNV(uint32_t index, std::string* der, bool* missing) {
    *missing = false;
    std::string data;
    TSS2_RC rc = ReadNV(conn_, index, &data);
    if (rc) {
      *missing = IsMissingNVIndex(rc);
      return xerrors::Wrap(RCError(rc), "read EK cert NV index");
    }
    // The certificate is the first DER element; padding after it is dropped.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
    long len = 0;
    int tag = 0, cls = 0;
    // Moves p past the tag and length, so the header's size is the distance p has travelled and
    // len is the content alone. For 30 82 03 00 that is 4 + 768 = 772 bytes; from a 1024-byte
    // index the last 252 would be cut off. Bit 0x80 in the result marks an error.
    const int r = ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(data.size()));
    if (r & 0x80) return xerrors::Wrap(xerrors::New("malformed DER element"), "parse EK cert DER");
    const size_t total =
        static_cast<size_t>(p - reinterpret_cast<const unsigned char*>(data.data())) + static_cast<size_t>(len);
    // Bit 0x01 marks an indefinite length, which gives no byte count to cut by. The size check
    // keeps a length beyond the stored data from passing as a whole certificate.
    if (r & 0x01 || total > data.size()) {
      return xerrors::Wrap(xerrors::New("malformed DER element"), "parse EK cert DER");
    }
    *der = data.substr(0, total);
    return {};
  }

  // Reads what Marshal wrote. A password or ekAlg that is absent or null leaves the caller's
  // initial value in place, while one of the wrong type is an error.
  static xerrors::Error DecodeAK(const std::string& bytes, std::string* pub, std::string* priv, std::string* password,
                                 int64_t* ek_alg) {
    nlohmann::json j;
    if (auto err = payload::ParseObject(bytes, &j)) return err;
    if (auto err = payload::Bytes(j, "pub", pub)) return err;
    if (auto err = payload::Bytes(j, "priv", priv)) return err;
    if (const auto* p = payload::Member(j, "password"); p && !p->is_null()) {
      if (!p->is_string()) return xerrors::New("password is not a string");
      *password = p->get<std::string>();
    }
    if (const auto* a = payload::Member(j, "ekAlg"); a && !a->is_null()) {
      if (!a->is_number_integer()) return xerrors::New("ekAlg is not a number");
      *ek_alg = a->get<int64_t>();
    }
    return {};
  }

  Conn conn_;
  Passwords pw_;
  // Stays 0 until GetEKCert has finished without error, then holds the RSA or ECC algorithm id.
  uint16_t chosen_ek_alg_ = 0;
};

}  // namespace

// Gives the caller a TPM only once the connection is open. On failure the half-made object is
// destroyed here and out is left as it was.
xerrors::Error OpenTPM(const xcontext::Context& ctx, const std::string& transport, const Passwords& pw,
                       std::unique_ptr<TPM>* out) {
  auto t = std::make_unique<RealTPM>(ctx, transport, pw);
  if (auto err = t->Open()) return xerrors::Wrap(err, "open TPM");
  *out = std::move(t);
  return {};
}

}  // namespace kelto::tpmdevid

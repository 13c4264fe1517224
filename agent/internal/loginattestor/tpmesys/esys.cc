/*
 * Runs TPM commands through ESAPI under a context that may end mid-command, and builds the key
 * templates and passwords they use. Conn::Open picks a transport; Run then sends a command with
 * its async half and lets Await poll the finish half until an answer arrives or time is up. Two
 * fields link the methods: live_ counts objects and sessions made but not yet flushed, and broken_
 * marks a connection that can take no more commands. Handles from CreatePrimary, Load and
 * StartPolicySession go back through Flush, which must happen before Close.
 */
#include "agent/internal/loginattestor/tpmesys/esys.h"

#include <openssl/rand.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "agent/internal/loginattestor/tpmdevid/tpmdevid.h"

namespace kelto::tpmesys {

// The two codes for an ended context become context errors again, so callers can recognise them
// with xerrors::Is. Call this only with a non-zero code, since success would be turned into an
// error too.
xerrors::Error RCError(TSS2_RC rc) {
  if (rc == kDeadlineRC) return xcontext::DeadlineExceeded();
  if (rc == kCanceledRC) return xcontext::Canceled();
  return xerrors::New(tsslib::Lib().Tss2_RC_Decode(rc));
}

// A primary key is derived from the hierarchy's seed and this template, so changing any field
// yields a different key. With zero_unique the unique field is 256 zero bytes (2048 / 8),
// otherwise it is empty, and the two give different keys.
TPMT_PUBLIC RSATemplate(TPMA_OBJECT attrs, bool zero_unique) {
  TPMT_PUBLIC t{};
  t.type = TPM2_ALG_RSA;
  t.nameAlg = TPM2_ALG_SHA256;
  t.objectAttributes = attrs;
  t.parameters.rsaDetail.symmetric = {TPM2_ALG_AES, {.aes = 128}, {.aes = TPM2_ALG_CFB}};
  t.parameters.rsaDetail.scheme.scheme = TPM2_ALG_NULL;
  t.parameters.rsaDetail.keyBits = 2048;
  // Zero selects the TPM's default exponent, 65537.
  t.parameters.rsaDetail.exponent = 0;
  t.unique.rsa.size = zero_unique ? 256 : 0;
  return t;
}

TPMT_PUBLIC ECCTemplate(TPMA_OBJECT attrs, bool zero_unique) {
  TPMT_PUBLIC t{};
  t.type = TPM2_ALG_ECC;
  t.nameAlg = TPM2_ALG_SHA256;
  t.objectAttributes = attrs;
  t.parameters.eccDetail.symmetric = {TPM2_ALG_AES, {.aes = 128}, {.aes = TPM2_ALG_CFB}};
  t.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL;
  t.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
  t.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
  // A P-256 coordinate is 32 bytes, and the zero bytes themselves come from the initialiser above.
  t.unique.ecc.x.size = zero_unique ? 32 : 0;
  t.unique.ecc.y.size = zero_unique ? 32 : 0;
  return t;
}

TPMT_PUBLIC AKTemplate() {
  TPMT_PUBLIC t{};
  t.type = TPM2_ALG_RSA;
  t.nameAlg = TPM2_ALG_SHA256;
  // The bits are fixedTPM (0x2), fixedParent (0x10), sensitiveDataOrigin (0x20), userWithAuth
  // (0x40), restricted (0x10000) and sign (0x40000). A restricted signing key needs a fixed scheme
  // and no symmetric algorithm, as set below.
  t.objectAttributes = 0x00050072;
  t.parameters.rsaDetail.symmetric.algorithm = TPM2_ALG_NULL;
  t.parameters.rsaDetail.scheme.scheme = TPM2_ALG_RSASSA;
  t.parameters.rsaDetail.scheme.details.rsassa.hashAlg = TPM2_ALG_SHA256;
  t.parameters.rsaDetail.keyBits = 2048;
  return t;
}

xerrors::Error EKTemplateForAlg(uint16_t alg, TPMT_PUBLIC* out) {
  if (alg == TPM2_ALG_RSA) {
    *out = RSATemplate(kEKAttrs, true);
  } else if (alg == TPM2_ALG_ECC) {
    *out = ECCTemplate(kEKAttrs, true);
  } else {
    return xerrors::Newf("unsupported EK key type: %s", tpmdevid::AlgName(alg));
  }
  // The policy digest is part of the template, so it affects which key is derived as well as how
  // the key is authorised.
  out->authPolicy.size = sizeof kEKPolicy;
  std::memcpy(out->authPolicy.buffer, kEKPolicy, sizeof kEKPolicy);
  return {};
}

// Fills both variants of the storage key: index 0 with a zero-filled unique field, index 1 with an
// empty one. They derive different parents, and a key created under one does not load under the
// other. An unsupported algorithm leaves out untouched.
xerrors::Error SRKTemplatesForAlgorithm(uint16_t alg, TPMT_PUBLIC out[2]) {
  if (alg == TPM2_ALG_RSA) {
    out[0] = RSATemplate(kSRKAttrs, true);
    out[1] = RSATemplate(kSRKAttrs, false);
  } else if (alg == TPM2_ALG_ECC) {
    out[0] = ECCTemplate(kSRKAttrs, true);
    out[1] = ECCTemplate(kSRKAttrs, false);
  } else {
    return xerrors::Newf("unsupported DevID key type: %s", tpmdevid::AlgName(alg));
  }
  return {};
}

// Sixteen random bytes become 32 hex digits, for example 0xAF becomes "af". That equals the
// SHA-256 digest size, the longest authorisation value an object with that name algorithm accepts.
// Text also avoids trailing zero bytes, which a TPM strips.
xerrors::Error RandomPassword(std::string* out) {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    return xerrors::Wrap(xerrors::New("random source failed"), "generate random password");
  }
  static const char kDigits[] = "0123456789abcdef";
  out->clear();
  for (unsigned char c : b) {
    *out += kDigits[c >> 4];
    *out += kDigits[c & 15];
  }
  return {};
}

xerrors::Error Auth(const std::string& pw, TPM2B_AUTH* out) {
  if (pw.size() > sizeof out->buffer) return xerrors::New("authorization value longer than 64 bytes");
  out->size = static_cast<UINT16>(pw.size());
  std::memcpy(out->buffer, pw.data(), pw.size());
  return {};
}

// An early return leaves whatever was already opened in the members, where Close releases it.
xerrors::Error Conn::Open() {
  if (Ended()) return RCError(EndedRC());
  if (auto err = tsslib::Load()) return err;
  std::string conf;
  if (!tcti_conf_.empty()) {
    conf = tcti_conf_;
  } else {
    // The kernel's resource manager device is preferred. Only its existence is tested, so if it
    // exists but cannot be opened, Open fails without trying the other one.
    conf = ::access("/dev/tpmrm0", F_OK) == 0 ? "device:/dev/tpmrm0" : "device:/dev/tpm0";
  }
  bool on_socket = false;
  SocketTctiConfig socket_config;
  if (auto err = ParseSocketTcti(conf, &on_socket, &socket_config)) return err;
  // A socket gets its own transport because that one can be given a context to bound its waits;
  // other configurations go to the TCTI loader. Either way tcti_ is only an alias of the owner.
  if (on_socket) {
    if (auto err = SocketTcti::Open(socket_config, ctx_, &socket_)) return err;
    tcti_ = socket_->tcti();
  } else {
    if (TSS2_RC rc = tsslib::Lib().Tss2_TctiLdr_Initialize(conf.c_str(), &loaded_tcti_)) return RCError(rc);
    tcti_ = loaded_tcti_;
  }
  if (TSS2_RC rc = tsslib::Lib().Esys_Initialize(&esys_, tcti_, nullptr)) return RCError(rc);
  // A device that is not a TPM 2.0 does not answer this command.
  Out<TPMS_CAPABILITY_DATA> cap;
  TPMS_CAPABILITY_DATA* c = nullptr;
  TPMI_YES_NO more = 0;
  TSS2_RC rc = Run(
      [&] {
        return tsslib::Lib().Esys_GetCapability_Async(esys_, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                                      TPM2_CAP_TPM_PROPERTIES, TPM2_PT_FAMILY_INDICATOR, 1);
      },
      [&] { return tsslib::Lib().Esys_GetCapability_Finish(esys_, &more, &c); });
  // Ownership is taken before the code is checked, so every return frees the answer.
  cap.reset(c);
  if (rc) return RCError(rc);
  // The value is the text "2.0" and a zero byte: 0x32, 0x2E, 0x30, 0x00. The count is tested first
  // because the list may be empty.
  if (cap->data.tpmProperties.count < 1 || cap->data.tpmProperties.tpmProperty[0].value != 0x322E3000) {
    return xerrors::New("device is not a TPM 2.0");
  }
  return {};
}

// The ESYS context uses the transport, so it is finalised first. Clearing the pointers makes a
// second call harmless.
xerrors::Error Conn::Close() {
  if (esys_) tsslib::Lib().Esys_Finalize(&esys_);
  socket_.reset();
  if (loaded_tcti_) tsslib::Lib().Tss2_TctiLdr_Finalize(&loaded_tcti_);
  esys_ = nullptr;
  tcti_ = nullptr;
  loaded_tcti_ = nullptr;
  return {};
}

// Returns the command's own code, or the ended code if the context stopped it. Set makes_object
// when finish yields a handle, because abandoning such a command could leave an object loaded that
// nobody can flush.
TSS2_RC Conn::Run(const std::function<TSS2_RC()>& async, const std::function<TSS2_RC()>& finish, bool makes_object) {
  if (Ended()) return EndedRC();
  if (broken_) return TSS2_TCTI_RC_IO_ERROR;
  Bind(ctx_);
  if (socket_) {
    if (TSS2_RC rc = socket_->Ready()) return Ended() ? EndedRC() : rc;
  }
  if (TSS2_RC rc = async()) {
    NoteBroken();
    return Ended() ? EndedRC() : rc;
  }
  TSS2_RC rc = Await(finish, ctx_);
  NoteBroken();
  // A success that arrived in time is kept even if the context has ended since, so a new handle is
  // not lost. A failure after the end is reported as the end.
  if (!IsTryAgain(rc)) return rc != TSS2_RC_SUCCESS && Ended() ? EndedRC() : rc;
  // The context ended with the command outstanding: ESAPI takes no other
  // command until its answer is read.
  if (!makes_object && live_ == 0) {
    // Nothing is loaded and nothing is being made, so the answer can be abandoned at the price of
    // this connection.
    broken_ = true;
    return EndedRC();
  }
  // The wait needs a fresh context, as the ended one would stop it at once. With live_ at 1, say,
  // reading this answer is what lets a later Flush be sent.
  auto [cleanup, cancel] = xcontext::WithTimeout(xcontext::Context::Background(), kCleanupBound);
  Bind(cleanup);
  rc = Await(finish, cleanup);
  cancel();
  NoteBroken();
  if (IsTryAgain(rc)) {
    broken_ = true;
    return EndedRC();
  }
  // A late success is still returned as success so that the caller counts and flushes the handle.
  // The next Run reports the ended context.
  return rc == TSS2_RC_SUCCESS ? rc : EndedRC();
}

// Does not use Run, which refuses once the context has ended, the very moment when cleanup is
// needed. It has its own time limit instead. An unset handle is ignored, and a failed flush is not
// reported.
void Conn::Flush(ESYS_TR h) {
  if (h == ESYS_TR_NONE || !esys_) return;
  // The count drops even on a broken connection, where no command is sent.
  if (live_ > 0) --live_;
  if (broken_) return;
  auto [bound, cancel] = xcontext::WithTimeout(xcontext::Context::Background(), kCleanupBound);
  Bind(bound);
  TSS2_RC rc = socket_ ? socket_->Ready() : TSS2_RC_SUCCESS;
  if (rc == TSS2_RC_SUCCESS) rc = tsslib::Lib().Esys_FlushContext_Async(esys_, h);
  if (rc == TSS2_RC_SUCCESS) {
    rc = Await([&] { return tsslib::Lib().Esys_FlushContext_Finish(esys_); }, bound);
  }
  cancel();
  NoteBroken();
  if (IsTryAgain(rc)) broken_ = true;
}

TSS2_RC Conn::CreatePrimary(ESYS_TR hierarchy, const TPMT_PUBLIC& tmpl, const std::string& obj_auth, ESYS_TR* out) {
  TPM2B_SENSITIVE_CREATE sens{};
  // A password that does not fit is refused before anything reaches the TPM.
  if (Auth(obj_auth, &sens.sensitive.userAuth)) return TSS2_ESYS_RC_BAD_VALUE;
  TPM2B_PUBLIC pub{};
  pub.publicArea = tmpl;
  TPM2B_DATA outside{};
  TPML_PCR_SELECTION pcrs{};
  TPM2B_PUBLIC* op = nullptr;
  TPM2B_CREATION_DATA* cd = nullptr;
  TPM2B_DIGEST* ch = nullptr;
  TPMT_TK_CREATION* ct = nullptr;
  TSS2_RC rc = Run(
      [&] {
        return tsslib::Lib().Esys_CreatePrimary_Async(esys_, hierarchy, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                                                      &sens, &pub, &outside, &pcrs);
      },
      [&] { return tsslib::Lib().Esys_CreatePrimary_Finish(esys_, out, &op, &cd, &ch, &ct); }, true);
  // These outputs are not needed. They stay null if the command failed, which Esys_Free accepts.
  tsslib::Lib().Esys_Free(op);
  tsslib::Lib().Esys_Free(cd);
  tsslib::Lib().Esys_Free(ch);
  tsslib::Lib().Esys_Free(ct);
  if (rc == TSS2_RC_SUCCESS) ++live_;
  return rc;
}

// The parent is authorised by the password recorded for its handle, so call SetAuth on the parent
// first if it has one.
TSS2_RC Conn::Load(ESYS_TR parent, const TPM2B_PRIVATE& priv, const TPM2B_PUBLIC& pub, ESYS_TR* out) {
  TSS2_RC rc = Run(
      [&] {
        return tsslib::Lib().Esys_Load_Async(esys_, parent, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &priv, &pub);
      },
      [&] { return tsslib::Lib().Esys_Load_Finish(esys_, out); }, true);
  if (rc == TSS2_RC_SUCCESS) ++live_;
  return rc;
}

// The session is neither salted nor bound to an object. Its hash must be SHA-256 like the
// templates' name algorithm, or its policy digest could not match a key's authPolicy.
TSS2_RC Conn::StartPolicySession(ESYS_TR* out) {
  TPM2B_NONCE nonce_caller{};
  nonce_caller.size = 16;
  TPMT_SYM_DEF sym{};
  sym.algorithm = TPM2_ALG_NULL;
  TSS2_RC rc = Run(
      [&] {
        return tsslib::Lib().Esys_StartAuthSession_Async(esys_, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                                         ESYS_TR_NONE, &nonce_caller, TPM2_SE_POLICY, &sym,
                                                         TPM2_ALG_SHA256);
      },
      [&] { return tsslib::Lib().Esys_StartAuthSession_Finish(esys_, out); }, true);
  if (rc == TSS2_RC_SUCCESS) ++live_;
  return rc;
}

// Only records the value in the ESYS context for later commands. Nothing is sent to the TPM, hence
// no Run.
xerrors::Error Conn::SetAuth(ESYS_TR h, const std::string& pw) {
  TPM2B_AUTH a{};
  if (auto err = Auth(pw, &a)) return err;
  if (TSS2_RC rc = tsslib::Lib().Esys_TR_SetAuth(esys_, h, &a)) return RCError(rc);
  return {};
}

// Several library layers can report "try again", each with its own layer bits, so those are masked
// off before comparing.
bool Conn::IsTryAgain(TSS2_RC rc) {
  return (rc & ~TSS2_RC_LAYER_MASK) == TSS2_BASE_RC_TRY_AGAIN;
}

// The remaining time is checked as well, because a deadline can pass shortly before the context is
// marked done.
bool Conn::Ended() const {
  if (ctx_.Done()) return true;
  auto left = xcontext::TimeLeft(ctx_);
  return left && left->count() <= 0;
}

TSS2_RC Conn::EndedRC() const {
  return xerrors::Is(ctx_.Err(), xcontext::Canceled()) ? kCanceledRC : kDeadlineRC;
}

void Conn::Bind(const xcontext::Context& bound) {
  if (socket_) socket_->SetBound(bound);
}

void Conn::NoteBroken() {
  if (socket_ && socket_->broken()) broken_ = true;
}

// A "try again" result means that the bound ended with the answer still unread; any other code is
// final.
TSS2_RC Conn::Await(const std::function<TSS2_RC()>& finish, const xcontext::Context& bound) {
  for (;;) {
    if (bound.Done()) return TSS2_ESYS_RC_TRY_AGAIN;
    int32_t ms = -1;
    if (auto left = xcontext::TimeLeft(bound)) {
      if (left->count() <= 0) return TSS2_ESYS_RC_TRY_AGAIN;
      // Rounding up with a minimum of 1 keeps the last wait from becoming a busy poll: 0.4 ms left
      // gives 1, not 0.
      ms = static_cast<int32_t>(
          std::clamp<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(*left).count(), 1, INT32_MAX));
    }
    // Without the socket transport a cancellation cannot interrupt a wait, so waits are cut into
    // slices and the context is checked between them.
    if (!socket_) ms = ms < 0 ? kSliceMs : std::min(ms, kSliceMs);
    tsslib::Lib().Esys_SetTimeout(esys_, ms);
    const TSS2_RC rc = finish();
    if (!IsTryAgain(rc)) return rc;
  }
}

// Accepts only codes from the TPM itself, whose layer bits are zero. In a format-one code the low
// six bits hold the error and 0x0B is a bad handle, as in 0x18B. The code 0x14A means that the
// index is defined but was never written.
bool IsMissingNVIndex(TSS2_RC rc) {
  if ((rc & TSS2_RC_LAYER_MASK) != 0) return false;
  const bool format_one = (rc & 0x80) != 0;
  return (format_one && (rc & 0x3F) == 0x0B) || rc == 0x14A;
}

// The whole data of an NV index, read in chunks of the TPM's NV buffer size
// with the index's own (empty) authorisation.
TSS2_RC ReadNV(Conn& conn, uint32_t index, std::string* out) {
  ESYS_CONTEXT* e = conn.esys();
  ESYS_TR nv = ESYS_TR_NONE;
  TSS2_RC rc = conn.Run(
      [&] { return tsslib::Lib().Esys_TR_FromTPMPublic_Async(e, index, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE); },
      [&] { return tsslib::Lib().Esys_TR_FromTPMPublic_Finish(e, &nv); });
  if (rc) return rc;
  // Releases the library's record of the index on every return below; the index itself stays in
  // the TPM.
  struct Closer {
    ESYS_CONTEXT* e;
    ESYS_TR* nv;
    ~Closer() { tsslib::Lib().Esys_TR_Close(e, nv); }
  } closer{e, &nv};
  TPMS_CAPABILITY_DATA* cap = nullptr;
  TPMI_YES_NO more = 0;
  rc = conn.Run(
      [&] {
        return tsslib::Lib().Esys_GetCapability_Async(e, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                                      TPM2_CAP_TPM_PROPERTIES, TPM2_PT_NV_BUFFER_MAX, 1);
      },
      [&] { return tsslib::Lib().Esys_GetCapability_Finish(e, &more, &cap); });
  Out<TPMS_CAPABILITY_DATA> cap_owned(cap);
  if (rc) return rc;
  uint32_t chunk = 512;
  // A TPM lacking the requested property answers with the next higher one, so the property is
  // compared before its value is used.
  if (cap->data.tpmProperties.count > 0 && cap->data.tpmProperties.tpmProperty[0].property == TPM2_PT_NV_BUFFER_MAX) {
    chunk = cap->data.tpmProperties.tpmProperty[0].value;
  }
  TPM2B_NV_PUBLIC* nv_pub = nullptr;
  TPM2B_NAME* nv_name = nullptr;
  rc = conn.Run([&] { return tsslib::Lib().Esys_NV_ReadPublic_Async(e, nv, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE); },
                [&] { return tsslib::Lib().Esys_NV_ReadPublic_Finish(e, &nv_pub, &nv_name); });
  Out<TPM2B_NV_PUBLIC> pub_owned(nv_pub);
  tsslib::Lib().Esys_Free(nv_name);
  if (rc) return rc;
  const uint32_t size = nv_pub->nvPublic.dataSize;
  TPM2B_AUTH empty{};
  tsslib::Lib().Esys_TR_SetAuth(e, nv, &empty);
  out->clear();
  for (uint32_t off = 0; off < size;) {
    // With 1200 bytes and a chunk of 512 the reads ask for 512, 512 and 176 bytes.
    const uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(chunk, size - off));
    TPM2B_MAX_NV_BUFFER* data = nullptr;
    rc = conn.Run(
        [&] {
          return tsslib::Lib().Esys_NV_Read_Async(e, nv, nv, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, n,
                                                  static_cast<uint16_t>(off));
        },
        [&] { return tsslib::Lib().Esys_NV_Read_Finish(e, &data); });
    Out<TPM2B_MAX_NV_BUFFER> owned(data);
    if (rc) return rc;
    // An empty answer would leave the offset unchanged and the loop would not end.
    if (data->size == 0) return TSS2_ESYS_RC_MALFORMED_RESPONSE;
    out->append(reinterpret_cast<const char*>(data->buffer), data->size);
    off += data->size;
  }
  return TSS2_RC_SUCCESS;
}

}  // namespace kelto::tpmesys

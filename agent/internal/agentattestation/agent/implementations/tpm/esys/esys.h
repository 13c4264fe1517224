// ESAPI plumbing shared by the TPM attestors: one connection whose every
// command is bounded by a context's deadline, transient objects flushed on
// scope exit, the key templates of the TCG profiles, and random passwords.
// Authorisation values go to the TPM only; no message here carries them.
#pragma once

#include <openssl/rand.h>
#include <sys/socket.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/internal/agentattestation/common/tpmdevid/tpmdevid.h"
#include "agent/internal/agentattestation/common/tsslib/tsslib.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace kelto::tpmesys {

using tpmdevid::AlgName;

// Stands for "the context's deadline passed while the TPM was silent"; no
// TSS layer uses this value.
constexpr TSS2_RC kDeadlineRC = 0xFFFFFFFF;

// The authPolicy of the default EK templates: PolicySecret(TPM_RH_ENDORSEMENT).
constexpr uint8_t kEKPolicy[32] = {0x83, 0x71, 0x97, 0x67, 0x44, 0x84, 0xB3, 0xF8, 0x1A, 0x90, 0xCC,
                                   0x8D, 0x46, 0xA5, 0xD7, 0x24, 0xFD, 0x52, 0xD7, 0x6E, 0x06, 0x52,
                                   0x0B, 0x64, 0xF2, 0xA1, 0xDA, 0x1B, 0x33, 0x14, 0x69, 0xAA};

// Turns a nonzero code into an error. The deadline marker is tested first because the TSS decoder
// knows only real TSS codes; callers then see the same deadline error as from any other context
// wait.
inline xerrors::Error RCError(TSS2_RC rc) {
  if (rc == kDeadlineRC) return xcontext::DeadlineExceeded();
  return xerrors::New(tsslib::Lib().Tss2_RC_Decode(rc));
}

// Deleter for memory that ESAPI hands out, which must go back through Esys_Free. A unique_ptr does
// not call it for null, so an Out may wrap an output that was never filled.
template <class T>
struct EsysFree {
  void operator()(T* p) const { tsslib::Lib().Esys_Free(p); }
};
template <class T>
using Out = std::unique_ptr<T, EsysFree<T>>;

// Builds the public area for a 2048-bit RSA storage or endorsement key. A TPM derives a primary
// key from its seed and this whole template, so changing a single field yields a different key.
inline TPMT_PUBLIC RSATemplate(TPMA_OBJECT attrs, bool zero_unique) {
  TPMT_PUBLIC t{};
  t.type = TPM2_ALG_RSA;
  t.nameAlg = TPM2_ALG_SHA256;
  t.objectAttributes = attrs;
  t.parameters.rsaDetail.symmetric = {TPM2_ALG_AES, {.aes = 128}, {.aes = TPM2_ALG_CFB}};
  t.parameters.rsaDetail.scheme.scheme = TPM2_ALG_NULL;
  t.parameters.rsaDetail.keyBits = 2048;
  // Zero selects the TPM's default exponent, 65537.
  t.parameters.rsaDetail.exponent = 0;
  // The zeroed struct already supplies the bytes, so only the length differs: 256 zero bytes (2048
  // / 8) or none. The two forms derive different keys.
  t.unique.rsa.size = zero_unique ? 256 : 0;
  return t;
}

// P-256 counterpart of RSATemplate. Each zero-filled coordinate is 32 bytes long, that is 256 / 8.
inline TPMT_PUBLIC ECCTemplate(TPMA_OBJECT attrs, bool zero_unique) {
  TPMT_PUBLIC t{};
  t.type = TPM2_ALG_ECC;
  t.nameAlg = TPM2_ALG_SHA256;
  t.objectAttributes = attrs;
  t.parameters.eccDetail.symmetric = {TPM2_ALG_AES, {.aes = 128}, {.aes = TPM2_ALG_CFB}};
  t.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL;
  t.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
  t.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
  t.unique.ecc.x.size = zero_unique ? 32 : 0;
  t.unique.ecc.y.size = zero_unique ? 32 : 0;
  return t;
}

constexpr TPMA_OBJECT kSRKAttrs = 0x00030472;
constexpr TPMA_OBJECT kEKAttrs = 0x000300B2;

// Unlike the storage templates this key signs: it has no symmetric cipher and its scheme is fixed
// to RSASSA with SHA-256. The zeroed struct leaves the exponent at its default and the unique
// field empty.
inline TPMT_PUBLIC AKTemplate() {
  TPMT_PUBLIC t{};
  t.type = TPM2_ALG_RSA;
  t.nameAlg = TPM2_ALG_SHA256;
  t.objectAttributes = 0x00050072;
  t.parameters.rsaDetail.symmetric.algorithm = TPM2_ALG_NULL;
  t.parameters.rsaDetail.scheme.scheme = TPM2_ALG_RSASSA;
  t.parameters.rsaDetail.scheme.details.rsassa.hashAlg = TPM2_ALG_SHA256;
  t.parameters.rsaDetail.keyBits = 2048;
  return t;
}

// Writes the default EK template for RSA or ECC; for another algorithm *out keeps its old
// contents.
inline xerrors::Error EKTemplateForAlg(uint16_t alg, TPMT_PUBLIC* out) {
  if (alg == TPM2_ALG_RSA) {
    *out = RSATemplate(kEKAttrs, true);
  } else if (alg == TPM2_ALG_ECC) {
    *out = ECCTemplate(kEKAttrs, true);
  } else {
    return xerrors::Newf("unsupported EK key type: %s", AlgName(alg));
  }
  // The policy is part of the template, so leaving it out would derive a key other than the
  // default EK. Its 32 bytes match the SHA-256 name algorithm set above.
  out->authPolicy.size = sizeof kEKPolicy;
  std::memcpy(out->authPolicy.buffer, kEKPolicy, sizeof kEKPolicy);
  return {};
}

// Fills two candidates, first with a zero-filled unique field, then with an empty one. They derive
// different parents, and a child key loads only under the parent it was created with. The caller
// must provide room for both elements.
inline xerrors::Error SRKTemplatesForAlgorithm(uint16_t alg, TPMT_PUBLIC out[2]) {
  if (alg == TPM2_ALG_RSA) {
    out[0] = RSATemplate(kSRKAttrs, true);
    out[1] = RSATemplate(kSRKAttrs, false);
  } else if (alg == TPM2_ALG_ECC) {
    out[0] = ECCTemplate(kSRKAttrs, true);
    out[1] = ECCTemplate(kSRKAttrs, false);
  } else {
    return xerrors::Newf("unsupported DevID key type: %s", AlgName(alg));
  }
  return {};
}

// Encodes 16 random bytes as 32 hex characters, for example 0xA7 as "a7". That length equals a
// SHA-256 digest, the longest authorisation value the TPM takes for an object with that name
// algorithm.
inline xerrors::Error RandomPassword(std::string* out) {
  unsigned char b[16];
  // Only a return of 1 means that the bytes are random; otherwise *out stays untouched.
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

// The TPM2B_AUTH of a password; the value itself never reaches a message.
inline xerrors::Error Auth(const std::string& pw, TPM2B_AUTH* out) {
  // The check precedes the copy, so neither the buffer nor the 16-bit size can overflow. An empty
  // password gives size 0.
  if (pw.size() > sizeof out->buffer) return xerrors::New("authorization value longer than 64 bytes");
  out->size = static_cast<UINT16>(pw.size());
  std::memcpy(out->buffer, pw.data(), pw.size());
  return {};
}

// Works for TPM2B types whose members are called size and buffer. Input that is too long is
// refused rather than cut, and *out is then unchanged.
template <class B>
inline xerrors::Error FillBuffer(const std::string& bytes, B* out) {
  if (bytes.size() > sizeof out->buffer) return xerrors::New("value too large for its TPM buffer");
  out->size = static_cast<UINT16>(bytes.size());
  std::memcpy(out->buffer, bytes.data(), bytes.size());
  return {};
}

template <class B>
std::string BufferBytes(const B& b) {
  // The explicit length keeps embedded zero bytes.
  return std::string(reinterpret_cast<const char*>(b.buffer), b.size);
}

// One ESAPI context over one TCTI, every command bounded by the context's
// deadline.
class Conn {
 public:
  // Only stores the context; Open must succeed before commands are run.
  explicit Conn(xcontext::Context ctx) : ctx_(std::move(ctx)) {}
  ~Conn() { (void)Close(); }

  // Loads the library, connects, arms the watchdog and then probes the device. A failure midway
  // leaves the opened parts in the members, where Close or the destructor releases them.
  xerrors::Error Open() {
    if (auto err = tsslib::Load()) return err;
    std::string conf;
    // An empty variable counts as unset.
    if (const char* over = std::getenv("KELTO_TPM_TCTI"); over && *over) {
      conf = over;
    } else {
      // Prefers the kernel's resource-managed device over the raw one. The test is for existence
      // only, so a tpmrm0 that cannot be opened makes Open fail instead of falling back to tpm0.
      conf = ::access("/dev/tpmrm0", F_OK) == 0 ? "device:/dev/tpmrm0" : "device:/dev/tpm0";
    }
    if (TSS2_RC rc = tsslib::Lib().Tss2_TctiLdr_Initialize(conf.c_str(), &tcti_)) return RCError(rc);
    if (TSS2_RC rc = tsslib::Lib().Esys_Initialize(&esys_, tcti_, nullptr)) return RCError(rc);
    // Not every transport honours the command timeout below: when the
    // context ends, the transport's sockets are shut down, which ends a
    // read that would otherwise wait for ever.
    size_t n = 0;
    // The first call asks for the number of handles and the second fills them. If the transport
    // reports none, the list stays empty and only the command timeout limits a wait.
    if (Tss2_Tcti_GetPollHandles(tcti_, nullptr, &n) == TSS2_RC_SUCCESS && n > 0) {
      std::vector<TSS2_TCTI_POLL_HANDLE> handles(n);
      if (Tss2_Tcti_GetPollHandles(tcti_, handles.data(), &n) == TSS2_RC_SUCCESS) {
        // Filled before the callback is registered, so no lock is needed here.
        for (size_t i = 0; i < n; ++i) watch_->fds.push_back(handles[i].fd);
      }
    }
    // The callback may still run while the connection closes: it holds the
    // shared state, and closing marks it under the lock first.
    watchdog_ = ctx_.AfterFunc([w = watch_] {
      // Holding the lock through the loop keeps Close from releasing the descriptors meanwhile;
      // otherwise a reused descriptor number could be shut down. On a handle that is not a socket,
      // shutdown merely fails.
      std::lock_guard lock(w->mu);
      if (w->closed) return;
      for (int fd : w->fds) ::shutdown(fd, SHUT_RDWR);
    });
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
    // Takes ownership before the result is tested, so each return path frees the data.
    cap.reset(c);
    if (rc) return RCError(rc);
    // The count is tested first so that element 0 is read only when the TPM reported one.
    if (cap->data.tpmProperties.count < 1 || cap->data.tpmProperties.tpmProperty[0].value != 0x322E3000) {
      return xerrors::New("device is not a TPM 2.0");
    }
    return {};
  }

  // May be called again, as the destructor does after an explicit Close, because the pointers are
  // null by then.
  xerrors::Error Close() {
    {
      // Waits for a running callback to finish; one that starts later sees closed and returns.
      std::lock_guard lock(watch_->mu);
      watch_->closed = true;
    }
    watchdog_ = {};
    // The ESAPI context goes first because it runs on top of the TCTI.
    if (esys_) tsslib::Lib().Esys_Finalize(&esys_);
    if (tcti_) tsslib::Lib().Tss2_TctiLdr_Finalize(&tcti_);
    esys_ = nullptr;
    tcti_ = nullptr;
    return {};
  }

  ESYS_CONTEXT* esys() const { return esys_; }

  // Sends a command with async, then repeats finish until there is an answer, an error or the
  // deadline. Both callables must belong to the same command on this connection.
  template <class A, class F>
  TSS2_RC Run(A async, F finish) {
    // With the deadline already past, nothing is sent.
    if (auto left = xcontext::TimeLeft(ctx_); left && left->count() <= 0) return kDeadlineRC;
    if (TSS2_RC rc = async()) return rc;
    for (;;) {
      // -1 means wait without limit, used when the context has no deadline.
      int32_t ms = -1;
      if (auto left = xcontext::TimeLeft(ctx_)) {
        // The remaining time is computed anew in each round, so retries share one deadline.
        if (left->count() <= 0) return kDeadlineRC;
        // Rounds up, so 0.4 ms left becomes 1 and not 0, which would poll without waiting. The
        // upper clamp keeps a distant deadline within 32 bits.
        ms = static_cast<int32_t>(
            std::clamp<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(*left).count(), 1, INT32_MAX));
      }
      tsslib::Lib().Esys_SetTimeout(esys_, ms);
      TSS2_RC rc = finish();
      // A shutdown by the watchdog surfaces as an I/O error, reported here as the deadline. An
      // answer that did arrive is still returned.
      if (rc != TSS2_RC_SUCCESS && ctx_.Done()) return kDeadlineRC;
      // The layer bits are masked off because either ESAPI or the TCTI may be the one asking for
      // another try.
      if ((rc & ~TSS2_RC_LAYER_MASK) != TSS2_BASE_RC_TRY_AGAIN) return rc;
    }
  }

  // The result is dropped, since this runs during cleanup where nobody could act on it.
  void Flush(ESYS_TR h) {
    if (h == ESYS_TR_NONE) return;
    Run([&] { return tsslib::Lib().Esys_FlushContext_Async(esys_, h); },
        [&] { return tsslib::Lib().Esys_FlushContext_Finish(esys_); });
  }

  // TPM2_CreatePrimary under the hierarchy with the hierarchy's password.
  TSS2_RC CreatePrimary(ESYS_TR hierarchy, const TPMT_PUBLIC& tmpl, const std::string& obj_auth, ESYS_TR* out) {
    TPM2B_SENSITIVE_CREATE sens{};
    // An over-long password is refused before anything is sent.
    if (Auth(obj_auth, &sens.sensitive.userAuth)) return TSS2_ESYS_RC_BAD_VALUE;
    TPM2B_PUBLIC pub{};
    pub.publicArea = tmpl;
    TPM2B_DATA outside{};
    TPML_PCR_SELECTION pcrs{};
    TPM2B_PUBLIC* op = nullptr;
    TPM2B_CREATION_DATA* cd = nullptr;
    TPM2B_DIGEST* ch = nullptr;
    TPMT_TK_CREATION* ct = nullptr;
    // The password session sends the authorisation value recorded for the hierarchy, so a
    // hierarchy with a password needs SetAuth first.
    TSS2_RC rc = Run(
        [&] {
          return tsslib::Lib().Esys_CreatePrimary_Async(esys_, hierarchy, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                                                        &sens, &pub, &outside, &pcrs);
        },
        [&] { return tsslib::Lib().Esys_CreatePrimary_Finish(esys_, out, &op, &cd, &ch, &ct); });
    // These outputs are not used but are allocated for the caller; freeing null after a failure is
    // harmless.
    tsslib::Lib().Esys_Free(op);
    tsslib::Lib().Esys_Free(cd);
    tsslib::Lib().Esys_Free(ch);
    tsslib::Lib().Esys_Free(ct);
    return rc;
  }

  // The parent's password must have been recorded with SetAuth. The caller owns the new handle and
  // has to flush it, for instance through Flushed.
  TSS2_RC Load(ESYS_TR parent, const TPM2B_PRIVATE& priv, const TPM2B_PUBLIC& pub, ESYS_TR* out) {
    return Run(
        [&] {
          return tsslib::Lib().Esys_Load_Async(esys_, parent, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &priv,
                                               &pub);
        },
        [&] { return tsslib::Lib().Esys_Load_Finish(esys_, out); });
  }

  // Changes only ESAPI's local record, so no deadline applies and a wrong password shows up at the
  // next command that uses the handle.
  xerrors::Error SetAuth(ESYS_TR h, const std::string& pw) {
    TPM2B_AUTH a{};
    if (auto err = Auth(pw, &a)) return err;
    if (TSS2_RC rc = tsslib::Lib().Esys_TR_SetAuth(esys_, h, &a)) return RCError(rc);
    return {};
  }

 private:
  xcontext::Context ctx_;
  // Shared with the watchdog callback, which may outlive the Conn and therefore captures this and
  // not the Conn itself.
  struct Watch {
    std::mutex mu;
    bool closed = false;  // guarded by mu; the descriptors are closed after
    std::vector<int> fds;
  };
  std::shared_ptr<Watch> watch_ = std::make_shared<Watch>();
  xcontext::Registration watchdog_;
  TSS2_TCTI_CONTEXT* tcti_ = nullptr;
  ESYS_CONTEXT* esys_ = nullptr;
};

// A transient object flushed when the scope ends, whatever the outcome.
struct Flushed {
  // Must outlive this object. Declare the parent's Flushed before the child's, so that the child
  // is flushed first.
  Conn* conn;
  ESYS_TR h = ESYS_TR_NONE;
  ~Flushed() {
    if (h != ESYS_TR_NONE) conn->Flush(h);
  }
};

// The NV index is absent (TPM_RC_HANDLE, whichever handle it names) or
// was never written (TPM_RC_NV_UNINITIALIZED).
inline bool IsMissingNVIndex(TSS2_RC rc) {
  // A nonzero layer means that the TSS software produced the code, not the TPM; this also rules
  // out kDeadlineRC.
  if ((rc & TSS2_RC_LAYER_MASK) != 0) return false;
  // Format-one codes carry a handle number above the error bits: 0x18B and 0x28B both mask to
  // 0x0B. 0x14A lacks bit 0x80 and is compared whole.
  const bool format_one = (rc & 0x80) != 0;
  return (format_one && (rc & 0x3F) == 0x0B) || rc == 0x14A;
}

// The whole data of an NV index, read in chunks of the TPM's NV buffer size
// with the index's own (empty) authorisation.
inline TSS2_RC ReadNV(Conn& conn_, uint32_t index, std::string* out) {
  ESYS_CONTEXT* e = conn_.esys();
  ESYS_TR nv = ESYS_TR_NONE;
  // Gets an ESAPI handle for the index by reading its public area, so an absent index fails here
  // with a code that IsMissingNVIndex recognises.
  TSS2_RC rc = conn_.Run(
      [&] { return tsslib::Lib().Esys_TR_FromTPMPublic_Async(e, index, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE); },
      [&] { return tsslib::Lib().Esys_TR_FromTPMPublic_Finish(e, &nv); });
  if (rc) return rc;
  // Releases ESAPI's local object only; the index stays in the TPM. It is declared after the check
  // so that it closes only a handle that was obtained.
  struct Closer {
    ESYS_CONTEXT* e;
    ESYS_TR* nv;
    ~Closer() { tsslib::Lib().Esys_TR_Close(e, nv); }
  } closer{e, &nv};
  TPMS_CAPABILITY_DATA* cap = nullptr;
  TPMI_YES_NO more = 0;
  rc = conn_.Run(
      [&] {
        return tsslib::Lib().Esys_GetCapability_Async(e, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                                      TPM2_CAP_TPM_PROPERTIES, TPM2_PT_NV_BUFFER_MAX, 1);
      },
      [&] { return tsslib::Lib().Esys_GetCapability_Finish(e, &more, &cap); });
  Out<TPMS_CAPABILITY_DATA> cap_owned(cap);
  if (rc) return rc;
  uint32_t chunk = 512;
  // A TPM lacking the requested property answers with the next one it has, so the property is
  // compared before its value is used; otherwise 512 stays.
  if (cap->data.tpmProperties.count > 0 && cap->data.tpmProperties.tpmProperty[0].property == TPM2_PT_NV_BUFFER_MAX) {
    chunk = cap->data.tpmProperties.tpmProperty[0].value;
  }
  TPM2B_NV_PUBLIC* nv_pub = nullptr;
  TPM2B_NAME* nv_name = nullptr;
  rc =
      conn_.Run([&] { return tsslib::Lib().Esys_NV_ReadPublic_Async(e, nv, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE); },
                [&] { return tsslib::Lib().Esys_NV_ReadPublic_Finish(e, &nv_pub, &nv_name); });
  Out<TPM2B_NV_PUBLIC> pub_owned(nv_pub);
  tsslib::Lib().Esys_Free(nv_name);
  if (rc) return rc;
  const uint32_t size = nv_pub->nvPublic.dataSize;
  TPM2B_AUTH empty{};
  tsslib::Lib().Esys_TR_SetAuth(e, nv, &empty);
  out->clear();
  // With 1200 bytes and a chunk of 512 the reads are 512, 512 and 176. An empty index yields an
  // empty string; after a failure *out may hold the earlier chunks.
  for (uint32_t off = 0; off < size;) {
    const uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(chunk, size - off));
    TPM2B_MAX_NV_BUFFER* data = nullptr;
    rc = conn_.Run(
        [&] {
          // The index is passed twice, as the authorising handle and as the index to read.
          return tsslib::Lib().Esys_NV_Read_Async(e, nv, nv, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, n,
                                                  static_cast<uint16_t>(off));
        },
        [&] { return tsslib::Lib().Esys_NV_Read_Finish(e, &data); });
    Out<TPM2B_MAX_NV_BUFFER> owned(data);
    if (rc) return rc;
    // Without this test an empty answer would never advance the offset and the loop would not end.
    if (data->size == 0) return TSS2_ESYS_RC_MALFORMED_RESPONSE;
    out->append(reinterpret_cast<const char*>(data->buffer), data->size);
    // Advances by what was returned, so a short answer is continued from the right place.
    off += data->size;
  }
  return TSS2_RC_SUCCESS;
}

}  // namespace kelto::tpmesys

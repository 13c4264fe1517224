// ESAPI plumbing shared by the TPM attestors: one connection whose every
// command is bounded by a context, transient objects flushed on scope exit
// whatever the context, the key templates of the TCG profiles, and random passwords.
// Authorisation values go to the TPM only; no message here carries them.
#pragma once

#include <tss2/tss2_esys.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "agent/internal/loginattestor/tpmesys/sockettcti.h"
#include "agent/internal/loginattestor/tsslib/tsslib.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace kelto::tpmesys {

// Stand for "the context's deadline passed" and "the context was cancelled"
// before the TPM answered; no TSS layer uses these values.
constexpr TSS2_RC kDeadlineRC = 0xFFFFFFFF;
constexpr TSS2_RC kCanceledRC = 0xFFFFFFFE;

// How long the answer to a command that the context's end cut off is still
// awaited, and how long one flush may take, whatever the context: enough for
// a TPM to finish making a key, short enough for the stop.
constexpr std::chrono::seconds kCleanupBound{2};

// The authPolicy of the default EK templates: PolicySecret(TPM_RH_ENDORSEMENT).
constexpr uint8_t kEKPolicy[32] = {0x83, 0x71, 0x97, 0x67, 0x44, 0x84, 0xB3, 0xF8, 0x1A, 0x90, 0xCC,
                                   0x8D, 0x46, 0xA5, 0xD7, 0x24, 0xFD, 0x52, 0xD7, 0x6E, 0x06, 0x52,
                                   0x0B, 0x64, 0xF2, 0xA1, 0xDA, 0x1B, 0x33, 0x14, 0x69, 0xAA};

constexpr TPMA_OBJECT kSRKAttrs = 0x00030472;
constexpr TPMA_OBJECT kEKAttrs = 0x000300B2;

xerrors::Error RCError(TSS2_RC rc);

template <class T>
struct EsysFree {
  void operator()(T* p) const { tsslib::Lib().Esys_Free(p); }
};
template <class T>
using Out = std::unique_ptr<T, EsysFree<T>>;

TPMT_PUBLIC RSATemplate(TPMA_OBJECT attrs, bool zero_unique);
TPMT_PUBLIC ECCTemplate(TPMA_OBJECT attrs, bool zero_unique);
TPMT_PUBLIC AKTemplate();
xerrors::Error EKTemplateForAlg(uint16_t alg, TPMT_PUBLIC* out);
xerrors::Error SRKTemplatesForAlgorithm(uint16_t alg, TPMT_PUBLIC out[2]);

xerrors::Error RandomPassword(std::string* out);

// The TPM2B_AUTH of a password; the value itself never reaches a message.
xerrors::Error Auth(const std::string& pw, TPM2B_AUTH* out);

template <class B>
xerrors::Error FillBuffer(const std::string& bytes, B* out) {
  if (bytes.size() > sizeof out->buffer) return xerrors::New("value too large for its TPM buffer");
  out->size = static_cast<UINT16>(bytes.size());
  std::memcpy(out->buffer, bytes.data(), bytes.size());
  return {};
}

template <class B>
std::string BufferBytes(const B& b) {
  return std::string(reinterpret_cast<const char*>(b.buffer), b.size);
}

// One ESAPI context over one transport, every command bounded by the
// context. The socket transports are this package's own (sockettcti.h), so
// that connecting is bounded too and the context's end wakes a wait at once;
// the library's device transport opens without blocking and its waits are
// cut into short slices, so a cancellation is seen within one.
//
// Objects made here are counted until flushed. When the context ends while
// the TPM works on a command, the answer is still awaited for
// kCleanupBound if the command makes an object or one is loaded: the new
// object's handle becomes known (its owner flushes it) and the connection
// stays usable for the flushes. A command that succeeds in that time is
// reported as a success, and the next one fails at once with the context's
// cause. Flushes run whatever the context, each bounded by kCleanupBound; a
// TPM silent through one of these bounds ends the connection's use.
class Conn {
 public:
  // tcti: the transport's configuration ("swtpm:host=127.0.0.1,port=2321");
  // empty for /dev/tpmrm0, else /dev/tpm0.
  Conn(xcontext::Context ctx, std::string tcti) : ctx_(std::move(ctx)), tcti_conf_(std::move(tcti)) {}
  ~Conn() { (void)Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  xerrors::Error Open();
  xerrors::Error Close();

  ESYS_CONTEXT* esys() const { return esys_; }

  // One command: async sends it, finish collects the answer. makes_object:
  // the command loads or makes an object that must be flushed.
  TSS2_RC Run(const std::function<TSS2_RC()>& async, const std::function<TSS2_RC()>& finish, bool makes_object = false);

  // TPM2_FlushContext, whatever the context.
  void Flush(ESYS_TR h);

  // TPM2_CreatePrimary under the hierarchy with the hierarchy's password.
  TSS2_RC CreatePrimary(ESYS_TR hierarchy, const TPMT_PUBLIC& tmpl, const std::string& obj_auth, ESYS_TR* out);
  TSS2_RC Load(ESYS_TR parent, const TPM2B_PRIVATE& priv, const TPM2B_PUBLIC& pub, ESYS_TR* out);
  // A policy session (TPM_RH_NULL key and bind, a caller nonce of 16 zero
  // bytes, no symmetric algorithm, SHA-256).
  TSS2_RC StartPolicySession(ESYS_TR* out);
  xerrors::Error SetAuth(ESYS_TR h, const std::string& pw);

 private:
  // A wait of the library's transports: they do not watch the context.
  static constexpr int32_t kSliceMs = 100;

  static bool IsTryAgain(TSS2_RC rc);
  // The deadline may have passed a moment before the context is marked
  // ended.
  bool Ended() const;
  TSS2_RC EndedRC() const;
  void Bind(const xcontext::Context& bound);
  void NoteBroken();
  // Collects the answer until it comes or bound ends (TRY_AGAIN).
  TSS2_RC Await(const std::function<TSS2_RC()>& finish, const xcontext::Context& bound);

  xcontext::Context ctx_;
  const std::string tcti_conf_;
  std::unique_ptr<SocketTcti> socket_;
  TSS2_TCTI_CONTEXT* loaded_tcti_ = nullptr;
  TSS2_TCTI_CONTEXT* tcti_ = nullptr;
  ESYS_CONTEXT* esys_ = nullptr;
  int live_ = 0;         // objects made and not yet flushed
  bool broken_ = false;  // an answer never came: nothing more can be sent
};

// A transient object flushed when the scope ends, whatever the outcome.
struct Flushed {
  Conn* conn;
  ESYS_TR h = ESYS_TR_NONE;
  ~Flushed() {
    if (h != ESYS_TR_NONE) conn->Flush(h);
  }
};

// The NV index is absent (TPM_RC_HANDLE, whichever handle it names) or
// was never written (TPM_RC_NV_UNINITIALIZED).
bool IsMissingNVIndex(TSS2_RC rc);

// The whole data of an NV index, read in chunks of the TPM's NV buffer size
// with the index's own (empty) authorisation.
TSS2_RC ReadNV(Conn& conn, uint32_t index, std::string* out);

}  // namespace kelto::tpmesys

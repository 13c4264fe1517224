// The TPM software stack, loaded when a TPM attestor first needs it: the
// agent does not link the four TSS libraries, so a node without a TPM never
// loads them. Call sites keep the libraries' own names and prototypes
// (tsslib::Lib().Esys_Load_Async(...)); the pointers are typed from the
// Debian headers.
#pragma once

#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>

#include <memory>
#include <string>

#include "common/dynlib/dynlib.h"
#include "common/xerrors/errors.h"

namespace kelto::tsslib {

// Every function the TPM code calls, by library. A function used anywhere
// must be listed here; the table resolves them all at load.
#define KELTO_TSS_ESYS_FUNCTIONS(X) \
  X(Esys_Initialize)                \
  X(Esys_Finalize)                  \
  X(Esys_Free)                      \
  X(Esys_SetTimeout)                \
  X(Esys_TR_SetAuth)                \
  X(Esys_TR_Close)                  \
  X(Esys_TR_FromTPMPublic_Async)    \
  X(Esys_TR_FromTPMPublic_Finish)   \
  X(Esys_TRSess_SetAttributes)      \
  X(Esys_StartAuthSession_Async)    \
  X(Esys_StartAuthSession_Finish)   \
  X(Esys_ReadPublic_Async)          \
  X(Esys_ReadPublic_Finish)         \
  X(Esys_PolicySecret_Async)        \
  X(Esys_PolicySecret_Finish)       \
  X(Esys_GetCapability_Async)       \
  X(Esys_GetCapability_Finish)      \
  X(Esys_Create_Async)              \
  X(Esys_Create_Finish)             \
  X(Esys_CreatePrimary_Async)       \
  X(Esys_CreatePrimary_Finish)      \
  X(Esys_ActivateCredential_Async)  \
  X(Esys_ActivateCredential_Finish) \
  X(Esys_Sign_Async)                \
  X(Esys_Sign_Finish)               \
  X(Esys_NV_Read_Async)             \
  X(Esys_NV_Read_Finish)            \
  X(Esys_NV_ReadPublic_Async)       \
  X(Esys_NV_ReadPublic_Finish)      \
  X(Esys_Load_Async)                \
  X(Esys_Load_Finish)               \
  X(Esys_FlushContext_Async)        \
  X(Esys_FlushContext_Finish)       \
  X(Esys_EvictControl_Async)        \
  X(Esys_EvictControl_Finish)       \
  X(Esys_Certify_Async)             \
  X(Esys_Certify_Finish)            \
  X(Esys_CertifyCreation_Async)     \
  X(Esys_CertifyCreation_Finish)
#define KELTO_TSS_MU_FUNCTIONS(X)   \
  X(Tss2_MU_TPMT_PUBLIC_Marshal)    \
  X(Tss2_MU_TPMT_PUBLIC_Unmarshal)  \
  X(Tss2_MU_TPMT_SIGNATURE_Marshal) \
  X(Tss2_MU_TPMS_CREATION_DATA_Marshal)
#define KELTO_TSS_TCTILDR_FUNCTIONS(X) \
  X(Tss2_TctiLdr_Initialize)           \
  X(Tss2_TctiLdr_Finalize)
#define KELTO_TSS_RC_FUNCTIONS(X) X(Tss2_RC_Decode)

struct Api {
#define KELTO_TSS_MEMBER(fn) decltype(&::fn) fn = nullptr;
  KELTO_TSS_ESYS_FUNCTIONS(KELTO_TSS_MEMBER)
  KELTO_TSS_MU_FUNCTIONS(KELTO_TSS_MEMBER)
  KELTO_TSS_TCTILDR_FUNCTIONS(KELTO_TSS_MEMBER)
  KELTO_TSS_RC_FUNCTIONS(KELTO_TSS_MEMBER)
#undef KELTO_TSS_MEMBER
};

// The sonames loaded; tests point one at a library that does not exist.
struct Sonames {
  std::string esys = "libtss2-esys.so.0";
  std::string mu = "libtss2-mu.so.0";
  std::string tctildr = "libtss2-tctildr.so.0";
  std::string rc = "libtss2-rc.so.0";
};

// The four libraries open, and the table resolved from them.
class Library {
 public:
  static xerrors::Error Open(const Sonames& names, std::unique_ptr<Library>* out);
  const Api& api() const { return api_; }

 private:
  Library() = default;
  std::unique_ptr<dynlib::Library> esys_, mu_, tctildr_, rc_;
  Api api_;
};

// Loads the process's TSS on first call and keeps it for the process's life;
// after a failure the next call tries again. Every entry point of the TPM
// code calls this first, so a node without the libraries gets this error.
xerrors::Error Load();

// The loaded table. Only after Load() succeeded; before that it is a
// programming error and the process aborts with the loader's message.
const Api& Lib();

}  // namespace kelto::tsslib

/*
 * Opens the four TSS libraries at run time and fills one table of function pointers for the
 * process. Load publishes a finished Library through an atomic pointer, with a mutex so that one
 * thread at a time opens it; once that is done, Lib hands out the table without locking. Open
 * builds everything in a local object first, so a failure on the way leaves the caller's pointer
 * as it was.
 */
#include "agent/internal/loginattestor/tsslib/tsslib.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace kelto::tsslib {

xerrors::Error Library::Open(const Sonames& names, std::unique_ptr<Library>* out) {
  std::unique_ptr<Library> lib(new Library());
  if (auto err = dynlib::Library::Open(names.esys, &lib->esys_)) return err;
  if (auto err = dynlib::Library::Open(names.mu, &lib->mu_)) return err;
  if (auto err = dynlib::Library::Open(names.tctildr, &lib->tctildr_)) return err;
  if (auto err = dynlib::Library::Open(names.rc, &lib->rc_)) return err;
  Api& a = lib->api_;
// For Esys_Free this becomes Resolve("Esys_Free", &a.Esys_Free); its return leaves Open at the
// first name that cannot be resolved.
#define KELTO_TSS_ONE(from, fn) \
  if (auto err = lib->from->Resolve(#fn, &a.fn)) return err;
#define KELTO_TSS_ESYS(fn) KELTO_TSS_ONE(esys_, fn)
#define KELTO_TSS_MU(fn) KELTO_TSS_ONE(mu_, fn)
#define KELTO_TSS_TCTILDR(fn) KELTO_TSS_ONE(tctildr_, fn)
#define KELTO_TSS_RC(fn) KELTO_TSS_ONE(rc_, fn)
  KELTO_TSS_ESYS_FUNCTIONS(KELTO_TSS_ESYS)
  KELTO_TSS_MU_FUNCTIONS(KELTO_TSS_MU)
  KELTO_TSS_TCTILDR_FUNCTIONS(KELTO_TSS_TCTILDR)
  KELTO_TSS_RC_FUNCTIONS(KELTO_TSS_RC)
#undef KELTO_TSS_ESYS
#undef KELTO_TSS_MU
#undef KELTO_TSS_TCTILDR
#undef KELTO_TSS_RC
#undef KELTO_TSS_ONE
  *out = std::move(lib);
  return {};
}

namespace {

std::mutex load_mu;
// Set once and never freed: TPM calls may run until the process ends.
std::atomic<const Library*> loaded{nullptr};

}  // namespace

xerrors::Error Load() {
  if (loaded.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(load_mu);
  // Another thread may have finished loading while this one waited. The mutex already orders the
  // two, so a relaxed read is enough.
  if (loaded.load(std::memory_order_relaxed)) return {};
  std::unique_ptr<Library> lib;
  if (auto err = Library::Open(Sonames{}, &lib)) return err;
  loaded.store(lib.release(), std::memory_order_release);
  return {};
}

const Api& Lib() {
  if (const Library* lib = loaded.load(std::memory_order_acquire)) return lib->api();
  // An empty pointer is not fatal by itself: the load is tried here, and only its failure aborts.
  if (auto err = Load()) {
    std::fprintf(stderr, "TPM software stack used before it was loaded: %s\n", err.Message().c_str());
    std::abort();
  }
  return loaded.load(std::memory_order_acquire)->api();
}

}  // namespace kelto::tsslib

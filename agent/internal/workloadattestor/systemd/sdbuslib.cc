/*
 * Opens libsystemd at run time and fills a table with one function pointer per listed symbol,
 * failing at the first that cannot be resolved. Load publishes one such table for the whole
 * process through an atomic pointer, and Lib hands it out, trying Load itself before it aborts.
 */
#include "agent/internal/workloadattestor/systemd/sdbuslib.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace kelto::sdbuslib {

xerrors::Error Library::Open(const std::string& soname, std::unique_ptr<Library>* out) {
  std::unique_ptr<Library> lib(new Library());
  if (auto err = dynlib::Library::Open(soname, &lib->lib_)) return err;
#define KELTO_SDBUS_RESOLVE(fn) \
  if (auto err = lib->lib_->Resolve(#fn, &lib->api_.fn)) return err;
  KELTO_SDBUS_FUNCTIONS(KELTO_SDBUS_RESOLVE)
#undef KELTO_SDBUS_RESOLVE
  *out = std::move(lib);
  return {};
}

namespace {

std::mutex load_mu;
// Set once and never freed: bus calls may run until the process ends.
std::atomic<const Library*> loaded{nullptr};

}  // namespace

xerrors::Error Load() {
  if (loaded.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(load_mu);
  // A thread that waited on load_mu may find the work done; relaxed is enough because the mutex
  // already orders this read after the store.
  if (loaded.load(std::memory_order_relaxed)) return {};
  std::unique_ptr<Library> lib;
  if (auto err = Library::Open(kSoname, &lib)) return err;
  loaded.store(lib.release(), std::memory_order_release);
  return {};
}

const Api& Lib() {
  if (const Library* lib = loaded.load(std::memory_order_acquire)) return lib->api();
  if (auto err = Load()) {
    std::fprintf(stderr, "libsystemd used before it was loaded: %s\n", err.Message().c_str());
    std::abort();
  }
  return loaded.load(std::memory_order_acquire)->api();
}

}  // namespace kelto::sdbuslib

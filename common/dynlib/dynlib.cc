/*
 * Wraps the dlopen family so that each failure carries the loader's own message. The handle is
 * closed with its Library, so resolved pointers must not be used after that.
 */
#include "common/dynlib/dynlib.h"

#include <dlfcn.h>

namespace kelto::dynlib {

xerrors::Error Library::Open(const std::string& soname, std::unique_ptr<Library>* out) {
  void* h = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = ::dlerror();
    return xerrors::Newf("load %s: %s", soname, why ? why : "unknown error");
  }
  out->reset(new Library(soname, h));
  return {};
}

Library::~Library() {
  ::dlclose(handle_);
}

// Clears any older loader error first, so the text read after a null result belongs to this
// lookup.
xerrors::Error Library::Symbol(const char* name, void** out) const {
  ::dlerror();
  void* sym = ::dlsym(handle_, name);
  if (!sym) {
    const char* why = ::dlerror();
    return xerrors::Newf("resolve %s in %s: %s", name, soname_, why ? why : "null symbol");
  }
  *out = sym;
  return {};
}

}  // namespace kelto::dynlib

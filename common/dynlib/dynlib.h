// Shared libraries opened when a feature is first used rather than by the
// dynamic loader at every start: the agent pays for loading and binding a
// library only when its configuration needs it.
#pragma once

#include <memory>
#include <string>

#include "common/xerrors/errors.h"

namespace kelto::dynlib {

class Library {
 public:
  // Opens the library by soname with every symbol bound at once, so a
  // missing function is an error here rather than a crash at its first call.
  // The error reads "load <soname>: <loader's message>".
  static xerrors::Error Open(const std::string& soname, std::unique_ptr<Library>* out);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  const std::string& soname() const { return soname_; }

  // Resolves one function into a pointer of its declared type (pass
  // decltype(&fn) from the library's own header so the two cannot differ).
  template <class F>
  xerrors::Error Resolve(const char* name, F* out) const {
    void* sym = nullptr;
    if (auto err = Symbol(name, &sym)) return err;
    *out = reinterpret_cast<F>(sym);
    return {};
  }

 private:
  Library(std::string soname, void* handle) : soname_(std::move(soname)), handle_(handle) {}
  xerrors::Error Symbol(const char* name, void** out) const;

  std::string soname_;
  void* handle_;
};

}  // namespace kelto::dynlib

/*
 * Compiles each pattern through one helper that ends the process on a bad expression;
 * function-local statics keep the results, so concurrent first calls wait for a single
 * compilation.
 */
#include "agent/internal/validations/patterns.h"

#include <re2/re2.h>
#include <unistd.h>

#include <string>

#include "common/core/format.h"

namespace kelto::validations {
namespace {

const re2::RE2& CompileOrDie(const char* pattern) {
  // Leaked on purpose: read until the process ends, from any thread.
  auto* re = new re2::RE2(pattern, re2::RE2::Quiet);
  // RE2 reports a bad pattern through ok() instead of throwing, and Quiet stops its own logging,
  // so the error has to be printed here.
  if (!re->ok()) {
    const std::string line = core::Sprintf("compiling %q: %s\n", pattern, re->error());
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(1);
  }
  return *re;
}

}  // namespace

const re2::RE2& JWTCustomizationTemplatePattern() {
  static const re2::RE2& re = CompileOrDie(R"(^[a-zA-Z_][a-zA-Z0-9_]*$)");
  return re;
}

const re2::RE2& OAuthResourcePattern() {
  static const re2::RE2& re = CompileOrDie(R"(^[A-Za-z][A-Za-z0-9+.-]*:[^#\s]+$)");
  return re;
}

const re2::RE2& OrgIDPattern() {
  static const re2::RE2& re = CompileOrDie(R"(^[a-z0-9-]+$)");
  return re;
}

const re2::RE2& ScannerNamePattern() {
  static const re2::RE2& re = CompileOrDie(R"(^[a-z]([a-z0-9-]*[a-z0-9])?$)");
  return re;
}

}  // namespace kelto::validations

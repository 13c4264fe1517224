/*
 * Exercises opening and resolving against the C library, and the error texts against a library and
 * a function that do not exist.
 */
#include "common/dynlib/dynlib.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kelto::dynlib {
namespace {

TEST(Library, ResolvedFunctionIsCallableWithItsDeclaredType) {
  std::unique_ptr<Library> lib;
  ASSERT_FALSE(Library::Open("libc.so.6", &lib));
  decltype(&::strlen) fn = nullptr;
  ASSERT_FALSE(lib->Resolve("strlen", &fn));
  EXPECT_EQ(fn("four"), 4u);
}

TEST(Library, FailuresNameTheLibraryAndTheLoadersReason) {
  std::unique_ptr<Library> lib;
  auto err = Library::Open("libkelto-absent.so.0", &lib);
  ASSERT_TRUE(err);
  // rfind from position 0 can match only at the start, so this is a prefix check; the loader's
  // wording follows it.
  EXPECT_EQ(err.Message().rfind("load libkelto-absent.so.0: ", 0), 0u) << err.Message();
  EXPECT_NE(err.Message().find("cannot open shared object file"), std::string::npos) << err.Message();
  EXPECT_EQ(lib, nullptr);

  ASSERT_FALSE(Library::Open("libc.so.6", &lib));
  int (*fn)(int) = nullptr;
  err = lib->Resolve("kelto_absent_function", &fn);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("resolve kelto_absent_function in libc.so.6: ", 0), 0u) << err.Message();
  // A failed Resolve must leave the caller's pointer as it was.
  EXPECT_EQ(fn, nullptr);
}

}  // namespace
}  // namespace kelto::dynlib

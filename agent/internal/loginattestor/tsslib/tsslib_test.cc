/*
 * Runs against the real TSS libraries, which must be installed under the default sonames.
 * Library::Open is tested by itself, also with altered sonames, and does not touch the
 * process-wide table; Load and Lib are tested together for handing out one and the same table.
 */
#include "agent/internal/loginattestor/tsslib/tsslib.h"

#include <gtest/gtest.h>

#include <functional>

namespace kelto::tsslib {
namespace {

TEST(Library, ResolvesEveryListedFunction) {
  std::unique_ptr<Library> lib;
  ASSERT_FALSE(Library::Open(Sonames{}, &lib));
  const Api& a = lib->api();
#define KELTO_TSS_CHECK(fn) EXPECT_NE(a.fn, nullptr) << #fn;
  KELTO_TSS_ESYS_FUNCTIONS(KELTO_TSS_CHECK)
  KELTO_TSS_MU_FUNCTIONS(KELTO_TSS_CHECK)
  KELTO_TSS_TCTILDR_FUNCTIONS(KELTO_TSS_CHECK)
  KELTO_TSS_RC_FUNCTIONS(KELTO_TSS_CHECK)
#undef KELTO_TSS_CHECK
  // A call through the table reaches the real library.
  EXPECT_STREQ(a.Tss2_RC_Decode(0), "tpm:success");
}

TEST(Library, MissingLibraryIsAnErrorNamingIt) {
  struct Case {
    const char* name;
    std::function<void(Sonames&)> break_one;
  };
  // One name is broken per case, so the error must come from that library. With rc, the other
  // three have already opened by then.
  const Case cases[] = {
      {"esys", [](Sonames& s) { s.esys = "libkelto-absent.so.0"; }},
      {"mu", [](Sonames& s) { s.mu = "libkelto-absent.so.0"; }},
      {"tctildr", [](Sonames& s) { s.tctildr = "libkelto-absent.so.0"; }},
      {"rc", [](Sonames& s) { s.rc = "libkelto-absent.so.0"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sonames names;
    c.break_one(names);
    std::unique_ptr<Library> lib;
    auto err = Library::Open(names, &lib);
    ASSERT_TRUE(err);
    // rfind from position 0 can match only at the start, which makes this a prefix check; the text
    // after the prefix is left open.
    EXPECT_EQ(err.Message().rfind("load libkelto-absent.so.0: ", 0), 0u) << err.Message();
    EXPECT_EQ(lib, nullptr);
  }
}

// A library that loads but lacks a function the code calls is refused at
// load, not at the first call.
TEST(Library, LibraryWithoutAListedFunctionIsRefused) {
  Sonames names;
  // This library exists and opens, so the failure comes from looking up the function in it.
  names.rc = "libtss2-mu.so.0";
  std::unique_ptr<Library> lib;
  auto err = Library::Open(names, &lib);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("resolve Tss2_RC_Decode in libtss2-mu.so.0: ", 0), 0u) << err.Message();
}

TEST(Load, ProcessWideTableIsLoadedOnce) {
  ASSERT_FALSE(Load());
  const Api* first = &Lib();
  ASSERT_FALSE(Load());
  // Equal addresses show that the second Load did not build a new table.
  EXPECT_EQ(&Lib(), first);
  EXPECT_NE(first->Esys_Initialize, nullptr);
}

}  // namespace
}  // namespace kelto::tsslib

/*
 * Opens the real libsystemd and expects a non-null pointer for each listed function plus one
 * working call, then checks that failed opens give a prefixed message and leave the output pointer
 * null.
 */
#include "agent/internal/workloadattestor/systemd/sdbuslib.h"

#include <gtest/gtest.h>

namespace kelto::sdbuslib {
namespace {

TEST(SdBusLibrary, ResolvesEveryListedFunction) {
  std::unique_ptr<Library> lib;
  ASSERT_FALSE(Library::Open(kSoname, &lib));
#define KELTO_SDBUS_CHECK(fn) EXPECT_NE(lib->api().fn, nullptr) << #fn;
  KELTO_SDBUS_FUNCTIONS(KELTO_SDBUS_CHECK)
#undef KELTO_SDBUS_CHECK
  sd_bus_error e = SD_BUS_ERROR_NULL;
  EXPECT_EQ(lib->api().sd_bus_error_is_set(&e), 0);
}

TEST(SdBusLibrary, AbsentOrWrongLibraryIsAnErrorNamingIt) {
  struct Case {
    const char* soname;
    const char* prefix;
  };
  // libc.so.6 does load but lacks the sd-bus symbols, so it fails at sd_bus_open_system, the first
  // entry of the list.
  const Case cases[] = {
      {"libkelto-absent.so.0", "load libkelto-absent.so.0: "},
      {"libc.so.6", "resolve sd_bus_open_system in libc.so.6: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soname);
    std::unique_ptr<Library> lib;
    auto err = Library::Open(c.soname, &lib);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(c.prefix, 0), 0u) << err.Message();
    EXPECT_EQ(lib, nullptr);
  }
}

}  // namespace
}  // namespace kelto::sdbuslib

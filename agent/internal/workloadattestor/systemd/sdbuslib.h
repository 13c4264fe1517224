// libsystemd's bus client, loaded when the systemd workload attestor first
// connects: the agent does not link libsystemd, so only nodes configured
// with that attestor load it. Pointers are typed from <systemd/sd-bus.h>.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <string>

#include "common/dynlib/dynlib.h"
#include "common/xerrors/errors.h"

namespace kelto::sdbuslib {

#define KELTO_SDBUS_FUNCTIONS(X)    \
  X(sd_bus_open_system)             \
  X(sd_bus_new)                     \
  X(sd_bus_set_address)             \
  X(sd_bus_set_bus_client)          \
  X(sd_bus_start)                   \
  X(sd_bus_unref)                   \
  X(sd_bus_close)                   \
  X(sd_bus_flush_close_unref)       \
  X(sd_bus_is_open)                 \
  X(sd_bus_process)                 \
  X(sd_bus_call)                    \
  X(sd_bus_call_method)             \
  X(sd_bus_error_free)              \
  X(sd_bus_error_is_set)            \
  X(sd_bus_message_new_method_call) \
  X(sd_bus_message_append)          \
  X(sd_bus_message_read)            \
  X(sd_bus_message_read_basic)      \
  X(sd_bus_message_read_array)      \
  X(sd_bus_message_peek_type)       \
  X(sd_bus_message_enter_container) \
  X(sd_bus_message_unref)

struct Api {
#define KELTO_SDBUS_MEMBER(fn) decltype(&::fn) fn = nullptr;
  KELTO_SDBUS_FUNCTIONS(KELTO_SDBUS_MEMBER)
#undef KELTO_SDBUS_MEMBER
};

constexpr char kSoname[] = "libsystemd.so.0";

class Library {
 public:
  // soname is kSoname except in tests.
  static xerrors::Error Open(const std::string& soname, std::unique_ptr<Library>* out);
  const Api& api() const { return api_; }

 private:
  Library() = default;
  std::unique_ptr<dynlib::Library> lib_;
  Api api_;
};

// Loads libsystemd on first call and keeps it for the process's life; after
// a failure the next call tries again. Connecting calls this first.
xerrors::Error Load();

// The loaded table; only after Load() succeeded (the process aborts
// otherwise).
const Api& Lib();

}  // namespace kelto::sdbuslib

// The brand the program is built as, and its version.
#pragma once

#include <string>

namespace kelto::cmd {

// The built-in brand and its type: executable name, display name, default
// SPIFFE socket path and metric naming scheme.
struct Brand {
  std::string BinaryName;
  std::string DisplayName;
  std::string DefaultSocketPath;
  int MetricNaming = 0;

  friend bool operator==(const Brand&, const Brand&) = default;
};

inline Brand BuiltinBrand() {
  return Brand{"kelto-agent", "KELTO", "/var/run/kelto/spiffe.sock", 0};
}

// The program's version string.
inline constexpr const char* kVersion = "0.49.0";

}  // namespace kelto::cmd

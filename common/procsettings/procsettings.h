// Process settings read once at start from environment variables behind the
// brand prefixes "KELTO_" and "TAVRINO_", the registry of every prefixed name
// the process consults, and the one lookup rule for prefixed variables.
//
// A non-empty "TAVRINO_" variable overrides the "KELTO_" variable of the same
// name; an empty one never hides a "KELTO_" value. When both are set to
// different values, Conflicts names them so that the process logger can warn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/procenv/procenv.h"
#include "common/xerrors/errors.h"

namespace kelto::procsettings {

inline constexpr std::string_view kKeltoPrefix = "KELTO_";
inline constexpr std::string_view kTavrinoPrefix = "TAVRINO_";

// The process settings. Each field is read from "KELTO_" + its variable name
// (after the "TAVRINO_" override); unset or empty leaves the default.
struct ConfigType {
  std::string Env;                                       // ENV
  bool LogDebug = false;                                 // LOG_DEBUG
  int32_t GRPCKeepaliveClientParametersTimeSeconds = 0;  // GRPC_KEEPALIVE_CLIENT_PARAMETERS_TIME_SECONDS
  int32_t GRPCKeepaliveServerEnforcementPolicyMinTimeSeconds =
      0;  // GRPC_KEEPALIVE_SERVER_ENFORCEMENTPOLICY_MINTIME_SECONDS
  // The four below are read and validated but nothing in the agent acts on
  // them; a bad value still stops the start.
  std::string GRPCMethodNamePrefix;                         // EXPERIMENTAL_GRPC_METHOD_NAME_PREFIX
  int32_t AWSAttestorCacheKeyExpirationSeconds = 120;       // AWS_ATTESTOR_CACHE_KEY_EXPIRATION_SECONDS
  int32_t AWSAttestorCacheRequestBundleSize = 50;           // AWS_ATTESTOR_CACHE_REQUEST_BUNDLE_SIZE
  int32_t AWSAttestorCacheAutoRefreshFrequencySeconds = 1;  // AWS_ATTESTOR_CACHE_AUTO_REFRESH_FREQUENCY_SECONDS

  friend bool operator==(const ConfigType&, const ConfigType&) = default;
};

// The largest keepalive setting in seconds: its milliseconds must fit the
// 32-bit channel argument gRPC takes. Negative values are refused too.
inline constexpr int32_t kMaxKeepaliveSeconds = 2147483;

// The variable names of the record (behind the prefix), in field order.
const std::vector<std::string_view>& ConfigVariableNames();

// Reads the record from an environment: builds the alias view and reads every
// field from it. All unreadable fields are reported together:
// "parsing environment variables: <one description per variable, '; '>".
// The record is filled even on failure (bad fields keep defaults).
xerrors::Error ParseConfig(const procenv::Environ& env, ConfigType* out);

// Process initialisation: registers the record's variable names, parses the
// record from env and, on success, makes it the process settings. Call it once
// from main before any other thread starts.
xerrors::Error Init(const procenv::Environ& env);

// Init over the process environment; on failure writes the error's text and a
// line feed to standard error and ends the process with status 1 at once.
void InitProcessOrDie();

// The process settings: the defaults until Init succeeded.
const ConfigType& Config();

// The prefixed lookup rule: the value of "TAVRINO_" + name when set and
// non-empty, else of "KELTO_" + name when set and non-empty, else nothing.
// The name is registered for Conflicts whatever the result.
std::optional<std::string> Lookup(std::string_view name, const procenv::Environ& env = procenv::Environ::Process());

// One variable that both prefixes set to different non-empty values.
struct Conflict {
  std::string Name;  // behind the prefix, e.g. "LOG_DEBUG"
  std::string TavrinoValue;
  std::string KeltoValue;

  friend bool operator==(const Conflict&, const Conflict&) = default;
};

// One entry per registered name, in ascending byte order of the name, whose
// two prefixed variables are both non-empty and differ. "DISABLE_TELEMETRY"
// conflicts only when its "TAVRINO_" value is one ParseExplicitBool accepts,
// since any other value there is ignored in favour of the "KELTO_" one.
std::vector<Conflict> Conflicts(const procenv::Environ& env = procenv::Environ::Process());

// "1" and "true" are true, "0" and "false" are false; anything else
// (case-sensitive, the empty text included) is nothing.
std::optional<bool> ParseExplicitBool(std::string_view s);

// The registered names, sorted (for diagnostics and tests).
std::vector<std::string> RegisteredNames();

}  // namespace kelto::procsettings

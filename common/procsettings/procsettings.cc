/*
 * Turns prefixed environment variables into one settings record and keeps a registry of names.
 * ParseConfig merges the two prefixes into one view, then a Reader fills the record field by field
 * and gathers failures, so one error covers them all. Init publishes the record only when there
 * were none, and InitProcessOrDie turns a failure into process exit. Lookup reads single variables
 * by the same precedence. Init and Lookup both add to the registry that Conflicts walks, so
 * Conflicts sees only names registered before it runs.
 */
#include "common/procsettings/procsettings.h"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "common/core/format.h"
#include "common/core/strconv.h"

namespace kelto::procsettings {
namespace {

constexpr std::string_view kDisableTelemetry = "DISABLE_TELEMETRY";

// DISABLE_TELEMETRY is present from construction, so Conflicts checks it even when no Init or
// Lookup has run. The mutex guards names.
struct Registry {
  std::mutex mu;
  std::set<std::string, std::less<>> names{std::string(kDisableTelemetry)};
};

Registry& TheRegistry() {
  static Registry* r = new Registry();  // never destroyed: loggers may run at exit
  return *r;
}

void Register(std::string_view name) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  // The transparent comparator searches with the view itself, so a string is allocated only for a
  // new name.
  if (r.names.find(name) == r.names.end()) r.names.emplace(name);
}

// Unlike the registry, this object has no lock. Init overwrites it in place, so a reference
// obtained from Config shows the new values.
ConfigType& MutableConfig() {
  static ConfigType* c = new ConfigType();
  return *c;
}

std::string Prefixed(std::string_view prefix, std::string_view name) {
  std::string s(prefix);
  s.append(name);
  return s;
}

using View = std::map<std::string, std::string, std::less<>>;

// The environment with every non-empty "TAVRINO_X" copied over "KELTO_X".
View AliasView(const procenv::Environ& env) {
  // Starting from a full copy keeps each KELTO_ value that has no override. The loop iterates env
  // and writes only to the copy, so inserting a new KELTO_ name cannot disturb the iteration.
  View view = env.vars();
  for (const auto& [name, value] : env.vars()) {
    if (!name.starts_with(kTavrinoPrefix)) continue;
    std::string_view x = std::string_view(name).substr(kTavrinoPrefix.size());
    std::string kelto = Prefixed(kKeltoPrefix, x);
    if (!value.empty()) {
      view[kelto] = value;
    }
    // An empty TAVRINO_ value leaves KELTO_ as it is (set, empty or unset).
  }
  return view;
}

// Where a value in the alias view came from, so that an error names the
// variable the operator actually set.
std::string SourceName(const procenv::Environ& env, std::string_view name) {
  // This test must match the one in AliasView, or an error would show one variable's name with the
  // other one's value.
  auto t = env.Lookup(Prefixed(kTavrinoPrefix, name));
  if (t && !t->empty()) return Prefixed(kTavrinoPrefix, name);
  return Prefixed(kKeltoPrefix, name);
}

// Takes an optional sign and decimal digits, nothing else: "+30" gives 30, while "30s", "0x10" and
// "-" give nothing.
std::optional<int32_t> ParseInt32(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    // One past the maximum is let through because it is the magnitude of the minimum:
    // "-2147483648" builds 2147483648 and is negated, while "2147483648" fails the range test
    // below. Stopping here also keeps v from overflowing on long input.
    if (v > int64_t{std::numeric_limits<int32_t>::max()} + 1) return std::nullopt;
  }
  if (neg) v = -v;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(v);
}

// Holds references, so env and view must outlive it. A setter leaves its output alone when the
// variable is unset, empty or unreadable, and only the last adds a failure.
struct Reader {
  const procenv::Environ& env;
  const View& view;
  std::vector<std::string> failures;

  std::optional<std::string_view> Raw(std::string_view name) {
    auto it = view.find(Prefixed(kKeltoPrefix, name));
    if (it == view.end() || it->second.empty()) return std::nullopt;
    return std::string_view(it->second);
  }

  void Text(std::string_view name, std::string& out) {
    if (auto v = Raw(name)) out = std::string(*v);
  }

  void Bool(std::string_view name, bool& out) {
    auto v = Raw(name);
    if (!v) return;
    if (auto b = core::ParseBool(*v)) {
      out = *b;
      return;
    }
    failures.push_back(
        core::Sprintf("%s=%q: not a boolean (want 1, t, T, TRUE, true, True, 0, f, F, FALSE, false or False)",
                      SourceName(env, name), *v));
  }

  void Int32(std::string_view name, int32_t& out) {
    auto v = Raw(name);
    if (!v) return;
    if (auto i = ParseInt32(*v)) {
      out = *i;
      return;
    }
    failures.push_back(core::Sprintf("%s=%q: not a whole decimal number from %d to %d", SourceName(env, name), *v,
                                     std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  }

  // A keepalive time in seconds: gRPC takes it as milliseconds in a 32-bit
  // channel argument, so a negative value or one whose milliseconds do not
  // fit would be applied as some other number. 0 selects the default.
  void KeepaliveSeconds(std::string_view name, int32_t& out) {
    // Reading into a local keeps an out-of-range number out of the record. A grown failure count
    // means Int32 has already reported the text as unreadable.
    int32_t v = out;
    const size_t before = failures.size();
    Int32(name, v);
    if (failures.size() != before) return;
    // The limit is in whole seconds: 2147483 becomes 2147483000 ms, which fits, while 2147484
    // would pass 2147483647. Raw has a value in this branch, because an unset variable leaves the
    // default 0, which is in range.
    if (v < 0 || v > kMaxKeepaliveSeconds) {
      failures.push_back(
          core::Sprintf("%s=%q: out of range for a keepalive time in seconds (want 0 for the "
                        "default, or 1 to %d)",
                        SourceName(env, name), *Raw(name), kMaxKeepaliveSeconds));
      return;
    }
    out = v;
  }
};

}  // namespace

// These names must match the ones ParseConfig reads: a field added only there would be parsed but
// not registered for Conflicts.
const std::vector<std::string_view>& ConfigVariableNames() {
  static const std::vector<std::string_view> names = {
      "ENV",
      "LOG_DEBUG",
      "GRPC_KEEPALIVE_CLIENT_PARAMETERS_TIME_SECONDS",
      "GRPC_KEEPALIVE_SERVER_ENFORCEMENTPOLICY_MINTIME_SECONDS",
      "EXPERIMENTAL_GRPC_METHOD_NAME_PREFIX",
      "AWS_ATTESTOR_CACHE_KEY_EXPIRATION_SECONDS",
      "AWS_ATTESTOR_CACHE_REQUEST_BUNDLE_SIZE",
      "AWS_ATTESTOR_CACHE_AUTO_REFRESH_FREQUENCY_SECONDS",
  };
  return names;
}

xerrors::Error ParseConfig(const procenv::Environ& env, ConfigType* out) {
  View view = AliasView(env);
  Reader r{env, view, {}};
  ConfigType& c = *out;
  // The reset keeps values from an earlier parse into the same object from passing as defaults.
  c = ConfigType();
  r.Text("ENV", c.Env);
  r.Bool("LOG_DEBUG", c.LogDebug);
  r.KeepaliveSeconds("GRPC_KEEPALIVE_CLIENT_PARAMETERS_TIME_SECONDS", c.GRPCKeepaliveClientParametersTimeSeconds);
  r.KeepaliveSeconds("GRPC_KEEPALIVE_SERVER_ENFORCEMENTPOLICY_MINTIME_SECONDS",
                     c.GRPCKeepaliveServerEnforcementPolicyMinTimeSeconds);
  r.Text("EXPERIMENTAL_GRPC_METHOD_NAME_PREFIX", c.GRPCMethodNamePrefix);
  r.Int32("AWS_ATTESTOR_CACHE_KEY_EXPIRATION_SECONDS", c.AWSAttestorCacheKeyExpirationSeconds);
  r.Int32("AWS_ATTESTOR_CACHE_REQUEST_BUNDLE_SIZE", c.AWSAttestorCacheRequestBundleSize);
  r.Int32("AWS_ATTESTOR_CACHE_AUTO_REFRESH_FREQUENCY_SECONDS", c.AWSAttestorCacheAutoRefreshFrequencySeconds);
  if (!r.failures.empty()) {
    std::string msg = "parsing environment variables: ";
    for (size_t i = 0; i < r.failures.size(); ++i) {
      if (i > 0) msg.append("; ");
      msg.append(r.failures[i]);
    }
    return xerrors::New(msg);
  }
  return {};
}

xerrors::Error Init(const procenv::Environ& env) {
  for (std::string_view name : ConfigVariableNames()) Register(name);
  ConfigType c;
  // Parsing into a local keeps the current settings intact on failure, since ParseConfig fills its
  // output even then. The names stay registered either way.
  if (auto err = ParseConfig(env, &c)) return err;
  MutableConfig() = std::move(c);
  return {};
}

void InitProcessOrDie() {
  xerrors::Error err = Init(procenv::Environ::Process());
  if (!err) return;
  std::string line = err.Message();
  line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  // A write may take only part of the line, so the loop moves on by the count taken. An
  // interrupted write is retried; another error ends the output but not the exit.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // No exit(): nothing registered with atexit or static destructors should
  // run for a process that never started.
  ::_exit(1);
}

const ConfigType& Config() {
  return MutableConfig();
}

std::optional<std::string> Lookup(std::string_view name, const procenv::Environ& env) {
  Register(name);
  for (std::string_view prefix : {kTavrinoPrefix, kKeltoPrefix}) {
    auto v = env.Lookup(Prefixed(prefix, name));
    if (v && !v->empty()) return std::string(*v);
  }
  return std::nullopt;
}

std::vector<Conflict> Conflicts(const procenv::Environ& env) {
  // The names are a copy made under the lock, so the lookups below run without holding it.
  std::vector<std::string> names = RegisteredNames();
  std::vector<Conflict> out;
  for (const std::string& name : names) {
    auto t = env.Lookup(Prefixed(kTavrinoPrefix, name));
    auto k = env.Lookup(Prefixed(kKeltoPrefix, name));
    if (!t || !k || t->empty() || k->empty() || *t == *k) continue;
    // With "yes" under TAVRINO_ and "1" under KELTO_ there is no entry, while "false" against
    // "true" gives one.
    if (name == kDisableTelemetry && !ParseExplicitBool(*t)) continue;
    out.push_back(Conflict{name, std::string(*t), std::string(*k)});
  }
  return out;
}

std::optional<bool> ParseExplicitBool(std::string_view s) {
  if (s == "1" || s == "true") return true;
  if (s == "0" || s == "false") return false;
  return std::nullopt;
}

std::vector<std::string> RegisteredNames() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  return {r.names.begin(), r.names.end()};
}

}  // namespace kelto::procsettings

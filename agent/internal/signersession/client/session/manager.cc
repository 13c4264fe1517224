/*
 * Keeps one shared session and replaces it when it has expired or a caller demands a new one. The
 * constructor completes the config with the agent ID, hostname and machine ID hash that the logins
 * carry. Get hands out the cached session or, one caller at a time, runs newSession, which tries
 * the primary auth method and then the fallbacks until one succeeds. The record methods turn each
 * outcome into log lines, counters and fallback reports. Two locks divide the work: session_mu_
 * guards just the pointer, while create_mu_ is held for the whole login.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/internal/signersession/client/session/metricnames.h"
#include "agent/internal/signersession/client/session/session.h"
#include "common/core/fd.h"
#include "common/sentryapp/sentryapp.h"
#include "agent/internal/signersession/client/session/errors.h"
#include "protos/agent/v1/sessionapi/api.pb.h"

namespace kelto::session {
namespace {

using xerrors::Code;
using xerrors::Error;

constexpr char kSentryEvent[] = "Signer established a session with a fallback auth method";

// Sixteen random bytes with the version and variant bits of a version 4 UUID forced in. A byte 6
// of 0xff becomes 0x4f and a byte 8 of 0xff becomes 0xbf.
std::string NewUUIDv4() {
  uint8_t b[16];
  randombytes_buf(b, sizeof b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

// Reads to the end of the file in pieces of up to 512 bytes. If opening fails, out keeps its old
// contents; if a read fails, it may hold the part read so far.
Error ReadSmallFile(const char* path, std::string* out) {
  const core::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    char buf[256];
    return xerrors::Newf("open %s: %s", path, strerror_r(errno, buf, sizeof buf));
  }
  char buf[512];
  out->clear();
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
  // Saved at once, because a later library call may change errno before the message is built.
  const int e = errno;
  if (n < 0) {
    char ebuf[256];
    return xerrors::Newf("read %s: %s", path, strerror_r(e, ebuf, sizeof ebuf));
  }
  return {};
}

// Returns a view into the caller's text, valid only as long as that text is. Input of nothing but
// whitespace gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// "all auth methods failed: ..." carrying the chosen status code.
Error aggregateAuthError(const Error& joined, Code code) {
  auto st = std::make_shared<xerrors::StatusDetail>();
  st->code = code;
  st->message = "all auth methods failed: " + joined.Message();
  std::string message = st->message;
  return xerrors::Builder::Make(std::move(message), {joined}, false, true, std::source_location::current(),
                                std::move(st));
}

// The process's error reporter behind the fallback-report interface.
class SentryReporter final : public FallbackReporter {
 public:
  explicit SentryReporter(sentryapp::Reporter r) : r_(std::move(r)) {}
  void Push(const xcontext::Context& ctx, const xerrors::Error& err, std::span<const xlog::Field> fields) override {
    r_.Push(ctx, err, std::vector<xlog::Field>(fields.begin(), fields.end()));
  }

 private:
  sentryapp::Reporter r_;
};

}  // namespace

// Trimming makes the hash independent of the newline that usually ends the file. The 32 digest
// bytes encode to 4 * 11 = 44 characters, and the encoder's NUL falls on the string's terminator.
std::string MachineIDHash(std::string_view machine_id) {
  const std::string_view id = TrimSpace(machine_id);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), digest);
  std::string out(44, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, sizeof digest);
  return out;
}

// The second path is tried only if the first fails. If both fail, the error returned is the one
// for /etc/machine-id.
Error ReadMachineID(std::string* out) {
  Error err = ReadSmallFile("/etc/machine-id", out);
  if (err && !ReadSmallFile("/var/lib/dbus/machine-id", out)) return {};
  return err;
}

std::unique_ptr<Manager> Manager::NewManager(grpcfallback::Conn* conn, Config config) {
  return std::unique_ptr<Manager>(new Manager(conn, std::move(config)));
}

// Nothing here is fatal: a hostname or machine ID that cannot be read is logged, and the config
// field keeps the value the caller gave it.
Manager::Manager(grpcfallback::Conn* conn, Config config) : config_(std::move(config)), auth_client_(conn) {
  const xcontext::Context ctx;
  if (config_.AgentID.empty()) {
    config_.AgentID = NewUUIDv4();
    config_.Log.Info(ctx, "AgentID is not set. Generating a random ID.", {xlog::String("agentID", config_.AgentID)});
  }
  // The buffer is zeroed and its last byte is withheld from gethostname, so the name is terminated
  // even if it was cut short.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) {
    config_.Hostname = host;
  } else {
    char buf[256];
    const Error err = xerrors::New(strerror_r(errno, buf, sizeof buf));
    config_.Log.Warn(ctx, "Failed to get os hostname", {xlog::Err(err)});
  }
  std::string machine_id;
  const Error err = config_.machineIDReader ? config_.machineIDReader(&machine_id) : ReadMachineID(&machine_id);
  if (err) {
    config_.Log.Warn(ctx, "Failed to get machine ID", {xlog::Err(err)});
  } else {
    config_.MachineIDHash = MachineIDHash(machine_id);
  }
  // A reporter supplied by the caller wins. If none can be made, Reporter stays null and
  // recordFallback writes a warning instead.
  if (config_.ReportToSentry && !config_.Reporter) {
    std::optional<sentryapp::Reporter> reporter;
    // Without a streak rule there is nothing to refuse.
    (void)sentryapp::Reporter::New({.Event = kFallbackReportEvent, .Log = config_.Log, .Clock = config_.Clock},
                                   &reporter);
    if (reporter) config_.Reporter = std::make_shared<SentryReporter>(std::move(*reporter));
  }
  if (config_.Registerer != nullptr) {
    session_counter_ = telemetry::NewCounter(
        config_.Registerer, kMetricSubsystem, kMetricEstablishedTotal,
        "Number of sessions established, labeled by the auth method that succeeded.", {kLabelAuthMethod});
    fallback_counter_ = telemetry::NewCounter(
        config_.Registerer, kMetricSubsystem, kMetricAuthFallbackTotal,
        "Number of times a fallback auth method was used to establish a session because the primary method failed.",
        {kLabelAuthMethod});
  }
}

// A session without an expiry counts as invalid, and so does one that expires exactly now. The sum
// of seconds and nanos is cut down to the system clock's resolution before the comparison.
bool Manager::valid(const std::shared_ptr<const SessionInfo>& s) const {
  if (!s || !s->has_expires_at()) return false;
  const auto expires =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(s->expires_at().seconds()) + std::chrono::nanoseconds(s->expires_at().nanos())));
  return expires > config_.Clock.Now();
}

// The common case returns a valid cached session without touching create_mu_, so readers do not
// wait for a login in progress. With force_new the cached session is dropped first, which keeps
// other callers from picking it up in the meantime. If the login fails, the error is returned and
// nothing is stored.
Error Manager::Get(const xcontext::Context& ctx, bool force_new, std::shared_ptr<const SessionInfo>* out) {
  if (force_new) {
    StoreSession(nullptr);
  } else if (auto s = LoadSession(); valid(s)) {
    config_.Log.Debug(ctx, "Reusing session");
    *out = std::move(s);
    return {};
  }
  std::lock_guard lock(create_mu_);
  // Two callers may both find the session expired; the first logs in while the second waits at the
  // lock and then finds the new session here. A forced call skips this check and logs in
  // regardless.
  if (!force_new) {
    if (auto s = LoadSession(); valid(s)) {
      config_.Log.Debug(ctx, "Reusing session created while waiting");
      *out = std::move(s);
      return {};
    }
  }
  config_.Log.Debug(ctx, "Old session invalid (either expired or does not exist), creating a new session");
  std::shared_ptr<const SessionInfo> s;
  if (Error err = newSession(ctx, &s)) return err;
  StoreSession(s);
  *out = std::move(s);
  return {};
}

// The copied pointer keeps the session alive for its holder even after StoreSession has replaced
// it.
std::shared_ptr<const SessionInfo> Manager::LoadSession() const {
  std::lock_guard lk(session_mu_);
  return shared_session_;
}

void Manager::StoreSession(std::shared_ptr<const SessionInfo> s) {
  std::lock_guard lk(session_mu_);
  shared_session_.swap(s);
  // The one replaced goes after the lock is let go.
}

// Never starts a login. It returns false and leaves out alone when no valid session is cached.
bool Manager::Current(std::shared_ptr<const SessionInfo>* out) const {
  auto s = LoadSession();
  if (!valid(s)) return false;
  *out = std::move(s);
  return true;
}

// Tries the methods strictly in order and stops at the first success. One error is collected per
// failed method, so errs.front() belongs to the primary.
Error Manager::newSession(const xcontext::Context& ctx, std::shared_ptr<const SessionInfo>* out) {
  std::vector<std::shared_ptr<signersession::AuthMethod>> methods;
  methods.push_back(config_.AuthMethod);
  methods.insert(methods.end(), config_.FallbackAuthMethods.begin(), config_.FallbackAuthMethods.end());
  std::vector<Error> errs;
  for (size_t i = 0; i < methods.size(); ++i) {
    const auto& method = methods[i];
    // A missing method counts as a failed attempt and the fallbacks still get their turn. There is
    // no method to name, so recordFailure is skipped.
    if (!method) {
      errs.push_back(xerrors::New("no auth method configured"));
      continue;
    }
    // The exchange reads its auth method from the config, so each attempt works on a copy and
    // config_ itself stays unchanged.
    Config attempt = config_;
    attempt.AuthMethod = method;
    // The timeout applies to each attempt and not to the whole loop: with three methods that all
    // hang, the call can last three times LoginTimeout.
    auto [lctx, cancel] = xcontext::WithTimeout(ctx, config_.LoginTimeout);
    auto info = std::make_shared<SessionInfo>();
    Error err = NewSession(lctx, auth_client_, attempt, info.get());
    cancel();
    if (!err) {
      recordSuccess(ctx, *method);
      // At i > 0 an earlier round has failed and left its error, so front() is valid here.
      if (i > 0) recordFallback(ctx, *method, errs.front());
      *out = std::move(info);
      return {};
    }
    errs.push_back(err);
    recordFailure(ctx, *method, err);
  }
  const Error joined = xerrors::JoinList(errs);
  // The joined error takes its code from the first status in it. FailedPrecondition is passed on
  // only if all methods agree: FailedPrecondition followed by Unauthenticated becomes Unavailable,
  // while two FailedPrecondition errors keep their code. An error without a status counts as
  // disagreeing.
  const Code code = xerrors::StatusCode(joined);
  bool allFailedPrecondition = true;
  for (const auto& e : errs) {
    if (xerrors::StatusCode(e) != Code::kFailedPrecondition) allFailedPrecondition = false;
  }
  if (code == Code::kFailedPrecondition && !allFailedPrecondition)
    return aggregateAuthError(joined, Code::kUnavailable);
  return xerrors::Wrap(joined, "all auth methods failed");
}

void Manager::recordSuccess(const xcontext::Context& ctx, const signersession::AuthMethod& method) {
  const std::string name = method.Name();
  session_counter_.Inc({name});
  config_.Log.Info(ctx, "Authentication succeeded", {xlog::String("authMethod", name)});
}

// A deployment without keyless login is an expected state and is logged as information. A key
// mismatch gets a hint on what to check, and other failures get the plain warning.
void Manager::recordFailure(const xcontext::Context& ctx, const signersession::AuthMethod& method, const Error& err) {
  const std::string name = method.Name();
  if (IsClusterConfigNotReady(err)) {
    config_.Log.Info(ctx, "keyless login isn't configured for this deployment yet; using the Trust Domain Key",
                     {xlog::String("authMethod", name)});
  } else if (IsClusterVersionKeyProofInvalid(err)) {
    config_.Log.Warn(ctx,
                     "Authentication failed: the private key does not match the key registered for this cluster "
                     "version ID; check that the ID and private key come from the same key",
                     {xlog::String("authMethod", name), xlog::Err(err)});
  } else {
    config_.Log.Warn(ctx, "Authentication failed", {xlog::String("authMethod", name), xlog::Err(err)});
  }
}

// Here method is the one that succeeded and first_err is why the primary did not. The counter goes
// up in all cases; the rest decides where the event is told.
void Manager::recordFallback(const xcontext::Context& ctx, const signersession::AuthMethod& method,
                             const Error& first_err) {
  const std::string name = method.Name();
  fallback_counter_.Inc({signersession::AuthMethodLabel(method)});
  // Falling back because keyless login is not configured is normal, so it is neither reported nor
  // logged as a warning.
  if (IsClusterConfigNotReady(first_err)) {
    config_.Log.Info(ctx, "Established session with a fallback auth method",
                     {xlog::String("authMethod", name), xlog::Err(first_err)});
    return;
  }
  if (config_.ReportToSentry && config_.Reporter) {
    // Lets one report through at a time. After the push the method returns, so a reported fallback
    // does not also produce the warning below.
    std::lock_guard lock(sentry_mu_);
    const xlog::Field fields[] = {xlog::String("authMethod", name)};
    config_.Reporter->Push(ctx, first_err, fields);
    return;
  }
  config_.Log.Warn(ctx, "Established session with a fallback auth method",
                   {xlog::String("authMethod", name), xlog::Err(first_err)});
}

}  // namespace kelto::session

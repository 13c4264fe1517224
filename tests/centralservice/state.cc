/*
 * Holds what the service's calls and the tests share: settings, login kinds, sessions, faults,
 * call and login records, and the backend. One mutex, mu_, guards it, and getters return copies. A
 * call is recorded by BeginCall, gathers requests through AddRequest and is completed by EndCall,
 * tied together by its id. Methods that must wake waiters change the data in an inner block and
 * call NotifyChanged after it, because that locks mu_ itself.
 */
#include "tests/centralservice/state.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "tests/centralservice/backend.h"

namespace kelto::centralservice {
namespace {

// Two lowercase digits per byte, high half first: 0xAF becomes "af".
std::string HexText(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

bool Expired(const session::SessionInfo& info, std::chrono::system_clock::time_point now) {
  const auto expires =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.expires_at().seconds()) + std::chrono::nanoseconds(info.expires_at().nanos())));
  // The expiry instant itself already counts as expired, so a lifetime of zero gives a session
  // that is never valid.
  return now >= expires;
}

}  // namespace

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // A failure throws instead of returning the zero-filled string, which would pass for random
  // data.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  return out;
}

std::string CallRecord::Metadata(const std::string& key) const {
  for (const auto& [k, v] : metadata) {
    if (k == key) return v;
  }
  return "";
}

// A default Backend is in place from the start, and SetBackend swaps null for another one, so
// backend() does not return null.
State::State() : backend_(std::make_shared<Backend>()) {}
State::~State() = default;

Settings State::settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void State::SetSettings(const Settings& settings) {
  {
    std::lock_guard lock(mu_);
    settings_ = settings;
  }
  NotifyChanged();
}

void State::SetSessionLifetime(std::chrono::milliseconds lifetime) {
  {
    std::lock_guard lock(mu_);
    // Affects sessions issued from now on; existing ones keep the expiry computed when they were
    // issued.
    settings_.session_lifetime = lifetime;
  }
  NotifyChanged();
}

void State::SetProviderChallenge(ProviderChallenge challenge) {
  {
    std::lock_guard lock(mu_);
    settings_.provider_challenge = challenge;
  }
  NotifyChanged();
}

void State::AddLoginKind(std::shared_ptr<LoginKind> kind) {
  std::lock_guard lock(mu_);
  login_kinds_.push_back(std::move(kind));
}

std::shared_ptr<LoginKind> State::FindLoginKind(const session::Login& login) const {
  std::vector<std::shared_ptr<LoginKind>> kinds;
  {
    std::lock_guard lock(mu_);
    // The list is copied so that Handles, which may take a lock of its own, runs without mu_. The
    // shared pointers keep the kinds alive meanwhile.
    kinds = login_kinds_;
  }
  for (const auto& kind : kinds) {
    if (kind->Handles(login)) return kind;
  }
  return nullptr;
}

session::SessionInfo State::IssueSession(const LoginExchange& exchange, const std::string& login_kind) {
  SessionRecord record;
  {
    std::lock_guard lock(mu_);
    const auto expires = std::chrono::system_clock::now() + settings_.session_lifetime;
    const auto since_epoch = expires.time_since_epoch();
    // Splits the time into whole seconds and a rest: 12.25 s gives 12 seconds and 250000000 nanos.
    // Rounding down keeps the rest from being negative.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    // Hex makes the 32 random bytes a 64-character text that can travel in a metadata header,
    // which raw bytes could not.
    record.info.set_token(HexText(RandomBytes(32)));
    record.info.mutable_expires_at()->set_seconds(seconds.count());
    record.info.mutable_expires_at()->set_nanos(
        static_cast<int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count()));
    record.info.set_trust_domain_name(settings_.trust_domain);
    record.info.set_trust_domain_deployment_name(settings_.deployment);
    record.info.set_version(settings_.version);
    record.agent_id = exchange.login.agent_id();
    record.login_kind = login_kind;
    record.endpoint = exchange.endpoint;
    sessions_.push_back(record);
  }
  NotifyChanged();
  return record.info;
}

grpc::Status State::CheckToken(const std::string& token, SessionRecord* session) const {
  if (token.empty()) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "missing session token");
  }
  std::lock_guard lock(mu_);
  for (const auto& s : sessions_) {
    if (s.info.token() != token) continue;
    // Revocation is tested before expiry, so a session that is both is reported as revoked. The
    // session argument is written only on success.
    if (s.revoked) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "session revoked");
    if (Expired(s.info, std::chrono::system_clock::now())) {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "session expired");
    }
    if (session != nullptr) *session = s;
    return grpc::Status::OK;
  }
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "unknown session token");
}

grpc::Status State::CheckSession(const grpc::ServerContext& context, SessionRecord* session) const {
  auto it = context.client_metadata().find("authorization");
  if (it == context.client_metadata().end()) return CheckToken("", session);
  // The whole header value is the token; no scheme word is stripped. The length is passed because
  // a gRPC string_ref need not end in a null byte.
  return CheckToken(std::string(it->second.data(), it->second.size()), session);
}

bool State::RevokeSession(const std::string& token) {
  bool found = false;
  {
    std::lock_guard lock(mu_);
    for (auto& s : sessions_) {
      if (s.info.token() == token) {
        // Revoked sessions stay in the list, so CheckToken can answer "session revoked" rather
        // than "unknown session token".
        s.revoked = true;
        found = true;
      }
    }
  }
  NotifyChanged();
  return found;
}

void State::RevokeAllSessions() {
  {
    std::lock_guard lock(mu_);
    for (auto& s : sessions_) s.revoked = true;
  }
  NotifyChanged();
}

std::vector<SessionRecord> State::Sessions() const {
  std::lock_guard lock(mu_);
  return sessions_;
}

void State::AddFault(Fault fault) {
  {
    std::lock_guard lock(mu_);
    faults_.push_back(std::move(fault));
  }
  NotifyChanged();
}

void State::ClearFaults() {
  {
    std::lock_guard lock(mu_);
    faults_.clear();
  }
  NotifyChanged();
}

std::optional<Fault> State::TakeFault(const std::string& endpoint, const std::string& method) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->method != method) continue;
    if (!it->endpoint.empty() && it->endpoint != endpoint) continue;
    // Copied before the count drops, since erase would invalidate it. With times at 2, two
    // matching calls get the fault and the second removes it; with 0 it stays until ClearFaults.
    // The first match in insertion order wins, and an empty endpoint matches each endpoint.
    Fault fault = *it;
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return fault;
  }
  return std::nullopt;
}

uint64_t State::BeginCall(const std::string& endpoint, const std::string& method, const grpc::ServerContext& context) {
  CallRecord record;
  record.endpoint = endpoint;
  record.method = method;
  record.peer = context.peer();
  for (const auto& [key, value] : context.client_metadata()) {
    // The metadata views point into memory owned by the call, while the record outlives it, so
    // both parts are copied.
    record.metadata.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = record.id = next_call_++;
    calls_.push_back(std::move(record));
  }
  NotifyChanged();
  return id;
}

void State::AddRequest(uint64_t call, const google::protobuf::Message& request) {
  // New() makes an empty message of the same concrete type, so the copy keeps its type behind the
  // base pointer and the caller may reuse its own message.
  std::shared_ptr<google::protobuf::Message> copy(request.New());
  copy->CopyFrom(request);
  std::lock_guard lock(mu_);
  for (auto& c : calls_) {
    if (c.id == call) c.requests.push_back(std::move(copy));
  }
}

void State::EndCall(uint64_t call, const grpc::Status& status) {
  {
    std::lock_guard lock(mu_);
    for (auto& c : calls_) {
      if (c.id != call) continue;
      c.finished = true;
      c.code = status.error_code();
      c.message = status.error_message();
    }
  }
  NotifyChanged();
}

std::vector<CallRecord> State::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<CallRecord> State::Calls(const std::string& method) const {
  std::lock_guard lock(mu_);
  std::vector<CallRecord> out;
  std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(out),
               [&](const CallRecord& c) { return c.method == method; });
  return out;
}

void State::ClearCalls() {
  std::lock_guard lock(mu_);
  // The id counter is not reset, so a call begun before the clearing matches no newer record when
  // it later adds a request or ends.
  calls_.clear();
  logins_.clear();
}

bool State::WaitForCalls(const std::string& method, size_t count, std::chrono::milliseconds timeout) {
  auto finished = [&] {
    std::lock_guard lock(mu_);
    // Counts the finished calls in the whole record, including those from before this wait. A test
    // that wants only new ones has to clear the calls first or raise count.
    return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const CallRecord& c) {
             return c.method == method && c.finished;
           })) >= count;
  };
  return Wait(
      finished, [] { return false; }, std::chrono::steady_clock::now() + timeout);
}

void State::RecordLogin(LoginRecord login) {
  {
    std::lock_guard lock(mu_);
    logins_.push_back(std::move(login));
  }
  NotifyChanged();
}

std::vector<LoginRecord> State::Logins() const {
  std::lock_guard lock(mu_);
  return logins_;
}

void State::SetBackend(std::shared_ptr<Backend> backend) {
  {
    std::lock_guard lock(mu_);
    backend_ = backend ? std::move(backend) : std::make_shared<Backend>();
  }
  NotifyChanged();
}

std::shared_ptr<Backend> State::backend() const {
  std::lock_guard lock(mu_);
  return backend_;
}

void State::NotifyChanged() {
  std::lock_guard lock(mu_);
  changed_.notify_all();
}

bool State::Wait(const std::function<bool()>& ready, const std::function<bool()>& stop,
                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Cancellation of a synchronous gRPC call raises no event, so the loop also
  // wakes on a short period to look at `stop`.
  constexpr auto kPoll = std::chrono::milliseconds(20);
  while (true) {
    // ready and stop run without mu_ because conditions such as the one in WaitForCalls lock it
    // themselves. A change that falls between this test and the wait below is seen at the next
    // wake, after about 20 ms at most. Since ready comes before the deadline, a timeout of zero
    // still tests it once.
    if (ready()) return true;
    if (stop()) return false;
    auto wake = std::chrono::steady_clock::now() + kPoll;
    if (deadline) {
      if (std::chrono::steady_clock::now() >= *deadline) return false;
      wake = std::min(wake, *deadline);
    }
    std::unique_lock lock(mu_);
    changed_.wait_until(lock, wake);
  }
}

}  // namespace kelto::centralservice

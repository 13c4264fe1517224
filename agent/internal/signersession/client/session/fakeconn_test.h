// A connection whose NewSession streams follow a script, for the exchange
// and manager tests: every step of the central service's side is chosen by
// the test, the broken ones included.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <variant>

#include "common/grpcfallback/conn.h"
#include "agent/internal/signersession/client/session/session.h"
#include "protos/agent/v1/sessionapi/api.pb.h"

namespace kelto::session::testing {

// What one RecvMsg returns: a message or an error (EndOfStream() for the
// end of the stream).
using Step = std::variant<sessionapi::NewSessionResponse, xerrors::Error>;

// Carries no provider part, so the exchange asks for no identity data unless the test adds one.
// The default nonce is 32 bytes long; a test can pass a shorter one.
inline sessionapi::NewSessionResponse Challenge(std::string nonce = std::string(32, 'n')) {
  sessionapi::NewSessionResponse r;
  r.mutable_challenge()->set_server_nonce(std::move(nonce));
  return r;
}

// Without an expiry the field stays unset, and Manager::valid treats such a session as not usable.
// An empty deployment name keeps the exchange from logging the connection line.
inline sessionapi::NewSessionResponse Session(std::string token, std::optional<clock::TimePoint> expires,
                                              std::string deployment = "prod-1") {
  sessionapi::NewSessionResponse r;
  r.mutable_session()->set_token(std::move(token));
  r.mutable_session()->set_trust_domain_name("example.org");
  r.mutable_session()->set_trust_domain_deployment_name(std::move(deployment));
  if (expires) {
    // Whole seconds and the remainder go to separate fields: 1.5 s is 1500000000 ns, giving 1
    // second and 500000000 nanos.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(expires->time_since_epoch()).count();
    r.mutable_session()->mutable_expires_at()->set_seconds(ns / 1000000000);
    r.mutable_session()->mutable_expires_at()->set_nanos(static_cast<int32_t>(ns % 1000000000));
  }
  return r;
}

// An empty script is a stream that opens, accepts whatever is sent and ends at the first receive.
struct Script {
  xerrors::Error open_error;
  std::vector<xerrors::Error> send_results;  // per SendMsg; missing ones succeed
  std::vector<Step> steps;                   // per RecvMsg; then EndOfStream()
};

// Plays one script. Sent messages go to a vector owned by the connection, so the stream must not
// outlive the FakeConn that made it.
class FakeStream final : public grpcfallback::ClientStream {
 public:
  FakeStream(xcontext::Context ctx, Script script, std::vector<sessionapi::NewSessionRequest>* sent)
      : ctx_(std::move(ctx)), script_(std::move(script)), sent_(sent) {}
  const xcontext::Context& Context() const override { return ctx_; }
  xerrors::Error SendMsg(const grpcfallback::Message& m) override {
    // Failed sends are counted too, so entry i always belongs to the i-th SendMsg call. Only
    // messages whose send succeeds are recorded.
    const size_t i = sends_++;
    if (i < script_.send_results.size() && script_.send_results[i]) return script_.send_results[i];
    sent_->push_back(static_cast<const sessionapi::NewSessionRequest&>(m));
    return {};
  }
  xerrors::Error RecvMsg(grpcfallback::Message* m) override {
    // The end repeats: once the steps are used up, each further receive gives EndOfStream() again.
    if (next_ >= script_.steps.size()) return grpcfallback::EndOfStream();
    const Step& step = script_.steps[next_++];
    if (const auto* err = std::get_if<xerrors::Error>(&step)) return *err;
    // The cast is unchecked and relies on the caller passing a NewSessionResponse. CopyFrom
    // replaces what the message held before.
    static_cast<sessionapi::NewSessionResponse*>(m)->CopyFrom(std::get<sessionapi::NewSessionResponse>(step));
    return {};
  }
  xerrors::Error CloseSend() override { return {}; }

 private:
  xcontext::Context ctx_;
  Script script_;
  std::vector<sessionapi::NewSessionRequest>* sent_;
  size_t sends_ = 0;
  size_t next_ = 0;
};

// Each NewStream takes the next script, or makes one with `make` when the
// queue is empty.
class FakeConn final : public grpcfallback::Conn {
 public:
  std::function<Script()> make;

  void Push(Script s) {
    std::lock_guard l(mu_);
    scripts_.push_back(std::move(s));
  }
  // Counts attempts, including those that fail to open, since NewStream increments before it looks
  // at the script. It is atomic and can be read without the lock.
  int streams() const { return streams_.load(); }
  // Returns a copy with the messages of all streams so far, in the order they were sent.
  std::vector<sessionapi::NewSessionRequest> Sent() {
    std::lock_guard l(mu_);
    return sent_;
  }

  xerrors::Error Invoke(const xcontext::Context&, std::string_view, const grpcfallback::Message&,
                        grpcfallback::Message*) override {
    return xerrors::Status(xerrors::Code::kUnimplemented, "no unary calls here");
  }
  xerrors::Error NewStream(const xcontext::Context& ctx, const grpcfallback::StreamDesc& desc, std::string_view method,
                           std::unique_ptr<grpcfallback::ClientStream>* out) override {
    ++streams_;
    std::lock_guard l(mu_);
    methods_.emplace_back(method);
    Script s;
    if (!scripts_.empty()) {
      s = std::move(scripts_.front());
      scripts_.pop_front();
    } else if (make) {
      // Called with mu_ held, so make must not call Push, Sent or methods, which would lock the
      // same mutex again. With neither a queued script nor make, the empty script is used.
      s = make();
    }
    // The script is already off the queue here, so a failed opening uses it up and the next stream
    // gets the one after it.
    if (s.open_error) return s.open_error;
    if (!desc.client_streams || !desc.server_streams) return xerrors::New("NewSession is a bidirectional stream");
    *out = std::make_unique<FakeStream>(ctx, std::move(s), &sent_);
    return {};
  }
  std::vector<std::string> methods() {
    std::lock_guard l(mu_);
    return methods_;
  }

 private:
  std::mutex mu_;
  std::deque<Script> scripts_;
  std::vector<sessionapi::NewSessionRequest> sent_;  // FakeStreams append under their caller's lock-free use
  std::vector<std::string> methods_;
  std::atomic<int> streams_{0};
};

// A login method whose steps succeed or fail as told, recording what it saw.
class FakeAuth final : public signersession::AuthMethod {
 public:
  explicit FakeAuth(std::string name, xerrors::Error login_err = {}, xerrors::Error challenge_err = {})
      : name_(std::move(name)), login_err_(std::move(login_err)), challenge_err_(std::move(challenge_err)) {}
  // The agent ID is set only to be overwritten: a test that finds this text in the sent login
  // knows that the exchange did not apply its own.
  xerrors::Error CreateLogin(const xcontext::Context&, sessionapi::Login* out) override {
    if (login_err_) return login_err_;
    out->set_cluster_version_id("cv-" + name_);
    out->set_agent_id("set by the method");
    return {};
  }
  xerrors::Error HandleChallenge(const xcontext::Context&, const sessionapi::SessionChallenge& c,
                                 std::string_view identity, sessionapi::Authorization* out) override {
    // Recorded before the error check, so a test can see the input of a failing call as well. On
    // success the identity is echoed into the authorization, where it shows up among the sent
    // messages.
    seen_identity = std::string(identity);
    seen_nonce = c.server_nonce();
    if (challenge_err_) return challenge_err_;
    out->set_provider_identity_data(std::string(identity));
    return {};
  }
  std::string Name() const override { return name_; }
  std::string seen_identity, seen_nonce;

 private:
  std::string name_;
  xerrors::Error login_err_, challenge_err_;
};

}  // namespace kelto::session::testing

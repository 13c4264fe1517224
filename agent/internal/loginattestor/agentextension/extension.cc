#include "agent/internal/loginattestor/agentextension/extension.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "agent/internal/loginattestor/payload/payload.h"
#include "common/core/scope.h"

#include "protos/agent/v1/sessionapi/api.pb.h"

namespace kelto::agentextension {

using json = nlohmann::json;
using xerrors::Code;

namespace {

// The one request of the protocol, written compactly with its newline.
constexpr std::string_view kProofRequest = "{\"_meta\":{\"version\":\"1.0\"}}\n";

xerrors::Error ErrnoError(int e) {
  return xerrors::New(std::strerror(e));
}

}  // namespace

xerrors::Error Config::Validate() const {
  if (Cmd.empty()) return xerrors::New("cmd is required");
  return {};
}

xerrors::Error New(const xlog::ContextLogger* log, const nlohmann::json& settings,
                   std::shared_ptr<loginattestor::LoginAttestor>* out) {
  if (log == nullptr) return xerrors::New("context logger is required");
  Config cfg;
  if (auto err = attestorconfig::ParseAndValidate(settings, &cfg)) return xerrors::Wrap(err, "parse config");
  std::unique_ptr<Attestor> a;
  if (auto err = Attestor::Create(*log, std::move(cfg), &a)) return err;
  *out = std::move(a);
  return {};
}

Attestor::Attestor(xlog::ContextLogger log, Config cfg, bool timeout_configured, childproc::Program prog,
                   const procenv::Environ& env)
    : envelope::Attestor(kTypeName, "extension attestor does not support challenges"),
      log_(std::move(log)),
      cfg_(std::move(cfg)),
      timeout_configured_(timeout_configured),
      prog_(std::move(prog)),
      envp_(env) {
  argv_.push_back(cfg_.Cmd);
  argv_.insert(argv_.end(), cfg_.Args.begin(), cfg_.Args.end());
}

Attestor::~Attestor() {
  Close();
}

xerrors::Error Attestor::Create(std::optional<xlog::ContextLogger> log, Config cfg, std::unique_ptr<Attestor>* out,
                                const procenv::Environ& env) {
  if (!log) return xerrors::New("context logger is required");
  if (auto err = cfg.Validate()) return xerrors::Wrap(err, "parse config");
  childproc::Program prog;
  xerrors::Error open_err = childproc::Program::Open(cfg.Cmd, env, &prog);
  if (!cfg.Checksum.empty()) {
    xerrors::Error err = open_err ? xerrors::Wrap(open_err, "open file") : prog.VerifyChecksum(cfg.Checksum);
    if (err) return xerrors::Wrap(err, "checksum verification failed");
  }
  if (open_err) return xerrors::Wrap(open_err, "start process");
  const bool timeout_configured = cfg.RequestTimeout > core::Duration::zero();
  if (!timeout_configured) {
    cfg.RequestTimeout = kDefaultRequestTimeout;
  } else if (cfg.RequestTimeout < std::chrono::milliseconds(1)) {
    // A bare number is nanoseconds; such a limit fails every proof.
    log->Warn(xcontext::Context::Background(),
              "requestTimeout is below one millisecond; every proof request will time out",
              {xlog::String("requestTimeout", core::FormatDuration(cfg.RequestTimeout))});
  }
  std::unique_ptr<Attestor> a(new Attestor(*log, std::move(cfg), timeout_configured, std::move(prog), env));
  if (auto err = a->StartLocked()) return err;
  *out = std::move(a);
  return {};
}

xerrors::Error Attestor::StartLocked() {
  childproc::Child child;
  // What the child writes to standard error is thrown away as it comes, by
  // the kernel: however much it writes, it never blocks and never costs the
  // agent a read.
  if (auto err = childproc::Start(prog_, argv_, envp_, &child, childproc::Stderr::kDiscard)) return err;
  child_ = std::move(child);
  unhealthy_ = false;
  reader_ = ResponseReader();
  child_pid_ = child_.pid;
  return {};
}

void Attestor::StopLocked() {
  if (child_.pid > 0) {
    // Killed before it is reaped: until then its group id cannot name
    // anyone else's processes.
    childproc::Kill(child_.pid);
    child_.in.reset();
    child_.out.reset();
    childproc::Reap(child_.pid, true);
  }
  child_ = childproc::Child();
  child_pid_ = -1;
  unhealthy_ = false;
  reader_ = ResponseReader();
}

bool Attestor::HealthyLocked() {
  return child_.pid > 0 && !unhealthy_ && !childproc::Ended(child_.pid);
}

void Attestor::Close() {
  [[maybe_unused]] bool held = token_.Send(xcontext::Context::Background(), true);
  StopLocked();
  token_.TryRecv();
}

xerrors::Error Attestor::RoundTrip(const xcontext::Context& parent, json* resp) {
  // A configured request timeout bounds the request even under the caller's
  // deadline (a login always carries one), whichever comes first; the
  // default applies only when the caller sets no deadline, so that leaving
  // the setting out gives a slow child the whole login.
  xcontext::Context ctx = parent;
  xcontext::CancelFunc cancel = [] {};
  if (timeout_configured_ || !parent.Deadline())
    std::tie(ctx, cancel) = xcontext::WithTimeout(parent, cfg_.RequestTimeout);
  core::ScopeGuard end_deadline([&] { cancel(); });

  if (!token_.Send(ctx, true)) return xerrors::Wrap(ctx.Err(), "context cancelled");
  core::ScopeGuard release([this] { token_.TryRecv(); });
  if (ctx.Done()) return xerrors::Wrap(ctx.Err(), "context cancelled");

  if (!HealthyLocked()) {
    log_.Info(ctx, "extension process is not healthy, restarting");
    StopLocked();
    xerrors::Error err;
    if (!cfg_.Checksum.empty()) {
      // The open file is what runs: if it changed since it was checked, it
      // is not run again.
      if (auto verr = prog_.VerifyChecksum(cfg_.Checksum)) err = xerrors::Wrap(verr, "checksum verification failed");
    }
    if (!err) err = StartLocked();
    if (err) return xerrors::Wrap(err, "restart extension process");
  }

  bool abandoned = false;
  xerrors::Error err = ExchangeLocked(ctx, resp, &abandoned);
  if (abandoned) {
    log_.Warn(ctx, "extension request cancelled", {xlog::Err(ctx.Err())});
    StopLocked();
    return xerrors::Wrap(ctx.Err(), "waiting for extension response");
  }
  if (err && !xerrors::Is(err, payload::ErrNotUTF8())) {
    // Whatever the child says next could be taken for the next answer. An
    // answer that was whole but not UTF-8 left the stream in step: that
    // proof fails, the child stays.
    unhealthy_ = true;
    childproc::Kill(child_.pid);
  }
  return err;
}

xerrors::Error Attestor::ExchangeLocked(const xcontext::Context& ctx, json* resp, bool* abandoned) {
  core::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return xerrors::Wrap(ErrnoError(errno), "encode request");
  const int wake_fd = wake.get();
  xcontext::Registration reg = ctx.AfterFunc([wake_fd] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  });
  // Waits until fd is ready for events; false when the context ended first.
  auto wait = [&](int fd, short events) {
    pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    while (true) {
      const int rc = ::poll(p, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      return !(p[1].revents & POLLIN) && !ctx.Done();
    }
  };

  size_t off = 0;
  while (off < kProofRequest.size()) {
    if (ctx.Done()) {
      *abandoned = true;
      return ctx.Err();
    }
    const ssize_t n =
        ::send(child_.in.get(), kProofRequest.data() + off, kProofRequest.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait(child_.in.get(), POLLOUT)) {
        *abandoned = true;
        return ctx.Err();
      }
    } else {
      return xerrors::Wrap(ErrnoError(errno), "encode request");
    }
  }

  bool eof = false;
  char buf[8192];
  while (true) {
    std::optional<json> value;
    if (auto err = reader_.Next(eof, &value)) return xerrors::Wrap(err, "decode response");
    if (value) {
      *resp = std::move(*value);
      return {};
    }
    if (ctx.Done()) {
      *abandoned = true;
      return ctx.Err();
    }
    const ssize_t n = ::read(child_.out.get(), buf, sizeof buf);
    if (n > 0) {
      reader_.Feed({buf, static_cast<size_t>(n)});
    } else if (n == 0) {
      eof = true;
    } else if (errno == EAGAIN || errno == EINTR) {
      if (!wait(child_.out.get(), POLLIN)) {
        *abandoned = true;
        return ctx.Err();
      }
    } else {
      return xerrors::Wrap(ErrnoError(errno), "decode response");
    }
  }
}

xerrors::Error Attestor::ProvideProof(const xcontext::Context& ctx, sessionapi::Proof* out) {
  json resp;
  if (auto err = RoundTrip(ctx, &resp))
    return xerrors::Statusf(Code::kInternal, "extension proof request failed: %v", err);
  std::string payload;
  if (auto err = ProofPayload(resp, &payload)) return err;
  out->Clear();
  SealProof(std::move(payload), out);
  return {};
}

}  // namespace kelto::agentextension

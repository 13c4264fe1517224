#include "agent/internal/loginattestor/custjwt/custjwt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "agent/internal/loginattestor/attestorconfig/attestorconfig.h"
#include "agent/internal/loginattestor/envelope/envelope.h"
#include "common/childproc/childproc.h"
#include "common/core/fd.h"
#include "common/fileutil/fileutil.h"
#include "protos/agent/v1/sessionapi/api.pb.h"

namespace kelto::custjwt {
namespace {

constexpr char kType[] = "custom_jwt";

struct Settings : Config {
  void Bind(attestorconfig::Binder& b) {
    b.Text("tokenPath", &TokenPath);
    b.TextList("tokenCommand", &TokenCommand);
  }
  xerrors::Error Validate() const {
    if (TokenPath.empty() && TokenCommand.empty()) return xerrors::New("one of tokenPath or tokenCommand is required");
    if (!TokenPath.empty() && !TokenCommand.empty()) {
      return xerrors::New("only one of tokenPath or tokenCommand may be specified");
    }
    return {};
  }
};

// White space as Unicode defines it, for the ASCII and Latin-1 range and
// the common multi-byte spaces written in UTF-8.
size_t SpaceAt(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto has = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  if (has("\xc2\x85") || has("\xc2\xa0")) return 2;
  if (has("\xe1\x9a\x80") || has("\xe2\x80\xa8") || has("\xe2\x80\xa9") || has("\xe2\x80\xaf") || has("\xe2\x81\x9f") ||
      has("\xe3\x80\x80"))
    return 3;
  if (s.substr(i, 2) == "\xe2\x80" && i + 2 < s.size() && static_cast<unsigned char>(s[i + 2]) >= 0x80 &&
      static_cast<unsigned char>(s[i + 2]) <= 0x8a)
    return 3;
  return 0;
}

std::string TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = SpaceAt(s, b);
    if (!n) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Try the longest trailing space first.
    size_t n = 0;
    for (size_t len = 3; len >= 1 && !n; --len) {
      if (e - b >= len && SpaceAt(s, e - len) == len) n = len;
    }
    if (!n) break;
    e -= n;
  }
  return std::string(s.substr(b, e - b));
}

xerrors::Error Errno(std::string_view what, int e) {
  return xerrors::Newf("%s: %s", what, fileutil::ErrnoText(e));
}

class Attestor final : public envelope::Attestor {
 public:
  explicit Attestor(Config c)
      : envelope::Attestor(kType, "challenge-response not supported by custom_jwt attestor"), config_(std::move(c)) {}

  xerrors::Error ProvideProof(const xcontext::Context& ctx, loginattestor::sessionapi::Proof* out) override {
    std::string raw;
    if (!config_.TokenPath.empty()) {
      if (auto err = fileutil::ReadFile(config_.TokenPath, &raw, kMaxStdout)) {
        return xerrors::Newf("read token file %q: %w", config_.TokenPath, err);
      }
    } else if (auto err = RunCommand(ctx, config_.TokenCommand, &raw)) {
      return xerrors::Newf("run token command: %w", err);
    }
    std::string token = TrimSpace(raw);
    if (token.empty()) return xerrors::New("token is empty");
    SealProof(std::move(token), out);
    return {};
  }

 private:
  const Config config_;
};

}  // namespace

xerrors::Error RunCommand(const xcontext::Context& ctx, const std::vector<std::string>& argv, std::string* out) {
  out->clear();
  auto fail = [](xerrors::Error cause, const std::string& err_text) {
    if (!err_text.empty()) return xerrors::Wrap(cause, "command stderr: " + err_text);
    return xerrors::Wrap(cause, "running attestation command");
  };
  if (argv.empty()) return fail(xerrors::New("no command"), "");
  int p_wake[2];
  if (::pipe2(p_wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail(Errno("pipe", errno), "");
  core::UniqueFd wake_r(p_wake[0]), wake_w(p_wake[1]);

  const procenv::Environ& env = procenv::Environ::Process();
  childproc::Program prog;
  if (auto err = childproc::Program::Open(argv[0], env, &prog)) return fail(err, "");
  childproc::Child child;
  if (auto err = childproc::Start(prog, argv, procenv::Envp(env), &child)) return fail(err, "");
  // The command reads nothing: its standard input ends at once.
  child.in.reset();
  const pid_t pid = child.pid;

  core::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  xcontext::Registration on_done = ctx.AfterFunc([w = wake_w.get()] { (void)!::write(w, "x", 1); });

  std::string err_text;
  xerrors::Error cause;
  bool out_open = true, err_open = true, exited = false;
  char buf[16384];
  // Reads what the pipe holds now; false once it is closed or drained.
  auto take_out = [&] {
    const ssize_t n = ::read(child.out.get(), buf, sizeof buf);
    if (n <= 0) {
      if (n == 0 || (errno != EINTR && errno != EAGAIN)) out_open = false;
      return false;
    }
    if (out->size() + static_cast<size_t>(n) > kMaxStdout) {
      cause = xerrors::Newf("standard output exceeds %d bytes", kMaxStdout);
      return false;
    }
    out->append(buf, static_cast<size_t>(n));
    return true;
  };
  auto take_err = [&](int flags) {
    const ssize_t n = ::recv(child.err.get(), buf, sizeof buf, flags);
    if (n <= 0) {
      if (n == 0 || (errno != EINTR && errno != EAGAIN)) err_open = false;
      return false;
    }
    if (err_text.size() < kMaxStderr)
      err_text.append(buf, std::min(static_cast<size_t>(n), kMaxStderr - err_text.size()));
    return true;
  };
  // Once the kept bytes are full, standard error is still drained, so that
  // a talkative command is not stalled, but one read per kDiscardPauseMs at
  // most: a flood then costs the command its own time, not the agent's.
  constexpr int kDiscardPauseMs = 10;
  bool err_paused = false;
  while ((out_open || err_open) && !cause) {
    pollfd fds[4] = {{out_open ? child.out.get() : -1, POLLIN, 0},
                     {err_open && !err_paused ? child.err.get() : -1, POLLIN, 0},
                     {wake_r.get(), POLLIN, 0},
                     {!pidfd ? -1 : pidfd.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 4, err_paused ? kDiscardPauseMs : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      cause = Errno("poll", errno);
      break;
    }
    if (ready == 0) {
      err_paused = false;
      continue;
    }
    if (fds[2].revents) {
      cause = ctx.Err();
      break;
    }
    if (fds[0].revents) take_out();
    if (fds[1].revents && take_err(0) && err_text.size() >= kMaxStderr) err_paused = true;
    if (fds[3].revents) {
      // The program has ended: take what its pipes already hold, but do
      // not wait for descendants that kept them open, nor read more of
      // standard error than is kept.
      exited = true;
      while (out_open && !cause && take_out()) {
      }
      while (err_open && err_text.size() < kMaxStderr && take_err(MSG_DONTWAIT)) {
      }
      break;
    }
  }
  if (!cause && !exited && pidfd) {
    // The pipes are closed; the program may still be on its way out.
    for (;;) {
      pollfd fds[2] = {{wake_r.get(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
      if (fds[1].revents) break;
      if (fds[0].revents) {
        cause = ctx.Err();
        break;
      }
    }
  }
  // Whatever of its group is left goes with it, and so does the program if
  // it left the group; what it started elsewhere is swept up when it is
  // reaped.
  childproc::Kill(pid);
  int status = 0;
  if (!childproc::Reap(pid, true, &status) && !cause) cause = xerrors::New("signal: killed");
  if (!cause) {
    if (WIFSIGNALED(status))
      cause = xerrors::Newf("signal: %s", ::strsignal(WTERMSIG(status)));
    else if (WEXITSTATUS(status) != 0)
      cause = xerrors::Newf("exit status %d", WEXITSTATUS(status));
  }
  if (cause) {
    out->clear();
    return fail(cause, err_text);
  }
  return {};
}

xerrors::Error New(const nlohmann::json& settings, std::shared_ptr<loginattestor::LoginAttestor>* out) {
  Settings s;
  if (auto err = attestorconfig::ParseAndValidate(settings, &s)) return xerrors::Newf("parse config: %w", err);
  *out = std::make_shared<Attestor>(static_cast<Config>(s));
  return {};
}

}  // namespace kelto::custjwt

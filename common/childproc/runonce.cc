#include "common/childproc/runonce.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "common/core/fd.h"

namespace kelto::childproc {
namespace {

xerrors::Error Errno(const char* what, int e) {
  return xerrors::Newf("%s: %s", what, ::strerror(e));
}

// Once the kept bytes of standard error are full, it is still drained, so
// that a talkative program is not stalled, but one read per this pause at
// most: a flood then costs the program its own time, not the caller's.
constexpr int kDiscardPauseMs = 10;

}  // namespace

xerrors::Error RunOnce(const xcontext::Context& ctx, const Program& prog, const std::vector<std::string>& argv,
                       const procenv::Envp& envp, const RunConfig& cfg, RunResult* out) {
  *out = RunResult();
  core::UniqueFd wake[2];
  if (!core::OpenPipe(wake)) return Errno("pipe", errno);
  ::fcntl(wake[1].get(), F_SETFL, O_NONBLOCK);
  Child child;
  if (auto err = Start(prog, argv, envp, &child, cfg.err)) return err;
  const pid_t pid = child.pid;
  size_t written = 0;
  if (cfg.input.empty()) child.in.reset();

  core::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const xcontext::Registration on_done = ctx.AfterFunc([w = wake[1].get()] { (void)!::write(w, "x", 1); });

  xerrors::Error cause;
  bool out_open = true, err_open = static_cast<bool>(child.err), exited = false, err_paused = false;
  char buf[16384];
  // Reads what the pipe holds now; false once it is closed or drained.
  auto take_out = [&] {
    const ssize_t n = ::read(child.out.get(), buf, sizeof buf);
    if (n <= 0) {
      if (n == 0 || (errno != EINTR && errno != EAGAIN)) out_open = false;
      return false;
    }
    if (out->out.size() + static_cast<size_t>(n) > cfg.max_stdout) {
      cause = xerrors::Newf("standard output exceeds %d bytes", cfg.max_stdout);
      return false;
    }
    out->out.append(buf, static_cast<size_t>(n));
    return true;
  };
  auto take_err = [&](int flags) {
    const ssize_t n = ::recv(child.err.get(), buf, sizeof buf, flags);
    if (n <= 0) {
      if (n == 0 || (errno != EINTR && errno != EAGAIN)) err_open = false;
      return false;
    }
    if (out->err.size() < cfg.max_stderr)
      out->err.append(buf, std::min(static_cast<size_t>(n), cfg.max_stderr - out->err.size()));
    return true;
  };
  // Standard input is a socket: a program that stopped reading costs no
  // SIGPIPE, and a full buffer never blocks this loop.
  auto give_in = [&] {
    const ssize_t n =
        ::send(child.in.get(), cfg.input.data() + written, cfg.input.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) written += static_cast<size_t>(n);
    if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == cfg.input.size()) child.in.reset();
  };
  while ((out_open || err_open) && !cause) {
    pollfd fds[5] = {{out_open ? child.out.get() : -1, POLLIN, 0},
                     {err_open && !err_paused ? child.err.get() : -1, POLLIN, 0},
                     {wake[0].get(), POLLIN, 0},
                     {!pidfd ? -1 : pidfd.get(), POLLIN, 0},
                     {!child.in ? -1 : child.in.get(), POLLOUT, 0}};
    const int ready = ::poll(fds, 5, err_paused ? kDiscardPauseMs : -1);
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
    if (fds[4].revents) give_in();
    if (fds[0].revents) take_out();
    if (fds[1].revents && take_err(0) && out->err.size() >= cfg.max_stderr) err_paused = true;
    if (fds[3].revents) {
      // The program has ended: take what its pipes already hold, but do not
      // wait for descendants that kept them open, nor read more of standard
      // error than is kept.
      exited = true;
      while (out_open && !cause && take_out()) {
      }
      while (err_open && out->err.size() < cfg.max_stderr && take_err(MSG_DONTWAIT)) {
      }
      break;
    }
  }
  if (!cause && !exited && pidfd) {
    // The pipes are closed; the program may still be on its way out.
    while (true) {
      pollfd fds[2] = {{wake[0].get(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        cause = Errno("poll", errno);
        break;
      }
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
  Kill(pid);
  if (!Reap(pid, true, &out->status) && !cause) cause = xerrors::New("signal: killed");
  return cause;
}

xerrors::Error ExitError(int status) {
  if (WIFSIGNALED(status)) return xerrors::Newf("signal: %s", ::strsignal(WTERMSIG(status)));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return xerrors::Newf("exit status %d", WEXITSTATUS(status));
  return {};
}

}  // namespace kelto::childproc

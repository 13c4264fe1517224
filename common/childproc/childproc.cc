#include "common/childproc/childproc.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace kelto::childproc {

namespace {

xerrors::Error ErrnoError(int e) {
  return xerrors::New(std::strerror(e));
}

}  // namespace

xerrors::Error Program::Open(const std::string& cmd, const procenv::Environ& env, Program* out) {
  std::string path = cmd;
  if (cmd.find('/') == std::string::npos) {
    const auto env_path = env.Lookup("PATH");
    const std::string search = env_path ? std::string(*env_path) : "/usr/local/bin:/usr/bin:/bin";
    path.clear();
    size_t start = 0;
    while (start <= search.size()) {
      size_t end = search.find(':', start);
      if (end == std::string::npos) end = search.size();
      const std::string dir = search.substr(start, end - start);
      const std::string candidate = (dir.empty() ? "." : dir) + "/" + cmd;
      if (::access(candidate.c_str(), X_OK) == 0) {
        if (candidate.front() != '/')
          return xerrors::Newf("exec: %q: cannot run executable found relative to current directory", cmd);
        path = candidate;
        break;
      }
      start = end + 1;
    }
    if (path.empty()) return xerrors::Newf("exec: %q: executable file not found in $PATH", cmd);
  }
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return xerrors::Newf("open %s: %s", path, std::strerror(errno));
  out->fd_ = std::move(fd);
  out->path_ = std::move(path);
  return {};
}

xerrors::Error Program::Sha256Hex(std::string* out) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
    return xerrors::Wrap(xerrors::New("digest unavailable"), "calculate checksum");
  char buf[65536];
  off_t off = 0;
  while (true) {
    const ssize_t n = ::pread(fd_.get(), buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return xerrors::Wrap(ErrnoError(errno), "calculate checksum");
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf, static_cast<size_t>(n));
    off += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * len);
  for (unsigned i = 0; i < len; ++i) hex += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
  *out = std::move(hex);
  return {};
}

xerrors::Error Program::VerifyChecksum(const std::string& expected_text) const {
  std::string got;
  if (auto err = Sha256Hex(&got)) return err;
  std::string_view expected = expected_text;
  if (expected.size() >= 7 && expected.starts_with("sha256:")) expected.remove_prefix(7);
  if (expected != got) return xerrors::Newf("checksum mismatch: expected %s, got %s", expected, got);
  return {};
}

xerrors::Error Start(const Program& prog, const std::vector<std::string>& args, const procenv::Envp& envp, Child* out) {
  // [0] stays with the agent, [1] is the child's.
  core::UniqueFd in[2], outp[2], err[2], status[2];
  if (!core::OpenSocketPair(in)) return xerrors::Wrap(ErrnoError(errno), "stdin pipe");
  if (!core::OpenPipe(outp)) return xerrors::Wrap(ErrnoError(errno), "stdout pipe");
  if (!core::OpenSocketPair(err)) return xerrors::Wrap(ErrnoError(errno), "stderr pipe");
  if (!core::OpenPipe(status)) return xerrors::Wrap(ErrnoError(errno), "start process");
  // The child's own end of stdin and stderr only writes / only reads.
  ::shutdown(in[1].get(), SHUT_WR);
  ::shutdown(err[1].get(), SHUT_RD);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int prog_fd = prog.fd();
  const int child_in = in[1].get(), child_out = outp[1].get(), child_err = err[1].get(), child_status = status[1].get();
  char* const* env = envp.data();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on. Every descriptor is
    // first moved clear of 0..4, since any of them may sit there when the
    // agent runs with a standard stream closed.
    ::setpgid(0, 0);
    const int fin = ::fcntl(child_in, F_DUPFD, 10), fout = ::fcntl(child_out, F_DUPFD, 10),
              ferr = ::fcntl(child_err, F_DUPFD, 10), fstatus = ::fcntl(child_status, F_DUPFD, 10),
              fprog = ::fcntl(prog_fd, F_DUPFD, 10);
    if (fin < 0 || fout < 0 || ferr < 0 || fstatus < 0 || fprog < 0) ::_exit(127);
    ::dup2(fin, 0);
    ::dup2(fout, 1);
    ::dup2(ferr, 2);
    // The program stays open across exec: an interpreter reads a script
    // through /dev/fd/3.
    ::dup2(fprog, 3);
    ::dup2(fstatus, 4);
    ::fcntl(4, F_SETFD, FD_CLOEXEC);
    ::close_range(5, ~0U, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::fexecve(3, argv.data(), env);
    const int e = errno;
    [[maybe_unused]] ssize_t n = ::write(4, &e, sizeof e);
    ::_exit(127);
  }
  const int fork_errno = errno;
  for (auto* child_end : {&in[1], &outp[1], &err[1], &status[1]}) child_end->reset();
  if (pid < 0) return xerrors::Wrap(ErrnoError(fork_errno), "start process");
  // Also set from here, so that the group exists before any kill of it.
  ::setpgid(pid, pid);
  int child_errno = 0;
  ssize_t n;
  do n = ::read(status[0].get(), &child_errno, sizeof child_errno);
  while (n < 0 && errno == EINTR);
  if (n == sizeof child_errno) {
    Reap(pid, true);
    return xerrors::Wrap(xerrors::Newf("fork/exec %s: %s", prog.path(), std::strerror(child_errno)), "start process");
  }
  ::fcntl(outp[0].get(), F_SETFL, O_NONBLOCK);
  out->pid = pid;
  out->in = std::move(in[0]);
  out->out = std::move(outp[0]);
  out->err = std::move(err[0]);
  return {};
}

void KillGroup(pid_t pid) {
  if (pid > 0) ::kill(-pid, SIGKILL);
}

bool Ended(pid_t pid) {
  siginfo_t info{};
  while (true) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
    if (errno == EINTR) continue;
    return errno == ECHILD;
  }
}

bool Reap(pid_t pid, bool block, int* status) {
  while (true) {
    const pid_t r = ::waitpid(pid, status, block ? 0 : WNOHANG);
    if (r == pid) return true;
    if (r == 0) return false;
    if (errno == EINTR) continue;
    return errno == ECHILD;
  }
}

}  // namespace kelto::childproc

#include "common/childproc/childproc.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>

namespace kelto::childproc {

namespace {

xerrors::Error ErrnoError(int e) {
  return xerrors::New(std::strerror(e));
}

// The children this process started (Start, Track) and has not reaped yet:
// every other child is an orphan it inherited. A multiset, since a process
// id freed by one owner's reap can be handed to a new child before that
// owner has forgotten it.
struct Registry {
  // Held across each fork and reap, and while a sweep picks its victims, so
  // that a child never shows up unregistered and a reaped id is never taken
  // for a live child.
  std::mutex mu;
  std::unordered_multiset<pid_t> started;
  std::atomic<bool> adopting{false};
  // One sweep at a time: each reaps what it killed.
  std::mutex sweep_mu;
};

Registry& Reg() {
  // Never destroyed: a sweep may run while the process ends.
  static auto* r = new Registry();
  return *r;
}

// Rounds of one sweep: each round takes one generation of descendants.
constexpr int kMaxSweepRounds = 128;
// The wait for a killed orphan once another has outlasted kReapWait.
constexpr std::chrono::milliseconds kShortReapWait{100};

// Waits until the child has ended (it is left unreaped), at most limit.
void WaitEnded(pid_t pid, std::chrono::milliseconds limit) {
  core::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd) {
    pollfd p{pidfd.get(), POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(limit.count())) < 0 && errno == EINTR) {
    }
    return;
  }
  if (errno == ESRCH) return;
  // No pidfd on this kernel: look again every few milliseconds.
  constexpr int kStepMs = 5;
  for (long waited = 0; waited < limit.count() && !Ended(pid); waited += kStepMs) ::poll(nullptr, 0, kStepMs);
}

// waitpid without waiting, under the registry's lock. An id that is no
// longer a child (ECHILD) counts as reaped.
bool ReapNowLocked(pid_t pid, int* status) {
  while (true) {
    const pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r == 0) return false;
    if (errno == EINTR) continue;
    return errno == ECHILD;
  }
}

void ForgetLocked(Registry& reg, pid_t pid) {
  if (auto it = reg.started.find(pid); it != reg.started.end()) reg.started.erase(it);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::vector<pid_t> ReadPids(const std::string& path) {
  std::vector<pid_t> out;
  std::ifstream f(path);
  long v;
  while (f >> v) out.push_back(static_cast<pid_t>(v));
  return out;
}

// The children of pid from every /proc/<n>/stat: for kernels without the
// per-thread children lists.
std::vector<pid_t> ChildrenByScan(pid_t pid) {
  std::vector<pid_t> out;
  const std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
  if (!proc) return out;
  while (const dirent* e = ::readdir(proc.get())) {
    char* end = nullptr;
    const long n = std::strtol(e->d_name, &end, 10);
    if (n <= 0 || *end != '\0') continue;
    std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    // "pid (comm) state ppid ...": comm may hold anything, ")" included.
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 4 > line.size()) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == pid)
      out.push_back(static_cast<pid_t>(n));
  }
  return out;
}

// Kills and reaps the orphans (all: every child), round after round as
// long as rounds reap something: a killed orphan's own children become this
// process's in turn. A child the kernel holds past its wait is waited for
// once per sweep only, and once one has been, the others get a short wait:
// a later sweep reaps what is left.
void Sweep(bool all) {
  Registry& reg = Reg();
  if (!all && !reg.adopting.load()) return;
  std::lock_guard one_sweep(reg.sweep_mu);
  std::set<pid_t> stuck;
  for (int round = 0; round < kMaxSweepRounds; ++round) {
    std::vector<pid_t> doomed;
    {
      std::lock_guard lk(reg.mu);
      for (pid_t c : ChildrenOf(::getpid())) {
        if (all || reg.started.count(c) == 0) doomed.push_back(c);
      }
      // Unreaped, each id still names this child, and a group of that id
      // can only be the child's own.
      for (pid_t c : doomed) Kill(c);
    }
    int reaped = 0;
    for (pid_t c : doomed) {
      if (!stuck.count(c)) WaitEnded(c, stuck.empty() ? kReapWait : kShortReapWait);
      std::lock_guard lk(reg.mu);
      if (ReapNowLocked(c, nullptr)) {
        ForgetLocked(reg, c);
        ++reaped;
      } else {
        stuck.insert(c);
      }
    }
    if (reaped == 0) return;
  }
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

xerrors::Error Start(const Program& prog, const std::vector<std::string>& args, const procenv::Envp& envp, Child* out,
                     Stderr err_to) {
  // [0] stays with the agent, [1] is the child's.
  core::UniqueFd in[2], outp[2], err[2], status[2];
  if (!core::OpenSocketPair(in)) return xerrors::Wrap(ErrnoError(errno), "stdin pipe");
  if (!core::OpenPipe(outp)) return xerrors::Wrap(ErrnoError(errno), "stdout pipe");
  if (err_to == Stderr::kDiscard) {
    err[1].reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!err[1]) return xerrors::Wrap(ErrnoError(errno), "stderr pipe");
  } else {
    if (!core::OpenSocketPair(err)) return xerrors::Wrap(ErrnoError(errno), "stderr pipe");
    ::shutdown(err[1].get(), SHUT_RD);
  }
  if (!core::OpenPipe(status)) return xerrors::Wrap(ErrnoError(errno), "start process");
  // The child's own end of stdin only reads, of stderr only writes.
  ::shutdown(in[1].get(), SHUT_WR);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int prog_fd = prog.fd();
  const int child_in = in[1].get(), child_out = outp[1].get(), child_err = err[1].get(), child_status = status[1].get();
  char* const* env = envp.data();
  std::unique_lock registering(Reg().mu);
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
  if (pid > 0) Reg().started.insert(pid);
  registering.unlock();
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

void Kill(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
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
  if (pid <= 0) return true;
  if (block) WaitEnded(pid, kReapWait);
  Registry& reg = Reg();
  {
    std::lock_guard lk(reg.mu);
    if (!ReapNowLocked(pid, status)) return false;
    ForgetLocked(reg, pid);
  }
  // What the child left behind is now this process's.
  Sweep(false);
  return true;
}

xerrors::Error AdoptOrphans() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return xerrors::Wrap(ErrnoError(errno), "become child subreaper");
  Reg().adopting = true;
  return {};
}

void SweepOrphans() {
  Sweep(false);
}

void KillAll() {
  Sweep(true);
}

pid_t Track(const std::function<pid_t()>& spawn) {
  Registry& reg = Reg();
  std::lock_guard lk(reg.mu);
  const pid_t pid = spawn();
  if (pid > 0) reg.started.insert(pid);
  return pid;
}

void Forget(pid_t pid) {
  Registry& reg = Reg();
  std::lock_guard lk(reg.mu);
  ForgetLocked(reg, pid);
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
  // Each thread keeps its own list: an orphan goes to whichever thread of
  // its new parent the kernel picks.
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  const std::unique_ptr<DIR, DirCloser> dir(::opendir(task.c_str()));
  if (!dir) return {};
  std::vector<pid_t> out;
  while (const dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    const std::string list = task + "/" + e->d_name + "/children";
    if (::access(list.c_str(), F_OK) != 0) {
      if (errno == ENOENT && ::access((task + "/" + e->d_name).c_str(), F_OK) == 0) return ChildrenByScan(pid);
      continue;  // the thread has ended
    }
    for (pid_t c : ReadPids(list)) out.push_back(c);
  }
  return out;
}

}  // namespace kelto::childproc

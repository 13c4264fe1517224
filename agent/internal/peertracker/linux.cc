// The Linux tracker and the process pin, both over the kernel's process
// table at /proc.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <mutex>

#include "agent/internal/peertracker/peertracker.h"
#include "common/core/fd.h"
#include "common/fileutil/fileutil.h"

namespace kelto::peertracker {
namespace {

const xerrors::Error& errNotExist() {
  static const xerrors::Error e = xerrors::Sentinel("file does not exist");
  return e;
}

// An errno failure of an operation on a path, with errNotExist reachable
// for a path that is gone (ESRCH: the process of a held /proc directory
// has exited).
xerrors::Error pathError(std::string_view op, const std::string& path, int e) {
  std::vector<xerrors::Error> causes;
  if (e == ENOENT || e == ESRCH) causes.push_back(errNotExist());
  return xerrors::Builder::Make(core::Sprintf("%s %s: %s", op, path, fileutil::ErrnoText(e)), std::move(causes), false,
                                true, std::source_location::current());
}

// Reads a small /proc file whole (dirfd: relative to it, else absolute).
xerrors::Error readSmall(int dirfd, const char* rel, const std::string& path, std::string* out) {
  const core::UniqueFd fd(dirfd >= 0 ? ::openat(dirfd, rel, O_RDONLY | O_CLOEXEC)
                                     : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return pathError("open", path, errno);
  out->clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("read", path, errno);
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  return {};
}

std::string procPath(int64_t pid) {
  return "/proc/" + std::to_string(pid);
}

// "process has exited" joined with a failure that shows the process gone.
xerrors::Error exitedIfGone(const xerrors::Error& err) {
  if (xerrors::Is(err, errNotExist())) return xerrors::Join(ErrProcessExited(), err);
  return err;
}

const std::string& getStarttime(const std::vector<std::string>& fields) {
  return fields[21];
}

// The effective uid and gid of a process from its status entry (the second
// value of the "Uid:" and "Gid:" lines).
bool parseStatusIDs(std::string_view status, uint32_t* uid, uint32_t* gid) {
  int found = 0;
  auto second = [](std::string_view rest, uint32_t* out) {
    size_t i = 0;
    for (int field = 0; field < 2; ++field) {
      while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
      size_t j = i;
      while (j < rest.size() && rest[j] >= '0' && rest[j] <= '9') ++j;
      if (j == i) return false;
      if (field == 1) return std::from_chars(rest.data() + i, rest.data() + j, *out).ec == std::errc();
      i = j;
    }
    return false;
  };
  while (!status.empty() && found < 2) {
    const size_t nl = status.find('\n');
    std::string_view line = status.substr(0, nl);
    status = nl == std::string_view::npos ? std::string_view() : status.substr(nl + 1);
    if (line.starts_with("Uid:")) {
      if (!second(line.substr(4), uid)) return false;
      ++found;
    } else if (line.starts_with("Gid:")) {
      if (!second(line.substr(4), gid)) return false;
      ++found;
    }
  }
  return found == 2;
}

// A struct linux_dirent64 with a name of NAME_MAX bytes: the smallest
// buffer getdents64 never refuses as too small for the next entry.
constexpr size_t kDirentBuf = (offsetof(struct dirent64, d_name) + NAME_MAX + 1 + 7) / 8 * 8;

class LinuxWatcher final : public Watcher {
 public:
  LinuxWatcher(const CallerInfo& info, core::UniqueFd procfd, std::string starttime, xlog::ContextLogger log)
      : gid_(info.GID),
        pid_(info.PID),
        proc_path_(procPath(info.PID)),
        procfd_(std::move(procfd)),
        starttime_(std::move(starttime)),
        uid_(info.UID),
        log_(std::move(log)) {}
  ~LinuxWatcher() override { Close(); }

  void Close() override {
    std::lock_guard lk(mtx_);
    procfd_.reset();
  }

  xerrors::Error IsAlive() override {
    static const xcontext::Context bg;
    std::lock_guard lk(mtx_);
    if (!procfd_) {
      log_.Warn(bg, "Caller is no longer being watched");
      return xerrors::New("caller is no longer being watched");
    }
    // The kernel refuses to read the directory of a process that has
    // exited, even when its pid now belongs to another process: the
    // descriptor is tied to the old one. The read position is never reset,
    // so after the first reads this returns no entries; only a failure
    // counts. The kernel makes a cache entry for every name it returns, so
    // the buffer holds just one entry of the longest name: the first check
    // of a connection costs a few entries rather than the whole directory.
    alignas(8) char buf[kDirentBuf];
    if (::syscall(SYS_getdents64, procfd_.get(), buf, sizeof buf) < 0) {
      xerrors::Error err = pathError("readdirent", proc_path_, errno);
      log_.Warn(bg, "Caller exit suspected due to failed readdirent", {xlog::Err(err)});
      return xerrors::Wrap(err, "caller exit suspected due to failed readdirent");
    }
    std::vector<std::string> fields;
    if (xerrors::Error err = ReadTaskStatFields(pid_, &fields)) {
      log_.Warn(bg, "Caller exit suspected due to failure to get starttime", {xlog::Err(err)});
      return xerrors::Wrap(err, "caller exit suspected due to failure to get starttime");
    }
    const std::string& current = getStarttime(fields);
    if (current != starttime_) {
      log_.Warn(bg, "New process detected: process starttime does not match original caller",
                {xlog::String("expectStarttime", starttime_), xlog::String("actualStarttime", current)});
      return xerrors::Newf("new process detected: process starttime %v does not match original caller %v", current,
                           starttime_);
    }
    // The owner of /proc/<pid> is the process's effective user and group
    // while it is dumpable; a process that is not (any daemon that dropped
    // its privileges) shows root instead, whatever its user. When the owner
    // does not match, the process's own credentials decide, read through the
    // held directory.
    struct stat st {};
    if (::fstat(procfd_.get(), &st) != 0) {
      xerrors::Error err = pathError("stat", proc_path_, errno);
      log_.Warn(bg, "Caller exit suspected due to failed proc stat", {xlog::Err(err)});
      return xerrors::Wrap(err, "caller exit suspected due to failed proc stat");
    }
    uint32_t uid = st.st_uid, gid = st.st_gid;
    if (uid != uid_ || gid != gid_) {
      std::string status;
      xerrors::Error err = readSmall(procfd_.get(), "status", proc_path_ + "/status", &status);
      if (!err && !parseStatusIDs(status, &uid, &gid)) err = xerrors::Newf("bad status data in %s/status", proc_path_);
      if (err) {
        log_.Warn(bg, "Caller exit suspected due to failed proc stat", {xlog::Err(err)});
        return xerrors::Wrap(err, "caller exit suspected due to failed proc stat");
      }
    }
    if (uid != uid_) {
      log_.Warn(bg, "New process detected: process uid does not match original caller",
                {xlog::Uint32("expectUID", uid_), xlog::Uint32("actualUID", uid)});
      return xerrors::Newf("new process detected: process uid %v does not match original caller %v", uid, uid_);
    }
    if (gid != gid_) {
      log_.Warn(bg, "New process detected: process gid does not match original caller",
                {xlog::Uint32("expectGID", gid_), xlog::Uint32("actualGID", gid)});
      return xerrors::Newf("new process detected: process gid %v does not match original caller %v", gid, gid_);
    }
    return {};
  }

  int32_t PID() const override { return pid_; }

 private:
  const uint32_t gid_;
  const int32_t pid_;
  std::mutex mtx_;
  const std::string proc_path_;
  core::UniqueFd procfd_;
  const std::string starttime_;
  const uint32_t uid_;
  const xlog::ContextLogger log_;
};

class LinuxTracker final : public PeerTracker {
 public:
  explicit LinuxTracker(xlog::ContextLogger log) : log_(std::move(log)) {}
  void Close() override {}

  xerrors::Error NewWatcher(const CallerInfo& info, std::shared_ptr<Watcher>* out) override {
    if (info.PID == 0) return xerrors::New("could not resolve caller information");
    const std::string path = procPath(info.PID);
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return xerrors::Wrap(pathError("open", path, errno), "could not open caller's proc directory");
    // Where the kernel names the peer process itself, make sure it still
    // lives now that its directory is held: then the pid was not reused
    // between connect and accept, and the directory is the caller's.
    if (info.PIDFD >= 0) {
      pollfd p{info.PIDFD, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
        return xerrors::Wrap(ErrProcessExited(), "caller exited before it was identified");
      }
    }
    std::vector<std::string> fields;
    if (xerrors::Error err = ReadTaskStatFields(info.PID, &fields)) return err;
    std::string starttime = getStarttime(fields);
    xlog::ContextLogger log = log_.With({xlog::Uint32("callerGID", info.GID), xlog::Int32("callerPID", info.PID),
                                         xlog::String("callerPath", path), xlog::Uint32("callerUID", info.UID),
                                         xlog::String("callerStartime", starttime)});
    *out = std::make_shared<LinuxWatcher>(info, std::move(fd), std::move(starttime), std::move(log));
    return {};
  }

 private:
  xlog::ContextLogger log_;
};

struct ProcStat {
  std::string starttime;
  uint32_t uid = 0, gid = 0;
};

xerrors::Error readProcessStat(int64_t pid, ProcStat* out) {
  std::vector<std::string> fields;
  if (xerrors::Error err = ReadTaskStatFields(static_cast<int32_t>(pid), &fields)) return exitedIfGone(err);
  if (fields[2] == "Z") return xerrors::Wrapf(ErrProcessExited(), "process %d is a zombie", pid);
  struct stat st {};
  const std::string path = procPath(pid);
  if (::stat(path.c_str(), &st) != 0) {
    return exitedIfGone(xerrors::Wrap(pathError("stat", path, errno), "could not stat process proc directory"));
  }
  out->starttime = getStarttime(fields);
  out->uid = st.st_uid;
  out->gid = st.st_gid;
  return {};
}

}  // namespace

const xerrors::Error& ErrProcessExited() {
  static const xerrors::Error e = xerrors::Sentinel("process has exited");
  return e;
}

xerrors::Error NewTracker(const xlog::ContextLogger& log, std::unique_ptr<PeerTracker>* out) {
  *out = std::make_unique<LinuxTracker>(log.Named("linux"));
  return {};
}

xerrors::Error ParseTaskStat(std::string_view line, std::vector<std::string>* out) {
  const size_t open = line.find('(');
  const size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || open == 0 || close < open ||
      close + 1 >= line.size()) {
    return xerrors::New("task name is not parenthesized");
  }
  out->clear();
  out->reserve(52);
  auto split = [out](std::string_view s) {
    for (;;) {
      const size_t sp = s.find(' ');
      out->emplace_back(s.substr(0, sp));
      if (sp == std::string_view::npos) return;
      s = s.substr(sp + 1);
    }
  };
  split(line.substr(0, open - 1));
  out->emplace_back(line.substr(open + 1, close - open - 1));
  split(line.substr(close + 2));
  return {};
}

xerrors::Error ReadTaskStatFields(int32_t pid, std::vector<std::string>* out) {
  std::string data;
  const std::string path = procPath(pid) + "/stat";
  if (xerrors::Error err = readSmall(-1, nullptr, path, &data)) return xerrors::Wrap(err, "could not read caller stat");
  if (xerrors::Error err = ParseTaskStat(data, out)) return xerrors::Newf("bad stat data: %w", err);
  if (out->size() < 38) return xerrors::New("bad stat data or unsupported platform");
  return {};
}

xerrors::Error ProcessPin::New(int64_t pid, ProcessPin* out) {
  ProcStat st;
  if (xerrors::Error err = readProcessStat(pid, &st)) return xerrors::Wrapf(err, "could not pin process %d", pid);
  out->pid_ = pid;
  out->starttime_ = std::move(st.starttime);
  out->uid_ = st.uid;
  out->gid_ = st.gid;
  return {};
}

xerrors::Error ProcessPin::Verify() const {
  ProcStat st;
  if (xerrors::Error err = readProcessStat(pid_, &st)) return xerrors::Wrapf(err, "process %d exit suspected", pid_);
  if (st.starttime != starttime_) {
    return xerrors::Newf("new process detected: process starttime %v does not match pinned process %v", st.starttime,
                         starttime_);
  }
  if (st.uid != uid_) {
    return xerrors::Newf("new process detected: process uid %v does not match pinned process %v", st.uid, uid_);
  }
  if (st.gid != gid_) {
    return xerrors::Newf("new process detected: process gid %v does not match pinned process %v", st.gid, gid_);
  }
  return {};
}

}  // namespace kelto::peertracker

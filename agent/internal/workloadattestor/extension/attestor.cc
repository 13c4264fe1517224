#include "agent/internal/workloadattestor/extension/attestor.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/attributes/attributes.h"
#include "common/jwtclaims/expand.h"

extern char** environ;

namespace kelto::extension {

using json = nlohmann::json;
using xerrors::Code;

namespace {

std::string ErrnoText(int e) { return std::strerror(e); }

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The program as the worker will run it: found on the search path when the
// command has no slash, then opened once. A search that ends in the working
// directory (an empty or "." entry, or any relative one) is refused: whoever
// can write there would choose the program. A command written with a slash
// is the operator's own choice and is taken as written.
xerrors::Error OpenProgram(const std::string& cmd, int* fd) {
  std::string path = cmd;
  if (cmd.find('/') == std::string::npos) {
    const char* env = getenv("PATH");
    std::string search = env ? env : "/usr/local/bin:/usr/bin:/bin";
    path.clear();
    size_t start = 0;
    while (start <= search.size()) {
      size_t end = search.find(':', start);
      if (end == std::string::npos) end = search.size();
      std::string dir = search.substr(start, end - start);
      std::string candidate = (dir.empty() ? "." : dir) + "/" + cmd;
      if (access(candidate.c_str(), X_OK) == 0) {
        if (candidate.front() != '/')
          return xerrors::Newf("exec: %q: cannot run executable found relative to current directory", cmd);
        path = candidate;
        break;
      }
      start = end + 1;
    }
    if (path.empty()) return xerrors::Newf("exec: %q: executable file not found in $PATH", cmd);
  }
  int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) return xerrors::Newf("open %s: %s", path, ErrnoText(errno));
  *fd = f;
  return {};
}

xerrors::Error verifyChecksum(int fd, const std::string& expected_text) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  char buf[65536];
  off_t off = 0;
  while (true) {
    ssize_t n = pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      EVP_MD_CTX_free(md);
      return xerrors::Wrap(xerrors::New(ErrnoText(errno)), "calculate checksum");
    }
    if (n == 0) break;
    EVP_DigestUpdate(md, buf, static_cast<size_t>(n));
    off += n;
  }
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string got;
  for (unsigned i = 0; i < len; ++i) got += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
  std::string expected = expected_text;
  if (expected.starts_with("sha256:")) expected = expected.substr(7);
  if (expected != got) return xerrors::Newf("checksum mismatch: expected %s, got %s", expected, got);
  return {};
}

// The end of the first complete JSON value in buf, 0 when more input is
// needed (or, at eof, the whole rest when it is not one value).
size_t ValueEnd(std::string_view buf, bool eof) {
  size_t i = 0;
  while (i < buf.size() && std::isspace(static_cast<unsigned char>(buf[i]))) ++i;
  if (i == buf.size()) return 0;
  const char c = buf[i];
  if (c == '{' || c == '[' || c == '"') {
    int depth = 0;
    bool in_string = false;
    for (; i < buf.size(); ++i) {
      const char x = buf[i];
      if (in_string) {
        if (x == '\\') ++i;
        else if (x == '"') {
          in_string = false;
          if (depth == 0) return i + 1;
        }
      } else if (x == '"') {
        in_string = true;
      } else if (x == '{' || x == '[') {
        ++depth;
      } else if (x == '}' || x == ']') {
        if (--depth <= 0) return i + 1;
      }
    }
    return eof ? buf.size() : 0;
  }
  // A scalar ends at white space or a structural character.
  for (; i < buf.size(); ++i) {
    if (std::isspace(static_cast<unsigned char>(buf[i])) || std::strchr(",]}[{\"", buf[i])) return i == 0 ? 1 : i;
  }
  return eof ? buf.size() : 0;
}

std::string NestedText(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "<nil>";
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return jwtclaims::ShortestFloat(v.get<double>());
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + NestedText(v[i]);
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (auto& [k, m] : v.items()) {
        out += (first ? "" : " ") + k + ":" + NestedText(m);
        first = false;
      }
      return out + "]";
    }
    default:
      return "";
  }
}

}  // namespace

std::string ValueText(const json& v) {
  if (v.is_number()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return std::to_string(static_cast<int64_t>(d));
    return jwtclaims::ShortestFloat(d);
  }
  return NestedText(v);
}

json BuildRequest(int pid, const attribute::Attributes& found) {
  json req = json::object();
  req["_meta"] = json{{"version", "1.0"}};
  json nested = found.NestedMap();
  if (nested.is_object()) {
    for (auto& [k, v] : nested.items()) req[k] = v;
  }
  req["pid"] = std::to_string(pid);
  return req;
}

std::string EncodeRequest(const json& req) {
  const std::string raw = req.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 1);
  // These three only ever appear inside strings in JSON text.
  for (char c : raw) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  out += '\n';
  return out;
}

struct processWorker {
  int id = 0;
  std::mutex procMu;  // guards pid against the end-of-context killer
  pid_t pid = -1;
  int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;
  std::string pending;  // output read past the last answer
  std::thread monitor;
  bool busy = false;
  std::mutex busyMutex;
};

class processPool {
 public:
  processPool(const xcontext::Context& ctx, xlog::ContextLogger log, int prog_fd, std::string cmd,
              std::vector<std::string> args, int count, core::Duration timeout)
      : log_(std::move(log)), log_ctx_(ctx), prog_fd_(prog_fd), cmd_(std::move(cmd)), args_(std::move(args)),
        timeout_(timeout) {
    std::tie(ctx_, cancel_) = xcontext::WithCancel(ctx);
    for (int i = 0; i < count; ++i) {
      workers_.push_back(std::make_unique<processWorker>());
      workers_.back()->id = i;
    }
  }
  ~processPool() {
    close();
    ::close(prog_fd_);
  }

  xerrors::Error start() {
    for (auto& w : workers_) {
      if (auto err = startWorker(*w)) {
        close();
        return xerrors::Wrapf(err, "failed to start worker %d", w->id);
      }
    }
    // The workers end with the context given at construction.
    reg_ = ctx_.AfterFunc([this] { killAll(); });
    return {};
  }

  xerrors::Error attest(const xcontext::Context& ctx, int pid, const attribute::Attributes& found, json* resp) {
    std::shared_lock close_lock(closeMux_);
    if (closed_) return xerrors::Status(Code::kUnavailable, "pool is closed");
    processWorker* w = nullptr;
    if (auto err = getAvailableWorker(ctx, &w)) return xerrors::Status(Code::kResourceExhausted, err.Message());
    const std::string line = EncodeRequest(BuildRequest(pid, found));
    xcontext::Context ectx = ctx;
    xcontext::CancelFunc ecancel = [] {};
    if (!ctx.Deadline()) std::tie(ectx, ecancel) = xcontext::WithTimeout(ctx, timeout_);
    bool retire = false;
    xerrors::Error err = exchange(ectx, *w, line, resp, &retire);
    ecancel();
    if (retire) {
      // Nothing may read what this worker still has to say: replace it.
      stopWorker(*w);
      if (!ctx_.Done()) {
        if (auto serr = startWorker(*w))
          log_.Warn(log_ctx_, "Failed to restart attestation process", {xlog::Int("workerID", w->id), xlog::Err(serr)});
      }
    }
    releaseWorker(*w);
    return err;
  }

  void close() {
    {
      std::unique_lock lk(closeMux_);
      if (closed_) return;
      closed_ = true;
    }
    reg_.Stop();
    cancel_();
    for (auto& w : workers_) stopWorker(*w);
  }

 private:
  xerrors::Error getAvailableWorker(const xcontext::Context& ctx, processWorker** out) {
    auto backoff = std::chrono::milliseconds(10);
    auto [wctx, wcancel] = xcontext::MergeCancel(ctx, ctx_);
    while (true) {
      {
        std::lock_guard lk(workerMux_);
        const size_t n = workers_.size();
        for (size_t i = 0; i < n; ++i) {
          const size_t idx = (nextWorker_ + i) % n;
          processWorker& w = *workers_[idx];
          std::lock_guard bl(w.busyMutex);
          if (!w.busy) {
            w.busy = true;
            nextWorker_ = (idx + 1) % n;
            *out = &w;
            wcancel();
            return {};
          }
        }
      }
      if (wctx.WaitFor(backoff)) {
        wcancel();
        if (ctx_.Done()) return xerrors::New("pool is shutting down");
        return ctx.Err();
      }
      backoff = std::min(backoff * 2, std::chrono::milliseconds(500));
    }
  }

  void releaseWorker(processWorker& w) {
    std::lock_guard bl(w.busyMutex);
    w.busy = false;
  }

  // Writes the request and reads one JSON value, giving up when ctx ends.
  xerrors::Error exchange(const xcontext::Context& ctx, processWorker& w, const std::string& line, json* resp,
                          bool* retire) {
    if (w.stdin_fd < 0) {
      *retire = true;
      return xerrors::Status(Code::kInternal, "encode request: worker is not running");
    }
    int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0) return xerrors::Statusf(Code::kInternal, "encode request: %s", ErrnoText(errno));
    xcontext::Registration reg = ctx.AfterFunc([efd] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(efd, &one, sizeof one);
    });
    auto finish = [&](xerrors::Error err) {
      reg.Stop();
      ::close(efd);
      return err;
    };
    auto abandoned = [&] {
      *retire = true;
      xerrors::Error cause = ctx.Err();
      return finish(xerrors::Status(Code::kDeadlineExceeded, cause ? cause.Message() : "context deadline exceeded"));
    };
    // Wait for fd to be ready for `events`; false when the context ended.
    auto wait = [&](int fd, short events) {
      pollfd p[2] = {{fd, events, 0}, {efd, POLLIN, 0}};
      while (true) {
        int rc = ::poll(p, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        return !(p[1].revents & POLLIN) && !ctx.Done();
      }
    };

    size_t off = 0;
    while (off < line.size()) {
      if (ctx.Done()) return abandoned();
      ssize_t n = ::send(w.stdin_fd, line.data() + off, line.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        off += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!wait(w.stdin_fd, POLLOUT)) return abandoned();
      } else {
        *retire = true;
        return finish(xerrors::Statusf(Code::kInternal, "encode request: write |1: %s", ErrnoText(errno)));
      }
    }

    bool eof = false;
    while (true) {
      size_t end = ValueEnd(w.pending, eof);
      if (end > 0) {
        std::string value = w.pending.substr(0, end);
        w.pending.erase(0, end);
        json v = json::parse(value, nullptr, false);
        if (v.is_discarded()) {
          *retire = true;  // the stream's framing is lost
          return finish(xerrors::Statusf(Code::kInternal, "decode response: invalid JSON %q", value));
        }
        if (!v.is_object() && !v.is_null()) {
          return finish(xerrors::Statusf(Code::kInternal, "decode response: json: cannot unmarshal %s into a response object",
                                         std::string(v.type_name())));
        }
        *resp = std::move(v);
        return finish({});
      }
      if (eof) {
        *retire = true;
        return finish(xerrors::Status(Code::kInternal, w.pending.empty() ? "decode response: EOF"
                                                                         : "decode response: unexpected EOF"));
      }
      if (ctx.Done()) return abandoned();
      char buf[8192];
      ssize_t n = ::read(w.stdout_fd, buf, sizeof buf);
      if (n > 0) {
        w.pending.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        eof = true;
      } else if (errno == EAGAIN || errno == EINTR) {
        if (!wait(w.stdout_fd, POLLIN)) return abandoned();
      } else {
        *retire = true;
        return finish(xerrors::Statusf(Code::kInternal, "decode response: read |0: %s", ErrnoText(errno)));
      }
    }
  }

  xerrors::Error startWorker(processWorker& w) {
    int in[2], out[2], err[2], status[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
      return xerrors::Wrap(xerrors::New(ErrnoText(errno)), "stdin pipe");
    if (pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]), ::close(in[1]);
      return xerrors::Wrap(xerrors::New(ErrnoText(errno)), "stdout pipe");
    }
    // A socket, so that a grandchild still holding it cannot keep the
    // monitor from ending (see stopWorker).
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, err) != 0) {
      ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
      return xerrors::Wrap(xerrors::New(ErrnoText(errno)), "stderr pipe");
    }
    auto close_all = [&] {
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    };
    if (pipe2(status, O_CLOEXEC) != 0) {
      close_all();
      return xerrors::Wrap(xerrors::New(ErrnoText(errno)), "start process");
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(cmd_.c_str()));
    for (auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int prog = prog_fd_;
    pid_t pid = fork();
    if (pid == 0) {
      // Child: only async-signal-safe calls from here on. Every descriptor
      // is first moved clear of 0..4, since any of them may sit there when
      // the agent runs with a standard stream closed.
      const int fin = fcntl(in[1], F_DUPFD, 10), fout = fcntl(out[1], F_DUPFD, 10), ferr = fcntl(err[1], F_DUPFD, 10),
                fstatus = fcntl(status[1], F_DUPFD, 10), fprog = fcntl(prog, F_DUPFD, 10);
      if (fin < 0 || fout < 0 || ferr < 0 || fstatus < 0 || fprog < 0) _exit(127);
      dup2(fin, 0);
      dup2(fout, 1);
      dup2(ferr, 2);
      // The program stays open across exec (an interpreter reads a script
      // through it).
      dup2(fprog, 3);
      dup2(fstatus, 4);
      fcntl(4, F_SETFD, FD_CLOEXEC);
      close_range(5, ~0U, 0);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      fexecve(3, argv.data(), environ);
      int e = errno;
      [[maybe_unused]] ssize_t n = ::write(4, &e, sizeof e);
      _exit(127);
    }
    ::close(in[1]);
    ::close(out[1]);
    ::close(err[1]);
    ::close(status[1]);
    if (pid < 0) {
      int e = errno;
      ::close(in[0]), ::close(out[0]), ::close(err[0]), ::close(status[0]);
      return xerrors::Wrap(xerrors::New(ErrnoText(e)), "start process");
    }
    int child_errno = 0;
    ssize_t n;
    do n = ::read(status[0], &child_errno, sizeof child_errno);
    while (n < 0 && errno == EINTR);
    ::close(status[0]);
    if (n == sizeof child_errno) {
      waitpid(pid, nullptr, 0);
      ::close(in[0]), ::close(out[0]), ::close(err[0]);
      return xerrors::Wrap(xerrors::Newf("fork/exec %s: %s", cmd_, ErrnoText(child_errno)), "start process");
    }
    fcntl(in[0], F_SETFL, O_NONBLOCK);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    {
      std::lock_guard lk(w.procMu);
      w.pid = pid;
    }
    w.stdin_fd = in[0];
    w.stdout_fd = out[0];
    w.stderr_fd = err[0];
    w.pending.clear();
    w.monitor = std::thread([this, fd = err[0], id = w.id] { monitorStderr(fd, id); });
    return {};
  }

  void stopWorker(processWorker& w) {
    pid_t pid;
    {
      std::lock_guard lk(w.procMu);
      pid = w.pid;
      if (pid > 0) kill(pid, SIGKILL);
    }
    CloseFd(w.stdin_fd);
    CloseFd(w.stdout_fd);
    if (pid > 0) {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      std::lock_guard lk(w.procMu);
      w.pid = -1;
    }
    // The monitor ends at the end of the stream, now that the process is gone
    // (unless a grandchild holds it: shut the read side down then).
    if (w.monitor.joinable()) {
      shutdown(w.stderr_fd, SHUT_RD);
      w.monitor.join();
    }
    CloseFd(w.stderr_fd);
    w.pending.clear();
  }

  void killAll() {
    for (auto& w : workers_) {
      std::lock_guard lk(w->procMu);
      if (w->pid > 0) kill(w->pid, SIGKILL);
    }
  }

  // Logs the worker's standard error line by line, each line cut at
  // kMaxStderrLine bytes.
  void monitorStderr(int fd, int id) {
    std::string line;
    bool dropping = false;
    auto emit = [&] {
      if (!line.empty())
        log_.Warn(log_ctx_, "attestation process failed", {xlog::Int("workerID", id), xlog::String("error", line)});
      line.clear();
    };
    char buf[4096];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\n') {
          emit();
          dropping = false;
        } else if (!dropping) {
          line += buf[i];
          if (line.size() == kMaxStderrLine) {
            emit();
            dropping = true;
          }
        }
      }
    }
    emit();
  }

  xlog::ContextLogger log_;
  xcontext::Context log_ctx_;
  int prog_fd_;
  std::string cmd_;
  std::vector<std::string> args_;
  core::Duration timeout_;
  std::vector<std::unique_ptr<processWorker>> workers_;
  std::mutex workerMux_;
  size_t nextWorker_ = 0;
  xcontext::Context ctx_;
  xcontext::CancelFunc cancel_;
  xcontext::Registration reg_;
  std::shared_mutex closeMux_;
  bool closed_ = false;
};

Attestor::~Attestor() = default;

void Attestor::Close() {
  if (pool_) pool_->close();
}

xerrors::Error Attestor::Attest(const xcontext::Context& ctx, int pid, const attribute::Attributes& found,
                                attribute::Attributes* out) {
  out->clear();
  json resp;
  if (auto err = pool_->attest(ctx, pid, found, &resp)) return err;
  if (!resp.is_object()) return {};  // null: nothing to add
  if (auto it = resp.find("error"); it != resp.end()) {
    if (it->is_string() && !it->get<std::string>().empty())
      return xerrors::Statusf(Code::kInternal, "attestation error: %s", it->get<std::string>());
    return xerrors::Status(Code::kInternal, "attestation error: unknown error format");
  }
  attributes::BuildCustomBuilder build{attribute::Origin("custom")};
  attribute::Set set;
  for (auto& [name, value] : resp.items()) set.Merge(build.Attribute(name, ValueText(value)));
  *out = set.Take();
  return {};
}

xerrors::Error Attestor::Create(const xcontext::Context& ctx, Config cfg, std::unique_ptr<Attestor>* out) {
  if (!cfg.Log) return xerrors::Status(Code::kInvalidArgument, "log is required");
  if (cfg.Cmd.empty()) return xerrors::Status(Code::kInvalidArgument, "cmd is required");
  const xlog::ContextLogger* log = &*cfg.Log;
  const std::string& cmd = cfg.Cmd;
  const std::vector<std::string>& args = cfg.Args;
  const std::string& checksum = cfg.Checksum;
  int workers = cfg.Workers;
  core::Duration timeout = cfg.Timeout;
  if (workers <= 0) workers = kDefaultWorkers;
  if (timeout <= core::Duration::zero()) timeout = kDefaultTimeout;
  int fd = -1;
  xerrors::Error open_err = OpenProgram(cmd, &fd);
  if (!checksum.empty()) {
    xerrors::Error err = open_err ? xerrors::Wrap(open_err, "open file") : verifyChecksum(fd, checksum);
    if (err) {
      if (fd >= 0) ::close(fd);
      return xerrors::Statusf(Code::kInvalidArgument, "checksum verification failed: %v", err);
    }
  }
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  log->Info(ctx, "Initializing extension workload attestor", {xlog::String("cmd", cmd), xlog::String("args", joined)});
  if (open_err) {
    return xerrors::Statusf(Code::kInternal, "failed to initialize process pool: %v",
                            xerrors::Wrap(xerrors::Wrap(open_err, "start process"), "failed to start worker 0"));
  }
  auto pool = std::make_unique<processPool>(ctx, *log, fd, cmd, args, workers, timeout);
  if (auto err = pool->start()) return xerrors::Statusf(Code::kInternal, "failed to initialize process pool: %v", err);
  std::unique_ptr<Attestor> a(new Attestor());
  a->log_ = *log;
  a->pool_ = std::move(pool);
  *out = std::move(a);
  return {};
}

}  // namespace kelto::extension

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

#include "agent/internal/attributes/attributes.h"
#include "common/core/fd.h"
#include "agent/internal/jwtclaims/expand.h"
#include "common/pemutil/openssl.h"

namespace kelto::extension {

using json = nlohmann::json;
using xerrors::Code;

namespace {

std::string ErrnoText(int e) {
  return std::strerror(e);
}

// The program as the worker will run it: found on the search path when the
// command has no slash, then opened once. A search that ends in the working
// directory (an empty or "." entry, or any relative one) is refused: whoever
// can write there would choose the program. A command written with a slash
// is the operator's own choice and is taken as written.
xerrors::Error OpenProgram(const std::string& cmd, const procenv::Environ& env, int* fd) {
  std::string path = cmd;
  if (cmd.find('/') == std::string::npos) {
    const auto env_path = env.Lookup("PATH");
    std::string search = env_path ? std::string(*env_path) : "/usr/local/bin:/usr/bin:/bin";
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
  const pemutil::Owned<EVP_MD_CTX> owned_md(EVP_MD_CTX_new());
  EVP_MD_CTX* md = owned_md.get();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  char buf[65536];
  off_t off = 0;
  while (true) {
    ssize_t n = pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return xerrors::Wrap(xerrors::New(ErrnoText(errno)), "calculate checksum");
    if (n == 0) break;
    EVP_DigestUpdate(md, buf, static_cast<size_t>(n));
    off += n;
  }
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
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
        if (x == '\\')
          ++i;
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
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else
      out += c;
  }
  out += '\n';
  return out;
}

struct ProcessWorker {
  int id = 0;
  std::mutex procMu;  // guards pid against the end-of-context killer
  pid_t pid = -1;
  core::UniqueFd stdin_fd, stdout_fd, stderr_fd;
  std::string pending;  // output read past the last answer
  std::thread monitor;
  bool busy = false;
  std::mutex busyMutex;
};

class processPool {
 public:
  processPool(const xcontext::Context& ctx, xlog::ContextLogger log, const procenv::Environ& env,
              core::UniqueFd prog_fd, std::string cmd, std::vector<std::string> args, int count, core::Duration timeout)
      : log_(std::move(log)),
        log_ctx_(ctx),
        envp_(env),
        prog_fd_(std::move(prog_fd)),
        cmd_(std::move(cmd)),
        args_(std::move(args)),
        timeout_(timeout) {
    std::tie(ctx_, cancel_) = xcontext::WithCancel(ctx);
    for (int i = 0; i < count; ++i) {
      workers_.push_back(std::make_unique<ProcessWorker>());
      workers_.back()->id = i;
    }
  }
  ~processPool() { close(); }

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
    std::shared_lock close_lock(close_mux_);
    if (closed_) return xerrors::Status(Code::kUnavailable, "pool is closed");
    ProcessWorker* w = nullptr;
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
      std::unique_lock lk(close_mux_);
      if (closed_) return;
      closed_ = true;
    }
    reg_.Stop();
    cancel_();
    for (auto& w : workers_) stopWorker(*w);
  }

 private:
  xerrors::Error getAvailableWorker(const xcontext::Context& ctx, ProcessWorker** out) {
    auto backoff = std::chrono::milliseconds(10);
    auto [wctx, wcancel] = xcontext::MergeCancel(ctx, ctx_);
    while (true) {
      {
        std::lock_guard lk(worker_mux_);
        const size_t n = workers_.size();
        for (size_t i = 0; i < n; ++i) {
          const size_t idx = (next_worker_ + i) % n;
          ProcessWorker& w = *workers_[idx];
          std::lock_guard bl(w.busyMutex);
          if (!w.busy) {
            w.busy = true;
            next_worker_ = (idx + 1) % n;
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

  void releaseWorker(ProcessWorker& w) {
    std::lock_guard bl(w.busyMutex);
    w.busy = false;
  }

  // Writes the request and reads one JSON value, giving up when ctx ends.
  xerrors::Error exchange(const xcontext::Context& ctx, ProcessWorker& w, const std::string& line, json* resp,
                          bool* retire) {
    if (!w.stdin_fd) {
      *retire = true;
      return xerrors::Status(Code::kInternal, "encode request: worker is not running");
    }
    core::UniqueFd owned_efd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    const int efd = owned_efd.get();
    if (!owned_efd) return xerrors::Statusf(Code::kInternal, "encode request: %s", ErrnoText(errno));
    xcontext::Registration reg = ctx.AfterFunc([efd] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(efd, &one, sizeof one);
    });
    auto finish = [&](xerrors::Error err) {
      reg.Stop();
      owned_efd.reset();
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
      ssize_t n = ::send(w.stdin_fd.get(), line.data() + off, line.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        off += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!wait(w.stdin_fd.get(), POLLOUT)) return abandoned();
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
          return finish(xerrors::Statusf(Code::kInternal,
                                         "decode response: json: cannot unmarshal %s into a response object",
                                         std::string(v.type_name())));
        }
        *resp = std::move(v);
        return finish({});
      }
      if (eof) {
        *retire = true;
        return finish(xerrors::Status(Code::kInternal,
                                      w.pending.empty() ? "decode response: EOF" : "decode response: unexpected EOF"));
      }
      if (ctx.Done()) return abandoned();
      char buf[8192];
      ssize_t n = ::read(w.stdout_fd.get(), buf, sizeof buf);
      if (n > 0) {
        w.pending.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        eof = true;
      } else if (errno == EAGAIN || errno == EINTR) {
        if (!wait(w.stdout_fd.get(), POLLIN)) return abandoned();
      } else {
        *retire = true;
        return finish(xerrors::Statusf(Code::kInternal, "decode response: read |0: %s", ErrnoText(errno)));
      }
    }
  }

  xerrors::Error startWorker(ProcessWorker& w) {
    // [0] stays with the agent, [1] is the child's.
    core::UniqueFd in[2], out[2], err[2], status[2];
    if (!core::OpenSocketPair(in)) return xerrors::Wrap(xerrors::New(ErrnoText(errno)), "stdin pipe");
    if (!core::OpenPipe(out)) return xerrors::Wrap(xerrors::New(ErrnoText(errno)), "stdout pipe");
    // A socket, so that a grandchild still holding it cannot keep the
    // monitor from ending (see stopWorker).
    if (!core::OpenSocketPair(err)) return xerrors::Wrap(xerrors::New(ErrnoText(errno)), "stderr pipe");
    if (!core::OpenPipe(status)) return xerrors::Wrap(xerrors::New(ErrnoText(errno)), "start process");
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(cmd_.c_str()));
    for (auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int prog = prog_fd_.get();
    const int child_in = in[1].get(), child_out = out[1].get(), child_err = err[1].get(),
              child_status = status[1].get();
    char* const* envp = envp_.data();
    pid_t pid = fork();
    if (pid == 0) {
      // Child: only async-signal-safe calls from here on. Every descriptor
      // is first moved clear of 0..4, since any of them may sit there when
      // the agent runs with a standard stream closed.
      const int fin = fcntl(child_in, F_DUPFD, 10), fout = fcntl(child_out, F_DUPFD, 10),
                ferr = fcntl(child_err, F_DUPFD, 10), fstatus = fcntl(child_status, F_DUPFD, 10),
                fprog = fcntl(prog, F_DUPFD, 10);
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
      fexecve(3, argv.data(), envp);
      int e = errno;
      [[maybe_unused]] ssize_t n = ::write(4, &e, sizeof e);
      _exit(127);
    }
    const int fork_errno = errno;
    for (auto* child_end : {&in[1], &out[1], &err[1], &status[1]}) child_end->reset();
    if (pid < 0) {
      const int e = fork_errno;
      return xerrors::Wrap(xerrors::New(ErrnoText(e)), "start process");
    }
    int child_errno = 0;
    ssize_t n;
    do n = ::read(status[0].get(), &child_errno, sizeof child_errno);
    while (n < 0 && errno == EINTR);
    status[0].reset();
    if (n == sizeof child_errno) {
      waitpid(pid, nullptr, 0);
      return xerrors::Wrap(xerrors::Newf("fork/exec %s: %s", cmd_, ErrnoText(child_errno)), "start process");
    }
    fcntl(in[0].get(), F_SETFL, O_NONBLOCK);
    fcntl(out[0].get(), F_SETFL, O_NONBLOCK);
    {
      std::lock_guard lk(w.procMu);
      w.pid = pid;
    }
    w.stdin_fd = std::move(in[0]);
    w.stdout_fd = std::move(out[0]);
    w.stderr_fd = std::move(err[0]);
    w.pending.clear();
    w.monitor = std::thread([this, fd = w.stderr_fd.get(), id = w.id] { monitorStderr(fd, id); });
    return {};
  }

  void stopWorker(ProcessWorker& w) {
    pid_t pid;
    {
      std::lock_guard lk(w.procMu);
      pid = w.pid;
      if (pid > 0) kill(pid, SIGKILL);
    }
    w.stdin_fd.reset();
    w.stdout_fd.reset();
    if (pid > 0) {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      std::lock_guard lk(w.procMu);
      w.pid = -1;
    }
    // The monitor ends at the end of the stream, now that the process is gone
    // (unless a grandchild holds it: shut the read side down then).
    if (w.monitor.joinable()) {
      shutdown(w.stderr_fd.get(), SHUT_RD);
      w.monitor.join();
    }
    w.stderr_fd.reset();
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
  const procenv::Envp envp_;  // every worker's environment
  core::UniqueFd prog_fd_;
  std::string cmd_;
  std::vector<std::string> args_;
  core::Duration timeout_;
  std::vector<std::unique_ptr<ProcessWorker>> workers_;
  std::mutex worker_mux_;
  size_t next_worker_ = 0;
  xcontext::Context ctx_;
  xcontext::CancelFunc cancel_;
  xcontext::Registration reg_;
  std::shared_mutex close_mux_;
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
  const procenv::Environ& env = cfg.Env;
  xerrors::Error open_err = OpenProgram(cmd, env, &fd);
  core::UniqueFd program(fd);
  if (!checksum.empty()) {
    xerrors::Error err = open_err ? xerrors::Wrap(open_err, "open file") : verifyChecksum(fd, checksum);
    if (err) {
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
  auto pool = std::make_unique<processPool>(ctx, *log, env, std::move(program), cmd, args, workers, timeout);
  if (auto err = pool->start()) return xerrors::Statusf(Code::kInternal, "failed to initialize process pool: %v", err);
  std::unique_ptr<Attestor> a(new Attestor());
  a->log_ = *log;
  a->pool_ = std::move(pool);
  *out = std::move(a);
  return {};
}

}  // namespace kelto::extension

/*
 * Asks long-lived helper processes for extra attributes of a workload: a request is one JSON line
 * on a helper's standard input, the answer one JSON value on its standard output. Create opens and
 * optionally checks the program, then starts a pool of workers. Attest borrows an idle worker
 * through the pool, and turns the members of the answer into attributes. A worker whose stream may
 * be out of step is stopped and replaced before it is released. A thread per running worker drains
 * its standard error into the log. The pool ends with close() or with the context given to Create.
 */
#include "agent/internal/workloadattestor/extension/attestor.h"

#include <errno.h>
#include <fcntl.h>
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
#include "common/childproc/childproc.h"
#include "common/clock/clock.h"
#include "common/core/fd.h"
#include "common/core/truncate.h"
#include "common/jsonparse/jsonparse.h"
#include "agent/internal/jwtclaims/expand.h"

namespace kelto::extension {

using json = nlohmann::json;
using xerrors::Code;

namespace {

std::string ErrnoText(int e) {
  return std::strerror(e);
}

// Renders a value recursively, with members and elements separated by spaces: {"a":["x",true]}
// becomes map[a:[x true]]. Numbers at this level go through ShortestFloat even when they are
// whole; ValueText treats only a top-level number differently.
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

// Whole numbers are written without a fraction or exponent, so both 1000 and 1000.0 give "1000",
// while 1.5 goes to ShortestFloat. Values other than numbers take the nested form.
std::string ValueText(const json& v) {
  if (v.is_number()) {
    const double d = v.get<double>();
    // The range is tested before the cast because converting an out-of-range double to int64_t is
    // undefined. The upper bound is exclusive: 9223372036854775808 is 2^63, one more than the
    // largest int64_t.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return std::to_string(static_cast<int64_t>(d));
    return jwtclaims::ShortestFloat(d);
  }
  return NestedText(v);
}

// The order of assignment decides who wins on a name clash: the found attributes are laid over
// _meta, and pid is set last, so an attribute called "pid" cannot replace the real one. The pid
// travels as a string, 42 as "42".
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
  // The replace handler substitutes U+FFFD for invalid UTF-8; the default handler would throw on
  // it.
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

// One helper process and its streams. Whoever set busy has the descriptors and pending to itself
// until releaseWorker; pid is different, as killAll reads it from outside, hence its own mutex.
struct ProcessWorker {
  int id = 0;
  std::mutex procMu;  // guards pid against the end-of-context killer
  pid_t pid = -1;
  // An empty stdin_fd marks a worker that is not running, which exchange checks first.
  core::UniqueFd stdin_fd, stdout_fd, stderr_fd;
  std::string pending;  // output read past the last answer
  std::thread monitor;
  // Guarded by busyMutex.
  bool busy = false;
  std::mutex busyMutex;
};

// Owns the workers and lends each to one request at a time. start() must succeed before attest()
// is used, and the destructor calls close().
class processPool {
 public:
  processPool(const xcontext::Context& ctx, xlog::ContextLogger log, const procenv::Environ& env,
              childproc::Program prog, const std::string& cmd, const std::vector<std::string>& args, int count,
              core::Duration timeout)
      : log_(std::move(log)), log_ctx_(ctx), envp_(env), prog_(std::move(prog)), timeout_(timeout) {
    argv_.push_back(cmd);
    argv_.insert(argv_.end(), args.begin(), args.end());
    // ctx_ ends with the caller's context or through cancel_, so one context covers both ways the
    // pool can stop.
    std::tie(ctx_, cancel_) = xcontext::WithCancel(ctx);
    for (int i = 0; i < count; ++i) {
      // Workers are held by pointer because their mutexes cannot be moved when the vector grows.
      workers_.push_back(std::make_unique<ProcessWorker>());
      workers_.back()->id = i;
    }
  }
  ~processPool() { close(); }

  // All or nothing: if one worker fails to start, close() stops those already running, and the
  // pool stays closed.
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
    // The shared lock is held for the whole call. close() needs it exclusively, so it cannot stop
    // the workers while a request is using or restarting one.
    std::shared_lock close_lock(close_mux_);
    if (closed_) return xerrors::Status(Code::kUnavailable, "pool is closed");
    ProcessWorker* w = nullptr;
    // Every failure to get a worker is reported as resource exhausted, including a cancelled
    // context; the message tells which it was.
    if (auto err = getAvailableWorker(ctx, &w)) return xerrors::Status(Code::kResourceExhausted, err.Message());
    const std::string line = EncodeRequest(BuildRequest(pid, found));
    xcontext::Context ectx = ctx;
    xcontext::CancelFunc ecancel = [] {};
    // The pool's timeout applies only when the caller set no deadline. It starts once a worker is
    // held, so time spent waiting for one does not count against it.
    if (!ctx.Deadline()) std::tie(ectx, ecancel) = xcontext::WithTimeout(ctx, timeout_);
    bool retire = false;
    xerrors::Error err = exchange(ectx, *w, line, resp, &retire);
    ecancel();
    if (retire) {
      // Nothing may read what this worker still has to say: replace it.
      stopWorker(*w);
      if (!ctx_.Done()) {
        // A failed restart does not fail this request. The worker is released with an empty
        // stdin_fd, so the next request that picks it fails in exchange, sets retire and tries the
        // start again.
        if (auto serr = startWorker(*w))
          log_.Warn(log_ctx_, "Failed to restart attestation process", {xlog::Int("workerID", w->id), xlog::Err(serr)});
      }
    }
    releaseWorker(*w);
    return err;
  }

  // May be called repeatedly; later calls return at once. Taking the lock exclusively waits for
  // running requests, and setting closed_ turns away new ones, so the workers can then be stopped
  // without holding the lock.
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
  // Claims the first idle worker, scanning round robin from next_worker_, and polls with a growing
  // pause while all are busy. With three workers and next_worker_ at 2, the order is 2, 0, 1; if 0
  // is idle, the next scan starts at 1. The caller must hand the worker back with releaseWorker.
  xerrors::Error getAvailableWorker(const xcontext::Context& ctx, ProcessWorker** out) {
    auto backoff = std::chrono::milliseconds(10);
    // The wait must end for either reason: the request was given up or the pool is stopping.
    auto [wctx, wcancel] = xcontext::MergeCancel(ctx, ctx_);
    while (true) {
      {
        std::lock_guard lk(worker_mux_);
        const size_t n = workers_.size();
        for (size_t i = 0; i < n; ++i) {
          const size_t idx = (next_worker_ + i) % n;
          ProcessWorker& w = *workers_[idx];
          // Locks nest as worker_mux_ then busyMutex. releaseWorker takes only the second, so it
          // need not wait for a whole scan.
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
        // The pool's own end is tested first, so it is the reason given when both contexts have
        // ended.
        if (ctx_.Done()) return xerrors::New("pool is shutting down");
        return ctx.Err();
      }
      // The pauses run 10, 20, 40, 80, 160, 320 and then 500 ms.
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
    // poll cannot watch a context, so its end is turned into a readable descriptor that can be
    // polled beside the worker's stream.
    core::UniqueFd owned_efd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    const int efd = owned_efd.get();
    if (!owned_efd) return xerrors::Statusf(Code::kInternal, "encode request: %s", ErrnoText(errno));
    xcontext::Registration reg = ctx.AfterFunc([efd] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(efd, &one, sizeof one);
    });
    // Every return from here on goes through finish. It stops the registration before closing the
    // eventfd, because a later callback would write to a descriptor number that may by then belong
    // to something else.
    auto finish = [&](xerrors::Error err) {
      reg.Stop();
      owned_efd.reset();
      return err;
    };
    // A request given up halfway leaves an unfinished line or an answer still to come, which the
    // next request would run into, so the worker is retired.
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
        // The end of the context wins even if fd is ready too. An error or hang-up on fd counts as
        // ready, and the send or read that follows reports it.
        return !(p[1].revents & POLLIN) && !ctx.Done();
      }
    };

    size_t off = 0;
    while (off < line.size()) {
      if (ctx.Done()) return abandoned();
      // MSG_NOSIGNAL makes a dead worker show up as an error instead of a SIGPIPE, and
      // MSG_DONTWAIT turns a full buffer into EAGAIN, so that waiting happens in poll where the
      // context is seen. Both flags require stdin_fd to be a socket.
      ssize_t n = ::send(w.stdin_fd.get(), line.data() + off, line.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        // A send may take only part of the line; off marks where the next one continues.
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
      // The buffer is examined before each read, and a result of 0 means that no complete value is
      // there yet.
      size_t end = jsonparse::ValueEnd(w.pending, eof);
      if (end > 0) {
        if (end > kMaxResponseBytes) {
          *retire = true;
          return finish(
              xerrors::Statusf(Code::kInternal, "decode response: response exceeds %d bytes", kMaxResponseBytes));
        }
        std::string value = w.pending.substr(0, end);
        // Only the framed value is removed. If {"a":1} ends at 7, those 7 bytes are parsed and the
        // rest stays in pending.
        w.pending.erase(0, end);
        json v;
        if (auto perr = jsonparse::Parse(value, &v)) {
          // A value that was framed but is not UTF-8 or nests too deeply
          // leaves the stream in step; anything else loses its framing.
          if (xerrors::Is(perr, jsonparse::ErrNotUTF8()) || xerrors::Is(perr, jsonparse::ErrTooDeep()))
            return finish(xerrors::Statusf(Code::kInternal, "decode response: %v", perr));
          *retire = true;
          return finish(
              xerrors::Statusf(Code::kInternal, "decode response: invalid JSON %q", core::TruncateValue(value)));
        }
        // A well-formed value of the wrong kind, such as 42, fails the request but keeps the
        // worker, since the value was consumed whole. Null is let through for Attest to handle.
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
      // This limit covers a value that has not ended, while the one above covers a complete value.
      // As it is tested before every read, pending grows to at most kMaxResponseBytes + 8192
      // bytes.
      if (w.pending.size() > kMaxResponseBytes) {
        *retire = true;
        return finish(
            xerrors::Statusf(Code::kInternal, "decode response: response exceeds %d bytes", kMaxResponseBytes));
      }
      if (ctx.Done()) return abandoned();
      char buf[8192];
      // Noticing the context during a silent spell depends on stdout_fd being non-blocking, so
      // that an empty stream gives EAGAIN and leads to wait.
      ssize_t n = ::read(w.stdout_fd.get(), buf, sizeof buf);
      if (n > 0) {
        w.pending.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        // The end of output is only noted here, so that ValueEnd gets one more look at the buffer
        // with eof true before the answer is declared missing.
        eof = true;
      } else if (errno == EAGAIN || errno == EINTR) {
        if (!wait(w.stdout_fd.get(), POLLIN)) return abandoned();
      } else {
        *retire = true;
        return finish(xerrors::Statusf(Code::kInternal, "decode response: read |0: %s", ErrnoText(errno)));
      }
    }
  }

  // Expects a worker that is new or has been through stopWorker: assigning to a monitor thread
  // that is still joinable would terminate the program. On failure the worker is left untouched.
  xerrors::Error startWorker(ProcessWorker& w) {
    childproc::Child child;
    if (auto err = childproc::Start(prog_, argv_, envp_, &child)) return err;
    {
      std::lock_guard lk(w.procMu);
      w.pid = child.pid;
    }
    w.stdin_fd = std::move(child.in);
    w.stdout_fd = std::move(child.out);
    w.stderr_fd = std::move(child.err);
    w.pending.clear();
    // The thread gets the descriptor by number, so stderr_fd must stay open until it has been
    // joined.
    w.monitor = std::thread([this, fd = w.stderr_fd.get(), id = w.id] { monitorStderr(fd, id); });
    return {};
  }

  // Leaves the worker ready for startWorker, and also accepts one that never started: pid is then
  // -1 and there is no monitor to join.
  void stopWorker(ProcessWorker& w) {
    pid_t pid;
    {
      std::lock_guard lk(w.procMu);
      pid = w.pid;
      childproc::Kill(pid);
    }
    w.stdin_fd.reset();
    w.stdout_fd.reset();
    if (pid > 0) {
      // Bounded: a worker the kernel holds past the wait is reaped by a
      // later sweep.
      childproc::Reap(pid, true);
      std::lock_guard lk(w.procMu);
      w.pid = -1;
    }
    // The monitor ends at the end of the stream, now that the process is gone
    // (unless a grandchild holds it: shut the read side down then).
    if (w.monitor.joinable()) {
      shutdown(w.stderr_fd.get(), SHUT_RD);
      w.monitor.join();
    }
    // Closed only after the join, since the monitor might otherwise read from a reused descriptor
    // number.
    w.stderr_fd.reset();
    w.pending.clear();
  }

  // Runs when ctx_ ends and only sends the kill. Reaping and closing stay with stopWorker, so a
  // request in progress keeps valid descriptors and sees its stream end.
  void killAll() {
    for (auto& w : workers_) {
      std::lock_guard lk(w->procMu);
      childproc::Kill(w->pid);
    }
  }

  // Logs the worker's standard error line by line, each line cut at
  // kMaxStderrLine bytes, kStderrBurst lines at once and one more per
  // kStderrLineEvery; the lines past that are dropped and counted on the
  // next line logged. While lines are being dropped (or the rest of a long
  // line), the stream is read once per kStderrPause, so that a flood costs
  // the worker its own time, not the agent's.
  void monitorStderr(int fd, int id) {
    const clock::Clock clk;
    std::string line;
    bool cutting = false;  // dropping the rest of a line cut at its limit
    int64_t dropped = 0;
    double tokens = kStderrBurst;
    clock::MonoTime last = clk.MonoNow();
    // Adds one token per kStderrLineEvery elapsed, in fractions, up to kStderrBurst. After half an
    // interval 0.5 becomes 1, enough for one line.
    auto refill = [&] {
      const clock::MonoTime now = clk.MonoNow();
      tokens = std::min<double>(kStderrBurst, tokens + std::chrono::duration<double>(now - last) /
                                                           std::chrono::duration<double>(kStderrLineEvery));
      last = now;
    };
    auto emit = [&] {
      // Empty lines cost no token. This also covers the newline that ends a cut line, whose text
      // was already emitted.
      if (line.empty()) return;
      refill();
      if (tokens >= 1) {
        tokens -= 1;
        log_.Warn(log_ctx_, "attestation process failed",
                  {xlog::Int("workerID", id), xlog::String("error", line),
                   dropped > 0 ? xlog::Int("droppedLines", dropped) : xlog::Field()});
        dropped = 0;
      } else {
        ++dropped;
      }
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
          cutting = false;
        } else if (!cutting) {
          line += buf[i];
          // The line is logged as soon as it reaches the limit, and what follows is discarded up
          // to the next newline, so line never grows beyond kMaxStderrLine bytes.
          if (line.size() == kMaxStderrLine) {
            emit();
            cutting = true;
          }
        }
      }
      // Refilled here as well as in emit, so that the test below sees current tokens and the pause
      // ends even if no line was completed.
      refill();
      if (cutting || tokens < 1) {
        // Bounded: the pool's stop shuts the stream down and waits at most
        // this long.
        ::poll(nullptr, 0, static_cast<int>(kStderrPause.count()));
      }
    }
    // Text without a final newline still gets logged when the stream ends.
    emit();
  }

  xlog::ContextLogger log_;
  xcontext::Context log_ctx_;
  const procenv::Envp envp_;  // every worker's environment
  childproc::Program prog_;
  // The first entry is the command itself, followed by its arguments.
  std::vector<std::string> argv_;
  core::Duration timeout_;
  std::vector<std::unique_ptr<ProcessWorker>> workers_;
  std::mutex worker_mux_;
  // Guarded by worker_mux_.
  size_t next_worker_ = 0;
  xcontext::Context ctx_;
  xcontext::CancelFunc cancel_;
  xcontext::Registration reg_;
  std::shared_mutex close_mux_;
  // Guarded by close_mux_ and never reset, so a closed pool cannot be started again.
  bool closed_ = false;
};

// Defined here because destroying pool_ needs the complete processPool type.
Attestor::~Attestor() = default;

void Attestor::Close() {
  if (pool_) pool_->close();
}

xerrors::Error Attestor::Attest(const xcontext::Context& ctx, int pid, const attribute::Attributes& found,
                                attribute::Attributes* out) {
  // Cleared first, so a failed request leaves no earlier attributes behind.
  out->clear();
  json resp;
  if (auto err = pool_->attest(ctx, pid, found, &resp)) return err;
  if (!resp.is_object()) return {};  // null: nothing to add
  // The mere presence of "error" fails the request, even beside other members. {"error":"x"}
  // passes its text on, while an empty string or a non-string value gives the "unknown error
  // format" message.
  if (auto it = resp.find("error"); it != resp.end()) {
    if (it->is_string() && !it->get<std::string>().empty())
      return xerrors::Statusf(Code::kInternal, "attestation error: %s", it->get<std::string>());
    return xerrors::Status(Code::kInternal, "attestation error: unknown error format");
  }
  attributes::BuildCustomBuilder build{attribute::Origin("custom")};
  attribute::Set set;
  // Each top-level member becomes one attribute lookup by name, with nested values flattened to
  // text: {"uid":1000} offers the value "1000".
  for (auto& [name, value] : resp.items()) set.Merge(build.Attribute(name, ValueText(value)));
  *out = set.Take();
  return {};
}

// Checks the configuration, opens the program and starts the pool. The context is kept by the
// pool, so it must outlive this call for as long as the attestor is to work.
xerrors::Error Attestor::Create(const xcontext::Context& ctx, Config cfg, std::unique_ptr<Attestor>* out) {
  if (!cfg.Log) return xerrors::Status(Code::kInvalidArgument, "log is required");
  if (cfg.Cmd.empty()) return xerrors::Status(Code::kInvalidArgument, "cmd is required");
  const xlog::ContextLogger* log = &*cfg.Log;
  const std::string& cmd = cfg.Cmd;
  const std::vector<std::string>& args = cfg.Args;
  const std::string& checksum = cfg.Checksum;
  int workers = cfg.Workers;
  core::Duration timeout = cfg.Timeout;
  // Zero and negative settings both select the defaults.
  if (workers <= 0) workers = kDefaultWorkers;
  if (timeout <= core::Duration::zero()) timeout = kDefaultTimeout;
  const procenv::Environ& env = cfg.Env;
  childproc::Program program;
  // The result is held back because its status depends on the configuration: an invalid argument
  // when a checksum was asked for, an internal error otherwise.
  xerrors::Error open_err = childproc::Program::Open(cmd, env, &program);
  if (!checksum.empty()) {
    // The checksum is verified on the same opened Program that is later moved into the pool and
    // used to start its workers.
    xerrors::Error err = open_err ? xerrors::Wrap(open_err, "open file") : program.VerifyChecksum(checksum);
    if (err) {
      return xerrors::Statusf(Code::kInvalidArgument, "checksum verification failed: %v", err);
    }
  }
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  log->Info(ctx, "Initializing extension workload attestor", {xlog::String("cmd", cmd), xlog::String("args", joined)});
  if (open_err) {
    // The wrapping names worker 0 because that is the first one start() would have tried.
    return xerrors::Statusf(Code::kInternal, "failed to initialize process pool: %v",
                            xerrors::Wrap(xerrors::Wrap(open_err, "start process"), "failed to start worker 0"));
  }
  auto pool = std::make_unique<processPool>(ctx, *log, env, std::move(program), cmd, args, workers, timeout);
  // On failure the local pool is destroyed here and out is left as it was.
  if (auto err = pool->start()) return xerrors::Statusf(Code::kInternal, "failed to initialize process pool: %v", err);
  std::unique_ptr<Attestor> a(new Attestor());
  a->log_ = *log;
  a->pool_ = std::move(pool);
  *out = std::move(a);
  return {};
}

}  // namespace kelto::extension

#include "agent/cmd/execute.h"

#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "agent/cmd/cmd.h"
#include "agent/internal/agentinfo/agentinfo.h"
#include "agent/internal/runloop/agent.h"
#include "agent/internal/spiffeidtmpl/default.h"
#include "agent/internal/validations/violations.h"
#include "common/childproc/childproc.h"
#include "common/core/fd.h"
#include "common/core/scope.h"
#include "common/datadog/datadog.h"
#include "agent/internal/grpcserver/listener.h"
#include "common/procsettings/procsettings.h"
#include "common/sentryapp/sentryapp.h"

namespace kelto::cmd {
namespace {

// Host names of the central service's deployments. They are deployment
// values: a host equal to a name, or ending in "." and the name, matches.
constexpr std::string_view kLocalHosts[] = {"localhost", "host.docker.internal", "gateway.docker.internal"};
constexpr std::string_view kDevHosts[] = {"dev.kelto.cloud", "dev-eu.kelto.cloud", "dev-us.kelto.cloud"};
constexpr std::string_view kStagingHosts[] = {"staging.kelto.cloud", "stg-eu.kelto.cloud", "stg-us.kelto.cloud"};
constexpr std::string_view kProdHosts[] = {"kelto.cloud", "kelto.io"};

bool HostMatches(std::string_view host, std::span<const std::string_view> names) {
  for (std::string_view n : names) {
    if (host == n) return true;
    if (host.size() > n.size() && host.ends_with(n) && host[host.size() - n.size() - 1] == '.') return true;
  }
  return false;
}

// SIGINT and SIGTERM end the root context. The signals are blocked in every
// thread (the mask is inherited by threads started later), so no handler
// runs in an arbitrary thread; they are read from a signalfd by one thread
// at a time. During the start that is a waiting thread of its own; once the
// run loop's tasks are running, main hands it over (TakeOnThisThread) and
// watches the signals itself while it waits for the run's end, so that no
// thread waits for them alone at rest. A signal sent before either reads
// stays pending and is read when one does.
class SignalContext {
 public:
  SignalContext() {
    auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context());
    ctx_ = ctx;
    cancel_ = cancel;
    sigset_t set = StopSignals();
    signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    handover_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    readable_ = signals_ && handover_;
    if (!readable_) {
      // No descriptors to spare: one thread takes the signals with sigwait
      // for the whole run.
      waiter_ = std::thread([this] {
        sigset_t s = StopSignals();
        int sig = 0;
        while (sigwait(&s, &sig) != 0) {
        }
        cancel_();
      });
      return;
    }
    waiter_ = std::thread([this] {
      if (WaitFor(handover_.get())) cancel_();
    });
  }
  ~SignalContext() {
    cancel_();
    StopWaiter();
  }
  const xcontext::Context& ctx() const { return ctx_; }

  // From the caller's thread from now on: the waiting thread ends, and the
  // caller takes the signals until ctx (a context under ctx()) ends.
  void TakeOnThisThread(const xcontext::Context& ctx) {
    // Written when ctx ends; shared with the callback, which may still be
    // running on the thread that ended ctx when this returns.
    auto done = std::make_shared<core::UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!readable_ || !*done) {
      // Nothing to wait on together: the waiting thread keeps the signals.
      ctx.Wait();
      return;
    }
    StopWaiter();
    const xcontext::Registration on_end = ctx.AfterFunc([done] { Notify(done->get()); });
    if (WaitFor(done->get())) cancel_();
    ctx.Wait();
  }

 private:
  static sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
  }

  static void Notify(int fd) {
    const uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  // Blocks until a stop signal is read (true) or wake becomes readable
  // (false).
  bool WaitFor(int wake) {
    pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        // Nothing to wait on: give up the signals rather than spin.
        return false;
      }
      if (fds[0].revents != 0) {
        signalfd_siginfo info;
        if (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) return true;
      }
      if (fds[1].revents != 0) return false;
    }
  }

  // Ends the waiting thread, if it still runs: it leaves any signal pending
  // for the next reader.
  void StopWaiter() {
    if (!waiter_.joinable()) return;
    if (readable_) {
      Notify(handover_.get());
    } else {
      // The sigwait form, which only stops at the end: directed at the
      // waiter alone, so a SIGTERM pending for the process is consumed by no
      // one else, and the waiter ends the context that has already ended.
      pthread_kill(waiter_.native_handle(), SIGTERM);
    }
    waiter_.join();
  }

  xcontext::Context ctx_;
  xcontext::CancelFunc cancel_;
  core::UniqueFd signals_;
  core::UniqueFd handover_;
  // Both descriptors are there: the signals can change hands.
  bool readable_ = false;
  std::thread waiter_;
};

void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// gRPC's own lines go through the process logger, so that standard error
// holds one log format. The logger is never freed: the library may log
// while the process ends.
std::atomic<const xlog::ContextLogger*> g_grpc_log{nullptr};

void GrpcLogLine(gpr_log_func_args* args) {
  const xlog::ContextLogger* log = g_grpc_log.load();
  if (log == nullptr || args == nullptr || args->message == nullptr) return;
  const xcontext::Context ctx;
  const std::initializer_list<xlog::Field> fields = {xlog::String("file", args->file ? args->file : ""),
                                                     xlog::Int("line", args->line)};
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      log->Debug(ctx, args->message, fields);
      break;
    case GPR_LOG_SEVERITY_INFO:
      log->Info(ctx, args->message, fields);
      break;
    default:
      log->Error(ctx, args->message, fields);
      break;
  }
}

void RouteGrpcLogs(const xlog::ContextLogger& process_log) {
  g_grpc_log.store(new xlog::ContextLogger(process_log.Named("grpc")));
  gpr_set_log_function(GrpcLogLine);
}

// gRPC ends its threads when the last of its users lets go. When that is a
// call's completion on one of gRPC's own threads (a mint that ended during
// the stop, holding the last reference to its connection), gRPC cleans up
// on a detached thread of its own; exiting under it runs the static
// destructors and OpenSSL's exit handler while that thread still uses them.
// The run holds a reference of its own, given back here once everything of
// the run has gone: gRPC then cleans up on this thread, or its cleanup
// thread is waited for.
class GrpcLifetime {
 public:
  GrpcLifetime() { grpc_init(); }
  ~GrpcLifetime() {
    grpc_shutdown_blocking();
    // Bounded: a reference nothing gives back must not hold the exit.
    for (int i = 0; i < 400 && grpc_is_initialized(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  GrpcLifetime(const GrpcLifetime&) = delete;
  GrpcLifetime& operator=(const GrpcLifetime&) = delete;
};

void WriteAll(FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// Probe addresses of the metadata collector: settings with the real
// defaults, so that tests and demos can point them at loopback.
agentinfo::ProbeAddresses ProbeAddressesFrom(const procenv::Environ& env) {
  agentinfo::ProbeAddresses p;
  if (auto v = env.Lookup("KELTO_INSTANCE_METADATA_ADDR"); v && !v->empty()) p.instance_metadata = *v;
  if (auto v = env.Lookup("KELTO_GCE_METADATA_ADDR"); v && !v->empty()) p.gce_metadata = *v;
  return p;
}

// The run step. Returns the failure that ends the command, or nothing.
// ctx is the root context: it ends at SIGINT or SIGTERM. A signal that
// arrives before the run loop starts ends the start between two steps, as
// a clean stop. Once the run loop's tasks run, its thread waits with wait.
xerrors::Error RunStep(const xcontext::Context& ctx, Command& c, const std::vector<std::string>& args,
                       const xlog::ContextLogger& process_log, const procenv::Environ& env,
                       const runloop::Agent::Wait& wait) {
  const Brand& brand = c.brand();
  xlog::ContextLogger log = process_log.Named("agent");
  auto stopped = [&] {
    log.Info(ctx, core::Sprintf("Stopping %s agent", brand.DisplayName));
    return xerrors::Error();
  };
  if (ctx.Err()) return stopped();

  if (!args.empty()) log.Warn(ctx, kUnexpectedArgsMessage, {xlog::Strings("arguments", args)});
  log.Info(ctx, core::Sprintf("Starting %s agent", brand.DisplayName), {xlog::String("version", kVersion)});
  // Every workload connection costs descriptors: the soft limit (often
  // 1,024) goes up to the hard one before anything is served.
  if (auto err = grpcserver::RaiseOpenFileLimit()) {
    log.Warn(ctx, "Unable to raise the open file limit", {xlog::Err(err)});
  }

  agentinfo::CollectorOptions copts;
  copts.probes = ProbeAddressesFrom(env);
  std::unique_ptr<agentinfo::Collector> collector;
  if (auto err = agentinfo::NewCollector(std::move(copts), &collector)) return err;
  auto info = std::make_shared<const agentinfo::Info>(collector->Collect());
  log.Info(ctx, "Collected agent metadata", {xlog::Object("agentInfo", *info)});
  if (ctx.Err()) return stopped();

  std::function<void()> stop_tracer;
  if (auto err = datadog::StartTracer(log.WithContext(ctx),
                                      {datadog::WithTraceEnabledOptIn(env), datadog::WithEnviron(env)}, &stop_tracer)) {
    return err;
  }
  const core::ScopeGuard stop_tracer_on_return(stop_tracer);

  Resolved r;
  xerrors::Error err = c.SetConfigFromSettings(&r);
  for (const auto& w : r.warnings) log.Warn(ctx, w);
  if (!r.allowed_attributes.empty()) {
    log.Info(ctx, kConfiguringRedactionMessage, {xlog::Strings("allowedAttributes", r.allowed_attributes)});
  }
  if (err) {
    log.Error(ctx, "Unable to set config from settings", {xlog::Err(err)});
    return err;
  }
  if (ctx.Err()) return stopped();

  if (auto e = EnsureSocketDirs(ctx, process_log, brand.DisplayName, r.spiffe_socket_path, r.config.BrokerSocketPath)) {
    return e;
  }
  if (!r.config.KELTOEndpointEnableTLS) {
    log.Warn(ctx, core::Sprintf("TLS is DISABLED for %s endpoint connections. This is insecure and should only be "
                                "used in development environments.",
                                brand.DisplayName));
  }

  auto config = std::make_shared<runconfig::Config>(std::move(r.config));
  config->Log = std::make_shared<xlog::ContextLogger>(log);
  if (config->DisplayName.empty()) config->DisplayName = brand.DisplayName.empty() ? "KELTO" : brand.DisplayName;
  config->AgentInfo = info;

  if (ctx.Err()) return stopped();

  runloop::Agent a(config, wait);
  xerrors::Error run_err = a.Run(ctx);
  // A step cut short by the stop signal may fail with its own words; the
  // stop is still a clean one.
  if (run_err && !ctx.Err() && !xerrors::Is(run_err, xcontext::Canceled())) {
    log.Error(ctx, "Agent exited with error", {xlog::Err(run_err)});
    return run_err;
  }
  return stopped();
}

}  // namespace

deploytier::Type EnvOf(std::string_view address) {
  std::string_view host = address.substr(0, address.find(':'));
  if (HostMatches(host, kLocalHosts)) return deploytier::Type::kLocal;
  if (HostMatches(host, kDevHosts)) return deploytier::Type::kDev;
  if (HostMatches(host, kStagingHosts)) return deploytier::Type::kStaging;
  if (HostMatches(host, kProdHosts)) return deploytier::Type::kProd;
  return deploytier::Type::kUnknown;
}

namespace {
xerrors::Error ensureSocketDir(const xcontext::Context& ctx, const xlog::ContextLogger& log,
                               std::string_view display_name, std::string_view socket_path) {
  std::filesystem::path dir = std::filesystem::path(socket_path).parent_path();
  if (dir.empty()) return {};
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    log.Info(ctx, core::Sprintf("Creating %s socket directory", display_name), {xlog::String("dir", dir.string())});
  }
  // Each missing level is made with mode 0755, whatever the umask says.
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    if (std::filesystem::is_directory(built, ec)) continue;
    if (!std::filesystem::create_directory(built, ec) && ec) break;
    std::filesystem::permissions(built, std::filesystem::perms(grpcserver::kSocketDirMode), ec);
    if (ec) break;
  }
  if (ec || !std::filesystem::is_directory(dir)) {
    xerrors::Error cause = ec ? xerrors::Newf("mkdir %s: %s", dir.string(), ec.message())
                              : xerrors::Newf("mkdir %s: not a directory", dir.string());
    log.Error(ctx, core::Sprintf("Failed to create %s socket directory", display_name),
              {xlog::String("dir", dir.string()), xlog::Err(cause)});
    return xerrors::Wrap(cause, "create socket directory");
  }
  // A directory that was already there may have been made by someone else,
  // to take the socket's place later.
  if (xerrors::Error err = grpcserver::SecureSocketDir(dir.string())) {
    log.Error(ctx, core::Sprintf("Refusing %s socket directory", display_name),
              {xlog::String("dir", dir.string()), xlog::Err(err)});
    return xerrors::Wrap(err, "create socket directory");
  }
  return {};
}
}  // namespace

xerrors::Error EnsureSocketDirs(const xcontext::Context& ctx, const xlog::ContextLogger& log,
                                std::string_view display_name, std::string_view spiffe_socket_path,
                                std::string_view broker_socket_path) {
  if (auto err = ensureSocketDir(ctx, log, display_name, spiffe_socket_path)) return err;
  if (!broker_socket_path.empty()) return ensureSocketDir(ctx, log, display_name, broker_socket_path);
  return {};
}

namespace {

// The error-reporting DSN: a deployment setting, empty by default, so
// nothing is sent anywhere unless one is configured.
constexpr const char* kReportingDSNVariable = "KELTO_ERROR_REPORTING_DSN";

// The initSentry hook. Returns false when the start must stop (the message
// has been printed).
bool InitErrorReporting(const Brand& brand, const ReportingSettings& rs, const procenv::Environ& env) {
  deploytier::Type type =
      rs.endpoints.empty() ? deploytier::Type(deploytier::Type::kProd) : EnvOf(rs.endpoints.front());
  sentryapp::SetupArgs args;
  args.dsn = std::string(env.Get(kReportingDSNVariable));
  args.release = core::Sprintf("kelto-agent@%s", kVersion);
  args.environment = type.String();
  args.context_name = "Agent Config";
  args.context_values = {{"Cluster Version ID", rs.cluster_version_id},
                         {"Endpoints", core::Sprintf("%v", rs.endpoints)}};
  args.tags = {{"cluster_version_id", rs.cluster_version_id}, {"agent_id", rs.agent_id}, {"brand", brand.BinaryName}};
  bool started = false;
  if (auto err = sentryapp::Init(args, &started)) {
    WriteAll(stderr, core::Sprintf("Fatal error initializing error reporting: %s\n", err.Message()));
    return false;
  }
  if (!started) WriteAll(stderr, core::Sprintf("%s agent telemetry is disabled.\n", brand.DisplayName));
  return true;
}

int ExecuteGuarded(const Brand& brand, const std::vector<std::string>& args);

}  // namespace

int Execute(const Brand& brand, const std::vector<std::string>& args) {
  // A crash of the main flow is reported, printed and ends the process with
  // status 1; every other way out flushes pending reports first.
  int status;
  try {
    status = ExecuteGuarded(brand, args);
  } catch (...) {
    sentryapp::Finalize(std::current_exception());
    return 1;
  }
  sentryapp::Finalize();
  return status;
}

namespace {

int ExecuteGuarded(const Brand& brand, const std::vector<std::string>& args) {
  // Before any thread starts: the stop signals are read from a descriptor
  // by one thread at a time, and the process settings are complete before
  // anyone reads them.
  // A daemon whose log reader has gone away keeps running: writes to a
  // closed pipe fail with EPIPE, which the log sinks report, instead of
  // killing the process.
  ::signal(SIGPIPE, SIG_IGN);
  BlockStopSignals();
  procsettings::InitProcessOrDie();
  const procenv::Environ& env = procenv::Environ::Process();

  Command c(env);
  c.ApplyBrand(brand);
  ParseOutcome p = c.Parse(args);
  switch (p.action) {
    case ParseAction::kHelp:
    case ParseAction::kVersion:
      WriteAll(stdout, p.output);
      return 0;
    case ParseAction::kError:
      WriteAll(stderr, p.output);
      if (auto hub = sentryapp::CurrentHub()) hub->CaptureException(p.err);
      return 1;
    case ParseAction::kRun:
      break;
  }
  // The definitions the agent carries (the SPIFFE ID template package and
  // the violation catalog) are built before the run starts, so that one that
  // cannot be built stops the process here rather than at first use.
  // Commands that only print never use them.
  spiffeidtmpl::InitOrDie();
  validations::InitOrDie();
  // Only a run gets the waiting thread: commands that print and return
  // have nothing to stop. From here on a stop signal ends the root context,
  // whatever phase the start is in; one sent earlier is still pending, since
  // the signals were blocked before the arguments were read.
  SignalContext signals;

  // Start-up hooks.
  c.ApplyPrefixedEnv();
  ReportingSettings reporting;
  if (auto err = c.ReadReportingSettings(&reporting)) {
    WriteAll(stderr, core::Sprintf("Fatal error initializing error reporting: %s\n", err.Message()));
    return 1;
  }
  if (!InitErrorReporting(c.brand(), reporting, env)) return 1;
  xlog::ContextLogger log = xlog::NewCustomerService();
  RouteGrpcLogs(log);
  // Before any child starts: whatever a child's descendants do with their
  // process group or session, they become the agent's when their parent
  // ends, and are killed then.
  if (auto err = childproc::AdoptOrphans()) {
    log.Warn(xcontext::Context(), "Unable to adopt orphaned child processes", {xlog::Err(err)});
  }
  // Nothing a child started outlives the agent.
  const core::ScopeGuard kill_children([] { childproc::KillAll(); });
  const GrpcLifetime grpc_lifetime;

  xerrors::Error err = RunStep(signals.ctx(), c, p.args, log, env,
                               [&signals](const xcontext::Context& tc) { signals.TakeOnThisThread(tc); });
  (void)log.Sync();  // finish hook
  if (err) {
    WriteAll(stderr, c.ErrorText(err));
    if (auto hub = sentryapp::CurrentHub()) hub->CaptureException(err);
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace kelto::cmd

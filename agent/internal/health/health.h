// Readiness and liveness over HTTP. Components register named checks on
// the readiness checker while the agent is being built; once the checker
// runs, "GET /ready" answers with the aggregated result of those checks and
// "GET /live" answers "ok" without consulting anything.
//
//   auto checker = health::NewChecker(log.Named("readyChecker"), {});
//   checker->RegisterCheck("bundleCache", health::BoolCheck("populated", [&] { return cache.Ready(); }));
//   std::unique_ptr<health::Server> srv;
//   if (auto err = health::NewServer(log.Named("healthServer"), ":8086", checker, &srv)) return err;
//   group.Go([&](auto ctx) { return checker->Run(ctx); });
//   group.Go([&](auto ctx) { return srv->Run(ctx); });
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock/clock.h"
#include "common/httpserver/httpserver.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"
#include "common/xlog/logger.h"

namespace kelto::health {

using CheckFunc = std::function<xerrors::Error(const xcontext::Context& ctx)>;

// One registered check, as its options see it.
struct CheckConfig {
  std::string name;
  CheckFunc check;
  // How long the check may keep failing before it counts as down; 0: at
  // its first failure.
  std::chrono::nanoseconds down_after{0};
  struct Periodic {
    std::chrono::nanoseconds update_interval{0};
    std::chrono::nanoseconds initial_delay{0};
  };
  // With it the check runs in the background at that interval instead of
  // on every readiness request.
  std::optional<Periodic> periodic;
};
using CheckOption = std::function<void(CheckConfig&)>;
CheckOption DownAfter(std::chrono::nanoseconds d);
CheckOption Periodic(std::chrono::nanoseconds update_interval, std::chrono::nanoseconds initial_delay);

// A check that passes while pred holds and otherwise fails with
// "<name>=false".
CheckFunc BoolCheck(std::string name, std::function<bool()> pred);

class Aggregator;

class Checker {
 public:
  // info is published with every readiness answer; "version" and
  // "imageVersion" are added when it lacks them. The checks' times, grace
  // periods and intervals are measured on clk (real time when empty).
  Checker(xlog::ContextLogger log, nlohmann::json info, clock::Clock clk = {});
  ~Checker();
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // Fails with "checker is already running" once the checker runs. A
  // registration that races with Run is dropped with an Info line.
  xerrors::Error RegisterCheck(std::string_view name, CheckFunc check, std::vector<CheckOption> opts = {});
  bool Running() const;
  // Aggregates the registered checks until ctx ends; returns ctx's error.
  // The wait for the end is wait(ctx) when given: a caller running this on
  // a thread that has something else to watch meanwhile (the process's stop
  // signals) watches it there, and returns once ctx has ended.
  xerrors::Error Run(const xcontext::Context& ctx, const std::function<void(const xcontext::Context&)>& wait = nullptr);

  // The readiness answer: 503 "initializing" before Run, then the
  // aggregated JSON (200 when "up", else 503) with no-cache headers.
  void ServeReady(const httpserver::Request& req, httpserver::Response& rsp) const;
  httpserver::Handler ReadyHandler() const {
    return [this](const httpserver::Request& req, httpserver::Response& rsp) { ServeReady(req, rsp); };
  }

 private:
  xlog::ContextLogger log_;
  nlohmann::json info_;
  clock::Clock clock_;
  std::mutex mu_;
  bool taken_ = false;
  std::vector<CheckConfig> checks_;
  std::shared_ptr<Aggregator> Current() const;
  // Set once by Run, read by every request.
  mutable std::mutex agg_mu_;
  std::shared_ptr<Aggregator> aggregator_;
};

std::shared_ptr<Checker> NewChecker(std::optional<xlog::ContextLogger> log, nlohmann::json info = {},
                                    clock::Clock clk = {});

class Server {
 public:
  // Serves until ctx ends, then closes at once (no draining). A listen
  // failure (such as an address in use) is returned wrapped with "failed
  // to serve health requests".
  xerrors::Error Run(const xcontext::Context& ctx);
  // The bound port once Run listens (0 before); for tests that listen on
  // port 0.
  uint16_t Port() const { return port_.load(); }
  // Called with the bound port once listening.
  void OnListening(std::function<void(uint16_t)> f) { on_listening_ = std::move(f); }

 private:
  friend xerrors::Error NewServer(std::optional<xlog::ContextLogger>, std::string, std::shared_ptr<Checker>,
                                  std::unique_ptr<Server>*);
  Server(xlog::ContextLogger log, std::string address, std::shared_ptr<Checker> checker)
      : log_(std::move(log)), address_(std::move(address)), checker_(std::move(checker)) {}

  xlog::ContextLogger log_;
  std::string address_;
  std::shared_ptr<Checker> checker_;
  std::atomic<uint16_t> port_{0};
  std::function<void(uint16_t)> on_listening_;
};

// Requirements, tested in this order: "listen address is required",
// "health checker is required", "logger is required".
xerrors::Error NewServer(std::optional<xlog::ContextLogger> log, std::string address, std::shared_ptr<Checker> checker,
                         std::unique_ptr<Server>* out);

}  // namespace kelto::health

/*
 * Serves the metrics of one telemetry state over HTTP until a context ends. NewServer switches
 * telemetry on and builds the Server, whose constructor lays a branding gatherer over the state's
 * registry. Run routes /metrics through ServeMetrics on that gatherer, answers the deprecated
 * probes with a warning, and blocks in Serve until the context's end closes the listener.
 */
#include "common/telemetry/server.h"

#include "common/telemetry/exposition.h"

namespace kelto::telemetry {

namespace {

// Drops the line feed of a Println-style line and blanks around it.
std::string TrimSpace(std::string s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  // A string of blanks only is already empty here, so substr(0) returns "" and stays in range.
  size_t i = 0;
  while (i < s.size() && blank(s[i])) ++i;
  return s.substr(i);
}

}  // namespace

// cfg has been moved from when the body runs, so it reads cfg_. The state must not be null here;
// NewServer fills it in.
Server::Server(ServerConfig cfg) : cfg_(std::move(cfg)) {
  gatherer_ = std::make_shared<BrandedGatherer>(cfg_.state->shared_registry(), cfg_.naming);
}

xerrors::Error NewServer(ServerConfig cfg, std::unique_ptr<Server>* out) {
  if (!cfg.state) cfg.state = &Process();
  if (auto err =
          cfg.state->Init({cfg.latency_monitoring, cfg.trust_domain, cfg.trust_domain_deployment, cfg.component})) {
    return err;
  }
  // Init has run by now, so after this refusal another NewServer on the same state fails with
  // "telemetry is already initialized".
  if (!cfg.ready_handler) return xerrors::New("ready handler is required");
  out->reset(new Server(std::move(cfg)));
  return {};
}

xerrors::Error Server::Run(const xcontext::Context& ctx) {
  const xlog::ContextLogger& log = cfg_.log;
  // Scrape errors are written as warnings with the context given to Run.
  auto error_log = [&log, &ctx](const std::string& line) { log.Warn(ctx, TrimSpace(line)); };

  httpserver::Router router;
  // The pattern names no method, so POST is answered as well as GET, unlike the two probes below.
  router.Handle("/metrics", [this, &error_log](const httpserver::Request& req, httpserver::Response& rsp) {
    auto accept = req.HeaderValue("Accept").value_or("");
    auto encoding = req.HeaderValue("Accept-Encoding").value_or("");
    MetricsResponse m = ServeMetrics(*gatherer_, accept, encoding, error_log);
    rsp.status = m.status;
    for (auto& [k, v] : m.headers) rsp.SetHeader(k, v);
    rsp.body = std::move(m.body);
  });
  router.Handle("GET /readyz", [this, &log](const httpserver::Request& req, httpserver::Response& rsp) {
    log.Warn(req.ctx,
             "DEPRECATED: /readyz on metrics server is deprecated, use /ready on dedicated health server instead "
             "(default port :8086)");
    cfg_.ready_handler(req, rsp);
  });
  router.Handle("GET /healthz", [&log](const httpserver::Request& req, httpserver::Response& rsp) {
    log.Warn(req.ctx,
             "DEPRECATED: /healthz on metrics server is deprecated, use /live on dedicated health server instead "
             "(default port :8086)");
    rsp.SetHeader("Content-Type", "text/plain; charset=utf-8");
    rsp.body = "ok";
  });

  httpserver::Options opts;
  opts.address = cfg_.address;
  opts.handler = httpserver::AddRequestContext(router.AsHandler());
  opts.read_header_timeout = std::chrono::seconds(3);
  opts.error_log = error_log;
  httpserver::Server srv(std::move(opts));

  // Closes the server at once when ctx ends; no open request is drained.
  auto closer = ctx.AfterFunc([&] {
    if (auto err = srv.Close()) log.Warn(ctx, "Server closed with error", {xlog::Err(err)});
  });

  xerrors::Error err = srv.Listen();
  if (err) {
    log.Error(ctx, "Metrics server cannot listen", {xlog::String("address", cfg_.address), xlog::Err(err)});
  } else {
    // Stored before the callback runs, so a callback that asks Port() gets the bound port, which
    // differs from the configured one for ":0".
    port_ = srv.Port();
    if (on_listening_) on_listening_(srv.Port());
    err = srv.Serve();
  }
  // Returns only once ctx has ended and the server is closed.
  ctx.Wait();
  closer.Stop();
  // Closing the server on cancellation makes Serve end with ServerClosed, which is the normal end
  // and no failure.
  if (xerrors::Is(err, httpserver::ServerClosed())) return {};
  return xerrors::Wrap(err, "failed to serve telemetry requests");
}

}  // namespace kelto::telemetry

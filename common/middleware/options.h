// The standard middleware of every gRPC server and client connection of the
// agent.
//
// Server chain (unary and stream alike), outermost first:
//   stats handler (error-reporting span and reports; sees the status sent)
//   1 metrics              (metrics.h; measures once telemetry is initialised)
//   2 distributed tracing  (span per call; "/grpc.health.v1.Health/Check" untraced)
//   3 traceparent          (exactly one, continuing the caller's trace)
//   4 span decorating      ("x-forwarded-for", "request-bytes")
//   5 call logging         ("finished call")
//   6 crash recovery       (Internal "unknown error", "Recovered panic in gRPC handler")
//   7 cancellation         (Internal/Unknown after a client cancel -> Canceled)
//   then what the server chains itself (ServerOptions::ChainUnaryInterceptor):
//   on the SPIFFE socket the readiness gate and the status scrubbing.
// Keepalive: clients may ping no more often than every
// GRPCKeepaliveServerEnforcementPolicyMinTimeSeconds (10 s when 0), and not
// while no call is active.
//
// Client chain, outermost first: call logging, metrics, distributed tracing,
// traceparent, user agent ("x-kelto-user-agent"), then the stats handler
// (which adds "sentry-trace"). Keepalive: ping after
// GRPCKeepaliveClientParametersTimeSeconds (30 s when 0) without activity,
// close the connection 20 s after an unanswered ping, no pings while no call
// is active.
#pragma once

#include <functional>
#include <initializer_list>
#include <vector>

#include "common/grpcruntime/client.h"
#include "common/grpcruntime/server.h"
#include "common/middleware/logging.h"
#include "common/middleware/sentryhandler.h"
#include "common/procsettings/procsettings.h"
#include "common/telemetry/telemetry.h"
#include "common/xlog/logger.h"

namespace kelto::middleware {

// Settings of a server option set; the agent uses the defaults.
struct ServerSettings {
  LogFilterFunc logFilter;
  PeerIDFunc peerIDFunc;  // DefaultPeerID when unset
  bool unauthenticatedIsError = false;
  UnreportedErrorFunc unreported;  // every failed call is reported when unset
};
using ServerOption = std::function<void(ServerSettings&)>;
// The calls whose errors the server's error-reporting handler leaves out.
ServerOption WithUnreportedServerErrors(UnreportedErrorFunc unreported);

// Settings of a dial option set.
struct DialSettings {
  LogFilterFunc logFilter;
  telemetry::KELTOComponent component;
  std::vector<xerrors::Code> nonErrorCodes;
  UnreportedErrorFunc unreported;  // every failed call is reported when unset
};
using DialOption = std::function<void(DialSettings&)>;
// The calls whose errors the client's error-reporting handler leaves out.
DialOption WithUnreportedDialErrors(UnreportedErrorFunc unreported);
DialOption WithKELTOComponent(telemetry::KELTOComponent component);

// The standard server middleware, with keepalive from the process settings.
grpcruntime::ServerOptions DefaultGRPCServerOptions(const xlog::ContextLogger& log,
                                                    std::initializer_list<ServerOption> opts = {});
grpcruntime::ServerOptions DefaultGRPCServerOptionsWith(const xlog::ContextLogger& log,
                                                        const procsettings::ConfigType& settings,
                                                        std::initializer_list<ServerOption> opts = {});

// The standard client middleware, with keepalive from the process settings.
grpcruntime::DialOptions DefaultGRPCDialOptions(const xlog::ContextLogger& log,
                                                std::initializer_list<DialOption> opts = {});
grpcruntime::DialOptions DefaultGRPCDialOptionsWith(const xlog::ContextLogger& log,
                                                    const procsettings::ConfigType& settings,
                                                    std::initializer_list<DialOption> opts = {});

}  // namespace kelto::middleware

// The error-reporting stats handler: an error-reporting span for every call
// (a transaction, or a child of the context's span), continued from the
// caller's "sentry-trace" on servers and sent as "sentry-trace" on clients,
// and a report for every failed call except the ones the builder of the
// chain names. Spans and reports reach the service only when error reporting
// was set up (sentryapp::Init); otherwise they are dropped.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "common/grpcruntime/chain.h"
#include "common/grpcruntime/metadata.h"
#include "common/sentryapp/client.h"

namespace kelto::middleware {

// Whether the error a call ended with stays unreported.
using UnreportedErrorFunc = std::function<bool(std::string_view full_method, const xerrors::Error& err)>;

// The agent's failed calls that are part of normal operation (a health
// probe, a cancelled bundle sync, an unauthenticated caller, an older central
// service without the login API, a cluster whose configuration is not ready
// yet): any error of "/grpc.health.v1.Health/Check"; Canceled of
// "/com.kelto.agent.v1.agent.API/SyncTrustBundles"; Unauthenticated of any
// method; Unimplemented of the session API's StartLogin and FinishLogin;
// Unavailable "cluster configuration not yet available" (that status first
// in the chain, the message exact) on
// "/com.kelto.agent.v1.session.API/NewSession". Every gRPC chain the agent
// builds passes this as its UnreportedErrorFunc.
bool SkipSentryException(std::string_view full_method, const xerrors::Error& err);

// The span status of the same name as the code; undefined for other codes.
sentryapp::SpanStatus ToSpanStatus(xerrors::Code code);

// Continues the trace of exactly one well-formed "sentry-trace" value of the
// metadata ("<32 hex>-<16 hex>[-0|-1]"); otherwise changes nothing.
sentryapp::SpanOption ContinueFromGrpcMetadata(const grpcruntime::Metadata* md);
void UpdateFromSentryTrace(sentryapp::Span& span, std::string_view header);

// client: true for a client connection. unreported: the calls whose errors
// are not reported; every failed call is reported when it is empty.
std::shared_ptr<grpcruntime::StatsHandler> NewSentryGRPCStatsHandler(bool client, UnreportedErrorFunc unreported);

}  // namespace kelto::middleware

// How the credential and bundle-sync clients reach the central service: the
// session client's WithSession, which runs a callback with the outgoing
// context (carrying the session token) and the current connection, retrying
// once after Unavailable or with a new session after Unauthenticated.
#pragma once

#include <functional>

#include "common/grpcfallback/conn.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace kelto::client {
class SessionClient;
}

namespace kelto::signerclient {

using SessionCallback = std::function<xerrors::Error(const xcontext::Context& ctx, grpcfallback::Conn& conn)>;
using WithSessionFunc = std::function<xerrors::Error(const xcontext::Context& ctx, const SessionCallback& callback)>;

// The callback form: the call is started and holds no thread while it is
// out; done runs once, from any thread.
using StartSessionCallback =
    std::function<void(const xcontext::Context& ctx, grpcfallback::Conn& conn, grpcfallback::UnaryDone done)>;
using StartWithSessionFunc =
    std::function<void(const xcontext::Context& ctx, StartSessionCallback callback, grpcfallback::UnaryDone done)>;

// WithSession of a session client, which must outlive every use.
WithSessionFunc SessionOf(const client::SessionClient& session_client);
// StartWithSession of a session client, which must outlive every call's
// end.
StartWithSessionFunc StartSessionOf(const client::SessionClient& session_client);

// Full method names of the agent credential API.
inline constexpr char kSyncTrustBundlesMethod[] = "/com.kelto.agent.v1.agent.API/SyncTrustBundles";
inline constexpr char kMintX509SVIDMethod[] = "/com.kelto.agent.v1.agent.API/MintX509SVID";
inline constexpr char kMintJWTSVIDMethod[] = "/com.kelto.agent.v1.agent.API/MintJWTSVID";
inline constexpr char kMintWITSVIDMethod[] = "/com.kelto.agent.v1.agent.API/MintWITSVID";

}  // namespace kelto::signerclient

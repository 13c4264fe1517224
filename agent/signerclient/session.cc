/*
 * Wraps a session client in the two function types that the credential client calls. Both wrappers
 * hold only its address, so the session client must outlive each returned function and its copies.
 */
#include "agent/signerclient/session.h"

#include "agent/internal/signersession/client/client.h"

namespace kelto::signerclient {

WithSessionFunc SessionOf(const client::SessionClient& session_client) {
  return [sc = &session_client](const xcontext::Context& ctx, const SessionCallback& callback) {
    return sc->WithSession(ctx, callback);
  };
}

StartWithSessionFunc StartSessionOf(const client::SessionClient& session_client) {
  return [sc = &session_client](const xcontext::Context& ctx, StartSessionCallback callback,
                                grpcfallback::UnaryDone done) {
    sc->StartWithSession(ctx, std::move(callback), std::move(done));
  };
}

}  // namespace kelto::signerclient

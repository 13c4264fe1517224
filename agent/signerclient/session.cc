#include "agent/signerclient/session.h"

#include "agent/internal/signersession/client/client.h"

namespace kelto::signerclient {

WithSessionFunc SessionOf(const client::SessionClient& session_client) {
  return [sc = &session_client](const xcontext::Context& ctx, const SessionCallback& callback) {
    return sc->WithSession(ctx, callback);
  };
}

}  // namespace kelto::signerclient

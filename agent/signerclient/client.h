// The credential client: the agent's only caller of the three mint
// operations of the agent credential API. It turns a caller report into the
// wire attribute lists, sends the request over the current session, checks
// the answer and returns it in the agent's own types.
//
//   std::shared_ptr<signerclient::Client> c;
//   err = signerclient::NewClient({.SessionClient = signerclient::SessionOf(*sc),
//                                  .ReflectorEnabled = false, .Log = log}, &c);
//   signerclient::MintX509SVIDResult r;
//   err = c->MintX509SVID(ctx, key, report, &r);
//
// Every call is one unary call (with the retries of WithSession); the client
// keeps no state but a small cache of parsed issuing certificates, so any
// number of threads call it at once. The gRPC status of
// a failed call stays readable (xerrors::StatusCode) through every wrapping.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/signerclient/session.h"
#include "agent/internal/attestor/attestor.h"
#include "agent/internal/credrecords/credrecords.h"
#include "common/pemutil/openssl.h"
#include "common/spiffe/id.h"
#include "common/spiffe/jwk.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"
#include "common/xlog/logger.h"

namespace kelto::signerclient {

// The minters' own records. An X.509-SVID's certificates are leaf first, in
// the order received, and the leaf certifies its private key: the caller's,
// or in reflector mode the key the service returned.
using MintX509SVIDResult = credrecords::MintX509SVIDResult;
using MintWITSVIDResult = credrecords::MintWITSVIDResult;

class Client : public credrecords::JWTSVIDMinter {
 public:
  virtual ~Client() = default;
  // A JWT-SVID for the audiences, in the caller's order.
  xerrors::Error MintJWTSVID(const xcontext::Context& ctx, const std::vector<std::string>& audiences,
                             const attestor::Report& report, spiffe::ID* id, std::string* token) override = 0;
  // A WIT-SVID bound to the confirmation key (a public key with its
  // algorithm).
  virtual xerrors::Error MintWITSVID(const xcontext::Context& ctx, const spiffe::JWK& confirmation,
                                     const attestor::Report& report, MintWITSVIDResult* out) = 0;
  // An X.509-SVID certifying the public half of key (a signing key).
  virtual xerrors::Error MintX509SVID(const xcontext::Context& ctx, const pemutil::KeyPtr& key,
                                      const attestor::Report& report, MintX509SVIDResult* out) = 0;

  // The two mints in the callback form: started, then done runs once, from
  // any thread (perhaps before the call returns), with what the blocking
  // form would return; out must live until then. A client whose session
  // cannot start calls (this default) mints on the caller's thread.
  virtual void StartMintWITSVID(const xcontext::Context& ctx, const spiffe::JWK& confirmation,
                                const attestor::Report& report, MintWITSVIDResult* out,
                                std::function<void(xerrors::Error)> done) {
    done(MintWITSVID(ctx, confirmation, report, out));
  }
  virtual void StartMintX509SVID(const xcontext::Context& ctx, const pemutil::KeyPtr& key,
                                 const attestor::Report& report, MintX509SVIDResult* out,
                                 std::function<void(xerrors::Error)> done) {
    done(MintX509SVID(ctx, key, report, out));
  }
  // Whether the Start forms return without waiting for the call or a login.
  virtual bool StartsWithoutWaiting() const { return false; }
};

struct ClientConfig {
  // Required ("signer session client is required").
  WithSessionFunc SessionClient;
  // The same session for mints that hold no thread while they wait; null:
  // the Start forms run the blocking ones.
  StartWithSessionFunc StartSessionClient;
  // StartSessionClient returns without waiting for a login
  // (client::SessionClient::StartsWithoutWaiting).
  bool StartSessionWithoutWaiting = false;
  // Send the generated private key with each X.509-SVID mint and use the
  // key the service returns. Only over TLS (CheckReflectorTransport).
  bool ReflectorEnabled = false;
  // Required ("log is required"; tested first).
  std::optional<xlog::ContextLogger> Log;
};

xerrors::Error NewClient(ClientConfig config, std::shared_ptr<Client>* out);

// Reflector mode sends workload private keys to the central service, so it
// is refused when TLS to the central service is off.
xerrors::Error CheckReflectorTransport(bool reflector_enabled, bool tls_enabled);

}  // namespace kelto::signerclient

/*
 * Runs one login exchange with the central service over a bidirectional stream. The order is
 * fixed: send the login, receive the challenge, send the authorization, receive the session, then
 * wait for the server to end the stream. The configured auth method fills in the login and answers
 * the challenge, while the exchange adds the agent's own fields and fetches provider identity data
 * when the challenge asks for it. The first failing step ends the exchange, and its error says
 * which step that was.
 */
#include <openssl/evp.h>

#include "agent/internal/signersession/client/session/session.h"
#include "common/core/scope.h"
#include "protos/agent/v1/sessionapi/api.pb.h"

namespace kelto::session {
namespace {

using platformattestor::ProviderType;
using xerrors::Error;

// The size is four characters for each started group of three bytes: 32 bytes give 4 * (34 / 3) =
// 44. EVP_EncodeBlock also writes a terminating NUL, which lands on the string's own terminator
// and is not counted in n.
std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// One exchange on an open stream.
class AuthClient {
 public:
  // Both arguments are kept as references, so the stream and the config must outlive this object.
  AuthClient(grpcfallback::ClientStream& stream, const Config& config) : stream_(stream), config_(config) {}

  // The auth method writes first and the exchange's fields go on top, so an agent ID or hostname
  // set by the method does not survive. Moving CreateLogin below the setters would reverse that.
  Error sendLogin(const xcontext::Context& ctx) {
    sessionapi::NewSessionRequest req;
    sessionapi::Login* login = req.mutable_login();
    if (Error err = config_.AuthMethod->CreateLogin(ctx, login)) return xerrors::Wrap(err, "creating login");
    login->set_agent_id(config_.AgentID);
    login->set_hostname(config_.Hostname);
    login->set_machine_id_hash(config_.MachineIDHash);
    login->set_agent_version(config_.Version);
    if (config_.AgentMetadata) {
      *login->mutable_agent_metadata() = *config_.AgentMetadata;
    } else {
      // Without configured metadata, whatever the method may have put here is dropped too.
      login->clear_agent_metadata();
    }
    const xlog::ContextLogger& log = config_.Log;
    // The level is checked first so that the attestor list is not built for a line nobody will
    // see. Only the types of the proofs are logged, not their contents.
    if (log.Enabled(xlog::Level::kDebug)) {
      if (login->has_attestation_login_data()) {
        const auto& data = login->attestation_login_data();
        std::vector<std::string> attestors;
        for (const auto& p : data.proofs()) attestors.push_back(p.type());
        log.Debug(ctx, "Sending Login",
                  {xlog::String("clusterID", data.cluster_id()), xlog::String("clusterName", data.cluster_name()),
                   xlog::Strings("attestors", attestors), xlog::String("agentVersion", login->agent_version())});
      } else {
        log.Debug(ctx, "Sending Login",
                  {xlog::String("clusterVersionID", login->cluster_version_id()),
                   xlog::String("agentVersion", login->agent_version())});
      }
    }
    if (Error err = stream_.SendMsg(req)) return xerrors::Wrap(err, "sending login");
    return {};
  }

  // Takes the challenge, collects identity data if a provider is named, and lets the auth method
  // write its answer into authorization. Nothing is sent here; NewSession passes the result to
  // sendAuthorization.
  Error handleChallenge(const xcontext::Context& ctx, sessionapi::Authorization* authorization) {
    sessionapi::NewSessionResponse resp;
    if (Error err = stream_.RecvMsg(&resp)) return xerrors::Wrap(err, "receiving challenge");
    if (!resp.has_challenge()) return xerrors::New("first response is not a Challenge");
    const sessionapi::SessionChallenge& challenge = resp.challenge();
    const xlog::ContextLogger& log = config_.Log;
    if (log.Enabled(xlog::Level::kDebug)) {
      log.Debug(ctx, "Received challenge", {xlog::String("serverNonce", Base64(challenge.server_nonce()))});
    }
    ProviderType provider = ProviderType::kNone;
    // A challenge without a provider part is valid and leaves the identity empty. A provider this
    // switch does not handle fails the exchange before the auth method sees the challenge.
    switch (challenge.provider_challenge_case()) {
      case sessionapi::SessionChallenge::PROVIDER_CHALLENGE_NOT_SET:
        break;
      case sessionapi::SessionChallenge::kLocalChallenge:
        provider = ProviderType::kLocal;
        break;
      case sessionapi::SessionChallenge::kAwsChallenge:
        provider = ProviderType::kAWS;
        break;
      default:
        return xerrors::Newf(
            "unsupported provider challenge: %s",
            core::Sprintf("provider challenge %d", static_cast<int>(challenge.provider_challenge_case())));
    }
    std::string identity;
    if (provider != ProviderType::kNone) {
      const std::string name = platformattestor::String(provider);
      log.Info(ctx, "Received provider challenge", {xlog::String("provider", name)});
      log.Debug(ctx, "Producing provider identity data", {xlog::String("provider", name)});
      std::unique_ptr<platformattestor::Producer> producer;
      const ProducerGetter& get = config_.producerGetter;
      // A getter in the config takes the place of the built-in lookup. Lookup and Produce fail
      // with different texts, so the log tells a missing producer from one that could not deliver.
      Error err =
          get ? get(ctx, log, provider, &producer) : platformattestor::GetProducer(ctx, log, provider, &producer);
      if (err) return xerrors::Wrapf(err, "failed to produce identity data for %q", name);
      if ((err = producer->Produce(ctx, &identity))) {
        return xerrors::Wrapf(err, "failed to produce provider identity data for %q", name);
      }
    } else {
      log.Debug(ctx, "Skipping producing provider identity data");
    }
    if (Error err = config_.AuthMethod->HandleChallenge(ctx, challenge, identity, authorization)) {
      return xerrors::Wrap(err, "failed to handle challenge");
    }
    return {};
  }

  Error sendAuthorization(const xcontext::Context& ctx, sessionapi::Authorization authorization) {
    config_.Log.Debug(ctx, "Sending authorization");
    sessionapi::NewSessionRequest req;
    *req.mutable_authorization() = std::move(authorization);
    if (Error err = stream_.SendMsg(req)) return xerrors::Wrap(err, "sending authorization");
    return {};
  }

  // Accepts only a session as the second response. The info is a reference into resp, so it is
  // copied to out before resp goes out of scope.
  Error handleSessionInfo(const xcontext::Context& ctx, SessionInfo* out) {
    sessionapi::NewSessionResponse resp;
    if (Error err = stream_.RecvMsg(&resp)) return xerrors::Wrap(err, "receiving session info");
    if (!resp.has_session()) return xerrors::New("second response is not a SessionInfo");
    config_.Log.Debug(ctx, "received sessionInfo");
    const SessionInfo& info = resp.session();
    if (!info.trust_domain_deployment_name().empty()) {
      config_.Log.Info(ctx, "Connected to server",
                       {xlog::String("deploymentName", info.trust_domain_deployment_name())});
    }
    telemetry::RecordAppInfoWithSessionInfo(info.trust_domain_name(), info.trust_domain_deployment_name(),
                                            config_.Component);
    *out = info;
    return {};
  }

  // Success here means the end of the stream, which arrives as an error and so has to be tested
  // before the general error check. A further message gives no error at all and falls through to
  // the last line, which rejects it.
  Error awaitClose() {
    sessionapi::NewSessionResponse resp;
    Error err = stream_.RecvMsg(&resp);
    if (xerrors::Is(err, grpcfallback::EndOfStream())) return {};
    if (err) return xerrors::Wrap(err, "receiving stream close");
    return xerrors::New("receiving stream close");
  }

 private:
  grpcfallback::ClientStream& stream_;
  const Config& config_;
};

}  // namespace

// Both directions are declared as streaming because each side sends two messages in turn on the
// same call.
Error APIClient::NewSession(const xcontext::Context& ctx, std::unique_ptr<grpcfallback::ClientStream>* out) const {
  return conn_->NewStream(ctx, {.client_streams = true, .server_streams = true}, kNewSessionMethod, out);
}

// On failure out is left untouched, even if a session had already arrived: it is held in a local
// until awaitClose has succeeded.
Error NewSession(const xcontext::Context& ctx, const APIClient& client, const Config& config, SessionInfo* out) {
  // The stream ends when the exchange does, whichever way.
  auto [sctx, cancel] = xcontext::WithCancel(ctx);
  // The guard covers the early returns below, so a step added later needs no cancel of its own.
  const core::ScopeGuard on_return(cancel);
  std::unique_ptr<grpcfallback::ClientStream> stream;
  if (Error err = client.NewSession(sctx, &stream)) return xerrors::Wrap(err, "opening session stream");
  AuthClient ac(*stream, config);
  if (Error err = ac.sendLogin(sctx)) return err;
  sessionapi::Authorization authorization;
  if (Error err = ac.handleChallenge(sctx, &authorization)) return err;
  if (Error err = ac.sendAuthorization(sctx, std::move(authorization))) return err;
  SessionInfo info;
  if (Error err = ac.handleSessionInfo(sctx, &info)) return err;
  if (Error err = ac.awaitClose()) return err;
  *out = std::move(info);
  return {};
}

}  // namespace kelto::session

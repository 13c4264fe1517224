/*
 * Maps an attestor type's name to the code that builds it. A static table pairs each name with a
 * small adapter that gives the attestor's own constructor just what it needs from the shared
 * dependencies and the configuration entry. Registry::NewAttestor finds the row, runs its adapter
 * with the registry's dependencies and wraps the result for metrics, so callers get an
 * instrumented attestor whichever type they asked for. Errors from an adapter are passed on
 * unchanged.
 */
#include "agent/internal/agentattestation/agent/registry/registry.h"

#include <algorithm>

#include "agent/internal/agentattestation/agent/implementations/agentextension/extension.h"
#include "agent/internal/agentattestation/agent/implementations/awsiid/awsiid.h"
#include "agent/internal/agentattestation/agent/implementations/awstoken/awstoken.h"
#include "agent/internal/agentattestation/agent/implementations/azureimds/azureimds.h"
#include "agent/internal/agentattestation/agent/implementations/azuremsi/azuremsi.h"
#include "agent/internal/agentattestation/agent/implementations/custjwt/custjwt.h"
#include "agent/internal/agentattestation/agent/implementations/gcpiit/gcpiit.h"
#include "agent/internal/agentattestation/agent/implementations/httpdns/httpdns.h"
#include "agent/internal/agentattestation/agent/implementations/k8stoken/k8stoken.h"
#include "agent/internal/agentattestation/agent/implementations/kerberos/kerberos.h"
#include "agent/internal/agentattestation/agent/implementations/sshpop/sshpop.h"
#include "agent/internal/agentattestation/agent/implementations/statickey/statickey.h"
#include "agent/internal/agentattestation/agent/implementations/tpm/devid/devid.h"
#include "agent/internal/agentattestation/agent/implementations/tpm/ek/ek.h"
#include "agent/internal/agentattestation/agent/implementations/x509pop/x509pop.h"
#include "agent/internal/agentattestation/agent/observability/observability.h"

namespace kelto::registry {
namespace {

// Gives the constructors a plain pointer that does not own the logger, or null when none was
// configured.
const xlog::ContextLogger* LogOf(const Deps& d) {
  return d.log ? &*d.log : nullptr;
}

}  // namespace

// One row per known type; a row without create is a type the agent cannot
// build yet. Rows are kept apart so each attestor's wiring is its own line.
const std::vector<AttestorEntry>& AgentAttestorTable() {
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid. Concurrent first callers wait for a single initialisation. To add a type, include its
  // header and add a row with a unique name.
  static const std::vector<AttestorEntry> table = {
      // Reads no settings; asks the metadata service at its link-local
      // address.
      {"aws_iid",
       [](const Deps&, const nlohmann::json&, std::shared_ptr<agent::LoginAttestor>* out) -> xerrors::Error {
         *out = awsiid::New(aws::kDefaultIMDSEndpoint);
         // This constructor reports no failure, so the adapter returns the empty error itself. The
         // explicit return type is required because a bare {} gives the lambda nothing to deduce
         // from.
         return {};
       }},

      {"extension", [](const Deps& d, const nlohmann::json& s,
                       std::shared_ptr<agent::LoginAttestor>* out) { return agentextension::New(LogOf(d), s, out); }},

      {"aws_token", [](const Deps&, const nlohmann::json& s,
                       std::shared_ptr<agent::LoginAttestor>* out) { return awstoken::New(s, out); }},

      {"x509pop", [](const Deps& d, const nlohmann::json& s,
                     std::shared_ptr<agent::LoginAttestor>* out) { return x509pop::New(LogOf(d), s, out); }},

      {"azure_msi", [](const Deps&, const nlohmann::json& s,
                       std::shared_ptr<agent::LoginAttestor>* out) { return azuremsi::New(s, out); }},

      {"azure_imds", [](const Deps&, const nlohmann::json& s,
                        std::shared_ptr<agent::LoginAttestor>* out) { return azureimds::New(s, out); }},

      {"gcp_iit", [](const Deps&, const nlohmann::json& s,
                     std::shared_ptr<agent::LoginAttestor>* out) { return gcpiit::New(s, out); }},

      // Reads no settings: whatever the entry holds is accepted.
      {"tpm_ek", [](const Deps& d, const nlohmann::json&,
                    std::shared_ptr<agent::LoginAttestor>* out) { return tpmek::New(LogOf(d), d.provider, out); }},

      {"tpm_devid",
       [](const Deps& d, const nlohmann::json& s, std::shared_ptr<agent::LoginAttestor>* out) {
         // Like tpm_ek, this type also receives the provider from the dependencies, but its
         // settings are passed on as well.
         return tpmdevid::New(LogOf(d), s, d.provider, out);
       }},

      {"http_dns", [](const Deps&, const nlohmann::json& s,
                      std::shared_ptr<agent::LoginAttestor>* out) { return httpdns::New(s, out); }},

      {"custom_jwt", [](const Deps&, const nlohmann::json& s,
                        std::shared_ptr<agent::LoginAttestor>* out) { return custjwt::New(s, out); }},

      {"ssh_pop", [](const Deps& d, const nlohmann::json& s,
                     std::shared_ptr<agent::LoginAttestor>* out) { return sshpop::New(LogOf(d), s, out); }},

      {"static_key", [](const Deps& d, const nlohmann::json& s,
                        std::shared_ptr<agent::LoginAttestor>* out) { return statickey::New(LogOf(d), s, out); }},

      // Reads no settings: whatever the entry holds is accepted.
      {"k8s_token",
       [](const Deps&, const nlohmann::json&, std::shared_ptr<agent::LoginAttestor>* out) -> xerrors::Error {
         *out = k8stoken::New();
         // Success is returned here for the same reason as for aws_iid.
         return {};
       }},

      {"kerberos", [](const Deps& d, const nlohmann::json& s,
                      std::shared_ptr<agent::LoginAttestor>* out) { return kerberos::New(LogOf(d), s, out); }},
  };
  return table;
}

// On an error *out is left as it was.
xerrors::Error Registry::NewAttestor(const attestortype::Type& type, const nlohmann::json& config,
                                     std::shared_ptr<agent::LoginAttestor>* out) const {
  const auto& table = AgentAttestorTable();
  // The first row with an equal name wins, so a duplicate further down would never be reached.
  auto it = std::find_if(table.begin(), table.end(), [&](const AttestorEntry& e) { return e.name == type.String(); });
  // An unknown name and a row without create give the same error. The end test comes first because
  // the end iterator must not be dereferenced.
  if (it == table.end() || !it->create) return xerrors::Newf("unsupported attestor type: %s", type.String());
  // Holds the bare attestor until creation has succeeded, so a failed adapter cannot leave a
  // half-made or unwrapped one with the caller.
  std::shared_ptr<agent::LoginAttestor> made;
  if (auto err = it->create(deps_, config, &made)) return err;
  *out = observability::NewMetrics(std::move(made));
  return {};
}

}  // namespace kelto::registry

/*
 * Maps attestor type names to the functions that build them. Registry::NewAttestor looks up the
 * row, calls its creator with the shared Deps and the entry's settings, and wraps the result in
 * the metrics decorator. The creators have one signature and adapt it to constructors that differ
 * in whether they take a logger, settings or the TPM provider. The table is built once and shared
 * by all registries, while the logger and provider belong to each registry.
 */
#include "agent/internal/loginattestor/table.h"

#include <algorithm>

#include "agent/internal/loginattestor/agentextension/extension.h"
#include "agent/internal/loginattestor/awsiid/awsiid.h"
#include "agent/internal/loginattestor/awstoken/awstoken.h"
#include "agent/internal/loginattestor/azureimds/azureimds.h"
#include "agent/internal/loginattestor/azuremsi/azuremsi.h"
#include "agent/internal/loginattestor/custjwt/custjwt.h"
#include "agent/internal/loginattestor/gcpiit/gcpiit.h"
#include "agent/internal/loginattestor/httpdns/httpdns.h"
#include "agent/internal/loginattestor/k8stoken/k8stoken.h"
#include "agent/internal/loginattestor/kerberos/kerberos.h"
#include "agent/internal/loginattestor/sshpop/sshpop.h"
#include "agent/internal/loginattestor/statickey/statickey.h"
#include "agent/internal/loginattestor/tpmdevid/devid.h"
#include "agent/internal/loginattestor/tpmek/ek.h"
#include "agent/internal/loginattestor/x509pop/x509pop.h"
#include "agent/internal/loginattestor/attestormetrics/attestormetrics.h"

namespace kelto::loginattestor {
namespace {

// Turns the optional logger into the pointer the constructors take, null when there is none. The
// pointer leads into the Deps itself, here the registry's own deps_, so it is valid no longer than
// that object.
const xlog::ContextLogger* LogOf(const Deps& d) {
  return d.log ? &*d.log : nullptr;
}

}  // namespace

// One row per known type; a row without create is a type the agent cannot
// build yet. Rows are kept apart so each attestor's wiring is its own line.
const std::vector<AttestorEntry>& AgentAttestorTable() {
  // Built on the first call and kept until the program ends, so the returned reference and
  // pointers to rows stay good. C++ makes this first initialization safe when several threads
  // arrive at once.
  static const std::vector<AttestorEntry> table = {
      // Reads no settings; asks the metadata service at its link-local
      // address.
      {"aws_iid",
       [](const Deps&, const nlohmann::json&, std::shared_ptr<loginattestor::LoginAttestor>* out) -> xerrors::Error {
         *out = awsiid::New(awsapi::kDefaultIMDSEndpoint);
         // This constructor returns the attestor directly and reports no error, so the lambda
         // supplies the success value. Its return type is spelled out because it cannot be deduced
         // from empty braces.
         return {};
       }},

      {"extension",
       [](const Deps& d, const nlohmann::json& s, std::shared_ptr<loginattestor::LoginAttestor>* out) {
         return agentextension::New(LogOf(d), s, out);
       }},

      {"aws_token", [](const Deps&, const nlohmann::json& s,
                       std::shared_ptr<loginattestor::LoginAttestor>* out) { return awstoken::New(s, out); }},

      {"x509pop", [](const Deps& d, const nlohmann::json& s,
                     std::shared_ptr<loginattestor::LoginAttestor>* out) { return x509pop::New(LogOf(d), s, out); }},

      {"azure_msi", [](const Deps&, const nlohmann::json& s,
                       std::shared_ptr<loginattestor::LoginAttestor>* out) { return azuremsi::New(s, out); }},

      {"azure_imds", [](const Deps&, const nlohmann::json& s,
                        std::shared_ptr<loginattestor::LoginAttestor>* out) { return azureimds::New(s, out); }},

      {"gcp_iit", [](const Deps&, const nlohmann::json& s,
                     std::shared_ptr<loginattestor::LoginAttestor>* out) { return gcpiit::New(s, out); }},

      // Reads no settings: whatever the entry holds is accepted.
      {"tpm_ek",
       [](const Deps& d, const nlohmann::json&, std::shared_ptr<loginattestor::LoginAttestor>* out) {
         // The provider is the registry's shared one, the same that tpm_devid is given.
         return tpmek::New(LogOf(d), d.provider, out);
       }},

      {"tpm_devid",
       [](const Deps& d, const nlohmann::json& s, std::shared_ptr<loginattestor::LoginAttestor>* out) {
         return tpmdevid::New(LogOf(d), s, d.provider, out);
       }},

      {"http_dns", [](const Deps&, const nlohmann::json& s,
                      std::shared_ptr<loginattestor::LoginAttestor>* out) { return httpdns::New(s, out); }},

      {"custom_jwt", [](const Deps&, const nlohmann::json& s,
                        std::shared_ptr<loginattestor::LoginAttestor>* out) { return custjwt::New(s, out); }},

      {"ssh_pop", [](const Deps& d, const nlohmann::json& s,
                     std::shared_ptr<loginattestor::LoginAttestor>* out) { return sshpop::New(LogOf(d), s, out); }},

      {"static_key",
       [](const Deps& d, const nlohmann::json& s,
          std::shared_ptr<loginattestor::LoginAttestor>* out) { return statickey::New(LogOf(d), s, out); }},

      // Reads no settings: whatever the entry holds is accepted.
      {"k8s_token",
       [](const Deps&, const nlohmann::json&, std::shared_ptr<loginattestor::LoginAttestor>* out) -> xerrors::Error {
         *out = k8stoken::New();
         // As with aws_iid, there is no error to pass on and the settings are left unread.
         return {};
       }},

      {"kerberos", [](const Deps& d, const nlohmann::json& s,
                      std::shared_ptr<loginattestor::LoginAttestor>* out) { return kerberos::New(LogOf(d), s, out); }},
  };
  return table;
}

xerrors::Error Registry::NewAttestor(const attestortype::Type& type, const nlohmann::json& config,
                                     std::shared_ptr<loginattestor::LoginAttestor>* out) const {
  const auto& table = AgentAttestorTable();
  // A linear search by exact name; if two rows had the same name, the first would win.
  auto it = std::find_if(table.begin(), table.end(), [&](const AttestorEntry& e) { return e.name == type.String(); });
  // The test for end must come before create is looked at. An empty create is caught here because
  // calling an empty std::function throws.
  if (it == table.end() || !it->create) return xerrors::Newf("unsupported attestor type: %s", type.String());
  std::shared_ptr<loginattestor::LoginAttestor> made;
  // The creator writes to a local pointer, so on failure the caller's out keeps what it had and no
  // decorator is made around a half-built attestor.
  if (auto err = it->create(deps_, config, &made)) return err;
  *out = attestormetrics::NewMetrics(std::move(made));
  return {};
}

}  // namespace kelto::loginattestor

/*
 * Turns the decoded "agent" resource into the snapshot that the agent queries. Decode picks the
 * record out of a container and hands it to FromV1, which walks the record section by section and
 * fills a fresh snapshot. Absent optional values stay absent, so the getters apply the defaults
 * and a later override can tell them from explicit ones. The caller's pointer is set only when the
 * whole conversion has succeeded.
 */
#include "agent/internal/config/decode.h"

#include "common/core/format.h"

namespace kelto::agentconfig {
namespace {

// An absent list becomes null, while a present one, even with no entries, becomes a real vector.
// Override handling relies on that difference, since only a non-null list counts as set.
StringList Shared(const std::optional<commonconf::TextList>& l) {
  if (!l) return nullptr;
  return std::make_shared<const std::vector<std::string>>(*l);
}

// Null stands for switched off, so a missing block, a missing enabled and an explicit false all
// give the same result. Code holding a non-null snapshot need not look for a separate switch.
std::shared_ptr<const SigstoreSnapshot> SigstoreOf(const std::optional<commonconf::SigstoreAttestation>& s) {
  if (!s || !s->enabled.value_or(false)) return nullptr;
  auto out = std::make_shared<SigstoreSnapshot>();
  out->RekorURL = s->rekor_url.value_or("");
  out->SkipTransparencyLog = s->skip_transparency_log.value_or(false);
  out->SkipProvenance = s->skip_provenance.value_or(false);
  // AllowedIdentities stays null when the map is absent or empty. An issuer without subjects still
  // gets its key, with an empty list.
  if (s->allowed_identities && !s->allowed_identities->empty()) {
    auto ids = std::make_shared<std::map<std::string, std::vector<std::string>>>();
    for (const auto& [issuer, list] : *s->allowed_identities)
      (*ids)[issuer] = list.subjects.value_or(commonconf::TextList{});
    out->AllowedIdentities = std::move(ids);
  }
  return out;
}

// Joins the names with single spaces inside brackets for the error text: agent.v1 and
// workloadconfig.v1 give "[agent.v1 workloadconfig.v1]", and no schemas give "[]".
std::string SchemaList(const std::vector<std::string>& schemas) {
  std::string out = "[";
  for (size_t i = 0; i < schemas.size(); ++i) {
    if (i) out += ' ';
    out += schemas[i];
  }
  return out + "]";
}

}  // namespace

xerrors::Error FromV1(const agentconf::V1& v, std::shared_ptr<const Snapshot>* out) {
  auto s = std::make_shared<Snapshot>();
  if (v.attribute_redaction) {
    attribute::AttributeRedaction conf;
    // Without an allow list conf stays unset, and it is the conversion below that refuses it.
    if (v.attribute_redaction->allow_list) {
      conf.allow_list = attribute::AttributeRedaction_AllowList{
          v.attribute_redaction->allow_list->filters.value_or(commonconf::TextList{})};
    }
    if (xerrors::Error err = attribute::AttributeRedactorFromConf(&conf, &s->AttributeRedactor); err) {
      return xerrors::Wrap(err, "attribute redaction");
    }
  }
  // Kept outside the snapshot until the CI/CD profiles are known, because both sources end up in
  // one list.
  jwtattestor::IssuerAllowList jwt_issuers;
  if (const auto& wa = v.workload_attestation) {
    if (const auto& k = wa->kubernetes) {
      s->KubernetesEnabled = k->enabled;
      s->KubernetesIncludeAnnotationPrefixes = Shared(k->include_annotation_prefixes);
      s->KubernetesIncludeNamespaceAnnotationPrefixes = Shared(k->include_namespace_annotation_prefixes);
      s->KubernetesSigstore = SigstoreOf(k->sigstore);
    }
    if (const auto& d = wa->docker) {
      s->DockerEnabled = d->enabled;
      s->DockerSocketPath = d->docker_socket_path;
      s->PodmanSocketPath = d->podman_socket_path;
      s->PodmanSocketPathTemplate = d->podman_socket_path_template;
      s->DockerIncludeEnvVars = Shared(d->include_env_vars);
      s->DockerSigstore = SigstoreOf(d->sigstore);
    }
    if (const auto& l = wa->linux) {
      s->LinuxEnabled = l->enabled;
      s->LinuxDiscoverWorkloadPath = l->discover_workload_path;
    }
    if (const auto& sd = wa->systemd) s->SystemdEnabled = sd->enabled;
    if (const auto& j = wa->jwt) {
      s->JwtWAEnabled = j->enabled;
      // The trusted issuers count only while the switch is on.
      if (j->enabled.value_or(false) && j->allowed_issuers)
        jwt_issuers = jwtattestor::IssuerAllowList(*j->allowed_issuers);
    }
  }
  const std::vector<commonconf::CICDProfile> profiles =
      v.cicd_profiles.value_or(std::vector<commonconf::CICDProfile>{});
  // Set only to true. Without profiles the flag stays absent rather than false.
  if (!profiles.empty()) s->CicdProfilesConfigured = true;
  if (!jwt_issuers.empty() || !profiles.empty()) {
    // Starts from a copy of the trusted issuers, so they come first. With x trusted and profiles
    // x, y, y, the result is x, y, y.
    auto list = std::make_shared<jwtattestor::IssuerAllowList>(jwt_issuers);
    for (const auto& p : profiles) {
      // A profile repeating a trusted issuer gives way to it; profiles are
      // not compared with each other.
      if (!jwt_issuers.Contains(p.issuer)) list->push_back(jwtattestor::Issuer{p.issuer, p.jwks_url});
    }
    s->IssuerAllowList = std::move(list);
  }
  s->X509SVIDKeyType = v.x509_svid_key_type;
  if (v.broker_policy && v.broker_policy->brokers && !v.broker_policy->brokers->empty()) {
    auto policy = std::make_shared<BrokerPolicySnapshot>();
    for (const auto& e : *v.broker_policy->brokers) {
      const auto types = e.reference_types.value_or(commonconf::TextList{});
      // Assignment through the key means a repeated spiffe_id keeps only its last set of types;
      // pid followed by pod leaves pod.
      policy->Brokers[e.spiffe_id] = std::set<std::string, std::less<>>(types.begin(), types.end());
    }
    s->BrokerPolicy = std::move(policy);
  }
  *out = std::move(s);
  return xerrors::Error();
}

xerrors::Error Decode(const resource::Container& c, std::shared_ptr<const Snapshot>* out) {
  agentconf::V1 v;
  if (xerrors::Error err = resource::Decode(c, &v); err) {
    // A missing resource gets its own message listing the schemas the container does hold; other
    // decode failures keep their cause.
    if (xerrors::Is(err, resource::ErrNotFound())) {
      return xerrors::Newf("no usable configuration schema in resources: %s", SchemaList(c.Schemas()));
    }
    return xerrors::Wrap(err, "failed to decode v1 configuration");
  }
  return FromV1(v, out);
}

}  // namespace kelto::agentconfig

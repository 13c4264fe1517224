// The management plane's named validation violations, in the order they are
// registered: V(TypeName, unit, message, help text). The type name becomes
// "validation.<TypeName>"; the help text speaks to users of keltoctl and may
// span several lines.
#pragma once

// clang-format off
#define KELTO_VALIDATION_VIOLATIONS(V) \
  V(UserMayNotDeleteSelfRole, "access", \
    "User can not delete it's own role in an organization", \
    "You can not delete your own role in an organization. Ask another Owner to delete your role.") \
  V(UserMayNotUpdateSelfRole, "access", \
    "User can not update it's own role in an organization", \
    "You can not update your own role in an organization. Ask another Admin or Owner to update your role.") \
  V(ClusterHasEnabledConfigs, "cluster", \
    "Cluster still has enabled configs", \
    "This cluster still has enabled configs.\n" \
    "Use \"keltoctl cluster disable CLUSTER_NAME --trust-domain TD_NAME\".") \
  V(ClusterHasRosterIntegrations, "cluster", \
    "Cluster has Roster integrations bound to it", \
    "This cluster has Roster integrations bound to it.\n" \
    "Use \"keltoctl roster integration list\" to find them, then\n" \
    "\"keltoctl roster integration delete INTEGRATION_NAME\" for each one.") \
  V(ClusterConfigStillEnabled, "cluster", \
    "Cluster config still enabled", \
    "This config must be disabled before it can be deleted.\n" \
    "Use \"keltoctl cluster config disable CLUSTER_NAME --config-id CONFIG_ID\".") \
  V(ClusterConfigRecentlyUsed, "cluster", \
    "Cluster config was used recently", \
    "This config was used recently, so agents may still depend on it.\n" \
    "Make sure no agents use this config, then retry once it has been idle long enough.\n" \
    "Use \"keltoctl cluster config list CLUSTER_NAME --trust-domain TD_NAME\" to see when each config was last used.") \
  V(ClusterConfigTooManyKeys, "cluster", \
    "Cluster config has too many keys", \
    "This cluster already has the maximum number of configs (10). " \
    "An existing config must be deleted before a new one can be created.\n" \
    "Use \"keltoctl cluster config list CLUSTER_NAME --trust-domain TD_NAME\" to view configs, " \
    "then \"keltoctl cluster config delete CLUSTER_NAME --config-id CONFIG_ID\" to delete one.") \
  V(DeletionProtection, "deletion_protection", \
    "Force delete is disabled by deletion protection", \
    "Deletion protection is enabled, so force delete is disabled.") \
  V(DevIDOIDCConfigInUse, "devid", \
    "Dev ID OIDC config in use by one or more policies", \
    "This dev identity OIDC config is in use by one or more policies.") \
  V(DevIDPolicyInUse, "devid", \
    "Policy in use by one or more trust domains", \
    "This policy is in use by one or more trust domains. Disable the policy in all trust domains using it before " \
    "deleting.") \
  V(UnifiedAccessPolicyAlreadyEnabled, "devid", \
    "Unified access policy already enabled for trust domain", \
    "Unified access policy is already enabled for the trust domain.") \
  V(UnifiedAccessPolicyNotEnabled, "devid", \
    "Unified access policy not enabled for trust domain", \
    "Unified access policy is not enabled for the trust domain.") \
  V(UnifiedAccessNotEnabled, "devid", \
    "Unified access not enabled for trust domain", \
    "Unified access is not enabled for the trust domain.") \
  V(RealmHasAssociatedClusters, "realm", \
    "Realm still has associated clusters", \
    "This realm still has associated clusters; delete all clusters before trying again.") \
  V(TrustDomainKeyOperationsKELTOHosted, "trust_domain", \
    "Trust domain keys management not supported for KELTO-managed trust domains", \
    "Trust domain keys management not supported for KELTO-managed trust domains") \
  V(TrustDomainInUse, "trust_domain", \
    "Trust domain has clusters or node-groups in use", \
    "Trust domain has clusters or node-groups in use; delete all clusters and node-groups before trying again.") \
  V(TrustDomainHasRealms, "trust_domain", \
    "Trust domain has realms associated with it", \
    "Trust domain has realms associated with it; delete all realms before trying again.") \
  V(ActiveKeysExist, "trust_domain", \
    "Trust domain deployment has active keys", \
    "Trust domain deployment has active keys; disable them before trying again.") \
  V(LastDeploymentWithClusters, "trust_domain", \
    "Trust domain deployment is the last one serving the trust domain's clusters", \
    "This is the trust domain's last deployment, and the agents of its clusters need a server to get SVIDs from.\n" \
    "Delete the trust domain's clusters first, or create another deployment and move the agents to it.") \
  V(TrustDomainDeploymentRecentlyUsed, "trust_domain", \
    "Trust domain deployment was used recently", \
    "This deployment's servers are running or issued SVIDs recently, so workloads may still depend on it.\n" \
    "Move its agents to another deployment and stop its servers, then retry once it has been idle long enough.") \
  V(KeyActive, "trust_domain", \
    "Trust domain deployment key is active", \
    "Trust domain deployment key is active; disable it before trying again.")
// clang-format on

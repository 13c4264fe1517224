/*
 * Checks the violations, the name patterns and the statistics tables against literals written out
 * a second time, so a change to any of them must be repeated here on purpose. Most checks walk a
 * local table of cases in a loop, adding a trace that names the row, because the rows share the
 * same assertion lines. The violation tests split the work: one pins types, messages and lookup by
 * type, the other pins the help texts. The pattern and statistics tests pair accepted inputs with
 * near misses, so both a wider and a narrower rule fails.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>

#include "agent/internal/validations/patterns.h"
#include "agent/internal/validations/statistics.h"
#include "agent/internal/validations/violations.h"

namespace kelto::validations {
namespace {

namespace stats = com::kelto::api::v1::statistics;

// Compares both ways: each listed violation must be found in the registry, and the registry must
// hold no more than the list. Adding a violation therefore needs a new row and a new count in the
// checks below.
TEST(Violations, RegistryHoldsTheTwentyOneUnderTheirFullTypes) {
  InitOrDie();
  struct Case {
    // Held by reference, so a row does not copy the violation it names.
    const Violation& v;
    const char* type;
    const char* message;
  };
  // The full list, so that a typo in a type or a message shows here.
  const Case cases[] = {
      {UserMayNotDeleteSelfRole(), "validation.UserMayNotDeleteSelfRole",
       "User can not delete it's own role in an organization"},
      {UserMayNotUpdateSelfRole(), "validation.UserMayNotUpdateSelfRole",
       "User can not update it's own role in an organization"},
      {ClusterHasEnabledConfigs(), "validation.ClusterHasEnabledConfigs", "Cluster still has enabled configs"},
      {ClusterHasRosterIntegrations(), "validation.ClusterHasRosterIntegrations",
       "Cluster has Roster integrations bound to it"},
      {ClusterConfigStillEnabled(), "validation.ClusterConfigStillEnabled", "Cluster config still enabled"},
      {ClusterConfigRecentlyUsed(), "validation.ClusterConfigRecentlyUsed", "Cluster config was used recently"},
      {ClusterConfigTooManyKeys(), "validation.ClusterConfigTooManyKeys", "Cluster config has too many keys"},
      {DeletionProtection(), "validation.DeletionProtection", "Force delete is disabled by deletion protection"},
      {DevIDOIDCConfigInUse(), "validation.DevIDOIDCConfigInUse", "Dev ID OIDC config in use by one or more policies"},
      {DevIDPolicyInUse(), "validation.DevIDPolicyInUse", "Policy in use by one or more trust domains"},
      {UnifiedAccessPolicyAlreadyEnabled(), "validation.UnifiedAccessPolicyAlreadyEnabled",
       "Unified access policy already enabled for trust domain"},
      {UnifiedAccessPolicyNotEnabled(), "validation.UnifiedAccessPolicyNotEnabled",
       "Unified access policy not enabled for trust domain"},
      {UnifiedAccessNotEnabled(), "validation.UnifiedAccessNotEnabled", "Unified access not enabled for trust domain"},
      {RealmHasAssociatedClusters(), "validation.RealmHasAssociatedClusters", "Realm still has associated clusters"},
      {TrustDomainKeyOperationsKELTOHosted(), "validation.TrustDomainKeyOperationsKELTOHosted",
       "Trust domain keys management not supported for KELTO-managed trust domains"},
      {TrustDomainInUse(), "validation.TrustDomainInUse", "Trust domain has clusters or node-groups in use"},
      {TrustDomainHasRealms(), "validation.TrustDomainHasRealms", "Trust domain has realms associated with it"},
      {ActiveKeysExist(), "validation.ActiveKeysExist", "Trust domain deployment has active keys"},
      {LastDeploymentWithClusters(), "validation.LastDeploymentWithClusters",
       "Trust domain deployment is the last one serving the trust domain's clusters"},
      {TrustDomainDeploymentRecentlyUsed(), "validation.TrustDomainDeploymentRecentlyUsed",
       "Trust domain deployment was used recently"},
      {KeyActive(), "validation.KeyActive", "Trust domain deployment key is active"},
  };
  // Guards the list itself: a row dropped by mistake would otherwise just go unchecked. It is an
  // ASSERT, so a list of the wrong length ends the test before the loop.
  ASSERT_EQ(std::size(cases), 21u);
  // Catches a violation that is registered but has no row: with 22 registered and 21 listed, every
  // row would still pass and only this line would fail.
  EXPECT_EQ(ViolationRegistry().size(), 21u);
  std::set<std::string> types;
  for (const Case& c : cases) {
    // Adds the type to each failure message, since the line number alone does not tell which row
    // failed.
    SCOPED_TRACE(c.type);
    EXPECT_EQ(c.v.Type(), c.type);
    EXPECT_EQ(c.v.Message(), c.message);
    // Only asks that a help text exists; its wording is pinned by HelpTextsAreExact.
    EXPECT_FALSE(c.v.CLIHelpMessage().empty());
    const Violation* found = FindViolation(c.type);
    // Must be an ASSERT, because the next check dereferences the pointer. A failure here leaves
    // the test, so later rows are not looked at.
    ASSERT_NE(found, nullptr);
    // Compares the violations by their own equality rather than by address, so the lookup need not
    // return the very object the accessor gives.
    EXPECT_EQ(*found, c.v);
    types.insert(c.v.Type());
  }
  // The set drops repeats, so a type used by two violations would leave fewer than 21 entries
  // here.
  EXPECT_EQ(types.size(), 21u);
  // Lookup takes the full type: neither the bare name nor the bare prefix may find anything, which
  // rules out suffix and prefix matching.
  EXPECT_EQ(FindViolation("DeletionProtection"), nullptr);
  EXPECT_EQ(FindViolation("validation."), nullptr);
}

// Every help text, written out again; the multi-line ones keep their line
// breaks and embedded quotes.
TEST(Violations, HelpTextsAreExact) {
  // The one violation whose help text is the same as its message. The message is pinned as a
  // literal in the registry test, so comparing the two is enough to pin the help text as well.
  EXPECT_EQ(TrustDomainKeyOperationsKELTOHosted().CLIHelpMessage(), TrustDomainKeyOperationsKELTOHosted().Message());
  // Adjacent literals are joined by the compiler, so a line break in the text comes from "\n"
  // alone and not from how the source is wrapped. CLUSTER_NAME and TD_NAME are part of the text,
  // for the user to replace.
  EXPECT_EQ(ClusterHasEnabledConfigs().CLIHelpMessage(),
            "This cluster still has enabled configs.\n"
            "Use \"keltoctl cluster disable CLUSTER_NAME --trust-domain TD_NAME\".");
  EXPECT_EQ(ClusterHasRosterIntegrations().CLIHelpMessage(),
            "This cluster has Roster integrations bound to it.\n"
            "Use \"keltoctl roster integration list\" to find them, then\n"
            "\"keltoctl roster integration delete INTEGRATION_NAME\" for each one.");
  // The 10 is plain text and is not formatted from a constant, so a new limit means editing the
  // table and this literal. The text has two line breaks although the source wraps elsewhere.
  EXPECT_EQ(ClusterConfigTooManyKeys().CLIHelpMessage(),
            "This cluster already has the maximum number of configs (10). An existing config must be deleted before a "
            "new one can be created.\nUse \"keltoctl cluster config list CLUSTER_NAME --trust-domain TD_NAME\" to view "
            "configs, then \"keltoctl cluster config delete CLUSTER_NAME --config-id CONFIG_ID\" to delete one.");
  EXPECT_EQ(UserMayNotDeleteSelfRole().CLIHelpMessage(),
            "You can not delete your own role in an organization. Ask another Owner to delete your role.");
  EXPECT_EQ(UserMayNotUpdateSelfRole().CLIHelpMessage(),
            "You can not update your own role in an organization. Ask another Admin or Owner to update your role.");
  EXPECT_EQ(DeletionProtection().CLIHelpMessage(), "Deletion protection is enabled, so force delete is disabled.");
  EXPECT_EQ(DevIDOIDCConfigInUse().CLIHelpMessage(),
            "This dev identity OIDC config is in use by one or more policies.");
  EXPECT_EQ(UnifiedAccessPolicyAlreadyEnabled().CLIHelpMessage(),
            "Unified access policy is already enabled for the trust domain.");
  EXPECT_EQ(UnifiedAccessPolicyNotEnabled().CLIHelpMessage(),
            "Unified access policy is not enabled for the trust domain.");
  EXPECT_EQ(UnifiedAccessNotEnabled().CLIHelpMessage(), "Unified access is not enabled for the trust domain.");
  EXPECT_EQ(RealmHasAssociatedClusters().CLIHelpMessage(),
            "This realm still has associated clusters; delete all clusters before trying again.");
  EXPECT_EQ(
      TrustDomainInUse().CLIHelpMessage(),
      "Trust domain has clusters or node-groups in use; delete all clusters and node-groups before trying again.");
  EXPECT_EQ(TrustDomainHasRealms().CLIHelpMessage(),
            "Trust domain has realms associated with it; delete all realms before trying again.");
  EXPECT_EQ(ActiveKeysExist().CLIHelpMessage(),
            "Trust domain deployment has active keys; disable them before trying again.");
  EXPECT_EQ(
      TrustDomainDeploymentRecentlyUsed().CLIHelpMessage(),
      "This deployment's servers are running or issued SVIDs recently, so workloads may still depend on it.\n"
      "Move its agents to another deployment and stop its servers, then retry once it has been idle long enough.");
  EXPECT_EQ(KeyActive().CLIHelpMessage(), "Trust domain deployment key is active; disable it before trying again.");
  EXPECT_EQ(ClusterConfigStillEnabled().CLIHelpMessage(),
            "This config must be disabled before it can be deleted.\n"
            "Use \"keltoctl cluster config disable CLUSTER_NAME --config-id CONFIG_ID\".");
  EXPECT_EQ(DevIDPolicyInUse().CLIHelpMessage(),
            "This policy is in use by one or more trust domains. Disable the policy in all trust domains using it "
            "before deleting.");
  // Wrapped differently from the table, where the literal ends right after the line break; only
  // the joined text is compared.
  EXPECT_EQ(LastDeploymentWithClusters().CLIHelpMessage(),
            "This is the trust domain's last deployment, and the agents of its clusters need a server to get SVIDs "
            "from.\nDelete the trust domain's clusters first, or create another deployment and move the agents to "
            "it.");
  // Three lines of text: the last source break, before "used.", falls inside the third line and
  // adds no line feed.
  EXPECT_EQ(ClusterConfigRecentlyUsed().CLIHelpMessage(),
            "This config was used recently, so agents may still depend on it.\n"
            "Make sure no agents use this config, then retry once it has been idle long enough.\n"
            "Use \"keltoctl cluster config list CLUSTER_NAME --trust-domain TD_NAME\" to see when each config was last "
            "used.");
}

// Inputs where RE2 parts ways with other dialects are marked: PCRE's "$"
// also matches before a final line feed, and PCRE and ECMAScript count the
// vertical tab (and ECMAScript the no-break space) as white space; RE2 does
// neither.
TEST(Patterns, MatchTheWholeTextInRE2Terms) {
  struct Case {
    // The accessors return references to patterns that live until the process ends, and RE2
    // objects can not be copied.
    const re2::RE2& re;
    std::string text;
    bool want;
  };
  // Rows are grouped by pattern. For scanner names, "a-b-c9" matches as "a", then "-b-c", then the
  // closing "9", while "scan-" fails because the optional tail must end in a letter or digit. A
  // single "-" is a valid organization ID, since that pattern has no rule for the first or last
  // character. "https:" fails because at least one character must follow the colon. "\xc3\xa9" is
  // the UTF-8 form of an accented e, which the ASCII ranges leave out.
  const Case cases[] = {
      {JWTCustomizationTemplatePattern(), "_", true},
      {JWTCustomizationTemplatePattern(), "claim_1", true},
      {JWTCustomizationTemplatePattern(), "Sub", true},
      {JWTCustomizationTemplatePattern(), "1claim", false},
      {JWTCustomizationTemplatePattern(), "a-b", false},
      {JWTCustomizationTemplatePattern(), "", false},
      {JWTCustomizationTemplatePattern(), "\xc3\xa9t\xc3\xa9", false},
      {JWTCustomizationTemplatePattern(), "abc\n", false},  // PCRE accepts
      {OAuthResourcePattern(), "https://api.example.com/v1", true},
      {OAuthResourcePattern(), "urn:example:resource", true},
      {OAuthResourcePattern(), "a+b.c-d:e", true},
      {OAuthResourcePattern(), "https://x\vy", true},        // PCRE and ECMAScript refuse
      {OAuthResourcePattern(), "https://x\xc2\xa0y", true},  // ECMAScript refuses
      {OAuthResourcePattern(), "https://x\n", false},        // PCRE accepts
      {OAuthResourcePattern(), "https://example.com/#frag", false},
      {OAuthResourcePattern(), "https://x y", false},
      {OAuthResourcePattern(), "https://x\ty", false},
      {OAuthResourcePattern(), "https://x\fy", false},
      {OAuthResourcePattern(), "https:", false},
      {OAuthResourcePattern(), "1http://x", false},
      {OAuthResourcePattern(), "/relative/path", false},
      {OrgIDPattern(), "acme-1", true},
      {OrgIDPattern(), "-", true},
      {OrgIDPattern(), "Acme", false},
      {OrgIDPattern(), "", false},
      {OrgIDPattern(), "acme\n", false},  // PCRE accepts
      {OrgIDPattern(), "acme_1", false},
      {ScannerNamePattern(), "a", true},
      {ScannerNamePattern(), "scan-1", true},
      {ScannerNamePattern(), "a-b-c9", true},
      {ScannerNamePattern(), "scan-", false},
      {ScannerNamePattern(), "1scan", false},
      {ScannerNamePattern(), "Scan", false},
      {ScannerNamePattern(), "", false},
      {ScannerNamePattern(), "scan\n", false},  // PCRE accepts
  };
  for (const Case& c : cases) {
    // Names both pattern and text, because the same text, such as the empty one, is tried on
    // several patterns.
    SCOPED_TRACE(c.re.pattern() + " on " + c.text);
    // PartialMatch leaves the anchoring to the pattern, so a lost anchor shows: without "^",
    // "1claim" would match from "claim" on. FullMatch would hide that.
    EXPECT_EQ(re2::RE2::PartialMatch(c.text, c.re), c.want);
  }
}

// Covers the issuer names under both kinds of key, then the filter fields with their permitted
// values.
TEST(Statistics, IssuerTypeNamesAndFilterVocabulary) {
  EXPECT_EQ(IssuerTypeNames().size(), 3u);
  EXPECT_EQ(IssuerTypeNames().at(stats::ISSUER_TYPE_CLUSTER), "cluster");
  EXPECT_EQ(IssuerTypeNames().at(stats::ISSUER_TYPE_SERVERLESS), "serverless");
  // The unspecified value must be absent rather than mapped to an empty name, so callers can tell
  // it apart by lookup.
  EXPECT_FALSE(IssuerTypeNames().contains(stats::ISSUER_TYPE_UNSPECIFIED));
  // Keys are the enum value names as protobuf spells them, so renaming a value in the proto file
  // breaks this lookup.
  EXPECT_EQ(IssuerTypeNamesByEnumName().at("ISSUER_TYPE_DEVELOPER_ID"), "developer-identity");
  EXPECT_FALSE(IssuerTypeNamesByEnumName().contains("ISSUER_TYPE_UNSPECIFIED"));

  const auto& fields = SVIDIssuedFilterFields();
  // Nine fields that take any value plus three with a fixed set: issuer_type, type and svid_type.
  EXPECT_EQ(fields.size(), 12u);
  // nullopt: the field has no entry; otherwise whether the value is accepted.
  auto accepts = [&](const char* field, const char* value) -> std::optional<bool> {
    auto it = fields.find(field);
    if (it == fields.end()) return std::nullopt;
    // An empty optional means no restriction, so it is tested before the set is read. "agent_id"
    // has no set and yields true for any text; "type" has one, so "X509" yields true and "Jwt"
    // false.
    return !it->second || it->second->contains(value);
  };
  struct Case {
    const char* field;
    const char* value;
    std::optional<bool> want;
  };
  // Values are matched exactly: the sets list an all-lower and an all-upper spelling, so "jwt"
  // passes and the mixed "Jwt" does not. Issuer types go by their lower-case names and not by enum
  // names. Field names are case-sensitive too, so "SPIFFE_ID" is an unknown field, and an empty
  // value is fine where no set applies.
  const Case cases[] = {
      {"type", "X509", true},
      {"type", "x509", true},
      {"type", "X.509", false},
      {"type", "Jwt", false},
      {"svid_type", "WIT", true},
      {"svid_type", "wit", true},
      {"svid_type", "jwt-svid", false},
      {"issuer_type", "developer-identity", true},
      {"issuer_type", "cluster", true},
      {"issuer_type", "serverless", true},
      {"issuer_type", "ISSUER_TYPE_DEVELOPER_ID", false},
      {"agent_id", "anything at all", true},
      {"spiffe_id", "", true},
      {"event_id", "e-1", true},
      {"issuer", "x", std::nullopt},
      {"SPIFFE_ID", "x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.value);
    // Compares optionals, so an unknown field (nullopt) is not mistaken for a refused value
    // (false).
    EXPECT_EQ(accepts(c.field, c.value), c.want);
  }
}

}  // namespace
}  // namespace kelto::validations

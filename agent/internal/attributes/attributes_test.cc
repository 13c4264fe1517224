/*
 * Checks the expanded catalog from two sides. The first tests walk every entry as data and compare
 * counts, round trips and method names with rules stated independently of the macros. The later
 * ones call real builders and name checks with chosen values and compare the printed or parsed
 * results. A change to the catalog table usually needs a matching change to the expected counts
 * here.
 */
#include "agent/internal/attributes/attributes.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kelto::attributes {
namespace {

using attribute::Attribute;
using attribute::Name;
using attribute::Origin;

// ParseName's result converts to false on success, hence EXPECT_FALSE. A failed parse is reported
// with its text, but the test goes on with whatever n holds.
Name Parse(std::string_view text) {
  Name n;
  EXPECT_FALSE(attribute::ParseName(text, &n)) << text;
  return n;
}

TEST(Catalog, BuildersAndNameCounts) {
  // Each builder maps to its first segment and its number of names. Adding, removing or renaming a
  // table row has to be repeated here, which makes such a change deliberate.
  const std::map<std::string, std::pair<std::string, size_t>> want = {
      {"BuildAWSIIDBuilder", {"aws_iid", 9}},
      {"BuildAWSTokenBuilder", {"aws_token", 6}},
      {"BuildAgentBuilder", {"agent", 1}},
      {"BuildAzureIMDSBuilder", {"azure_imds", 11}},
      {"BuildAzureMSIBuilder", {"azure_msi", 6}},
      {"BuildCustomJWTBuilder", {"custom_jwt", 1}},
      {"BuildGCPAgentIdentityBuilder", {"gcp_agent_identity", 6}},
      {"BuildGCPIITBuilder", {"gcp_iit", 10}},
      {"BuildHTTPDNSBuilder", {"http_dns", 2}},
      {"BuildKerberosBuilder", {"kerberos", 7}},
      {"BuildLegacyProviderBuilder", {"provider", 4}},
      {"BuildSSHPoPBuilder", {"ssh_pop", 7}},
      {"BuildStaticKeyBuilder", {"static_key", 1}},
      {"BuildTpmDevIDBuilder", {"tpm_devid", 9}},
      {"BuildTpmEkBuilder", {"tpm_ek", 5}},
      {"BuildX509PopBuilder", {"x509_pop", 4}},
      {"BuildCustomBuilder", {"custom", 1}},
      {"BuildDockerBuilder", {"docker", 11}},
      {"BuildJWTBuilder", {"jwt", 1}},
      {"BuildKubernetesBuilder", {"kubernetes", 29}},
      {"BuildLinuxBuilder", {"linux", 8}},
      {"BuildSystemDBuilder", {"systemd", 4}},
  };
  std::map<std::string, std::pair<std::string, size_t>> got;
  size_t agent = 0;
  for (const auto& b : internal::Catalog()) {
    got[std::string(b.builder)] = {std::string(b.first), b.entries.size()};
    if (!b.workload) ++agent;
    // No name appears twice, and every name fits its checks.
    std::set<std::string> texts;
    // The set is new for each builder, so uniqueness is checked within one origin only.
    for (const auto& e : b.entries) {
      // The dot in "x.y" shows that a variable is one segment: were it split in two, the size test
      // in NameMatches would fail.
      const Name n = internal::MakeName(b.first, e, "x.y");
      EXPECT_TRUE(texts.insert(n.String()).second) << n;
      EXPECT_TRUE(internal::NameMatches(b.first, e, n)) << n;
      // This works in both directions: each agent name must be accepted, and each workload name
      // refused. It would fail if a workload origin and an agent method came to share a name.
      EXPECT_EQ(IsValidAgentAttribute(n), !b.workload) << n;
      // MakeName puts the same text in every variable segment, so a second one could not be given
      // its own value.
      EXPECT_LE(e.Variables(), 1u) << n;
    }
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(agent, 16u);
}

// Method names are the fixed segments after the first, each in capitalised
// camel case, joined by '_'; a variable segment in the middle leaves a
// doubled '_', one at the end becomes the first argument.
TEST(Catalog, MethodNamesFollowTheSegments) {
  // An underscore is dropped and raises the next letter: "supp_group" becomes "SuppGroup", and
  // "sha256" becomes "Sha256".
  auto camel = [](std::string_view seg) {
    std::string out;
    bool up = true;
    for (char c : seg) {
      if (c == '_') {
        up = true;
        continue;
      }
      out.push_back(up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
      up = false;
    }
    return out;
  };
  for (const auto& b : internal::Catalog()) {
    // Agent entries carry an empty method text, so there is nothing to compare.
    if (!b.workload) continue;
    for (const auto& e : b.entries) {
      std::vector<std::string> parts;
      // A variable becomes an empty part, which yields the doubled underscore on joining: Pod,
      // Container, empty, Image, Id gives Pod_Container__Image_Id.
      for (size_t i = 0; i < e.size; ++i) parts.push_back(e.rest[i].variable ? "" : camel(e.rest[i].text));
      // A variable at the end is removed before joining, so Pod, Label, empty gives Pod_Label
      // without a trailing underscore.
      if (!parts.empty() && parts.back().empty()) parts.pop_back();
      std::string want;
      for (size_t i = 0; i < parts.size(); ++i) want += (i ? "_" : "") + parts[i];
      // The name is a lone variable, so removing it leaves no parts to join.
      if (want.empty()) want = "Attribute";  // custom's one name
      EXPECT_EQ(e.method, want) << b.builder;
    }
  }
}

TEST(Catalog, WorkloadBuildersMakeCompleteAttributes) {
  const Origin linux("linux");
  EXPECT_EQ(BuildLinuxBuilder(linux).User_Id(0).String(), R"(linux:linux.user.id="0")");
  // The largest uint32_t must print as unsigned decimal, not as -1.
  EXPECT_EQ(BuildLinuxBuilder(linux).User_Id(4294967295u).value, "4294967295");
  EXPECT_EQ(BuildLinuxBuilder(linux).SuppGroup_Id(27).String(), R"(linux:linux.supp_group.id="27")");
  EXPECT_EQ(BuildLinuxBuilder(linux).Binary_Sha256("ab").String(), R"(linux:linux.binary.sha256="ab")");

  const BuildKubernetesBuilder k8s(Origin("kubernetes"));
  const Attribute label = k8s.Pod_Label("app.kubernetes.io/name", "web");
  // The dots and the slash in the label key don't split it: the segments are kubernetes, pod,
  // label and the key.
  EXPECT_EQ(label.name.size(), 4u);
  EXPECT_EQ(label.String(), R"(kubernetes:kubernetes.pod.label."app.kubernetes.io/name"="web")");
  // The first argument fills the variable in the middle of the name, and the fixed segments follow
  // it.
  EXPECT_EQ(k8s.Pod_Container__Image_Id("web", "sha256:1").name,
            (Name{"kubernetes", "pod", "container", "web", "image", "id"}));
  EXPECT_EQ(k8s.Pod_InitImageCount(0).value, "0");
  // The largest uint64_t would be cut short if the method's Kind were Uint32.
  EXPECT_EQ(k8s.Image_Signature_LogIndex(18446744073709551615u).value, "18446744073709551615");
  EXPECT_EQ(k8s.Image_Signature_IntegratedTime(1700000000).String(),
            R"(kubernetes:kubernetes.image.signature.integrated_time="1700000000")");

  const BuildDockerBuilder docker(Origin("docker"));
  EXPECT_EQ(docker.Container_Env("PATH", "/bin").String(), R"(docker:docker.container.env.PATH="/bin")");
  // Comparing with a parsed name ties the builder's segments to the written form.
  EXPECT_EQ(docker.Image_Signature_LogIndex(7).name, Parse("docker.image.signature.log_index"));

  EXPECT_EQ(BuildJWTBuilder(Origin("jwt")).Claim("address.city", "Oslo").String(),
            R"(jwt:jwt.claim."address.city"="Oslo")");
  // An empty key still counts as a segment and prints as a pair of quotes.
  EXPECT_EQ(BuildCustomBuilder(Origin("custom")).Attribute("", "v").String(), R"(custom:custom.""="v")");
  EXPECT_EQ(BuildSystemDBuilder(Origin("systemd")).InvocationId("abc").String(),
            R"(systemd:systemd.invocation_id="abc")");

  // The origin is the builder's; the first segment is the catalog's.
  const Attribute other = BuildLinuxBuilder(Origin("other")).User_Name("root");
  // Build takes the origin and the first segment as separate arguments, so an origin called
  // "other" leaves the name starting with "linux".
  EXPECT_EQ(other.origin, Origin("other"));
  EXPECT_EQ(other.name, (Name{"linux", "user", "name"}));
}

TEST(Catalog, AgentNames) {
  // The accepted names include variable segments that are quoted, dotted or empty. The refused
  // ones are too short, too long, from a workload origin, or differ in spelling or letter case.
  // The quoted tag "a.b" gives five segments and matches, while the unquoted tag.a.b gives six and
  // doesn't.
  const struct {
    const char* name;
    bool want;
  } cases[] = {
      {"aws_iid.iam.role", true},
      {"custom_jwt.sub", true},
      {"x509_pop.san.anything", true},
      {"agent.id", true},
      {R"(aws_iid.ec2.instance.tag."a.b")", true},
      {R"(aws_iid.ec2.instance.tag."")", true},
      {"provider.aws.tags.team", true},
      {"tpm_devid.ek.public_hash", true},
      {"aws_iid.iam", false},
      {"aws_iid.ec2.instance", false},
      {"aws_iid.ec2.instance.tag.a.b", false},
      {"agent.name", false},
      {"linux.user.id", false},
      {"custom_jwt", false},
      {"custom_jwt.a.b", false},
      {"x509pop.serial_number", false},
      {"AGENT.id", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidAgentAttribute(Parse(c.name)), c.want) << c.name;
  // A name with no segments must be refused before its first segment is read.
  EXPECT_FALSE(IsValidAgentAttribute(Name{}));

  // Produces consults only its own builder's entries. Both AWS methods list account.id, so the
  // first segment alone decides between these two results.
  EXPECT_TRUE(BuildAWSIIDBuilder().Produces(Parse("aws_iid.account.id")));
  EXPECT_FALSE(BuildAWSTokenBuilder().Produces(Parse("aws_iid.account.id")));
  EXPECT_TRUE(BuildX509PopBuilder().Produces(Parse("x509_pop.subject.common_name")));
  EXPECT_TRUE(BuildHTTPDNSBuilder().Produces(Parse("http_dns.port")));

  // Usable where a name check is expected as a function value.
  bool (*check)(const Name&) = IsValidAgentAttribute;
  // The assignment above also pins the signature: an extra parameter, even with a default, would
  // stop it compiling.
  EXPECT_TRUE(check(Parse("static_key.name")));
}

}  // namespace
}  // namespace kelto::attributes

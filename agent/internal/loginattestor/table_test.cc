#include "agent/internal/loginattestor/table.h"

#include <gtest/gtest.h>

#include <set>

#include "common/telemetry/exposition.h"
#include "common/telemetry/telemetry.h"
#include "protos/agent/v1/sessionapi/api.pb.h"

namespace kelto::loginattestor {
namespace {

using nlohmann::json;

// Driven by the list of known types rather than by the table, so a newly registered name that is
// neither in the map below nor set aside must come back as unsupported.
TEST(RegistryTest, BuildsTheTypesItHasAndRefusesTheRest) {
  Registry reg(xlog::NewNop(), tpmprovider::NewProvider());
  // Types the agent builds here, with settings that construct; every other
  // known name, and unknown ones, are unsupported.
  const std::map<std::string, json> built = {
      {"static_key", {{"privateKeyPath", "/k"}}},
      {"custom_jwt", {{"tokenPath", "/t"}}},
      {"ssh_pop", json::object()},
      // Settings are not read: unknown keys pass.
      {"k8s_token", {{"anything", 1}}},
      // Reads no file until the first proof.
      {"kerberos", {{"spn", "kelto/central.example"}}},
      {"aws_iid", {{"region", "us-east-1"}, {"retries", 3}}},
      {"gcp_iit", json::object()},
      {"aws_token", {{"Audience", "a"}}},
      {"azure_imds", {{"tenant_domain", "example.org"}}},
      {"azure_msi", json::object()},
      {"tpm_ek", {{"anything", 1}}},
  };
  for (std::string_view name : attestortype::KnownTypes()) {
    if (name == "x509pop") continue;  // needs existing files; its own test
    std::shared_ptr<loginattestor::LoginAttestor> out;
    auto it = built.find(std::string(name));
    // Their rows are wired by their own packages; whether built or not is
    // theirs to test.
    const bool elsewhere = name == "extension" || name == "http_dns" || name == "tpm_devid";
    // Types without an entry in the map are tried with empty settings.
    xerrors::Error err =
        reg.NewAttestor(attestortype::Type(std::string(name)), it == built.end() ? json::object() : it->second, &out);
    if (it != built.end()) {
      ASSERT_FALSE(err) << name << ": " << err.Message();
      // The decorator has to report the type of the attestor inside it.
      EXPECT_EQ(out->Type().String(), name);
    } else if (!elsewhere) {
      ASSERT_TRUE(err) << name;
      EXPECT_EQ(err.Message(), "unsupported attestor type: " + std::string(name));
      // A refused type must leave the caller's pointer untouched.
      EXPECT_EQ(out, nullptr);
    }
  }
  std::shared_ptr<loginattestor::LoginAttestor> out;
  // A name outside the known types gets the same message as a known type that has no row.
  EXPECT_EQ(reg.NewAttestor(attestortype::Type("nope"), json::object(), &out).Message(),
            "unsupported attestor type: nope");
}

TEST(RegistryTest, ConstructorErrorsPassUnchanged) {
  Registry reg(xlog::NewNop(), tpmprovider::NewProvider());
  std::shared_ptr<loginattestor::LoginAttestor> out;
  // The text is the one the static key constructor gives when called directly; the registry adds
  // no prefix of its own.
  EXPECT_EQ(reg.NewAttestor(attestortype::Type("static_key"), {{"privateKeyPath", "/k"}, {"bogus", 1}}, &out).Message(),
            "parse config: decoding failed due to the following error(s):\n\n'config' has invalid keys: bogus");
  // An empty Deps has neither logger nor provider. For tpm_ek the missing logger is the error
  // expected, although the provider is missing too.
  Registry no_log(Deps{});
  EXPECT_EQ(no_log.NewAttestor(attestortype::Type("ssh_pop"), json::object(), &out).Message(), "logger is required");
  EXPECT_EQ(no_log.NewAttestor(attestortype::Type("tpm_ek"), json::object(), &out).Message(), "logger is required");
}

// Two attestors of one type are built and each is used once: a for a proof, b for a challenge.
// Their calls land in separate families under the same type label, so each expected sample is 1.
TEST(RegistryTest, AttestorsAreCountedUnderTheAttestationFamilies) {
  Registry reg(xlog::NewNop(), tpmprovider::NewProvider());
  std::shared_ptr<loginattestor::LoginAttestor> a, b;
  ASSERT_FALSE(reg.NewAttestor(attestortype::Type("k8s_token"), json::object(), &a));
  // A second attestor reuses the families the first registered.
  ASSERT_FALSE(reg.NewAttestor(attestortype::Type("k8s_token"), json::object(), &b));
  com::kelto::agent::v1::session::Proof p;
  EXPECT_TRUE(a->ProvideProof(xcontext::Context::Background(), &p));  // no token file here
  com::kelto::agent::v1::session::ChallengeResponse r;
  // The empty challenge must be refused. Failures are enough here, since the decorator counts them
  // as well.
  EXPECT_TRUE(b->RespondToChallenge(xcontext::Context::Background(), {}, &r));
  // Renders the process-wide registry as text. A line passed to the callback fails the test.
  const std::string text = telemetry::ServeMetrics(*telemetry::Registerer(), "", "", [](const std::string& line) {
                             ADD_FAILURE() << line;
                           }).body;
  for (const char* want : {
           R"(kelto_attestation_agent_proof{attestor_type="k8s_token",outcome="failed"} 1)",
           R"(kelto_attestation_agent_proof_total{status_code="ok",svid_type="k8s_token"} 1)",
           R"(kelto_attestation_agent_proof_duration_seconds_count{status_code="ok",svid_type="k8s_token"} 1)",
           R"(kelto_attestation_agent_challenge{attestor_type="k8s_token",outcome="failed"} 1)",
           R"(kelto_attestation_agent_challenge_total{status_code="ok",svid_type="k8s_token"} 1)",
           "# HELP kelto_attestation_agent_proof Agent attestation outcomes, agent-side",
       }) {
    // Searches for parts of the output, since the same registry may hold other families; the whole
    // text is printed when one is not found.
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
}

}  // namespace
}  // namespace kelto::loginattestor

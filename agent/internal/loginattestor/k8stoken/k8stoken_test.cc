/*
 * Runs the attestor against a real temporary file that is rewritten, emptied and removed between
 * calls on the same object, which also shows that the content is not cached. The last test uses
 * the default path.
 */
#include "agent/internal/loginattestor/k8stoken/k8stoken.h"

#include <gtest/gtest.h>

#include "protos/agent/v1/sessionapi/api.pb.h"
#include "tests/testutil/tempdir.h"

namespace kelto::k8stoken {
namespace {

namespace session = ::com::kelto::agent::v1::session;

TEST(K8sTokenTest, SendsTheFileUnchanged) {
  testutil::TempDir dir("k8stoken");
  const std::string path = dir.path() + "/token";
  auto a = New(path);
  EXPECT_EQ(a->Type().String(), "k8s_token");
  session::Proof p;
  // The leading space and trailing newline are there to catch trimming.
  testutil::WriteFile(path, " header.payload.sig\n");
  ASSERT_FALSE(a->ProvideProof(xcontext::Context::Background(), &p));
  EXPECT_EQ(p.type(), "k8s_token");
  EXPECT_EQ(p.data().version(), "1.0");
  EXPECT_EQ(p.data().proof(), " header.payload.sig\n");

  testutil::WriteFile(path, "");
  EXPECT_EQ(a->ProvideProof(xcontext::Context::Background(), &p).Message(), "\"" + path + "\" is empty");
  std::filesystem::remove(path);
  // rfind with position 0 tests for a prefix, leaving the system's own reason after it unchecked.
  EXPECT_EQ(
      a->ProvideProof(xcontext::Context::Background(), &p).Message().rfind("failed to read service account token: ", 0),
      0u);
  session::ChallengeResponse r;
  EXPECT_EQ(a->RespondToChallenge(xcontext::Context::Background(), session::Challenge(), &r).Message(),
            "challenge-response not supported by k8s_token attestor");
}

TEST(K8sTokenTest, DefaultPathInTheEmptyFileMessage) {
  // The fixed path does not exist on a test host; its name still shows in
  // the read failure.
  session::Proof p;
  // Relies on the default path being absent, so the call must fail and no token is needed.
  xerrors::Error err = New()->ProvideProof(xcontext::Context::Background(), &p);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("/var/run/secrets/tokens/kelto-agent-attestation"), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace kelto::k8stoken

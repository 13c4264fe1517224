/*
 * Runs a whole broker side against test fixtures and checks the certificate it presents on its
 * socket. The identity and server loops each get a thread under one cancellable context, as the
 * run loop would have them. The test waits for the identity, connects with the openssl command
 * line tool as a broker client, then cancels and checks how each loop ended.
 */
#include "agent/internal/brokerendpoint/side.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/internal/brokerendpoint/fixture_test.h"

namespace kelto::brokerendpoint {
namespace {

using namespace testing;

// The agent's own process attests as "test.workload" = "agent".
struct SelfGroup : workloadattestor::DetailedAttestor {
  // Gives a different value from AttestDetailed, "workload" against "agent", so the two calls can
  // be told apart by their result.
  xerrors::Error Attest(const xcontext::Context&, int, attribute::Attributes* out) override {
    out->push_back(Attr("test.workload", "workload"));
    return {};
  }
  xerrors::Error AttestDetailed(const xcontext::Context&, int, std::vector<workloadattestor::Result>* out) override {
    out->push_back({"docker", {Attr("test.workload", "agent")}, {}});
    return {};
  }
  std::string Name() const override { return "group"; }
};

TEST(SideTest, ServesWithTheSelfAttestedIdentity) {
  Env env;
  env.PublishBundles();
  SideConfig cfg;
  cfg.SocketPath = env.Sock();
  cfg.WorkloadAPISocketPath = env.dir + "/workload/agent.sock";
  cfg.AgentPID = getpid();
  cfg.KubernetesAttestor = std::make_shared<FakePodAttestor>();
  cfg.Group = std::make_shared<SelfGroup>();
  cfg.ConfigCache = env.policy;
  cfg.X509Minter = env.x509;
  cfg.JWTMinter = env.jwt;
  cfg.BundleCache = env.bundles;
  std::unique_ptr<Side> side;
  // AgentPodUID is empty, so NewSide takes the process path and the null group fails in its first
  // step. The message shows the prefix added there, and side stays empty for the good call that
  // follows.
  SideConfig bad = cfg;
  bad.Group = nullptr;
  EXPECT_EQ(NewSide(bad, &side).String(), "agent serving identity attestor: process attestor is required");
  ASSERT_FALSE(NewSide(cfg, &side));

  auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context());
  xerrors::Error idErr, srvErr;
  std::thread id([&] { idErr = side->RunIdentity(ctx); });
  std::thread srv([&] { srvErr = side->RunServer(ctx); });
  // Waits on a fresh context, so only the identity loop's progress ends this wait.
  ASSERT_FALSE(side->identity().WaitReady(xcontext::Context()));
  std::shared_ptr<const spiffe::X509SVID> svid;
  ASSERT_FALSE(side->identity().GetX509SVID(&svid));
  EXPECT_EQ(svid->ID.String(), "spiffe://example.org/agent");

  // The server presents it.
  const std::string ca = env.dir + "/ca.pem";
  WriteFile(ca, pemutil::EncodeCertificate(env.ca.cert().get()));
  auto key = spiffetest::NewKey();
  // The client certificate comes from the fixture's own authority and names the broker's SPIFFE
  // ID.
  WriteFile(env.dir + "/c.pem", pemutil::EncodeCertificate(
                                    env.ca.IssueSVID(RequireIDFromString("spiffe://example.org/broker"), key).get()));
  std::string k;
  ASSERT_FALSE(pemutil::EncodePKCS8PrivateKey(key.get(), &k));
  WriteFile(env.dir + "/c.key", k);
  std::string out;
  // RunServer may not have opened the socket yet when the identity becomes ready, so the
  // connection is retried up to 200 times, with a 10 ms pause after each miss.
  for (int i = 0; i < 200 && out.find("spiffe://example.org/agent") == std::string::npos; ++i) {
    out.clear();
    // The first openssl prints the server's certificate and the second extracts its subject
    // alternative name. The echo supplies short input that then ends, and the timeout caps one try
    // at 10 seconds.
    FILE* p = popen(("echo | timeout 10 openssl s_client -unix " + env.Sock() + " -CAfile " + ca + " -cert " + env.dir +
                     "/c.pem -key " + env.dir + "/c.key -alpn h2 2>&1 | openssl x509 -noout -ext subjectAltName 2>&1")
                        .c_str(),
                    "r");
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    if (out.find("spiffe://example.org/agent") == std::string::npos) usleep(10000);
  }
  EXPECT_NE(out.find("URI:spiffe://example.org/agent"), std::string::npos) << out;
  cancel();
  id.join();
  srv.join();
  // The same cancellation reads differently in the two loops: the identity loop returns the
  // context's error, while the server treats it as a normal stop.
  EXPECT_EQ(idErr.String(), "context canceled");
  EXPECT_FALSE(srvErr) << srvErr.String();
}

}  // namespace
}  // namespace kelto::brokerendpoint

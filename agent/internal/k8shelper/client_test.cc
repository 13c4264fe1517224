/*
 * Exercises the Kubernetes client against a local TLS server, along with the in-cluster
 * configuration it is built from. The fixture writes a token and CA file, starts the server and
 * points the service environment variables at it. A test then registers canned answers, builds a
 * client through InClusterConfig and Client::New, calls GetSecret or GetPod, and checks both the
 * result and the requests the server recorded. Some tests change the token or CA file before or
 * after the client is built, so the order of those steps is part of what they check. Address and
 * settings parsing are tested without a server.
 */
#include "agent/internal/k8shelper/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "common/clock/fake.h"
#include "common/httpclient/httptest/certs.h"
#include "common/httpclient/httptest/server.h"
#include "tests/testutil/tempdir.h"

namespace kelto::k8shelper {
namespace {

using ::testing::HasSubstr;

xcontext::Context Bg() {
  return xcontext::Context::Background();
}

// A fake API server over TLS: canned answers by path, and the service
// account files a pod would have.
class FakeAPIServer : public ::testing::Test {
 protected:
  // Both files must exist before NewInCluster runs, because InClusterConfig reads the token. Each
  // ofstream is a temporary, so it is flushed and closed at the end of its statement. The newline
  // after the token is deliberate: requests are expected to carry "Bearer sa-token" without it.
  void SetUp() override {
    std::ofstream(dir_ + "/token") << "sa-token\n";
    std::ofstream(dir_ + "/ca.crt") << ca_.cert_pem();
    auto kp = ca_.IssueServer({}, {"127.0.0.1"});
    srv_ = std::make_unique<
        httptest::Server>(httptest::ServerOptions{.cert_pem = kp.cert_pem, .key_pem = kp.key_pem}, [this](
                                                                                                       auto&,
                                                                                                       const httptest::
                                                                                                           Request& req,
                                                                                                       httptest::
                                                                                                           Response*
                                                                                                               resp) {
      std::lock_guard lk(mu_);
      // The lookup uses the request target exactly as sent, with its escapes. A target without an
      // answer gets a 404 Status object, so tests that only need a completed round trip can ask
      // for an unregistered name and expect IsNotFound.
      auto it = answers_.find(req.target);
      if (it == answers_.end()) {
        resp->status = 404;
        resp->body =
            R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"not here","reason":"NotFound","code":404})";
        return;
      }
      resp->status = it->second.first;
      resp->body = it->second.second;
    });
    // An error converts to true when something failed, hence ASSERT_FALSE for success here and
    // throughout. A failure here ends SetUp and skips the test body.
    ASSERT_FALSE(srv_->Start());
    // The port is read from the server only after Start, since the options above name none.
    env_ = procenv::Environ::FromMap(
        {{"KUBERNETES_SERVICE_HOST", "127.0.0.1"}, {"KUBERNETES_SERVICE_PORT", std::to_string(srv_->port())}});
    settings_ = {.token_file = dir_ + "/token", .ca_file = dir_ + "/ca.crt"};
  }
  // Members are destroyed in reverse order, so answers_ and mu_, which the handler uses, would go
  // before srv_. Stopping the server here ends its work while they still exist.
  void TearDown() override { srv_->Stop(); }

  // Registering the same target again replaces its answer.
  void Answer(const std::string& target, int status, const std::string& body) {
    std::lock_guard lk(mu_);
    answers_[target] = {status, body};
  }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void; after a failure the
  // returned pointer may therefore be null. The token is read during this call, so a test that
  // changes the file before it gets a different client from one that changes it afterwards.
  std::unique_ptr<Client> NewInCluster(clock::Clock clk = {}) {
    Config cfg;
    EXPECT_FALSE(InClusterConfig(env_, &cfg, settings_));
    cfg.clock = std::move(clk);
    std::unique_ptr<Client> c;
    EXPECT_FALSE(Client::New(cfg, &c));
    return c;
  }

  httptest::TestCA ca_;
  testutil::TempDir tmp_{"k8shelper"};
  // Initialized from tmp_, so it must stay declared after it.
  std::string dir_ = tmp_.path();
  std::unique_ptr<httptest::Server> srv_;
  // Guards answers_, which the server's handler and Answer share.
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  procenv::Environ env_;
  InClusterSettings settings_;
};

TEST(InClusterConfigTest, Settings) {
  const testutil::TempDir tmp("k8shelper");
  const std::string& dir = tmp.path();
  std::ofstream(dir + "/token") << "tok";
  // Only the token file is written here. The successful cases still pass, so InClusterConfig
  // records the CA path without needing the file to exist.
  InClusterSettings paths{.token_file = dir + "/token", .ca_file = dir + "/ca.crt"};

  struct Case {
    std::string name;
    std::map<std::string, std::string, std::less<>> env;
    InClusterSettings paths;
    std::string want_host;  // empty: failure
    std::string want_err;
  };
  std::vector<Case> cases = {
      {"IPv4",
       {{"KUBERNETES_SERVICE_HOST", "10.96.0.1"}, {"KUBERNETES_SERVICE_PORT", "443"}},
       paths,
       "https://10.96.0.1:443",
       ""},
      {"IPv6",
       {{"KUBERNETES_SERVICE_HOST", "fd00::1"}, {"KUBERNETES_SERVICE_PORT", "6443"}},
       paths,
       "https://[fd00::1]:6443",
       ""},
      {"no port",
       {{"KUBERNETES_SERVICE_HOST", "10.96.0.1"}},
       paths,
       "",
       "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be "
       "defined"},
      {"empty host",
       {{"KUBERNETES_SERVICE_HOST", ""}, {"KUBERNETES_SERVICE_PORT", "443"}},
       paths,
       "",
       "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be "
       "defined"},
      {"no token",
       {{"KUBERNETES_SERVICE_HOST", "10.96.0.1"}, {"KUBERNETES_SERVICE_PORT", "443"}},
       {.token_file = dir + "/missing", .ca_file = paths.ca_file},
       "",
       "open " + dir + "/missing: No such file or directory"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config cfg;
    auto err = InClusterConfig(procenv::Environ::FromMap(tc.env), &cfg, tc.paths);
    if (tc.want_host.empty()) {
      EXPECT_EQ(err.Message(), tc.want_err);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(cfg.host, tc.want_host);
    EXPECT_EQ(cfg.bearer_token, "tok");
    // The path is kept beside the token already read, which lets the client pick up a rotated
    // token later.
    EXPECT_EQ(cfg.token_file, paths.token_file);
    EXPECT_EQ(cfg.tls.ca_file, paths.ca_file);
    EXPECT_FALSE(cfg.tls.insecure_skip_verify);
  }
  Config cfg;
  // Callers can recognize running outside a cluster by this error value, without comparing message
  // text.
  EXPECT_TRUE(xerrors::Is(InClusterConfig(procenv::Environ(), &cfg, paths), ErrNotInCluster()));
  EXPECT_EQ(InClusterSettings().token_file, "/var/run/secrets/kubernetes.io/serviceaccount/token");
  EXPECT_EQ(InClusterSettings().ca_file, "/var/run/secrets/kubernetes.io/serviceaccount/ca.crt");
}

TEST(ClientNewTest, RefusesBadAddresses) {
  // In turn: empty, no scheme, a scheme other than HTTP, no host, a path with no host, and a
  // query.
  for (std::string host : {"", "10.0.0.1:443", "ftp://x", "https://", "https:///x", "https://h?x"}) {
    std::unique_ptr<Client> c;
    EXPECT_THAT(Client::New({.host = host}, &c).Message(), HasSubstr("invalid Kubernetes API server address")) << host;
  }
  std::unique_ptr<Client> c;
  // The trailing slash is dropped, so appending a path such as "/api/v1/..." does not produce a
  // double slash.
  ASSERT_FALSE(Client::New({.host = "https://10.0.0.1:443/"}, &c));
  EXPECT_EQ(c->config().host, "https://10.0.0.1:443");
}

TEST_F(FakeAPIServer, GetSecret) {
  // "Y2EtY2VydA==" is "ca-cert", "eA==" is "x", "eHk=" is "xy".
  Answer("/api/v1/namespaces/istio-system/secrets/istio-ca-secret", 200, R"({
    "kind": "Secret", "apiVersion": "v1", "type": "Opaque",
    "metadata": {"name": "istio-ca-secret", "namespace": "istio-system", "uid": "u-1",
                 "labels": {"app": "istio"}},
    "data": {"ca-cert.pem": "Y2EtY2VydA==", "one": "eA==", "two": "eHk=", "empty": "", "nothing": null}})");
  auto c = NewInCluster();
  Secret s;
  ASSERT_FALSE(c->GetSecret(Bg(), "istio-system", "istio-ca-secret", &s));
  EXPECT_EQ(s.metadata.name, "istio-ca-secret");
  EXPECT_EQ(s.metadata.namespace_, "istio-system");
  EXPECT_EQ(s.metadata.uid, "u-1");
  EXPECT_EQ(s.metadata.labels, (std::map<std::string, std::string>{{"app", "istio"}}));
  EXPECT_EQ(s.type, "Opaque");
  // Keys with an empty or null value stay in the map as empty strings rather than being left out.
  EXPECT_EQ(s.data, (std::map<std::string, std::string>{
                        {"ca-cert.pem", "ca-cert"}, {"one", "x"}, {"two", "xy"}, {"empty", ""}, {"nothing", ""}}));

  auto req = srv_->requests().back();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.Header("Authorization"), "Bearer sa-token");
  EXPECT_EQ(req.Header("Accept"), "application/json");
}

TEST_F(FakeAPIServer, ErrorAnswersKeepTheStatus) {
  Answer("/api/v1/namespaces/ns/secrets/denied", 403, "");
  Answer("/api/v1/namespaces/ns/secrets/broken", 500, "<html>oops</html>");
  Answer(
      "/api/v1/namespaces/ns/secrets/gone", 404,
      R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"secrets \"gone\" not found","reason":"NotFound","details":{"name":"gone","kind":"secrets"},"code":404})");
  auto c = NewInCluster();

  struct Case {
    std::string name;
    int status;
    std::string message;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"gone", 404, "secrets \"gone\" not found", "NotFound"},
      {"denied", 403, "the server does not allow access to the requested resource", ""},
      {"broken", 500, "an error on the server has prevented the request from succeeding", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Secret s;
    auto err = c->GetSecret(Bg(), "ns", tc.name, &s);
    // The checks below run on the wrapped error, showing that the status and reason are found
    // through added context. When the body is not a Status object, as for "denied" and "broken",
    // the message follows from the code and the reason stays empty.
    auto wrapped = xerrors::Wrap(err, "failed to get secret");
    EXPECT_EQ(err.Message(), tc.message);
    EXPECT_EQ(HTTPStatus(wrapped), tc.status);
    EXPECT_EQ(IsNotFound(wrapped), tc.status == 404);
    EXPECT_EQ(IsForbidden(wrapped), tc.status == 403);
    ASSERT_NE(xerrors::As<APIError>(wrapped), nullptr);
    EXPECT_EQ(xerrors::As<APIError>(wrapped)->reason, tc.reason);
  }
  // Zero means that no HTTP status is attached, either because the error came from elsewhere or
  // because there is none.
  EXPECT_EQ(HTTPStatus(xerrors::New("other")), 0);
  EXPECT_EQ(HTTPStatus({}), 0);
}

TEST_F(FakeAPIServer, BadSecretContent) {
  // The reported offset counts from zero: in "not base64!" byte 3 is the space. In "eA=" it is the
  // end of the input, where the second padding character is missing.
  Answer("/api/v1/namespaces/ns/secrets/b64", 200, R"({"data": {"k": "not base64!"}})");
  Answer("/api/v1/namespaces/ns/secrets/pad", 200, R"({"data": {"k": "eA="}})");
  Answer("/api/v1/namespaces/ns/secrets/type", 200, R"({"data": {"k": 5}})");
  Answer("/api/v1/namespaces/ns/secrets/json", 200, R"(not json)");
  auto c = NewInCluster();
  std::vector<std::pair<std::string, std::string>> cases = {
      {"b64", "decode secret ns/b64 key \"k\": illegal base64 data at input byte 3"},
      {"pad", "decode secret ns/pad key \"k\": illegal base64 data at input byte 3"},
      {"type", "decode secret ns/type key \"k\": not a string"},
      {"json", "decode secret ns/json: not a JSON object"},
  };
  for (const auto& [name, want] : cases) {
    Secret s;
    EXPECT_EQ(c->GetSecret(Bg(), "ns", name, &s).Message(), want);
  }
}

TEST_F(FakeAPIServer, NamesCannotLeaveTheirPathSegment) {
  auto c = NewInCluster();
  struct Case {
    std::string ns, name, want;
  };
  std::vector<Case> cases = {
      {"ns", "../../pods/x", "invalid resource name \"../../pods/x\": may not contain '/'"},
      {"ns", "..", "invalid resource name \"..\": may not be '..'"},
      {"ns", ".", "invalid resource name \".\": may not be '.'"},
      {"ns", "a%2Fb", "invalid resource name \"a%2Fb\": may not contain '%'"},
      {"", "x", "invalid namespace name \"\": may not be empty"},
      {"a/b", "x", "invalid namespace name \"a/b\": may not contain '/'"},
  };
  for (const auto& tc : cases) {
    Secret s;
    EXPECT_EQ(c->GetSecret(Bg(), tc.ns, tc.name, &s).Message(), tc.want);
  }
  // Must come before the request below: it shows that refused names fail without anything being
  // sent.
  EXPECT_TRUE(srv_->requests().empty());

  // Other characters are escaped, not refused.
  Secret s;
  // Left unescaped, the question mark would start a query and cut the name short.
  EXPECT_TRUE(IsNotFound(c->GetSecret(Bg(), "ns", "a b?c", &s)));
  EXPECT_EQ(srv_->requests().back().target, "/api/v1/namespaces/ns/secrets/a%20b%3Fc");
}

TEST_F(FakeAPIServer, GetPod) {
  const std::string body = R"({"kind":"Pod","metadata":{"name":"agent-x","namespace":"kelto","uid":"1234",
    "annotations":{"a":"b"}},"spec":{"nodeName":"node-1","serviceAccountName":"kelto-agent"},
    "status":{"phase":"Running"}})";
  Answer("/api/v1/namespaces/kelto/pods/agent-x", 200, body);
  auto c = NewInCluster();
  Pod p;
  ASSERT_FALSE(c->GetPod(Bg(), "kelto", "agent-x", &p));
  EXPECT_EQ(p.metadata.name, "agent-x");
  EXPECT_EQ(p.metadata.uid, "1234");
  EXPECT_EQ(p.metadata.annotations, (std::map<std::string, std::string>{{"a", "b"}}));
  EXPECT_EQ(p.node_name, "node-1");
  EXPECT_EQ(p.service_account_name, "kelto-agent");
  EXPECT_EQ(p.phase, "Running");
  // The raw answer is kept byte for byte, line breaks included, beside the parsed fields.
  EXPECT_EQ(p.json, body);

  EXPECT_TRUE(IsNotFound(c->GetPod(Bg(), "kelto", "other", &p)));
}

TEST_F(FakeAPIServer, TrustsOnlyTheServiceAccountCA) {
  httptest::TestCA other;
  // The server keeps the certificate signed by ca_, so replacing the file before the client is
  // built makes verification fail.
  std::ofstream(dir_ + "/ca.crt") << other.cert_pem();
  auto c = NewInCluster();
  Secret s;
  EXPECT_THAT(c->GetSecret(Bg(), "ns", "x", &s).Message(), HasSubstr("SSL certificate problem"));

  std::filesystem::remove(dir_ + "/ca.crt");
  // A missing CA file must also fail the request, not turn verification off. The handler sees
  // neither attempt.
  EXPECT_TRUE(c->GetSecret(Bg(), "ns", "x", &s));
  EXPECT_TRUE(srv_->requests().empty());
}

TEST_F(FakeAPIServer, KeepsAReadTokenWhileTheFileIsAway) {
  auto c = NewInCluster();
  std::filesystem::remove(dir_ + "/token");
  Secret s;
  EXPECT_TRUE(IsNotFound(c->GetSecret(Bg(), "ns", "x", &s)));
  EXPECT_EQ(srv_->requests().back().Header("Authorization"), "Bearer sa-token");

  // A client given only a token file that cannot be read fails before
  // sending anything.
  std::unique_ptr<Client> c2;
  // No bearer token is given, so there is no earlier value to fall back on. Client::New still
  // succeeds; the failure appears at the first request.
  ASSERT_FALSE(Client::New({.host = srv_->url(), .token_file = dir_ + "/token"}, &c2));
  EXPECT_THAT(c2->GetSecret(Bg(), "ns", "x", &s).Message(), HasSubstr("read service account token: open "));
}

TEST_F(FakeAPIServer, ARotatedTokenIsUsedOnceTheOldOneIsAMinuteOld) {
  auto fake = std::make_shared<clock::FakeBackend>();
  // The test keeps its own pointer to the fake backend, so it can move the client's clock without
  // sleeping.
  auto c = NewInCluster(clock::Clock(fake));
  Secret s;
  std::ofstream(dir_ + "/token") << "rotated\n";
  EXPECT_TRUE(IsNotFound(c->GetSecret(Bg(), "ns", "x", &s)));
  EXPECT_EQ(srv_->requests().back().Header("Authorization"), "Bearer sa-token");
  // The token's age counts from when the client was set up: at 59 seconds the old one is still
  // sent, and one second more, 60 in total, brings in the new one.
  fake->Advance(std::chrono::seconds(59));
  EXPECT_TRUE(IsNotFound(c->GetSecret(Bg(), "ns", "x", &s)));
  EXPECT_EQ(srv_->requests().back().Header("Authorization"), "Bearer sa-token");
  fake->Advance(std::chrono::seconds(1));
  EXPECT_TRUE(IsNotFound(c->GetSecret(Bg(), "ns", "x", &s)));
  EXPECT_EQ(srv_->requests().back().Header("Authorization"), "Bearer rotated");
}

TEST_F(FakeAPIServer, ContextEndsTheRequest) {
  auto c = NewInCluster();
  auto [ctx, cancel] = xcontext::WithCancel(Bg());
  // Cancelled before the call, so the outcome does not depend on timing.
  cancel();
  Secret s;
  EXPECT_TRUE(xerrors::Is(c->GetSecret(ctx, "ns", "x", &s), xcontext::Canceled()));
}

}  // namespace
}  // namespace kelto::k8shelper

/*
 * Exercises the loading of CA certificates from a Kubernetes secret against a TLS server running
 * inside the test process. The fixture writes a token and a CA file, starts the server, and builds
 * the client from those files and a made-up environment, so requests take the in-cluster path. A
 * test installs an answer function, runs a load, and then checks the certificates, the error text
 * and the number of requests, which separates a retried failure from one that ends the load at
 * once. The handler shares the answer under a mutex and the count as an atomic with the test body.
 */
#include "agent/internal/supplementalroots/supplementalroots.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/httpclient/httptest/certs.h"
#include "common/httpclient/httptest/server.h"
#include "common/pemutil/pem.h"
#include "tests/testutil/tempdir.h"
#include "tests/testutil/eventually.h"

namespace kelto::supplementalroots {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

xcontext::Context Bg() {
  return xcontext::Context::Background();
}

std::string Base64(const std::string& s) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
  // hence the extra byte. For "hello", 5 bytes, the buffer is 4 * 2 + 1 = 9; n comes back as 8,
  // without the NUL, and the resize cuts it off.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The key goes into the JSON unescaped, so it must hold no quote or backslash. The value may be
// any bytes since it is base64 encoded, as a Secret's data field requires.
std::string SecretJSON(const std::string& key, const std::string& value) {
  return R"({"kind":"Secret","apiVersion":"v1","metadata":{"name":"istio-ca-secret","namespace":"istio-system"},)"
         R"("type":"Opaque","data":{")" +
         key + R"(":")" + Base64(value) + R"("}})";
}

const std::string kNotFound =
    R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"secrets \"istio-ca-secret\" not found","reason":"NotFound","code":404})";

// A fake Kubernetes API server over TLS whose secret answer a test sets per
// request number (counting from 0), with the pod's service account files.
class SecretTest : public ::testing::Test {
 protected:
  using Answer = std::function<void(int n, httptest::Response*)>;

  // The order matters: the port is known only once the server has started, and the token and CA
  // files must be written before the in-cluster configuration is built from them.
  void SetUp() override {
    std::ofstream(dir_ + "/token") << "sa-token";
    std::ofstream(dir_ + "/ca.crt") << api_ca_.cert_pem();
    auto kp = api_ca_.IssueServer({"kubernetes.default.svc"}, {"127.0.0.1"});
    srv_ = std::make_unique<httptest::Server>(
        httptest::ServerOptions{.cert_pem = kp.cert_pem, .key_pem = kp.key_pem},
        [this](auto&, const httptest::Request& req, httptest::Response* resp) {
          // The number is taken before the checks, so a request with a wrong path or token counts
          // too. The post-increment makes the first request 0.
          int n = requests_++;
          // A load can only succeed if it asked for this exact secret and sent the token from the
          // file; otherwise it gets a 400 in place of the test's answer.
          if (req.target != "/api/v1/namespaces/istio-system/secrets/istio-ca-secret" ||
              req.Header("Authorization") != "Bearer sa-token") {
            resp->status = 400;
            return;
          }
          std::lock_guard lk(mu_);
          answer_(n, resp);
        });
    ASSERT_FALSE(srv_->Start());
    env_ = procenv::Environ::FromMap(
        {{"KUBERNETES_SERVICE_HOST", "127.0.0.1"}, {"KUBERNETES_SERVICE_PORT", std::to_string(srv_->port())}});
    settings_ = {.token_file = dir_ + "/token", .ca_file = dir_ + "/ca.crt"};
    k8shelper::Config cfg;
    ASSERT_FALSE(k8shelper::InClusterConfig(env_, &cfg, settings_));
    ASSERT_FALSE(k8shelper::Client::New(cfg, &client_));
  }
  void TearDown() override { srv_->Stop(); }

  // The answer stays installed until the next call, so whatever it captures by reference must
  // outlive the requests made until then. It runs with mu_ held and must not call SetAnswer
  // itself.
  void SetAnswer(Answer a) {
    std::lock_guard lk(mu_);
    answer_ = std::move(a);
  }

  // Two root certificates in one PEM text, and their subjects in order.
  std::pair<std::string, std::vector<std::string>> TwoRoots() {
    return {mesh_ca_.cert_pem() + "\n" + other_ca_.cert_pem(), {"/CN=mesh CA", "/CN=other CA"}};
  }

  static std::string Subject(const pemutil::CertPtr& c) {
    char buf[256];
    // Gives the one-line form such as "/CN=mesh CA", cut to fit the buffer, which is what TwoRoots
    // lists.
    X509_NAME_oneline(X509_get_subject_name(c.get()), buf, sizeof buf);
    return buf;
  }

  httptest::TestCA api_ca_{"kubernetes CA"};
  httptest::TestCA mesh_ca_{"mesh CA"};
  httptest::TestCA other_ca_{"other CA"};
  // Must stay declared before dir_, whose initializer reads its path.
  testutil::TempDir tmp_{"suproots"};
  std::string dir_ = tmp_.path();
  std::unique_ptr<httptest::Server> srv_;
  std::atomic<int> requests_{0};
  std::mutex mu_;
  Answer answer_ = [](int, httptest::Response* r) { r->status = 404; };
  procenv::Environ env_;
  k8shelper::InClusterSettings settings_;
  std::unique_ptr<k8shelper::Client> client_;
};

TEST_F(SecretTest, WaitsForASecretThatAppearsLater) {
  auto [pem, subjects] = TwoRoots();
  SetAnswer([&](int n, httptest::Response* r) {
    // Requests 0, 1 and 2 get the 404 and request 3 the secret, so the load has to make exactly
    // four.
    if (n < 3) {
      r->status = 404;
      r->body = kNotFound;
    } else {
      r->body = SecretJSON("ca-cert.pem", pem);
    }
  });
  std::vector<pemutil::CertPtr> certs;
  auto err = LoadFromSecretWithClient(Bg(), *client_, "istio-system", "istio-ca-secret", "ca-cert.pem", &certs);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(Subject(certs[0]), subjects[0]);
  EXPECT_EQ(Subject(certs[1]), subjects[1]);
  EXPECT_EQ(requests_.load(), 4);
}

TEST_F(SecretTest, LoadsThroughTheInClusterConfiguration) {
  auto [pem, subjects] = TwoRoots();
  SetAnswer([&](int, httptest::Response* r) { r->body = SecretJSON("ca-cert.pem", pem); });
  std::vector<pemutil::CertPtr> certs;
  auto err = LoadFromSecret(Bg(), "istio-system", "istio-ca-secret", "ca-cert.pem", &certs, env_, settings_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(certs.size(), 2u);

  // An empty environment has no service host or port, so the load fails while building its
  // configuration, even though the files are still in place.
  err = LoadFromSecret(Bg(), "istio-system", "istio-ca-secret", "ca-cert.pem", &certs, procenv::Environ(), settings_);
  EXPECT_EQ(err.Message(),
            "failed to create in-cluster Kubernetes config: unable to load in-cluster configuration, "
            "KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined");
}

TEST_F(SecretTest, BadContentFailsAtOnce) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  // Bad content is not waited on, so the elapsed time is under a second and prints as 0s.
  const std::string prefix =
      "failed to load CA certificate from secret istio-system/istio-ca-secret (key \"ca-cert.pem\") after 0s: ";
  std::vector<Case> cases = {
      {"key absent", SecretJSON("other.pem", mesh_ca_.cert_pem()),
       prefix + "key \"ca-cert.pem\" not found in secret istio-system/istio-ca-secret"},
      {"key empty", SecretJSON("ca-cert.pem", ""),
       prefix + "key \"ca-cert.pem\" in secret istio-system/istio-ca-secret is empty"},
      {"not PEM", SecretJSON("ca-cert.pem", "hello"),
       prefix + "failed to parse PEM certificates from secret istio-system/istio-ca-secret key \"ca-cert.pem\": "},
      {"a key, not a certificate", SecretJSON("ca-cert.pem", mesh_ca_.cert_pem() + api_ca_.IssueClient("x").key_pem),
       prefix + "failed to parse PEM certificates from secret istio-system/istio-ca-secret key \"ca-cert.pem\": "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Reset for each case, so that the count of 1 below shows that this case was not retried,
    // unlike a 404.
    requests_ = 0;
    SetAnswer([&](int, httptest::Response* r) { r->body = tc.body; });
    std::vector<pemutil::CertPtr> certs;
    auto err = LoadFromSecretWithClient(Bg(), *client_, "istio-system", "istio-ca-secret", "ca-cert.pem", &certs);
    // A wanted text ending in ": " is only a prefix: the parser's own reason follows it, and the
    // test asks just that there is one.
    if (tc.want.ends_with(": ")) {
      EXPECT_THAT(err.Message(), ::testing::StartsWith(tc.want));
      EXPECT_GT(err.Message().size(), tc.want.size());
    } else {
      EXPECT_EQ(err.Message(), tc.want);
    }
    EXPECT_TRUE(certs.empty());
    EXPECT_EQ(requests_.load(), 1);
  }
}

TEST_F(SecretTest, GivesUpAtTheDeadline) {
  SetAnswer([](int, httptest::Response* r) {
    r->status = 404;
    r->body = kNotFound;
  });
  std::vector<pemutil::CertPtr> certs;
  RetrySettings retry;
  // Shortens the default bound of 60s. One second leaves room for at least a second request after
  // the first backoff.
  retry.max_wait = 1s;
  auto err = LoadFromSecretWithClient(Bg(), *client_, "istio-system", "istio-ca-secret", "ca-cert.pem", &certs, retry);
  EXPECT_TRUE(xerrors::Is(err, xcontext::DeadlineExceeded())) << err.Message();
  EXPECT_THAT(err.Message(),
              ContainsRegex("^failed to load CA certificate from secret istio-system/istio-ca-secret \\(key "
                            "\"ca-cert.pem\"\\) after [1-9][0-9]*s: context deadline exceeded$"));
  EXPECT_GE(requests_.load(), 2);

  // A caller's deadline sooner than the load's own bound counts the same.
  auto [ctx, cancel] = xcontext::WithTimeout(Bg(), 300ms);
  // No retry settings are passed, so the 60s default applies and the 300ms context ends first.
  // That is less than a second, hence "after 0s".
  err = LoadFromSecretWithClient(ctx, *client_, "istio-system", "istio-ca-secret", "ca-cert.pem", &certs);
  EXPECT_TRUE(xerrors::Is(err, xcontext::DeadlineExceeded())) << err.Message();
  EXPECT_THAT(err.Message(), HasSubstr("after 0s: context deadline exceeded"));
}

TEST_F(SecretTest, CancelStopsTheRetries) {
  SetAnswer([](int, httptest::Response* r) {
    r->status = 404;
    r->body = kNotFound;
  });
  auto [ctx, cancel] = xcontext::WithCancel(Bg());
  // Waiting for two requests makes the cancel land while the load is already retrying. The jthread
  // joins when the test's scope ends, before the context it cancels goes away.
  std::jthread canceller([&, cancel = cancel] {
    EXPECT_EVENTUALLY(requests_.load() >= 2);
    cancel();
  });
  std::vector<pemutil::CertPtr> certs;
  auto err = LoadFromSecretWithClient(ctx, *client_, "istio-system", "istio-ca-secret", "ca-cert.pem", &certs);
  EXPECT_TRUE(xerrors::Is(err, xcontext::Canceled())) << err.Message();
  EXPECT_THAT(err.Message(), HasSubstr("after 0s: context canceled"));
  // A retry still running after the load returned would raise the count during this sleep.
  int seen = requests_.load();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(requests_.load(), seen);
}

TEST(RetrySettingsTest, Defaults) {
  // Loads that pass no settings run with these values, so a change here alters how long they wait
  // for a missing secret.
  RetrySettings r;
  EXPECT_EQ(r.max_wait, 60s);
  EXPECT_EQ(r.backoff.initial, 100ms);
  EXPECT_EQ(r.backoff.multiplier, 2);
  EXPECT_EQ(r.backoff.randomization, 0.5);
  EXPECT_EQ(r.backoff.max_interval, 15s);
}

}  // namespace
}  // namespace kelto::supplementalroots

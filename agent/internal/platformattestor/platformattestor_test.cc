/*
 * Runs the producers against in-process HTTP servers in place of the metadata service and the
 * Kubernetes API. A test puts the server's address into a Sources, builds a producer with
 * GetProducerFrom, calls Produce and compares the exact bytes or the error text. The server
 * handlers capture test variables by reference, so assigning to one between calls changes the next
 * answer. RecordingTracer keeps the spans of the metadata calls for inspection, and FakeCluster
 * supplies the files, variables and TLS server of a cluster.
 */
#include "agent/internal/platformattestor/platformattestor.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/datadog/datadog.h"

#include "common/httpclient/httptest/certs.h"
#include "common/httpclient/httptest/server.h"
#include "tests/testutil/tempdir.h"

namespace kelto::platformattestor {
namespace {

TEST(GetProducerTest, BuildsAWSAndLocalAndNamesTheRest) {
  struct Case {
    // Kept as an int so that the table can hold 7, which is no enumerator.
    int type;
    const char* text;
    const char* want;  // empty: a producer is built
  };
  const Case cases[] = {
      {0, "", "no platform producer for provider: \"\""},
      {1, "aws", ""},
      {2, "local", ""},
      {7, "unknown", "no platform producer for provider: \"unknown\""},
  };
  for (const auto& c : cases) {
    const auto t = static_cast<ProviderType>(c.type);
    EXPECT_EQ(String(t), c.text);
    std::unique_ptr<Producer> p;
    xerrors::Error err = GetProducer(xcontext::Context::Background(), xlog::NewNop(), t, &p);
    // A nil error prints as "<nil>", so one comparison covers both outcomes; *c.want is the first
    // character, which is false for an empty string.
    EXPECT_EQ(err.String(), *c.want ? c.want : "<nil>");
    EXPECT_EQ(p != nullptr, !*c.want);
  }
}

TEST(AWSProducerTest, SendsTheArmouredSignatureWithEmptyDocumentAndSignature) {
  // Applies to the document request only; the token request is answered normally whatever its
  // value.
  int status = 200;
  httptest::Server imds({}, [&](const xcontext::Context&, const httptest::Request& req, httptest::Response* resp) {
    // The client first obtains a token by PUT and must send it back with the GET. A GET without
    // "tok" in the header falls through to 404, so a passing test also proves that the token was
    // carried over.
    if (req.method == "PUT") {
      resp->body = "tok";
    } else if (req.Path() == "/latest/dynamic/instance-identity/rsa2048" &&
               req.Header("X-aws-ec2-metadata-token") == "tok") {
      resp->status = status;
      // The line break in the middle checks that the body goes into the armour unchanged; it
      // appears as \n in the expected JSON.
      resp->body = "MIAGCSqG\nSIb3DQ==";
    } else {
      resp->status = 404;
    }
  });
  // An error is true when it holds a failure, so ASSERT_FALSE here and below asserts success.
  ASSERT_FALSE(imds.Start());
  Sources src;
  src.env = procenv::Environ::FromMap({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url()}});
  std::unique_ptr<Producer> p;
  ASSERT_FALSE(GetProducerFrom(xlog::NewNop(), ProviderType::kAWS, src, &p));
  std::string out;
  ASSERT_FALSE(p->Produce(xcontext::Context::Background(), &out));
  // Comparing the whole text also pins the order of the keys, which is not alphabetical.
  EXPECT_EQ(
      out,
      R"({"pkcs7":"-----BEGIN PKCS7-----\nMIAGCSqG\nSIb3DQ==\n-----END PKCS7-----","document":"","signature":""})");

  // The same producer is used again, now with the token granted and the document refused. rfind
  // with position 0 tests for a prefix, which leaves the end of the message, the client's own
  // text, open.
  status = 500;
  const std::string msg = p->Produce(xcontext::Context::Background(), &out).Message();
  EXPECT_EQ(msg.rfind("failed to fetch aws metadata: failed to get AWS EC2 instance identity document: ", 0), 0u)
      << msg;
}

// The request was answered, its body was not: the read's own text.
TEST(AWSProducerTest, BodyCutShortIsAReadFailure) {
  httptest::Server imds({}, [&](const xcontext::Context&, const httptest::Request& req, httptest::Response* resp) {
    if (req.method == "PUT") {
      resp->body = "tok";
      return;
    }
    resp->omit_length = true;
    // The header promises 1000 bytes but only the 4 of "MIAG" follow. The request itself therefore
    // succeeds and the failure shows up in reading the body.
    resp->headers = {{"Content-Length", "1000"}};
    resp->body = "MIAG";
  });
  ASSERT_FALSE(imds.Start());
  Sources src;
  src.env = procenv::Environ::FromMap({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url()}});
  std::unique_ptr<Producer> p;
  ASSERT_FALSE(GetProducerFrom(xlog::NewNop(), ProviderType::kAWS, src, &p));
  std::string out;
  const std::string msg = p->Produce(xcontext::Context::Background(), &out).Message();
  // "failed to read" sets this apart from the "failed to get" of a refused request.
  EXPECT_EQ(msg.rfind("failed to fetch aws metadata: failed to read AWS EC2 instance identity document: GET \"", 0), 0u)
      << msg;
}

// Spans as a tracer records them.
class RecordingTracer final : public datadog::Tracer {
 public:
  // Shared by a span and the tracer: the span writes to it, and the tracer's pointer keeps it
  // readable after the span is gone.
  struct Record {
    datadog::StartSpanOptions opts;
    std::map<std::string, datadog::TagValue> tags;
    bool finished = false;
    std::string error;
  };
  class RecordedSpan final : public datadog::Span {
   public:
    explicit RecordedSpan(std::shared_ptr<Record> r) : r_(std::move(r)) {}
    uint64_t SpanID() const override { return 7; }
    tracing::TraceID128 TraceID() const override { return {7}; }
    void SetTag(std::string_view k, datadog::TagValue v) override { r_->tags[std::string(k)] = std::move(v); }
    void Finish(const xerrors::Error& err) override {
      r_->finished = true;
      // A success leaves the text empty, as it is before Finish, so finished has to be checked as
      // well.
      r_->error = err ? err.Message() : "";
    }

   private:
    std::shared_ptr<Record> r_;
  };
  std::shared_ptr<datadog::Span> StartSpan(const datadog::StartSpanOptions& o) override {
    auto r = std::make_shared<Record>();
    r->opts = o;
    // Tags given at the start land in the same map as those set later, and a later SetTag of the
    // same key overwrites them.
    for (const auto& [k, v] : o.tags) r->tags[k] = v;
    // The lock guards the list only, not the contents of a record, so records should be read after
    // the traced calls have ended.
    std::lock_guard lock(mu_);
    records_.push_back(r);
    return std::make_shared<RecordedSpan>(r);
  }
  void Inject(const datadog::Span&, datadog::Carrier*) override {}
  std::optional<datadog::SpanContext> Extract(datadog::CarrierView) override { return std::nullopt; }
  // Returns a copy of the list, so the caller can walk it without the lock; the records in it are
  // still shared.
  std::vector<std::shared_ptr<Record>> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Record>> records_;
};

// Each metadata call of the AWS producer is a client span under the
// caller's span while tracing is on, marked failed when the call fails; with
// tracing off nothing is started.
TEST(AWSProducerTest, MetadataCallsAreTracedWhileTracingIsOn) {
  int status = 200;
  httptest::Server imds({}, [&](const xcontext::Context&, const httptest::Request& req, httptest::Response* resp) {
    if (req.method == "PUT") {
      resp->body = "tok";
    } else {
      resp->status = status;
      resp->body = "MIAG";
    }
  });
  ASSERT_FALSE(imds.Start());
  Sources src;
  src.env = procenv::Environ::FromMap({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url()}});
  std::unique_ptr<Producer> p;
  ASSERT_FALSE(GetProducerFrom(xlog::NewNop(), ProviderType::kAWS, src, &p));

  auto tracer = std::make_shared<RecordingTracer>();
  // Installed after the producer was built, so the test also shows that the tracer is looked up
  // when a call is made.
  datadog::SetGlobalTracer(tracer);
  // Made directly and not through StartSpan, so the parent is not among the recorded spans and
  // does not count towards the four below.
  auto parent = std::make_shared<RecordingTracer::RecordedSpan>(std::make_shared<RecordingTracer::Record>());
  const xcontext::Context ctx = datadog::ContextWithSpan(xcontext::Context::Background(), parent);
  std::string out;
  EXPECT_FALSE(p->Produce(ctx, &out));
  status = 500;
  EXPECT_TRUE(p->Produce(ctx, &out));
  // Clears the process-wide tracer for the tests that follow and sets up the untraced call. The
  // checks since it was installed are EXPECTs, which do not leave the test, so a failed one cannot
  // skip this line.
  datadog::SetGlobalTracer(nullptr);
  status = 200;
  EXPECT_FALSE(p->Produce(ctx, &out));

  const auto records = tracer->Records();
  // Two traced Produce calls with a token and a document request each give 2 * 2 = 4 spans; the
  // third Produce would raise the count if it were traced.
  ASSERT_EQ(records.size(), 4u);
  const char* const want[] = {"ec2imds.GetToken", "ec2imds.GetDynamicData", "ec2imds.GetToken",
                              "ec2imds.GetDynamicData"};
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& r = *records[i];
    EXPECT_EQ(r.opts.operation, "aws.request");
    EXPECT_EQ(r.opts.resource, want[i]);
    EXPECT_EQ(r.opts.span_kind, "client");
    // Compares pointers, so the parent has to be the very span placed in the context.
    EXPECT_EQ(r.opts.parent, parent);
    EXPECT_TRUE(r.finished);
    // Even positions are token requests, odd ones document requests.
    EXPECT_EQ(std::get<std::string>(r.tags.at("http.method")), i % 2 ? "GET" : "PUT");
  }
  // Records 1 and 3 are the document requests of the first and second Produce, answered with 200
  // and 500. std::get throws if the tag is not held as a double.
  EXPECT_EQ(std::get<double>(records[1]->tags.at("http.status_code")), 200);
  EXPECT_EQ(records[1]->error, "");
  EXPECT_EQ(std::get<double>(records[3]->tags.at("http.status_code")), 500);
  EXPECT_EQ(records[3]->error, "status 500");
}

// A fake API server over TLS, reached through the in-cluster variables and
// files the producer reads.
struct FakeCluster {
  testutil::TempDir dir{"platformattestor"};
  httptest::TestCA ca;
  httptest::KeyPair kp = ca.IssueServer({}, {"127.0.0.1"});
  nlohmann::json labels;  // of the pod "auth-0" in "tenants"
  httptest::Server api{{.cert_pem = kp.cert_pem, .key_pem = kp.key_pem},
                       [this](const xcontext::Context&, const httptest::Request& req, httptest::Response* resp) {
                         // The path holds the namespace and the token comes from a file, so a good
                         // answer proves that the producer read both.
                         if (req.Path() != "/api/v1/namespaces/tenants/pods/auth-0" ||
                             req.Header("Authorization") != "Bearer sa-token") {
                           resp->status = 404;
                           resp->body = R"({"kind":"Status","reason":"NotFound"})";
                           return;
                         }
                         nlohmann::json pod = {{"metadata", {{"name", "auth-0"}, {"namespace", "tenants"}}}};
                         // Null labels leave the member out altogether, as for a pod that has
                         // none.
                         if (!labels.is_null()) pod["metadata"]["labels"] = labels;
                         resp->body = pod.dump();
                       }};
  FakeCluster() {
    // ASSERT_FALSE contains a return and cannot be used in a constructor, so a failed start is
    // only recorded.
    EXPECT_FALSE(api.Start());
    testutil::WriteFile(dir.path() + "/token", "sa-token");
    testutil::WriteFile(dir.path() + "/ca.crt", ca.cert_pem());
    testutil::WriteFile(dir.path() + "/namespace", "tenants");
  }
  // The Sources point into this cluster's directory and at its port, so the cluster must outlive
  // any producer made from them. An empty auth_name leaves the variable unset.
  Sources Local(const std::string& auth_name) const {
    Sources s;
    s.env_type = "local";
    std::map<std::string, std::string, std::less<>> vars = {{"KUBERNETES_SERVICE_HOST", "127.0.0.1"},
                                                            {"KUBERNETES_SERVICE_PORT", std::to_string(api.port())}};
    if (!auth_name.empty()) vars["AUTH_NAME"] = auth_name;
    s.env = procenv::Environ::FromMap(std::move(vars));
    s.namespace_file = dir.path() + "/namespace";
    s.in_cluster = {dir.path() + "/token", dir.path() + "/ca.crt"};
    return s;
  }
};

// The producer loads the AWS configuration when it is made: a profile
// named in AWS_PROFILE that no shared file holds fails there.
TEST(AWSProducerTest, MissingProfileFailsToLoadTheConfiguration) {
  Sources src;
  // HOME leads nowhere, so the profile cannot be picked up from the files of the user running the
  // test.
  src.env = procenv::Environ::FromMap({{"AWS_PROFILE", "missing"}, {"HOME", "/nonexistent"}});
  std::unique_ptr<Producer> p;
  EXPECT_EQ(GetProducerFrom(xlog::NewNop(), ProviderType::kAWS, src, &p).Message(),
            "failed to load AWS config: failed to get shared config profile, missing");
  EXPECT_FALSE(p);
}

TEST(LocalProducerTest, LabelsOfTheAgentsPodOrTheDevelopmentDefaults) {
  FakeCluster cluster;
  const std::string defaults = R"({"ExtraLabels":{"keltoTenantID":"t_zelm","keltoTrustDomainID":"td-zelm-local"}})";
  struct Case {
    const char* name;
    std::string auth_name;
    nlohmann::json labels;
    std::string want;
  };
  // The "app" label must not reach the output. The last two cases set "t-9" on the server and
  // still expect the defaults, since without AUTH_NAME nothing is fetched and "auth-1" gets a 404.
  const Case cases[] = {
      {"pod labels",
       "auth-0",
       {{"keltoTenantID", "t-9"}, {"keltoTrustDomainID", "td-9"}, {"app", "x"}},
       R"({"ExtraLabels":{"keltoTenantID":"t-9","keltoTrustDomainID":"td-9"}})"},
      {"pod without the labels", "auth-0", nullptr, R"({"ExtraLabels":{"keltoTenantID":"","keltoTrustDomainID":""}})"},
      {"no AUTH_NAME", "", {{"keltoTenantID", "t-9"}}, defaults},
      {"no such pod", "auth-1", {{"keltoTenantID", "t-9"}}, defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One server serves all cases; its handler reads the labels at each request.
    cluster.labels = c.labels;
    std::unique_ptr<Producer> p;
    ASSERT_FALSE(GetProducerFrom(xlog::NewNop(), ProviderType::kLocal, cluster.Local(c.auth_name), &p));
    std::string out;
    ASSERT_FALSE(p->Produce(xcontext::Context::Background(), &out));
    EXPECT_EQ(out, c.want);
  }
}

TEST(LocalProducerTest, OnlyInTheLocalEnvironment) {
  // "Local" shows that the comparison is case-sensitive.
  for (const auto& [env, name] : std::vector<std::pair<std::string, std::string>>{
           {"", "unknown"}, {"dev", "dev"}, {"perf-test", "perf-test"}, {"Local", "unknown"}}) {
    Sources s;
    s.env_type = env;
    std::unique_ptr<Producer> p;
    // Building succeeds in every environment of the table; the refusal comes from Produce.
    ASSERT_FALSE(GetProducerFrom(xlog::NewNop(), ProviderType::kLocal, s, &p));
    std::string out;
    EXPECT_EQ(p->Produce(xcontext::Context::Background(), &out).Message(),
              "running in unexpected environment: " + name);
  }
}

}  // namespace
}  // namespace kelto::platformattestor

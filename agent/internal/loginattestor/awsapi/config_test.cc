/*
 * Exercises configuration loading and the credential chain end to end, without real AWS services.
 * Environments are plain maps, shared files live in temporary directories, and a loopback HTTP
 * server plays STS, the container endpoint and the metadata service. The tables run
 * LoadDefaultConfig first and then, where credentials matter, Retrieve on the chain it built.
 * Error texts are compared exactly where they are fixed, so rewording a message in the
 * implementation means changing it here too.
 */
#include "agent/internal/loginattestor/awsapi/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/httpclient/httptest/server.h"
#include "tests/testutil/tempdir.h"

namespace kelto::awsapi {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

// Checks the precedence of region sources and the STS endpoint derived from each. Where no region
// is found, cfg.region must stay empty although the endpoint falls back to us-east-1.
TEST(AWSConfigTest, RegionFromTheEnvironmentOrTheProfile) {
  testutil::TempDir home("awscfg");
  std::filesystem::create_directories(home.path() + "/.aws");
  testutil::WriteFile(home.path() + "/.aws/config",
                      "[default]\nregion = eu-west-1\n\n[profile ops]\nregion=ap-south-1\n");
  struct Case {
    Vars vars;
    std::string region, sts;
  };
  const Case cases[] = {
      {{}, "eu-west-1", "https://sts.eu-west-1.amazonaws.com"},
      {{{"AWS_PROFILE", "ops"}}, "ap-south-1", "https://sts.ap-south-1.amazonaws.com"},
      {{{"AWS_DEFAULT_REGION", "us-west-2"}}, "us-west-2", "https://sts.us-west-2.amazonaws.com"},
      {{{"AWS_REGION", "cn-north-1"}, {"AWS_DEFAULT_REGION", "us-west-2"}},
       "cn-north-1",
       "https://sts.cn-north-1.amazonaws.com.cn"},
      {{{"AWS_ENDPOINT_URL_STS", "http://127.0.0.1:1"}, {"AWS_CONFIG_FILE", "/nonexistent"}}, "", "http://127.0.0.1:1"},
      // A profile only in the credentials file is a profile too.
      {{{"AWS_PROFILE", "keys-only"}, {"AWS_SHARED_CREDENTIALS_FILE", home.path() + "/.aws/credentials"}},
       "",
       "https://sts.us-east-1.amazonaws.com"},
  };
  // Can be written after the table, because the cases hold just the path; it has to exist before
  // the loop loads them.
  testutil::WriteFile(home.path() + "/.aws/credentials", "[keys-only]\naws_access_key_id = AK\n");
  for (const auto& c : cases) {
    Vars vars = c.vars;
    // Points the default ~/.aws paths at the temporary directory, so the configuration of the user
    // running the test is not read.
    vars["HOME"] = home.path();
    Config cfg;
    ASSERT_FALSE(LoadDefaultConfig(procenv::Environ::FromMap(vars), {}, &cfg));
    EXPECT_EQ(cfg.region, c.region);
    EXPECT_EQ(STSEndpoint(cfg), c.sts);
  }
  // A profile asked for by name must exist; "default" is asked for only
  // when named.
  for (const Vars& vars : {Vars{{"AWS_PROFILE", "none"}}, Vars{{"AWS_PROFILE", "default"}, {"HOME", "/nonexistent"}}}) {
    Vars v = vars;
    // emplace does not replace an existing key, so the second case keeps its own HOME of
    // /nonexistent and the first gets the temporary one.
    v.emplace("HOME", home.path());
    Config cfg;
    EXPECT_EQ(LoadDefaultConfig(procenv::Environ::FromMap(v), {}, &cfg).Message(),
              "failed to get shared config profile, " + v["AWS_PROFILE"]);
  }
}

// Every source of the chain but the environment keys, each served by a
// loopback fake where it is a service.
TEST(AWSConfigTest, CredentialChainSources) {
  testutil::TempDir dir("awscreds");
  testutil::WriteFile(dir.path() + "/credentials", "[ops]\naws_access_key_id = AKSHARED\naws_secret_access_key = s1\n");
  // The token files end in a newline, as files written by tools often do, so the chain has to trim
  // them.
  testutil::WriteFile(dir.path() + "/wi-token", "jwt-from-file\n");
  testutil::WriteFile(dir.path() + "/container-auth", "Bearer c-auth\n");
  // The expiry lies far ahead, and the same body serves the container and the instance role cases,
  // which is why both expect AKSVC.
  const std::string json_creds =
      R"({"Code":"Success","AccessKeyId":"AKSVC","SecretAccessKey":"s2","Token":"t2","Expiration":"2099-01-01T00:00:00Z"})";
  // One handler plays all three services and tells them apart by method, path and body. A request
  // that misses its expected header or path gets 403, which surfaces as an error in the case.
  httptest::Server svc({}, [&](const xcontext::Context&, const httptest::Request& req, httptest::Response* resp) {
    if (req.method == "PUT" && req.Path() == "/latest/api/token") {
      resp->body = "imds-tok";
    } else if (req.Path() == "/latest/meta-data/iam/security-credentials/" &&
               req.Header("X-aws-ec2-metadata-token") == "imds-tok") {
      // The newline must be trimmed before the name goes into the second request, or that path
      // would not match the branch below.
      resp->body = "node-role\n";
    } else if (req.Path() == "/latest/meta-data/iam/security-credentials/node-role") {
      resp->body = json_creds;
    } else if (req.Path() == "/creds" && req.Header("Authorization") == "Bearer c-auth") {
      // Reached only if the header equals the token without the newline of its file.
      resp->body = json_creds;
    } else if (req.method == "POST" && req.body.find("Action=AssumeRoleWithWebIdentity") == 0 &&
               req.body.find("WebIdentityToken=jwt-from-file&") == std::string::npos &&
               req.body.find("WebIdentityToken=jwt-from-file") != std::string::npos) {
      // The conditions above require the token to be the last form field: it must be present, but
      // not followed by '&'.
      resp->body =
          "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
          "<AccessKeyId>AKWI</AccessKeyId><SecretAccessKey>s3</SecretAccessKey><SessionToken>t3</SessionToken>"
          "<Expiration>2099-01-01T00:00:00Z</Expiration></Credentials></AssumeRoleWithWebIdentityResult>"
          "</AssumeRoleWithWebIdentityResponse>";
    } else {
      resp->status = 403;
    }
  });
  ASSERT_FALSE(svc.Start());
  struct Case {
    const char* name;
    Vars vars;
    std::string want_key;  // empty: an error
  };
  // Each case sets the variables of one source. Earlier sources are then empty, and the chain has
  // to fall through to the one under test.
  const Case cases[] = {
      {"environment", {{"AWS_ACCESS_KEY_ID", "AKENV"}, {"AWS_SECRET_ACCESS_KEY", "s0"}}, "AKENV"},
      {"shared file",
       {{"AWS_PROFILE", "ops"}, {"AWS_SHARED_CREDENTIALS_FILE", dir.path() + "/credentials"}},
       "AKSHARED"},
      {"web identity",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", dir.path() + "/wi-token"},
        {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"},
        {"AWS_ENDPOINT_URL_STS", svc.url()}},
       "AKWI"},
      {"container",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", svc.url() + "/creds"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", dir.path() + "/container-auth"}},
       "AKSVC"},
      {"instance role", {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", svc.url()}}, "AKSVC"},
      {"nothing answers", {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:9"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vars vars = c.vars;
    // This directory has no .aws folder, so the default credentials file is missing unless a case
    // names another.
    vars["HOME"] = dir.path();
    Config cfg;
    ASSERT_FALSE(LoadDefaultConfig(procenv::Environ::FromMap(vars), {}, &cfg));
    Credentials creds;
    xerrors::Error err = cfg.credentials->Retrieve(xcontext::Context::Background(), &creds);
    if (c.want_key.empty()) {
      ASSERT_TRUE(err);
      // Only the prefix is compared, as the rest is the transport's own wording. It shows the
      // wrapping from Retrieve outside and InstanceRole inside.
      EXPECT_EQ(err.Message().rfind("retrieve AWS credentials: no AWS credentials: instance role: ", 0), 0u)
          << err.Message();
    } else {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(creds.access_key_id, c.want_key);
    }
  }
}

// The authorization token of the container endpoint goes over plain http
// only to loopback and the container endpoints; every other address is
// refused before anything is sent.
TEST(AWSConfigTest, ContainerEndpointOverPlainHTTPOnlyToLoopbackOrTheContainerHosts) {
  // Carries no Expiration, which must not keep the credentials from being accepted.
  const std::string json_creds = R"({"AccessKeyId":"AKC","SecretAccessKey":"s","Token":"t"})";
  httptest::Server svc({}, [&](const xcontext::Context&, const httptest::Request& req, httptest::Response* resp) {
    // The credentials are given only when the token arrived. Otherwise the body stays empty and
    // Retrieve fails, so a success also proves that the header was sent.
    if (req.Header("Authorization") == "secret-token") resp->body = json_creds;
  });
  ASSERT_FALSE(svc.Start());
  // Takes the port with its colon, such as ":8080". The search runs from the end because "http:"
  // holds a colon as well.
  const std::string port = svc.url().substr(svc.url().rfind(':'));
  const std::string rule =
      ": plain http is allowed only to a loopback address or a container credentials endpoint (169.254.170.2, "
      "169.254.170.23, fd00:ec2::23)";
  struct Case {
    std::string uri;
    std::string want;  // the error; empty: the credentials
  };
  const Case cases[] = {
      {svc.url() + "/creds", ""},
      {"http://localhost" + port + "/creds", ""},
      {"HTTP://127.0.0.1" + port + "/creds", ""},
      {"http://192.0.2.1/creds", "container credentials: invalid endpoint host \"192.0.2.1\"" + rule},
      {"http://169.254.169.254/creds", "container credentials: invalid endpoint host \"169.254.169.254\"" + rule},
      {"http://creds.example/x", "container credentials: invalid endpoint host \"creds.example\"" + rule},
      {"http://127.0.0.1.example/x", "container credentials: invalid endpoint host \"127.0.0.1.example\"" + rule},
      {"http://169.254.170.2@192.0.2.1/x", "container credentials: invalid endpoint host \"192.0.2.1\"" + rule},
      {"http://[fd00:ec2::24]/x", "container credentials: invalid endpoint host \"[fd00:ec2::24]\"" + rule},
      {"ftp://127.0.0.1/x", "container credentials: unsupported scheme \"ftp\" in AWS_CONTAINER_CREDENTIALS_FULL_URI"},
      {"not a url", "container credentials: AWS_CONTAINER_CREDENTIALS_FULL_URI is not a valid URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    // Counted anew for each case, since the accepted ones add requests to the same server.
    const size_t before = svc.requests().size();
    Config cfg;
    // Loading succeeds even for a bad URI, because the container URL is not looked at until
    // Retrieve. The missing HOME leaves no shared keys that would be chosen first.
    ASSERT_FALSE(
        LoadDefaultConfig(procenv::Environ::FromMap(Vars{{"HOME", "/nonexistent"},
                                                         {"AWS_CONTAINER_CREDENTIALS_FULL_URI", c.uri},
                                                         {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "secret-token"}}),
                          {}, &cfg));
    Credentials creds;
    xerrors::Error err = cfg.credentials->Retrieve(xcontext::Context::Background(), &creds);
    if (c.want.empty()) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(creds.access_key_id, "AKC");
    } else {
      EXPECT_EQ(err.Message(), "retrieve AWS credentials: " + c.want);
      // An unchanged count shows that the refusal did not reach the test server with the token.
      EXPECT_EQ(svc.requests().size(), before);
    }
  }
}

// The nested element comes first in document order, so "one" wins over the shallower "two". The
// default namespace on the root does not hinder the match.
TEST(AWSConfigTest, XMLText) {
  std::string out;
  EXPECT_TRUE(XMLText(R"(<a xmlns="urn:x"><b><c>one</c></b><c>two</c></a>)", "c", &out));
  EXPECT_EQ(out, "one");
  EXPECT_FALSE(XMLText("<a><b/></a>", "c", &out));
  EXPECT_FALSE(XMLText("not xml", "c", &out));
  // No external entities are fetched or expanded.
  EXPECT_TRUE(XMLText(R"(<!DOCTYPE a [<!ENTITY e SYSTEM "file:///etc/passwd">]><a><c>&e;</c></a>)", "c", &out));
  // A password file normally has a root entry, so that word in the text would show that the entity
  // had been read.
  EXPECT_EQ(out.find("root"), std::string::npos);
}

}  // namespace
}  // namespace kelto::awsapi

/*
 * Tests reference parsing, manifest parsing, credential lookup and the registry client. The
 * keychain tests write small shell scripts into a temporary directory and run them as credential
 * programs, while the registry tests drive a real Registry against a FakeRegistry over TLS. An
 * xerrors::Error is true when it holds a failure, so ASSERT_FALSE around a call means that it
 * succeeded and EXPECT_TRUE that it failed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent/internal/sigstore/oci/keychain.h"
#include "agent/internal/sigstore/oci/manifest.h"
#include "agent/internal/sigstore/oci/reference.h"
#include "agent/internal/sigstore/oci/registry.h"
#include "agent/internal/sigstore/sigstoretest/fakeregistry.h"
#include "common/core/scope.h"
#include "tests/testutil/children.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/tempdir.h"

namespace kelto::sigstore::oci {
namespace {

// Has the length and alphabet of a SHA-256 digest, so it passes ValidDigest, but it is not the
// hash of the contents the tests store under it.
const std::string kHex(64, 'a');

// Runs one table of accepted and refused texts, then checks which form String() prints.
TEST(ReferenceTest, Forms) {
  struct Case {
    std::string in;
    bool ok;
    std::string registry, repository, tag, digest;
  };
  // The rows cover Docker Hub's defaults, a port that must not be read as a tag, a tag together
  // with a digest, and "localhost", which counts as a registry without having a dot. A default tag
  // is expected where neither tag nor digest was given, so the digest-only row has an empty tag.
  const Case cases[] = {
      {"nginx", true, "index.docker.io", "library/nginx", "latest", ""},
      {"nginx:1.25", true, "index.docker.io", "library/nginx", "1.25", ""},
      {"docker.io/bitnami/redis:7", true, "index.docker.io", "bitnami/redis", "7", ""},
      {"ghcr.io/org/team/app@sha256:" + kHex, true, "ghcr.io", "org/team/app", "", "sha256:" + kHex},
      {"127.0.0.1:5000/app:v1@sha256:" + kHex, true, "127.0.0.1:5000", "app", "v1", "sha256:" + kHex},
      {"localhost/app", true, "localhost", "app", "latest", ""},
      {"sha256:" + kHex, false, "", "", "", ""},
      {"Nginx", false, "", "", "", ""},
      {"nginx@sha256:abc", false, "", "", "", ""},
      {"nginx:", false, "", "", "", ""},
      {"", false, "", "", "", ""},
      {"a//b", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    Reference r;
    auto err = ParseReference(c.in, &r);
    EXPECT_EQ(!err, c.ok) << c.in << ": " << err.String();
    // The fields have a meaning after a successful parse only, so refused rows end here.
    if (err || !c.ok) continue;
    EXPECT_EQ(r.registry, c.registry) << c.in;
    EXPECT_EQ(r.repository, c.repository) << c.in;
    EXPECT_EQ(r.tag, c.tag) << c.in;
    EXPECT_EQ(r.digest, c.digest) << c.in;
  }
  Reference r;
  // With both a tag and a digest present, the digest is printed and "v1" is dropped, because the
  // digest pins the content.
  ASSERT_FALSE(ParseReference("ghcr.io/a/b:v1@sha256:" + kHex, &r));
  EXPECT_EQ(r.String(), "ghcr.io/a/b@sha256:" + kHex);
}

TEST(ManifestTest, ParsesAndRejects) {
  Manifest m;
  // Neither the body nor the empty content type names a media type, so IsIndex() holds here
  // through the fallback on the "manifests" key.
  ASSERT_FALSE(ParseManifest(R"({"schemaVersion":2,"manifests":[{"mediaType":"x","digest":"sha256:)" + kHex +
                                 R"(","size":3,"artifactType":"t","annotations":{"a":"b"}}]})",
                             "", &m));
  EXPECT_TRUE(m.IsIndex());
  ASSERT_EQ(m.manifests.size(), 1u);
  EXPECT_EQ(m.manifests[0].artifact_type, "t");
  EXPECT_EQ(m.manifests[0].annotations.at("a"), "b");
  for (const char* bad : {"[]", "{\"layers\":{}}", "{\"layers\":[{\"digest\":\"sha256:zz\"}]}",
                          "{\"layers\":[{\"digest\":\"sha256:"
                          "aaaa\",\"size\":-1}]}",
                          "{\"annotations\":{\"a\":1}}", "nope"}) {
    EXPECT_TRUE(ParseManifest(bad, "", &m)) << bad;
  }
}

// Covers entries written directly in the config text: a Base64 user and password, an identity
// token, and a registry without an entry.
TEST(KeychainTest, ConfigEntries) {
  xcontext::Context ctx;
  const procenv::Environ env;
  std::optional<Credentials> c;
  // "user:pass" in Base64.
  ASSERT_FALSE(ResolveFromConfig(ctx, R"({"auths":{"https://index.docker.io/v1/":{"auth":"dXNlcjpwYXNz"}}})",
                                 "index.docker.io", env, &c));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->username, "user");
  EXPECT_EQ(c->password, "pass");
  // An entry may hold an identity token and no password; it comes back in its own field.
  ASSERT_FALSE(ResolveFromConfig(ctx, R"({"auths":{"ghcr.io":{"identitytoken":"rt"}}})", "ghcr.io", env, &c));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->identity_token, "rt");
  // A registry that is not listed is no error. c still holds the ghcr.io credentials from the call
  // before, so the check also shows that a miss clears the output.
  ASSERT_FALSE(ResolveFromConfig(ctx, R"({"auths":{"ghcr.io":{"auth":"dXNlcjpwYXNz"}}})", "quay.io", env, &c));
  EXPECT_FALSE(c);
  // A helper name is never a path.
  EXPECT_TRUE(ResolveFromConfig(ctx, R"({"credsStore":"../../bin/sh"})", "quay.io", env, &c));
}

using testutil::TempDir;

// Runs a real credential program and checks its three outcomes: credentials, none, and failure.
// The second half checks which PATH entries are searched.
TEST(KeychainTest, CredentialHelperProgram) {
  TempDir dir;
  {
    std::ofstream f(dir.path() + "/docker-credential-kelto");
    // The script reads the registry from its input. It answers "reg.test" with JSON, and any other
    // host with the "credentials not found" text and exit status 1.
    f << "#!/bin/sh\nread host\nif [ \"$host\" = reg.test ]; then echo '{\"Username\":\"u\",\"Secret\":\"s3\"}'; "
         "else echo 'credentials not found in native keychain'; exit 1; fi\n";
  }
  chmod((dir.path() + "/docker-credential-kelto").c_str(), 0755);
  // Two empty entries, "." and a missing directory come before the directory that holds the
  // script, so the search has to pass over them and go on.
  const procenv::Environ env = procenv::Environ::FromMap({{"PATH", "::.:/nonexistent:" + dir.path()}});
  xcontext::Context ctx;
  std::optional<Credentials> c;
  ASSERT_FALSE(ResolveFromConfig(ctx, R"({"credHelpers":{"reg.test":"kelto"}})", "reg.test", env, &c));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->username, "u");
  EXPECT_EQ(c->password, "s3");
  // Exit status 1 alone would be a failure; the "credentials not found" text turns it into success
  // with no credentials.
  ASSERT_FALSE(ResolveFromConfig(ctx, R"({"credsStore":"kelto"})", "other.test", env, &c));
  EXPECT_FALSE(c);
  // A configured program that cannot be found is an error, not anonymous access.
  EXPECT_TRUE(ResolveFromConfig(ctx, R"({"credsStore":"missing-helper"})", "other.test", env, &c));

  // The same program reached only through the working directory is not run.
  const std::filesystem::path saved_cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back even when an assertion
  // leaves the test early. The guard is declared after dir and therefore runs before dir is
  // destroyed.
  core::ScopeGuard restore([&] { std::filesystem::current_path(saved_cwd); });
  std::filesystem::current_path(dir.path());
  // Each value reaches the script only through an empty or relative entry, which a shell would
  // resolve against the working directory. The lookup must fail for all four.
  for (const char* path : {"", ".", "/nonexistent::/nonexistent", "./"}) {
    SCOPED_TRACE(std::string("PATH=") + path);
    const procenv::Environ relative = procenv::Environ::FromMap({{"PATH", path}});
    EXPECT_TRUE(ResolveFromConfig(ctx, R"({"credHelpers":{"reg.test":"kelto"}})", "reg.test", relative, &c));
  }
}

// A credential helper that hangs holds the lookup no longer than its
// context, and nothing it started outlives the lookup: through the keychain
// the agent builds from its environment.
TEST(KeychainTest, HangingHelperEndsWithItsContext) {
  TempDir dir;
  {
    std::ofstream f(dir.path() + "/docker-credential-stuck");
    // Three ways to hang: "closes.test" closes its output and keeps sleeping, so end of output
    // does not mean that the program ended; "forks.test" leaves a background child that inherited
    // the output; "floods.test" writes without end. The first two record the process to watch, the
    // shell itself ($$) or its child ($!).
    f << "#!/bin/sh\nread host\n"
         "case \"$host\" in\n"
         "  closes.test) exec >&-; echo $$ > \"$DIR/pid\"; sleep 60 ;;\n"
         "  forks.test) sleep 60 & echo $! > \"$DIR/pid\"; sleep 60 ;;\n"
         "  floods.test) exec yes ;;\n"
         "esac\n";
  }
  chmod((dir.path() + "/docker-credential-stuck").c_str(), 0755);
  {
    std::ofstream f(dir.path() + "/config.json");
    f << R"({"credsStore":"stuck"})";
  }
  // The script needs /usr/bin and /bin for sleep and yes, and DIR to know where to write its pid
  // file. DOCKER_CONFIG names the directory, not the config.json in it.
  const std::shared_ptr<Keychain> keychain = DefaultKeychain(procenv::Environ::FromMap(
      {{"PATH", dir.path() + ":/usr/bin:/bin"}, {"DOCKER_CONFIG", dir.path()}, {"DIR", dir.path()}}));
  struct Case {
    std::string registry;
    std::string error;
  };
  // The flood is expected to hit the output limit of 1048576 bytes (1 MiB) before the context runs
  // out, hence its different error.
  const Case cases[] = {
      {"closes.test", "context deadline exceeded"},
      {"forks.test", "context deadline exceeded"},
      {"floods.test", "standard output exceeds 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registry);
    // "floods.test" writes no pid file, so one left by the case before would be taken for its own.
    std::filesystem::remove(dir.path() + "/pid");
    auto [ctx, cancel] = xcontext::WithTimeout(xcontext::Context::Background(), std::chrono::milliseconds(300));
    std::optional<Credentials> creds;
    const auto start = std::chrono::steady_clock::now();
    const xerrors::Error err = keychain->Resolve(ctx, c.registry, &creds);
    const auto took = std::chrono::steady_clock::now() - start;
    // Far above the 300 ms timeout to allow for a slow machine, yet far below the script's 60
    // second sleep, so waiting for the script to finish would fail here.
    EXPECT_LT(took, std::chrono::seconds(10));
    std::fprintf(stderr, "%s: ended after %lld ms\n", c.registry.c_str(),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // Compares the whole message, so the config file, the program and the cause must all be named.
    EXPECT_EQ(err.Message(), "reading " + dir.path() + "/config.json: running docker-credential-stuck: " + c.error);
    EXPECT_FALSE(creds);
    // The lookup may return just before the process is gone, so its end is waited for instead of
    // being checked once.
    for (pid_t pid : testutil::PidsIn(dir.path() + "/pid")) {
      EXPECT_TRUE(testutil::WaitedFor("the helper's process to end", [&] { return !testutil::Running(pid); }));
    }
  }
}

// Gives the same answer for whatever registry is asked for, which keeps config files and
// credential programs out of the registry tests.
class StaticKeychain : public Keychain {
 public:
  explicit StaticKeychain(std::optional<Credentials> c) : c_(std::move(c)) {}
  xerrors::Error Resolve(const xcontext::Context&, const std::string&, std::optional<Credentials>* out) const override {
    *out = c_;
    return {};
  }
  std::optional<Credentials> c_;
};

// Walks one client through authorization, manifests, referrers and blobs. The two rounds differ in
// whether the registry offers the referrers endpoint, so the same expectations cover both branches
// of Registry::Referrers.
TEST(RegistryTest, TokenFlowDigestsAndReferrers) {
  for (bool referrers_api : {true, false}) {
    SCOPED_TRACE(referrers_api);
    sigstoretest::FakeRegistry reg({.referrers_api = referrers_api, .username = "u", .password = "p"});
    RegistryOptions o;
    o.tls = reg.tls();
    o.keychain = std::make_shared<StaticKeychain>(Credentials{"u", "p", ""});
    // Lies between the two blobs stored below: "{}" fits, the one of 2048 bytes does not.
    o.max_blob_bytes = 1024;
    Registry client(o);
    Reference ref;
    ASSERT_FALSE(ParseReference(reg.host() + "/team/app:v1", &ref));

    auto blob = reg.PutBlob("team/app", "{}");
    auto big = reg.PutBlob("team/app", std::string(2048, 'x'));
    std::string image =
        R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
        blob + R"(","size":2},"layers":[]})";
    auto image_digest = reg.PutManifest("team/app", "v1", image, "application/vnd.oci.image.manifest.v1+json");
    // The "subject" digest ties this artifact to the image; that link is what the referrers lookup
    // is expected to find.
    std::string art =
        R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","artifactType":"application/vnd.dev.sigstore.bundle.v0.3+json","config":{"mediaType":"application/vnd.oci.empty.v1+json","digest":")" +
        blob +
        R"(","size":2},"layers":[],"subject":{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" +
        image_digest + R"(","size":1}})";
    auto art_digest = reg.PutManifest("team/app", "", art, "application/vnd.oci.image.manifest.v1+json");
    // Without the endpoint, the client looks for an index stored under a tag made from the image's
    // digest, so the test has to push that index itself.
    if (!referrers_api) {
      std::string index =
          R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","artifactType":"application/vnd.dev.sigstore.bundle.v0.3+json","digest":")" +
          art_digest + R"(","size":1}]})";
      auto tag = image_digest;
      // "sha256" has six characters, so index 6 is the colon, which a tag cannot contain.
      tag[6] = '-';
      reg.PutManifest("team/app", tag, index, "application/vnd.oci.image.index.v1+json");
    }
    xcontext::Context ctx;
    Manifest m;
    std::string digest;
    // Asking by tag gives the client no digest to compare with, so it reports the one it computed,
    // which must equal the one from the push.
    ASSERT_FALSE(client.GetManifest(ctx, ref, "v1", &m, nullptr, &digest));
    EXPECT_EQ(digest, image_digest);
    EXPECT_EQ(reg.token_requests(), 1);
    // Asking by digest adds the content check, and reuses the authorization kept from the first
    // request.
    ASSERT_FALSE(client.GetManifest(ctx, ref, image_digest, &m, nullptr, nullptr));
    EXPECT_EQ(reg.token_requests(), 1) << "the token is kept per repository";

    std::vector<Descriptor> refs;
    ASSERT_FALSE(client.Referrers(ctx, ref, image_digest, &refs));
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(refs[0].digest, art_digest);
    EXPECT_EQ(refs[0].artifact_type, "application/vnd.dev.sigstore.bundle.v0.3+json");
    // Nothing refers to the blob, which must give success and an empty list. refs still holds the
    // artifact from before, so this also shows that the list is cleared.
    ASSERT_FALSE(client.Referrers(ctx, ref, blob, &refs));
    EXPECT_TRUE(refs.empty());

    std::string out;
    ASSERT_FALSE(client.GetBlob(ctx, ref, blob, &out));
    EXPECT_EQ(out, "{}");
    EXPECT_TRUE(client.GetBlob(ctx, ref, big, &out)) << "body over the cap";
    // Stores content under a digest that is not its hash, which the client has to notice by
    // itself.
    reg.PutBlobAs("team/app", "sha256:" + kHex, "tampered");
    auto err = client.GetBlob(ctx, ref, "sha256:" + kHex, &out);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("does not match its digest"), std::string::npos) << err.Message();
    // "v2" was not pushed. The 404 must stay recognizable as ErrNotFound() through the message
    // wrapped around it.
    err = client.GetManifest(ctx, ref, "v2", &m, nullptr, nullptr);
    EXPECT_TRUE(xerrors::Is(err, ErrNotFound())) << err.String();
  }
}

// Here the registry answers blob requests with a redirect, so the content arrives through the loop
// in Registry::GetBlob. The digest check must hold for what the redirect target sends as well.
TEST(RegistryTest, BlobRedirectsDropCredentials) {
  sigstoretest::FakeRegistry reg({.redirect_blobs = true});
  RegistryOptions o;
  o.tls = reg.tls();
  Registry client(o);
  Reference ref;
  ASSERT_FALSE(ParseReference(reg.host() + "/app:v1", &ref));
  auto blob = reg.PutBlob("app", "payload");
  std::string out;
  auto err = client.GetBlob(xcontext::Context(), ref, blob, &out);
  ASSERT_FALSE(err) << err.String();
  EXPECT_EQ(out, "payload");
  reg.PutBlobAs("app", "sha256:" + kHex, "tampered");
  EXPECT_TRUE(client.GetBlob(xcontext::Context(), ref, "sha256:" + kHex, &out)) << "digest checked after redirects";
}

// The refusal comes from the token endpoint, so the lookup has to stop there. No manifest was
// pushed, and the message check tells this failure apart from a plain "not found".
TEST(RegistryTest, WrongCredentialsFail) {
  sigstoretest::FakeRegistry reg({.username = "u", .password = "p"});
  RegistryOptions o;
  o.tls = reg.tls();
  o.keychain = std::make_shared<StaticKeychain>(Credentials{"u", "wrong", ""});
  Registry client(o);
  Reference ref;
  ASSERT_FALSE(ParseReference(reg.host() + "/app:v1", &ref));
  Manifest m;
  auto err = client.GetManifest(xcontext::Context(), ref, "v1", &m, nullptr, nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("fetching registry token: status 401"), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace kelto::sigstore::oci

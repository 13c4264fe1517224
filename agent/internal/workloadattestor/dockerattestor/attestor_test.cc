/*
 * Runs the attestor against fake engines on Unix sockets and a fake proc tree, all below one
 * temporary directory. A test scripts the engine's answers, writes a cgroup file for an invented
 * pid, calls Attest, and then checks the attributes, the requests the engine saw and the captured
 * log. Checking the requests matters as much as the result: it shows that an engine was not asked,
 * was asked once, or was retried. The signature tests swap in a verifier that records its calls.
 * The retry waits are real time, so the timing tests take up to about a second.
 */
#include "agent/internal/workloadattestor/dockerattestor/attestor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "common/httpclient/httptest/server.h"
#include "common/xlog/sink.h"
#include "tests/testutil/tempdir.h"

namespace kelto::dockerattestor {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// 64 hexadecimal digits, the length of a full container ID.
const std::string kID = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Each environment entry exercises one case with the prefix "APP_": a plain pair, a name equal to
// the prefix, APPLE that misses the underscore, an empty name, an entry without '=', PATH outside
// the prefix, and a repeated name whose value itself holds '='.
const std::string kContainer = R"({"Id":")" + kID + R"(","Image":"sha256:img1","Config":{"Image":"shop/web:1",
  "Labels":{"com.example.team":"shop","empty":""},
  "Env":["APP_MODE=x","APP_=y","APPLE=z","=v","APP_FLAG","PATH=/bin","APP_MODE=again=1"]}})";
// Has no signature data; the part after '@' is what the fake verifier compares with the digest a
// tag holds.
const std::string kImage = R"({"Id":"sha256:cfg1","RepoDigests":["reg.example/shop/web@sha256:plat"]})";

// A fake engine on a Unix socket: scripted answers per path, an optional
// number of failures before them, and the requests it saw.
class FakeEngine {
 public:
  // uid >= 0: the engine runs as that user (its socket's peer credentials).
  explicit FakeEngine(std::string socket, int64_t uid = -1) {
    srv_ = std::make_unique<httptest::Server>(
        httptest::ServerOptions{.unix_socket_path = std::move(socket), .listen_as_uid = uid},
        [this](const xcontext::Context&, const httptest::Request& req, httptest::Response* resp) {
          // The handler can run while the test thread scripts answers or reads the paths, so both
          // sides take the lock.
          std::lock_guard lk(mu_);
          // Recorded before any failure is decided, so Paths() also counts the requests answered
          // with 500 or 404.
          paths_.push_back(req.Path());
          // Only container requests use up the failures; image requests are answered as scripted.
          if (req.Path().starts_with("/containers/") && fail_next_ > 0) {
            --fail_next_;
            resp->status = 500;
            resp->body = R"({"message":"engine busy"})";
            return;
          }
          auto it = answers_.find(req.Path());
          // An unscripted path answers 404, which the attestor takes as an unknown container, or
          // as a failed image inspection that it tolerates.
          if (it == answers_.end()) {
            resp->status = 404;
            resp->body = R"({"message":"No such object"})";
            return;
          }
          resp->status = 200;
          resp->body = it->second;
        });
    // An empty error means the server started. EXPECT is used because ASSERT returns from the
    // function, which a constructor does not allow.
    EXPECT_FALSE(srv_->Start());
  }
  void Answer(const std::string& path, std::string body) {
    std::lock_guard lk(mu_);
    answers_[path] = std::move(body);
  }
  void FailNext(int n) {
    std::lock_guard lk(mu_);
    fail_next_ = n;
  }
  std::vector<std::string> Paths() {
    std::lock_guard lk(mu_);
    return paths_;
  }

 private:
  std::unique_ptr<httptest::Server> srv_;
  std::mutex mu_;
  std::map<std::string, std::string> answers_;
  int fail_next_ = 0;
  std::vector<std::string> paths_;
};

// Signs exactly the references listed in signed_refs, and logs each call in order so that tests
// can tell a digest check from the tag fallback.
class FakeVerifier final : public sigstore::ImageVerifier {
 public:
  void Close() override {}
  void PrimeCache(const std::string& ref, const sigstore::ImageVerificationResult&) override { primed.push_back(ref); }
  xerrors::Error Verify(const xcontext::Context&, const std::string& ref,
                        sigstore::ImageVerificationResult* out) override {
    verified.push_back(ref);
    // Wrapped rather than returned bare, so the attestor has to recognise it through xerrors::Is
    // before it tries the tag.
    if (signed_refs.count(ref) == 0) return xerrors::Wrap(sigstore::ErrImageNotSigned(), "verify");
    *out = {.Subject = "ci@example.com", .Issuer = "https://issuer.example"};
    return {};
  }
  xerrors::Error VerifyTagContaining(const xcontext::Context& ctx, const std::string& tag, const std::string& running,
                                     sigstore::ImageVerificationResult* out) override {
    // Tag and digest go into one string, so a single comparison covers the order of the calls and
    // both arguments.
    verified.push_back(tag + " holding " + running);
    // Checked before the signature, so a signed tag that moved on still fails. An unlisted tag
    // reads as an empty digest and also counts as moved.
    if (tag_holds[tag] != running) return xerrors::Wrap(sigstore::ErrTagMoved(), "verify");
    if (signed_refs.count(tag) == 0) return xerrors::Wrap(sigstore::ErrImageNotSigned(), "verify");
    *out = {.Subject = "ci@example.com", .Issuer = "https://issuer.example"};
    return {};
  }
  std::set<std::string> signed_refs;
  std::map<std::string, std::string> tag_holds;  // tag -> the digest it holds
  std::vector<std::string> verified, primed;
};

class DockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory has to exist before a test can place the socket of user 1000 in it.
    std::filesystem::create_directories(root_ + "/user/1000");
    docker_ = std::make_unique<FakeEngine>(root_ + "/docker.sock");
    // The helper fills %d with the user id: 1000 leads to user/1000/podman.sock under the
    // temporary root.
    ASSERT_FALSE(containerinfo::NewHelper(root_, "unix://" + root_ + "/podman.sock",
                                          "unix://" + root_ + "/user/%d/podman.sock", &helper_));
  }
  // The attestor goes first, so its client is gone before the engine it talks to stops.
  void TearDown() override {
    attestor_.reset();
    docker_.reset();
  }
  // Writes the single "0::" line of cgroup v2 into the fake proc tree, where helper_ looks because
  // it was built with root_. A second call for the same pid replaces the path.
  void Cgroup(int pid, const std::string& path) {
    std::filesystem::create_directories(root_ + "/proc/" + std::to_string(pid));
    std::ofstream(root_ + "/proc/" + std::to_string(pid) + "/cgroup") << "0::" << path << "\n";
  }
  // Sets no Sigstore configuration; a test that wants verification adds its own provider.
  Config Opts() {
    Config o;
    o.log = log_;
    o.dockerSocketPath = "unix://" + root_ + "/docker.sock";
    o.includeEnvVars = {"APP_"};
    o.getRuntimeInfo = [this](const xcontext::Context& c, int pid, const xlog::ContextLogger& l,
                              containerinfo::RuntimeInfo* info) { return helper_.GetRuntimeInfo(c, pid, l, info); };
    // Hands out the same fake whenever a verifier is built, so a test can change its answers after
    // the attestor exists.
    o.verifierBuilder = [this](const sigstore::Config&, const xlog::ContextLogger&,
                               const std::shared_ptr<sigstore::MetricHandler>&,
                               std::shared_ptr<sigstore::ImageVerifier>* out) -> xerrors::Error {
      *out = verifier_;
      return {};
    };
    return o;
  }
  void Make(Config o) { ASSERT_FALSE(Attestor::Create(ctx_, std::move(o), &attestor_)); }
  // Flattens the list for comparison. A repeated name would collapse to its last value here, so
  // order and raw size have to be checked on the list itself.
  static std::map<std::string, std::string> ByName(const attribute::Attributes& attrs) {
    std::map<std::string, std::string> out;
    for (const auto& a : attrs) {
      EXPECT_EQ(a.origin.String(), "docker");
      out[a.name.String()] = a.value;
    }
    return out;
  }

  xcontext::Context ctx_;
  testutil::TempDir tmp_{"docker"};
  // Initialised from tmp_, so it has to stay declared after it; the same holds for log_ and sink_.
  std::string root_ = tmp_.path();
  containerinfo::Helper helper_;
  std::unique_ptr<FakeEngine> docker_;
  std::shared_ptr<xlog::CaptureSink> sink_ = std::make_shared<xlog::CaptureSink>();
  xlog::ContextLogger log_ = xlog::New({.level = xlog::Level::kDebug, .sink = sink_});
  std::shared_ptr<FakeVerifier> verifier_ = std::make_shared<FakeVerifier>();
  std::unique_ptr<Attestor> attestor_;
};

TEST_F(DockerTest, LabelsEnvironmentAndImageDigest) {
  docker_->Answer("/containers/" + kID + "/json", kContainer);
  docker_->Answer("/images/sha256:img1/json", kImage);
  Make(Opts());
  Cgroup(10, "/system.slice/docker-" + kID + ".scope");
  attribute::Attributes out;
  ASSERT_FALSE(attestor_->Attest(ctx_, 10, &out)) << sink_->Text();
  // Compared as a whole map, so APPLE, PATH and the entry with the empty name are also proved
  // absent.
  const std::map<std::string, std::string> want = {
      {"docker.container.image", "sha256:img1"},
      {"docker.container.label.\"com.example.team\"", "shop"},
      {"docker.container.label.empty", ""},
      {"docker.container.env.APP_MODE", "again=1"},  // a later entry of the same name wins
      {"docker.container.env.APP_", "y"},
      {"docker.container.env.APP_FLAG", ""},
      {"docker.container.image_config_digest", "sha256:cfg1"},
  };
  EXPECT_EQ(ByName(out), want);
  // Checked on the list itself, since the map above would sort any input.
  EXPECT_TRUE(
      std::is_sorted(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name.Compare(b.name) < 0; }));

  // The include list from a provider, read on every call; empty admits none.
  std::vector<std::string> include;
  Config o = Opts();
  // Captured by reference: assigning to include later changes what the next call admits, without a
  // new attestor.
  o.includeEnvVarsProvider = [&] { return include; };
  Make(o);
  // Reuses the filled list on purpose; APP_ from the first call would still be there if Attest did
  // not clear it.
  ASSERT_FALSE(attestor_->Attest(ctx_, 10, &out));
  EXPECT_EQ(ByName(out).count("docker.container.env.APP_"), 0u);
  include = {""};  // an empty entry admits every variable
  ASSERT_FALSE(attestor_->Attest(ctx_, 10, &out));
  EXPECT_EQ(ByName(out)["docker.container.env.PATH"], "/bin");
}

TEST_F(DockerTest, NotAContainerAndNotFound) {
  Make(Opts());
  // A login session's path names no container, so Attest stops before it needs an engine.
  Cgroup(11, "/user.slice/user-1000.slice/session-2.scope");
  attribute::Attributes out;
  ASSERT_FALSE(attestor_->Attest(ctx_, 11, &out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(docker_->Paths().empty());  // the engine was not asked

  Cgroup(12, "/docker/" + kID);
  ASSERT_FALSE(attestor_->Attest(ctx_, 12, &out));  // 404: an empty success
  EXPECT_TRUE(out.empty());
  // One request shows that the 404 was neither retried nor followed by an image request.
  EXPECT_EQ(docker_->Paths().size(), 1u);
  EXPECT_THAT(sink_->Text(), HasSubstr(R"("msg":"Docker container not found")"));

  std::unique_ptr<Attestor> bare;
  Config no_log = Opts();
  no_log.log.reset();
  EXPECT_EQ(Attestor::Create(ctx_, no_log, &bare).Message(), "logger is required");
}

TEST_F(DockerTest, RetriesThenDeadlineExceeded) {
  docker_->Answer("/containers/" + kID + "/json", kContainer);
  Make(Opts());
  Cgroup(13, "/docker/" + kID);
  attribute::Attributes out;
  // Attempts one and two get 500 and the third gets the container. No image is scripted, so its
  // inspection ends in a 404.
  docker_->FailNext(2);
  ASSERT_FALSE(attestor_->Attest(ctx_, 13, &out));  // the third attempt answers
  EXPECT_EQ(ByName(out)["docker.container.image"], "sha256:img1");
  // The image inspection failed (unknown image): no digest, no signature.
  EXPECT_EQ(ByName(out).count("docker.container.image_config_digest"), 0u);
  EXPECT_THAT(sink_->Text(), HasSubstr("Failed to inspect image for config digest"));

  // More than the ten attempts, so every one of them fails.
  docker_->FailNext(100);
  const size_t before = docker_->Paths().size();
  const auto start = std::chrono::steady_clock::now();
  auto err = attestor_->Attest(ctx_, 13, &out);
  EXPECT_EQ(err.Message(), "rpc error: code = DeadlineExceeded desc = no attributes found after max poll attempts");
  // Exactly ten, as the image is not asked for when the container inspection fails.
  EXPECT_EQ(docker_->Paths().size() - before, 10u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);  // nine waits
  EXPECT_THAT(sink_->Text(), HasSubstr("Timed out locating docker container attributes"));

  // The caller going away during a wait ends the search.
  auto [cctx, cancel] = xcontext::WithTimeout(ctx_, 150ms);
  // 90 of the 100 failures are left, so the engine still answers 500. Attempts run at about 0 and
  // 100 ms, and the timeout at 150 ms falls into the second wait. The result is Canceled even
  // though a deadline ended the context.
  err = attestor_->Attest(cctx, 13, &out);
  EXPECT_EQ(err.Message(), "rpc error: code = Canceled desc = attestation canceled");
  cancel();
}

TEST_F(DockerTest, RootlessPodmanAndForgedIDsGoToTheUsersEngine) {
  FakeEngine user(root_ + "/user/1000/podman.sock", 1000);
  user.Answer("/containers/" + kID + "/json", kContainer);
  // Answers with a different image, so a request sent to the wrong engine would show in the
  // attributes as well as in the recorded paths.
  docker_->Answer("/containers/" + kID + "/json", R"({"Image":"rootful"})");
  Make(Opts());
  attribute::Attributes out;
  for (const std::string& path : {
           "/user.slice/user-1000.slice/user@1000.service/user.slice/libpod-" + kID + ".scope/container",
           // Made by user 1000 to look like a rootful Docker or Podman
           // container, or like another user's.
           "/user.slice/user-1000.slice/user@1000.service/system.slice/docker-" + kID + ".scope",
           "/user.slice/user-1000.slice/user@1000.service/machine.slice/libpod-" + kID + ".scope",
           "/user.slice/user-1000.slice/user@1000.service/user-0.slice/libpod-" + kID + ".scope",
       }) {
    SCOPED_TRACE(path);
    Cgroup(14, path);
    auto err = attestor_->Attest(ctx_, 14, &out);
    ASSERT_FALSE(err) << err.Message() << sink_->Text();
    EXPECT_EQ(ByName(out)["docker.container.image"], "sha256:img1");
  }
  EXPECT_TRUE(docker_->Paths().empty());
  // Four paths times two requests. The image request gets a 404, as only the container is
  // scripted, but it still counts.
  EXPECT_EQ(user.Paths().size(), 8u);  // container and image per call

  // No engine on the user's socket: the inspection fails; the rootful engine
  // is still not asked.
  Cgroup(15, "/user.slice/user-1001.slice/user@1001.service/app.slice/docker-" + kID + ".scope");
  // Shorter than the roughly 900 ms that ten attempts need, so the retries against the missing
  // socket are cut off early.
  auto [cctx, cancel] = xcontext::WithTimeout(ctx_, 250ms);
  EXPECT_TRUE(attestor_->Attest(cctx, 15, &out));
  cancel();
  EXPECT_TRUE(docker_->Paths().empty());
}

// A user points their rootless socket path at an engine that is not theirs
// and names their cgroup after that engine's container: the engine is
// refused before anything is sent to it, whichever path reaches it.
TEST_F(DockerTest, AUsersSocketPathLeadingToAnotherUsersEngineIsRefused) {
  // Both engines know the container, so a refusal can only come from the ownership check and not
  // from a 404.
  docker_->Answer("/containers/" + kID + "/json", kContainer);
  FakeEngine other(root_ + "/other.sock", 1001);
  other.Answer("/containers/" + kID + "/json", kContainer);
  std::filesystem::create_directories(root_ + "/user/1002");
  std::filesystem::create_directories(root_ + "/user/1003");
  std::filesystem::create_directories(root_ + "/user/1004");
  // User 1002 reaches the default engine through a symlink, user 1003 reaches the engine of user
  // 1001, and user 1004 gets to the default engine without a symlink in the path.
  std::filesystem::create_symlink(root_ + "/docker.sock", root_ + "/user/1002/podman.sock");
  std::filesystem::create_symlink(root_ + "/other.sock", root_ + "/user/1003/podman.sock");
  // A hard link keeps the inode, and so its listener.
  std::filesystem::create_hard_link(root_ + "/docker.sock", root_ + "/user/1004/podman.sock");
  Make(Opts());
  for (int uid : {1002, 1003, 1004}) {
    SCOPED_TRACE(uid);
    const std::string u = std::to_string(uid);
    Cgroup(18, "/user.slice/user-" + u + ".slice/user@" + u + ".service/app.slice/docker-" + kID + ".scope");
    attribute::Attributes out;
    auto err = attestor_->Attest(ctx_, 18, &out);
    EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kPermissionDenied) << err.Message();
    // The message names the uid that was expected, which shows the check used the user from the
    // cgroup path.
    EXPECT_THAT(err.Message(), HasSubstr("not by uid " + u));
    EXPECT_TRUE(out.empty());
  }
  // Refused at the first attempt each time, not retried.
  size_t attempts = 0;
  // Counted in the log because a refused engine records no requests. Three users with one attempt
  // each give three lines.
  for (const auto& l : sink_->Lines())
    attempts += l.find(R"("msg":"Inspecting docker container")") != std::string::npos;
  EXPECT_EQ(attempts, 3u);
  EXPECT_TRUE(docker_->Paths().empty());
  EXPECT_TRUE(other.Paths().empty());
}

TEST_F(DockerTest, SigstoreSignatures) {
  docker_->Answer("/containers/" + kID + "/json", kContainer);
  docker_->Answer("/images/sha256:img1/json", kImage);
  Config o = Opts();
  std::optional<sigstore::Config> sig = sigstore::Config{};
  // Returns the current value of sig on each call; resetting sig further down turns verification
  // off for the same attestor.
  o.sigstoreProvider = [&] { return sig; };
  Make(o);
  Cgroup(16, "/docker/" + kID);
  attribute::Attributes out;

  // The platform digest is not signed, the image text is and still holds
  // the running digest: its result is stored for the digest.
  verifier_->signed_refs = {"sha256:img1"};
  verifier_->tag_holds = {{"sha256:img1", "sha256:plat"}};
  ASSERT_FALSE(attestor_->Attest(ctx_, 16, &out));
  auto got = ByName(out);
  EXPECT_EQ(got["docker.image.signature.subject"], "ci@example.com");
  EXPECT_EQ(got["docker.image.signature.issuer"], "https://issuer.example");
  EXPECT_EQ(verifier_->verified,
            (std::vector<std::string>{"reg.example/shop/web@sha256:plat", "sha256:img1 holding sha256:plat"}));
  EXPECT_EQ(verifier_->primed, std::vector<std::string>{"reg.example/shop/web@sha256:plat"});

  // The tag moved on to another image: nothing is credited or stored.
  verifier_->tag_holds = {{"sha256:img1", "sha256:other"}};
  verifier_->verified.clear();
  verifier_->primed.clear();
  ASSERT_FALSE(attestor_->Attest(ctx_, 16, &out));
  EXPECT_EQ(ByName(out).count("docker.image.signature.subject"), 0u);
  // The digest and the tag were both tried; the second answer was that the tag had moved.
  EXPECT_EQ(verifier_->verified.size(), 2u);
  EXPECT_TRUE(verifier_->primed.empty());

  // An image text holding "@" is not tried a second time.
  docker_->Answer("/containers/" + kID + "/json", R"({"Image":"reg.example/shop/web@sha256:plat"})");
  // The slashes of the image reference arrive escaped as %2F, so the scripted path has to spell
  // them that way.
  docker_->Answer("/images/reg.example%2Fshop%2Fweb@sha256:plat/json", kImage);
  verifier_->verified.clear();
  ASSERT_FALSE(attestor_->Attest(ctx_, 16, &out));
  EXPECT_EQ(ByName(out).count("docker.image.signature.subject"), 0u);
  // A single call: the reference already pins a digest, so there is no tag to fall back to.
  EXPECT_EQ(verifier_->verified, std::vector<std::string>{"reg.example/shop/web@sha256:plat"});
  EXPECT_THAT(sink_->Text(), HasSubstr("Image signature verification failed; omitting Sigstore attributes"));

  // Without repository digests nothing is verified; without settings either.
  docker_->Answer("/containers/" + kID + "/json", kContainer);
  // The inspection succeeds but has no RepoDigests, so the check returns before it calls the
  // verifier.
  docker_->Answer("/images/sha256:img1/json", R"({"Id":"sha256:cfg1"})");
  verifier_->verified.clear();
  ASSERT_FALSE(attestor_->Attest(ctx_, 16, &out));
  EXPECT_TRUE(verifier_->verified.empty());
  // Restores the digests, so that only the missing settings can explain why nothing is verified
  // next.
  docker_->Answer("/images/sha256:img1/json", kImage);
  sig.reset();
  ASSERT_FALSE(attestor_->Attest(ctx_, 16, &out));
  EXPECT_TRUE(verifier_->verified.empty());
  EXPECT_EQ(ByName(out).count("docker.image.signature.subject"), 0u);
}

TEST_F(DockerTest, ContainerWithoutConfiguration) {
  // With an empty image and no Config there is no fallback name, no labels and no environment.
  docker_->Answer("/containers/" + kID + "/json", R"({"Image":"","Config":null})");
  Make(Opts());
  Cgroup(17, "/docker/" + kID);
  attribute::Attributes out;
  ASSERT_FALSE(attestor_->Attest(ctx_, 17, &out));
  // The image attribute is present with an empty value rather than left out.
  EXPECT_EQ(ByName(out), (std::map<std::string, std::string>{{"docker.container.image", ""}}));
  EXPECT_EQ(docker_->Paths().size(), 1u);  // no image to inspect
}

// Covers the three inputs of ConvertErr: a status keeps its code, a plain error becomes Internal
// with its text, and an empty error stays empty instead of turning into a failure.
TEST(ConvertErrTest, KeepsStatuses) {
  EXPECT_EQ(ConvertErr(xerrors::Status(xerrors::Code::kFailedPrecondition, "x")).Message(),
            "rpc error: code = FailedPrecondition desc = x");
  EXPECT_EQ(ConvertErr(xerrors::New("boom")).Message(), "rpc error: code = Internal desc = boom");
  EXPECT_FALSE(ConvertErr({}));
}

}  // namespace
}  // namespace kelto::dockerattestor

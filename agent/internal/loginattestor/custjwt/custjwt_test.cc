/*
 * Exercises the settings, the proof from either source and the limits on a running command. The
 * first two tests go through New and, for proofs, ProvideProof, with token files in a temporary
 * directory and real shell commands. The last calls RunCommand directly with a deadline, a
 * lingering child and oversized output on each stream. The machine must have /bin/sh and tools
 * such as head, tr and sleep.
 */
#include "agent/internal/loginattestor/custjwt/custjwt.h"

#include <gtest/gtest.h>

#include <chrono>

#include "protos/agent/v1/sessionapi/api.pb.h"
#include "tests/testutil/tempdir.h"

namespace kelto::custjwt {
namespace {

namespace session = ::com::kelto::agent::v1::session;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(CustomJwtTest, Settings) {
  struct Case {
    json settings;
    std::string want;
  };
  // An empty list counts as no command, a command given as one text gets past the decoder, and an
  // upper-case key still binds to tokenPath.
  const Case cases[] = {
      {json::object(), "parse config: one of tokenPath or tokenCommand is required"},
      {{{"tokenPath", "/t"}, {"tokenCommand", "x"}},
       "parse config: only one of tokenPath or tokenCommand may be specified"},
      {{{"tokenCommand", json::array()}}, "parse config: one of tokenPath or tokenCommand is required"},
      {{{"tokenPath", json::array({1})}},
       "parse config: decoding failed due to the following error(s):\n\n'config.tokenPath' expected type 'string', "
       "got unconvertible type '[]interface {}'"},
      {{{"TOKENPATH", "/t"}}, ""},
  };
  for (const auto& c : cases) {
    std::shared_ptr<loginattestor::LoginAttestor> a;
    xerrors::Error err = New(c.settings, &a);
    // A case with an empty want expects success.
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.settings.dump();
  }
}

TEST(CustomJwtTest, ProofFromFileOrCommand) {
  testutil::TempDir dir("custjwt");
  const std::string token_file = dir.path() + "/token";
  const std::string blank_file = dir.path() + "/blank";
  // The leading bytes are U+2003, a three-byte space, so trimming must handle more than ASCII.
  testutil::WriteFile(token_file, "\xe2\x80\x83 file.token \n\t");
  testutil::WriteFile(blank_file, " \n\r\n");
  struct Case {
    const char* name;
    json settings;
    std::string want_token;
    std::string want_err;
  };
  // Messages are compared in full, so the exit 1 case also shows that "secret-out" from standard
  // output stays out of the error. pwd runs by its bare name and shows that the command starts in
  // the test's own working directory.
  const Case cases[] = {
      {"file trimmed", {{"tokenPath", token_file}}, "file.token", ""},
      {"file of blanks", {{"tokenPath", blank_file}}, "", "token is empty"},
      {"missing file",
       {{"tokenPath", dir.path() + "/none"}},
       "",
       "read token file \"" + dir.path() + "/none\": open " + dir.path() + "/none: No such file or directory"},
      {"command, text split at commas", {{"tokenCommand", "/bin/sh,-c,echo '  cmd.token  '"}}, "cmd.token", ""},
      {"command of one element",
       {{"tokenCommand", json::array({"pwd"})}},
       std::filesystem::current_path().string(),
       ""},
      {"stderr and exit 1",
       {{"tokenCommand", json::array({"/bin/sh", "-c", "echo secret-out; echo boom >&2; exit 1"})}},
       "",
       "run token command: command stderr: boom\n: exit status 1"},
      {"silent exit 1",
       {{"tokenCommand", json::array({"/bin/sh", "-c", "exit 1"})}},
       "",
       "run token command: running attestation command: exit status 1"},
      {"killed",
       {{"tokenCommand", json::array({"/bin/sh", "-c", "kill -9 $$"})}},
       "",
       "run token command: running attestation command: signal: Killed"},
      {"not found",
       {{"tokenCommand", "no-such-program-here"}},
       "",
       "run token command: running attestation command: exec: \"no-such-program-here\": executable file not found in "
       "$PATH"},
  };
  for (const auto& c : cases) {
    std::shared_ptr<loginattestor::LoginAttestor> a;
    ASSERT_FALSE(New(c.settings, &a)) << c.name;
    session::Proof p;
    xerrors::Error err = a->ProvideProof(xcontext::Context::Background(), &p);
    if (!c.want_err.empty()) {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Message(), c.want_err) << c.name;
      continue;
    }
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(p.type(), "custom_jwt");
    EXPECT_EQ(p.data().version(), "1.0");
    EXPECT_EQ(p.data().proof(), c.want_token) << c.name;
  }
  std::shared_ptr<loginattestor::LoginAttestor> a;
  ASSERT_FALSE(New({{"tokenPath", token_file}}, &a));
  session::ChallengeResponse r;
  EXPECT_EQ(a->RespondToChallenge(xcontext::Context::Background(), session::Challenge(), &r).Message(),
            "challenge-response not supported by custom_jwt attestor");
}

// The command's faults that would otherwise stall a login: each ends well
// within its bound.
TEST(RunCommandTest, BoundedByContextCapsAndDescendants) {
  {
    // Never ends: the context's deadline kills its whole group.
    auto [ctx, cancel] = xcontext::WithTimeout(xcontext::Context::Background(), 200ms);
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    // Both sleeps would last 30 seconds; a return within 10 means that neither the shell nor its
    // background child was waited for.
    xerrors::Error err = RunCommand(ctx, {"/bin/sh", "-c", "sleep 30 & sleep 30"}, &out);
    EXPECT_EQ(err.Message(), "running attestation command: context deadline exceeded");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  {
    // A descendant keeps the output pipe open after the program exits.
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    // The shell exits right after echo while its sleep still holds the pipe. Waiting for the pipe
    // to close would take 30 seconds, so the run must end with the program and still keep "tok\n".
    ASSERT_FALSE(RunCommand(xcontext::Context::Background(), {"/bin/sh", "-c", "sleep 30 & echo tok"}, &out));
    EXPECT_EQ(out, "tok\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  {
    std::string out;
    // 2000000 bytes are past the cap of 1u << 20 = 1048576, and the partial output must not reach
    // out.
    xerrors::Error err =
        RunCommand(xcontext::Context::Background(), {"/bin/sh", "-c", "head -c 2000000 /dev/zero"}, &out);
    EXPECT_EQ(err.Message(), "running attestation command: standard output exceeds 1048576 bytes");
    EXPECT_TRUE(out.empty());
  }
  {
    std::string out;
    // 100000 bytes of "e" are far more than the 4096 kept. The rest must still be read away, or
    // the writer would block on a full pipe and not get to exit 3.
    xerrors::Error err = RunCommand(xcontext::Context::Background(),
                                    {"/bin/sh", "-c", "head -c 100000 /dev/zero | tr '\\0' e >&2; exit 3"}, &out);
    EXPECT_EQ(err.Message(), "command stderr: " + std::string(kMaxStderr, 'e') + ": exit status 3");
  }
}

}  // namespace
}  // namespace kelto::custjwt

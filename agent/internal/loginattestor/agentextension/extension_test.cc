#include "agent/internal/loginattestor/agentextension/extension.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "agent/internal/loginattestor/table.h"
#include "agent/internal/signersession/authmethod.h"
#include "common/childproc/childproc.h"
#include "protos/agent/v1/sessionapi/api.pb.h"
#include "tests/testutil/children.h"
#include "tests/testutil/captured_log.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/tempdir.h"

namespace kelto::agentextension {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Answers every request with the payload "p<n>", n counting from 1 in each
// child, and its own pid after it.
constexpr std::string_view kCounter = R"(n=0
while read line; do
  n=$((n+1))
  echo "{\"payload\":\"p$n\"}"
done
)";

// The message of an error that carries status Internal, as the login's
// caller sees it; anything else is reported as it reads.
std::string Text(const xerrors::Error& err) {
  const auto* st = xerrors::FindStatus(err);
  if (st == nullptr || st->code != xerrors::Code::kInternal) return "(no Internal status) " + err.Message();
  return st->message;
}

std::string Read(const std::string& path) {
  std::ifstream f(path);
  return {std::istreambuf_iterator<char>(f), {}};
}

class ExtensionTest : public ::testing::Test {
 protected:
  std::string Script(const std::string& name, std::string_view body, std::string_view shell = "/bin/sh") {
    const std::string path = dir_.Write(name, "#!" + std::string(shell) + "\n" + std::string(body));
    ::chmod(path.c_str(), 0755);
    return path;
  }
  procenv::Environ Env() const { return procenv::Environ::FromMap({{"PATH", "/usr/bin:/bin"}, {"DIR", dir_.path()}}); }
  xerrors::Error Make(Config cfg, std::unique_ptr<Attestor>* out) {
    return Attestor::Create(logs_.log(), std::move(cfg), out, Env());
  }
  std::unique_ptr<Attestor> MustMake(Config cfg) {
    std::unique_ptr<Attestor> a;
    auto err = Make(std::move(cfg), &a);
    EXPECT_FALSE(err) << err.Message();
    return a;
  }
  // One proof under a deadline of its own.
  static xerrors::Error Proof(Attestor& a, std::string* payload, core::Duration limit = 10s) {
    auto [ctx, cancel] = xcontext::WithTimeout(xcontext::Context::Background(), limit);
    sessionapi::Proof proof;
    auto err = a.ProvideProof(ctx, &proof);
    cancel();
    if (!err) {
      EXPECT_EQ(proof.type(), "extension");
      EXPECT_EQ(proof.data().version(), "1.0");
      *payload = proof.data().proof();
    }
    return err;
  }

  testutil::TempDir dir_;
  testutil::CapturedLog logs_;
};

TEST_F(ExtensionTest, ProofIsThePayloadOfAWarmChild) {
  auto a = MustMake({.Cmd = Script("child", kCounter)});
  ASSERT_TRUE(a);
  const pid_t pid = a->ChildPid();
  for (const char* want : {"p1", "p2", "p3"}) {
    std::string payload;
    ASSERT_FALSE(Proof(*a, &payload));
    EXPECT_EQ(payload, want);
  }
  EXPECT_EQ(a->ChildPid(), pid) << "one child serves every request";

  sessionapi::Challenge ch;
  ch.set_type("extension");
  sessionapi::ChallengeResponse rsp;
  EXPECT_EQ(a->RespondToChallenge(xcontext::Context::Background(), ch, &rsp).Message(),
            "extension attestor does not support challenges");
}

// The request is exactly one compact line; the arguments follow; the
// payload is taken byte for byte after JSON unescaping.
TEST_F(ExtensionTest, RequestArgumentsAndPayloadBytes) {
  const std::string cmd = Script("child", R"(read line
printf '%s\n' "$line" > "$DIR/request"
printf '%s|' "$@" > "$DIR/argv"
printf '  \n{"payload":"a\\u00e9\\n\"b"}\n\n'
sleep 600
)");
  auto a = MustMake({.Cmd = cmd, .Args = {"one", "two words"}});
  std::string payload;
  ASSERT_FALSE(Proof(*a, &payload));
  EXPECT_EQ(payload, "a\xc3\xa9\n\"b");
  EXPECT_EQ(Read(dir_.Path("request")), "{\"_meta\":{\"version\":\"1.0\"}}\n");
  // A script sees the open program as its own name ("/dev/fd/3").
  EXPECT_EQ(Read(dir_.Path("argv")), "one|two words|");
}

// What the child answers, and what the proof gets.
TEST_F(ExtensionTest, ResponseTable) {
  struct Case {
    std::string answer;
    std::string want;  // payload, or the error's text
    bool ok;
    bool restarts;       // the answer broke the stream: the next request has a new child
    bool exits = false;  // the child ends after its answer
  } cases[] = {
      {R"({"payload":"x","other":1})", "x", true, false},
      {"null", "extension proof response invalid: missing 'payload' field", false, false},
      {R"({"payload":5})", "extension proof response invalid: 'payload' field is not a string", false, false},
      {R"({"error":""})", "extension error: unknown error format", false, false},
      {R"({"error":{"a":1}})", "extension error: unknown error format", false, false},
      {R"({"error":"boom","payload":"x"})", "extension error: boom", false, false},
      {"[1,2]", "extension proof request failed: decode response: response is a array, not an object", false, true},
      {"not json", "extension proof request failed: decode response: invalid JSON value", false, true},
      {"{\"payload\":", "extension proof request failed: decode response: unexpected EOF", false, true, true},
      // A whole answer in Latin-1: that proof fails, the child stays in step.
      {"{\"payload\":\"caf\xe9\"}",
       "extension proof request failed: decode response: JSON text is not valid UTF-8 (byte 0xe9 at offset 15)", false,
       false},
      {std::string(100, '[') + std::string(100, ']'),
       "extension proof request failed: decode response: JSON nested deeper than 64 levels (at offset 65)", false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Every child gives its answer once, then exits; the next child answers
    // well.
    dir_.Write("answer", c.answer + "\n");
    std::filesystem::remove(dir_.Path("answered"));
    std::filesystem::remove(dir_.Path("exits"));
    if (c.exits) dir_.Write("exits", "");
    auto a = MustMake({.Cmd = Script("child", R"(read line
if [ -e "$DIR/answered" ]; then echo '{"payload":"fresh"}'; sleep 600; fi
touch "$DIR/answered"
cat "$DIR/answer"
[ -e "$DIR/exits" ] || exec sleep 600
)")});
    ASSERT_TRUE(a);
    const pid_t first = a->ChildPid();
    std::string payload;
    auto err = Proof(*a, &payload);
    if (c.ok) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(payload, c.want);
      continue;
    }
    EXPECT_EQ(Text(err), c.want);
    if (c.restarts) {
      err = Proof(*a, &payload);
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(payload, "fresh");
      EXPECT_NE(a->ChildPid(), first);
      EXPECT_EVENTUALLY(!testutil::Running(first));
    } else {
      // The child still runs and stays in step: it now hangs, so the next
      // request times out instead of reading anything left over.
      EXPECT_THAT(Text(Proof(*a, &payload, 200ms)), HasSubstr("waiting for extension response"));
    }
  }
}

TEST_F(ExtensionTest, ConstructionErrors) {
  const std::string ok = Script("child", kCounter);
  std::string digest;
  {
    childproc::Program prog;
    ASSERT_FALSE(childproc::Program::Open(ok, Env(), &prog));
    ASSERT_FALSE(prog.Sha256Hex(&digest));
  }
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    Config cfg;
    std::string want;  // empty: builds
  } cases[] = {
      {{.Cmd = ""}, "parse config: cmd is required"},
      {{.Cmd = ok, .Checksum = digest}, ""},
      {{.Cmd = ok, .Checksum = "sha256:" + digest}, ""},
      {{.Cmd = ok, .Checksum = upper},
       "checksum verification failed: checksum mismatch: expected " + upper + ", got " + digest},
      {{.Cmd = dir_.Path("missing"), .Checksum = digest},
       "checksum verification failed: open file: open " + dir_.Path("missing") + ": No such file or directory"},
      {{.Cmd = dir_.Path("missing")}, "start process: open " + dir_.Path("missing") + ": No such file or directory"},
      {{.Cmd = "no-such-program-here"},
       "start process: exec: \"no-such-program-here\": executable file not found in $PATH"},
      {{.Cmd = "sh", .Args = {"-c", "read l; echo '{\"payload\":\"from-path\"}'"}}, ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.cfg.Cmd + " " + c.cfg.Checksum);
    std::unique_ptr<Attestor> a;
    auto err = Make(c.cfg, &a);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(a != nullptr, c.want.empty());
  }
  std::unique_ptr<Attestor> a;
  EXPECT_EQ(Attestor::Create(std::nullopt, {.Cmd = ok}, &a, Env()).Message(), "context logger is required");
}

TEST_F(ExtensionTest, RequestTimeoutDefaultAndTinyValueWarns) {
  auto a = MustMake({.Cmd = Script("child", "exec sleep 600\n")});
  EXPECT_EQ(a->config().RequestTimeout, kDefaultRequestTimeout);
  // No deadline on the caller's context: the setting bounds the request.
  sessionapi::Proof proof;
  auto err = a->ProvideProof(xcontext::Context::Background(), &proof);
  EXPECT_EQ(Text(err), "extension proof request failed: waiting for extension response: context deadline exceeded");
  EXPECT_EQ(logs_.Count("extension request cancelled"), 1u);

  auto tiny = MustMake({.Cmd = Script("child2", kCounter), .RequestTimeout = std::chrono::nanoseconds(5)});
  const auto warned = logs_.WithMessage("requestTimeout is below one millisecond; every proof request will time out");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["requestTimeout"], "5ns");
}

// The edges of a child's life: each one ends the request it spoils and
// leaves the next request a working child.
TEST_F(ExtensionTest, HangIsKilledWithItsGroupAndReplaced) {
  // The first child starts a grandchild that holds stdout and stderr, then
  // hangs; killing only the child would leave the pipe open.
  auto a = MustMake({.Cmd = Script("child", R"(if [ ! -e "$DIR/first" ]; then
  touch "$DIR/first"
  sleep 600 &
  echo $! > "$DIR/grandchild"
  read line
  exec sleep 600
fi
)" + std::string(kCounter))});
  ASSERT_TRUE(a);
  const pid_t first = a->ChildPid();
  ASSERT_EVENTUALLY(!Read(dir_.Path("grandchild")).empty());
  const pid_t grandchild = std::stoi(Read(dir_.Path("grandchild")));

  std::string payload;
  auto err = Proof(*a, &payload, 300ms);
  EXPECT_EQ(Text(err), "extension proof request failed: waiting for extension response: context deadline exceeded");
  auto warned = logs_.WithMessage("extension request cancelled");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["error"], "context deadline exceeded");
  EXPECT_EVENTUALLY(!testutil::Running(first));
  EXPECT_EVENTUALLY(!testutil::Running(grandchild));

  ASSERT_FALSE(Proof(*a, &payload));
  EXPECT_EQ(payload, "p1");
  EXPECT_NE(a->ChildPid(), first);
  EXPECT_EQ(logs_.Count("extension process is not healthy, restarting"), 1u);
}

TEST_F(ExtensionTest, ExitedOrKilledChildIsReplacedAtNextRequest) {
  // Answers once, then exits 0.
  auto a = MustMake({.Cmd = Script("child", R"(read line
echo '{"payload":"once"}'
)")});
  std::string payload;
  for (int i = 0; i < 3; ++i) {
    auto err = Proof(*a, &payload);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(payload, "once");
    const pid_t pid = a->ChildPid();
    EXPECT_EVENTUALLY(childproc::Ended(pid));
  }
  EXPECT_EQ(logs_.Count("extension process is not healthy, restarting"), 2u);

  auto b = MustMake({.Cmd = Script("child2", kCounter)});
  const pid_t pid = b->ChildPid();
  ASSERT_FALSE(Proof(*b, &payload));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_EVENTUALLY(childproc::Ended(pid));
  ASSERT_FALSE(Proof(*b, &payload));
  EXPECT_EQ(payload, "p1") << "a new child answered";
  EXPECT_NE(b->ChildPid(), pid);
}

// A second request is not written until the first has its answer: the child
// finds no second line waiting while it works on the first.
TEST_F(ExtensionTest, TwoProofsAreSerialised) {
  auto a = MustMake({.Cmd = Script("child", R"(n=0
while read line; do
  n=$((n+1))
  touch "$DIR/busy"
  sleep 0.3
  if read -t 0; then echo overlap >> "$DIR/log"; fi
  echo "{\"payload\":\"p$n\"}"
done
)",
                                   "/bin/bash")});
  std::string p1, p2;
  xerrors::Error e1, e2;
  std::thread t([&] { e1 = Proof(*a, &p1); });
  std::thread u([&] { e2 = Proof(*a, &p2); });
  t.join();
  u.join();
  ASSERT_FALSE(e1) << e1.Message();
  ASSERT_FALSE(e2) << e2.Message();
  EXPECT_EQ((std::set<std::string>{p1, p2}), (std::set<std::string>{"p1", "p2"}));
  EXPECT_EQ(Read(dir_.Path("log")), "");

  // A request that cannot get its turn before its deadline gives up
  // waiting, and the one holding the child is unaffected.
  std::filesystem::remove(dir_.Path("busy"));
  std::thread holder([&] { e1 = Proof(*a, &p1); });
  ASSERT_EVENTUALLY(std::filesystem::exists(dir_.Path("busy")));
  EXPECT_EQ(Text(Proof(*a, &p2, 50ms)), "extension proof request failed: context cancelled: context deadline exceeded");
  holder.join();
  ASSERT_FALSE(e1) << e1.Message();
  EXPECT_EQ(p1, "p3");
}

// The program that runs is the file opened and checked at construction:
// replacing the path changes nothing, changing that file stops restarts.
TEST_F(ExtensionTest, ProgramReplacedAfterStart) {
  const std::string path = Script("child", "while read l; do echo '{\"payload\":\"A\"}'; done\n");
  std::string digest;
  {
    childproc::Program prog;
    ASSERT_FALSE(childproc::Program::Open(path, Env(), &prog));
    ASSERT_FALSE(prog.Sha256Hex(&digest));
  }
  // A second name for the checked file itself, to change it later.
  std::filesystem::create_hard_link(path, dir_.Path("checked"));
  auto a = MustMake({.Cmd = path, .Checksum = digest});
  ASSERT_TRUE(a);

  const std::string other = Script("other", "while read l; do echo '{\"payload\":\"B\"}'; done\n");
  std::filesystem::rename(other, path);
  pid_t pid = a->ChildPid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_EVENTUALLY(childproc::Ended(pid));
  std::string payload;
  ASSERT_FALSE(Proof(*a, &payload));
  EXPECT_EQ(payload, "A");
  EXPECT_NE(a->ChildPid(), pid);

  pid = a->ChildPid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_EVENTUALLY(childproc::Ended(pid));
  std::ofstream(dir_.Path("checked"), std::ios::in | std::ios::out)
      << "#!/bin/sh\nwhile read l; do echo '{\"payload\":\"C\"}'; done\n";
  auto err = Proof(*a, &payload);
  EXPECT_THAT(Text(err), HasSubstr("extension proof request failed: restart extension process: checksum "
                                   "verification failed: checksum mismatch: expected " +
                                   digest + ", got "));
  EXPECT_EQ(a->ChildPid(), -1);
}

TEST_F(ExtensionTest, OutputIsBounded) {
  // Standard error is drained whatever its volume; a response that never
  // completes within the cap ends the child.
  auto a = MustMake({.Cmd = Script("child", R"(read line
head -c 3000000 /dev/zero >&2
echo '{"payload":"after-stderr"}'
read line
head -c 1100000 /dev/zero | tr '\0' '['
exec sleep 600
)")});
  std::string payload;
  ASSERT_FALSE(Proof(*a, &payload));
  EXPECT_EQ(payload, "after-stderr");
  const pid_t pid = a->ChildPid();
  auto err = Proof(*a, &payload);
  EXPECT_EQ(Text(err), "extension proof request failed: decode response: response exceeds 1048576 bytes");
  EXPECT_EVENTUALLY(!testutil::Running(pid));
}

TEST_F(ExtensionTest, CloseEndsTheChildAndNextRequestStartsOne) {
  auto a = MustMake({.Cmd = Script("child", kCounter)});
  const pid_t pid = a->ChildPid();
  a->Close();
  EXPECT_EQ(a->ChildPid(), -1);
  EXPECT_FALSE(testutil::Running(pid));
  std::string payload;
  ASSERT_FALSE(Proof(*a, &payload));
  EXPECT_EQ(payload, "p1");

  auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context::Background());
  cancel();
  sessionapi::Proof proof;
  EXPECT_EQ(Text(a->ProvideProof(ctx, &proof)), "extension proof request failed: context cancelled: context canceled");
}

// The agent builds the attestor through the registry from the entry's
// settings map, with the decoder's weak typing.
TEST_F(ExtensionTest, BuiltByTheRegistryFromSettings) {
  loginattestor::Registry reg(logs_.log(), tpmprovider::NewProvider());
  const std::string cmd = Script("child", R"(read line
printf '{"payload":"%s"}\n' "$*"
sleep 600
)");
  struct Case {
    nlohmann::json settings;
    std::string want;  // the proof's payload, or the construction error
    bool builds;
  } cases[] = {
      {{{"cmd", cmd}, {"args", "a,b c"}, {"requestTimeout", "2s"}}, "a b c", true},
      {{{"CMD", cmd}, {"args", nlohmann::json::array({"x"})}}, "x", true},
      {nlohmann::json::object(), "parse config: cmd is required", false},
      {{{"cmd", cmd}, {"zeta", 1}, {"alpha", true}},
       "parse config: decoding failed due to the following error(s):\n\n'config' has invalid keys: alpha, zeta",
       false},
      {{{"cmd", cmd}, {"requestTimeout", "5 parsecs"}},
       "parse config: decoding failed due to the following error(s):"
       "\n\n'config.requestTimeout' time: unknown unit",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    std::shared_ptr<loginattestor::LoginAttestor> a;
    auto err = reg.NewAttestor(attestortype::Type("extension"), c.settings, &a);
    if (!c.builds) {
      EXPECT_EQ(err.Message(), c.want);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(a->Type().String(), "extension");
    sessionapi::Proof proof;
    auto [ctx, cancel] = xcontext::WithTimeout(xcontext::Context::Background(), 10s);
    err = a->ProvideProof(ctx, &proof);
    cancel();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(proof.data().proof(), c.want);
  }

  // A bare number is nanoseconds: built, with a warning naming the setting.
  std::shared_ptr<loginattestor::LoginAttestor> a;
  ASSERT_FALSE(reg.NewAttestor(attestortype::Type("extension"), {{"cmd", cmd}, {"requestTimeout", 5}}, &a));
  EXPECT_EQ(logs_.Count("requestTimeout is below one millisecond; every proof request will time out"), 1u);
}

// In the agent's attestor list a later entry of a type replaces an earlier
// one, whose child is then killed rather than left running unused.
TEST_F(ExtensionTest, LaterListEntryEndsTheEarlierChild) {
  // Built as the agent builds it, the child has the test's environment, not
  // Env(): the script names its directory itself.
  const std::string cmd = Script("child", "exec sleep 600\n");
  const loginattestor::AttestorConfig entry{.Type = "extension", .Config = {{"cmd", cmd}}};
  std::shared_ptr<signersession::MultiAttestationAuth> auth;
  ASSERT_FALSE(signersession::NewMultiAttestationAuth(logs_.log(), "cluster", "", {entry, entry}, &auth));
  // Both children have been started by now. They are counted as this
  // process's live children, not by anything they do themselves: the earlier
  // one may be killed before it has run a single line.
  const auto running = [] {
    std::vector<pid_t> out;
    for (pid_t c : childproc::ChildrenOf(::getpid())) {
      if (testutil::Running(c)) out.push_back(c);
    }
    return out;
  };
  ASSERT_EVENTUALLY(running().size() == 1);
  auth.reset();
  EXPECT_EVENTUALLY(running().empty());
}

// A configured request timeout bounds each request under the caller's
// deadline too; left out, the caller's deadline alone governs, so a child
// slower than the 100 ms default still answers a login.
TEST_F(ExtensionTest, ConfiguredRequestTimeoutEndsARequestBeforeTheCallersDeadline) {
  const std::string slow = Script("slow", "while read line; do sleep 0.5; echo '{\"payload\":\"late\"}'; done\n");
  const struct {
    const char* name;
    core::Duration request_timeout;
    std::string want;  // the error; empty: the payload "late"
  } cases[] = {
      {"configured", 200ms,
       "extension proof request failed: waiting for extension response: context deadline exceeded"},
      {"left out", core::Duration::zero(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = MustMake({.Cmd = slow, .RequestTimeout = c.request_timeout});
    std::string payload;
    const auto start = std::chrono::steady_clock::now();
    const xerrors::Error err = Proof(*a, &payload, 30s);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(payload, "late");
    } else {
      EXPECT_EQ(Text(err), c.want);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
  }
}

}  // namespace
}  // namespace kelto::agentextension

/*
 * Runs an Attestor against real worker processes and checks the attributes, status codes and error
 * texts that come back. The fixture writes one Python script to a temporary directory and a test
 * picks its behaviour through the first argument, so the host needs /usr/bin/python3. Requests are
 * observed from the worker's side, by having it echo them or report counters such as its own
 * request number. Two tests compare with golden files under KELTO_TESTDATA, and several depend on
 * real delays.
 */
#include "agent/internal/workloadattestor/extension/attestor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/internal/attributes/attributes.h"
#include "common/core/scope.h"
#include "tests/testutil/captured_log.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/tempdir.h"

namespace kelto::extension {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One worker program for every test; its behaviour is chosen by argument.
constexpr char kWorker[] = R"(#!/usr/bin/python3
import json, os, sys, threading, time
mode = sys.argv[1]
arg = sys.argv[2] if len(sys.argv) > 2 else ""
n = 0
written = [0]
def flood():
    chunk = b"x" * 999 + b"\n"
    for _ in range(8000):
        os.write(2, chunk)
        written[0] += len(chunk)
for line in sys.stdin:
    n += 1
    req = json.loads(line)
    if mode == "echo":
        out = json.dumps({"request": line.rstrip("\n")})
    elif mode == "raw":
        out = arg
    elif mode == "slow":
        time.sleep(float(arg))
        out = json.dumps({"seq": n, "pid": req["pid"]})
    elif mode == "exit":
        print(json.dumps({"seq": n, "program": "original"}), flush=True)
        sys.exit(0)
    elif mode == "whoami":
        out = json.dumps({"worker": os.getpid()})
    elif mode == "deep":
        out = "[" * int(arg) + "]" * int(arg)
    elif mode == "hex":
        sys.stdout.buffer.write(bytes.fromhex(arg) + b"\n")
        sys.stdout.flush()
        continue
    elif mode == "unclosed":
        sys.stdout.write('"' + "f" * int(arg))
        sys.stdout.flush()
        continue
    elif mode == "flood":
        if n == 1:
            threading.Thread(target=flood, daemon=True).start()
        out = json.dumps({"written": written[0]})
    elif mode == "stderr":
        sys.stderr.write("first line\n" + "x" * 5000 + "\nlast words")
        sys.stderr.flush()
        out = "{}"
    print(out, flush=True)
)";

std::string Sha256Hex(const std::string& data) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string out;
  for (unsigned char c : d) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
  return out;
}

// A file that cannot be opened reads as empty, so a missing golden file shows up as a failed
// comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The text a gRPC peer would see.
std::string StatusText(const xerrors::Error& err) {
  const xerrors::StatusDetail* st = xerrors::FindStatus(err);
  return st ? st->message : err.Message();
}

using testutil::CapturedLog;

class ExtensionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = (dir_ / "worker.py").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file. That has to happen before a worker starts, since Linux refuses to execute a file still
    // open for writing.
    std::ofstream(program_) << kWorker;
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
  }

  // A wide limit by default: interpreter start-up counts against it.
  std::unique_ptr<Attestor> Make(std::vector<std::string> args, int workers = 1, core::Duration timeout = 10s) {
    std::unique_ptr<Attestor> a;
    auto err = Attestor::Create(
        ctx_, {.Log = log_.log(), .Cmd = program_, .Args = args, .Workers = workers, .Timeout = timeout}, &a);
    // A fatal assertion cannot be used in a function that returns a value, so a failure is only
    // recorded here and the callers test the pointer before using it.
    EXPECT_FALSE(err) << err.String();
    return a;
  }
  static std::map<std::string, std::string> Texts(const attribute::Attributes& attrs) {
    std::map<std::string, std::string> out;
    for (const auto& a : attrs) out[a.name.String()] = a.value;
    return out;
  }

  xcontext::Context ctx_ = xcontext::Context::Background();
  CapturedLog log_;
  testutil::TempDir tmp_{"extension"};
  // Initialised from tmp_, so it must stay declared after it.
  std::filesystem::path dir_ = tmp_.path();
  std::string program_;
};

TEST_F(ExtensionTest, Checksum) {
  const std::string sum = Sha256Hex(kWorker);
  std::string upper = sum;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // The digest is accepted with or without the sha256: prefix. It is compared as text, so the
  // uppercase form of the right digest is refused, and the message shows the configured value as
  // given beside the computed lowercase one.
  struct Case {
    std::string cmd, checksum, want;  // want empty: accepted
  } cases[] = {
      {program_, "sha256:" + sum, ""},
      {program_, sum, ""},
      {program_, upper, "checksum verification failed: checksum mismatch: expected " + upper + ", got " + sum},
      {program_, "sha256:" + std::string(64, '0'), "checksum verification failed: checksum mismatch: expected 000"},
      {(dir_ / "absent").string(), sum, "checksum verification failed: open file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.checksum);
    std::unique_ptr<Attestor> a;
    auto err = Attestor::Create(
        ctx_, {.Log = log_.log(), .Cmd = c.cmd, .Args = {"echo"}, .Checksum = c.checksum, .Workers = 1}, &a);
    if (c.want.empty()) {
      ASSERT_FALSE(err) << err.String();
      a->Close();
    } else {
      ASSERT_TRUE(err);
      // A failure in the checksum step gives InvalidArgument, even when the program cannot be
      // opened. Below, with no checksum set, the same absent program is first missed when worker 0
      // starts, and the code is Internal.
      EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kInvalidArgument);
      EXPECT_THAT(StatusText(err), StartsWith(c.want));
    }
  }
  std::unique_ptr<Attestor> a;
  EXPECT_EQ(StatusText(Attestor::Create(ctx_, {.Cmd = program_, .Workers = 1}, &a)), "log is required");
  EXPECT_EQ(StatusText(Attestor::Create(ctx_, {.Log = log_.log(), .Workers = 1}, &a)), "cmd is required");
  auto err = Attestor::Create(ctx_, {.Log = log_.log(), .Cmd = (dir_ / "absent").string(), .Workers = 1}, &a);
  EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kInternal);
  EXPECT_THAT(StatusText(err),
              StartsWith("failed to initialize process pool: failed to start worker 0: start process: "));
}

// A command without a slash is looked up on PATH, but never taken from the
// agent's working directory: an empty or "." entry, or a relative one, that
// holds the program refuses it rather than run what anyone able to write
// there chose.
TEST_F(ExtensionTest, ProgramLookupRefusesTheWorkingDirectory) {
  std::filesystem::create_directories(dir_ / "rel");
  std::filesystem::copy_file(program_, dir_ / "rel" / "worker.py");
  const std::string abs = dir_.string();
  const std::filesystem::path saved_cwd = std::filesystem::current_path();
  core::ScopeGuard restore([&] { std::filesystem::current_path(saved_cwd); });
  // This environment holds nothing but PATH and is also what the worker receives. The script still
  // runs because its first line names the interpreter by absolute path.
  auto with_path = [](const std::string& path) { return procenv::Environ::FromMap({{"PATH", path}}); };
  std::filesystem::current_path(dir_);  // the working directory holds worker.py
  const std::string refused =
      "failed to initialize process pool: failed to start worker 0: start process: exec: \"worker.py\": cannot run "
      "executable found relative to current directory";
  // Entries are tried in order and the first one holding the program decides. With
  // /nonexistent:abs:. the absolute directory matches before the dot is reached, so the worker
  // starts; with /nonexistent::abs the empty middle entry stands for the working directory and
  // matches first, so the lookup is refused instead of going on to abs.
  struct Case {
    std::string path, want;  // want empty: started from the absolute directory
  } cases[] = {
      {abs, ""},
      {"/nonexistent:" + abs + ":.", ""},
      {"", refused},
      {".", refused},
      {"/nonexistent::" + abs, refused},
      {"/nonexistent:.:" + abs, refused},
      {"rel:" + abs, refused},
      {"/nonexistent",
       "failed to initialize process pool: failed to start worker 0: start process: exec: "
       "\"worker.py\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("PATH=" + c.path);
    std::unique_ptr<Attestor> a;
    auto err = Attestor::Create(ctx_,
                                {.Log = log_.log(),
                                 .Cmd = "worker.py",
                                 .Args = {"echo"},
                                 .Workers = 1,
                                 .Timeout = 10s,
                                 .Env = with_path(c.path)},
                                &a);
    if (c.want.empty()) {
      ASSERT_FALSE(err) << err.String();
      attribute::Attributes out;
      err = a->Attest(ctx_, 7, {}, &out);
      EXPECT_FALSE(err) << err.String();
      a->Close();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kInternal);
      EXPECT_EQ(StatusText(err), c.want);
    }
  }
  // With a checksum the lookup fails the same way, before anything is read.
  std::unique_ptr<Attestor> a;
  auto err = Attestor::Create(ctx_,
                              {.Log = log_.log(),
                               .Cmd = "worker.py",
                               .Args = {"echo"},
                               .Checksum = Sha256Hex(kWorker),
                               .Workers = 1,
                               .Timeout = 10s,
                               .Env = with_path(".")},
                              &a);
  EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kInvalidArgument);
  EXPECT_EQ(StatusText(err),
            "checksum verification failed: open file: exec: \"worker.py\": cannot run executable "
            "found relative to current directory");
}

TEST_F(ExtensionTest, RequestMatchesGoldenFile) {
  auto a = Make({"echo"});
  ASSERT_TRUE(a);
  attribute::Origin linux("linux"), k8s("kubernetes");
  // The label's last segment contains dots and a slash and has to stay one key, and one value
  // holds a newline that would split the one-line request if it were not escaped. The
  // single-segment name pid falls on the request's own pid member, so the golden file also fixes
  // which of the two is sent.
  attribute::Attributes found{
      linux.MakeAttribute(attribute::Name({"linux", "user", "id"}), "1000"),
      k8s.MakeAttribute(attribute::Name({"kubernetes", "pod", "name"}), "web<&>"),
      k8s.MakeAttribute(attribute::Name({"kubernetes", "pod", "label", "app.kubernetes.io/name"}), "\"quoted\"\n"),
      linux.MakeAttribute(attribute::Name({"pid"}), "overwritten"),
  };
  attribute::Attributes out;
  auto err = a->Attest(ctx_, 4242, found, &out);
  ASSERT_FALSE(err) << err.String();
  ASSERT_EQ(out.size(), 1u);
  // The worker strips the line ending before echoing, and the golden file ends with one, so it is
  // added back. What is compared is the request exactly as the worker read it.
  EXPECT_EQ(out[0].value + "\n", ReadFile(std::string(KELTO_TESTDATA) + "/request.golden"));
}

TEST_F(ExtensionTest, ResponseForms) {
  // Attributes come out sorted by member name, not in the order sent: big, list, tiny, neg,
  // dots.in.name returns as big, dots.in.name, list, neg, tiny. Number format depends on position,
  // since 1000000 stays as it is at the top level but becomes 1e+06 inside a list. An error member
  // fails the call even when it is null or empty. The last case breaks a line inside the object,
  // so an answer ends where its value is complete, not at a newline.
  struct Case {
    std::string raw;
    std::string want_err;
    std::string want;  // the attributes as "name=value" lines
  } cases[] = {
      {R"({"a":1,"b":2.5,"c":true,"d":null,"e":[1,"x"],"f":{"y":2}})", "",
       "custom.a=1\ncustom.b=2.5\ncustom.c=true\ncustom.d=<nil>\ncustom.e=[1 x]\ncustom.f=map[y:2]\n"},
      {R"({"big":1000000,"list":[1000000,0.00001,-3],"tiny":0.00001,"neg":-7.0,"dots.in.name":"v"})", "",
       "custom.big=1000000\ncustom.\"dots.in.name\"=v\ncustom.list=[1e+06 1e-05 "
       "-3]\ncustom.neg=-7\ncustom.tiny=1e-05\n"},
      {R"({"nested":{"b":[true,null],"a":{"z":"s"}}})", "", "custom.nested=map[a:map[z:s] b:[true <nil>]]\n"},
      {"{}", "", ""},
      {"null", "", ""},
      {R"({"error":"denied by policy","a":1})", "attestation error: denied by policy", ""},
      {R"({"error":""})", "attestation error: unknown error format", ""},
      {R"({"error":null})", "attestation error: unknown error format", ""},
      {R"({"error":{"code":1}})", "attestation error: unknown error format", ""},
      {R"([1,2])", "decode response: ", ""},
      {R"("text")", "decode response: ", ""},
      {"42", "decode response: ", ""},
      {R"({"a": 1)"
       "\n"
       R"(, "b": 2})",
       "", "custom.a=1\ncustom.b=2\n"},
  };
  std::string golden;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto a = Make({"raw", c.raw});
    ASSERT_TRUE(a);
    attribute::Attributes out;
    auto err = a->Attest(ctx_, 1, {}, &out);
    if (!c.want_err.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kInternal);
      EXPECT_THAT(StatusText(err), StartsWith(c.want_err));
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_FALSE(err) << err.String();
    std::string text;
    for (const auto& attr : out) {
      EXPECT_EQ(attr.origin.String(), "custom");
      EXPECT_EQ(attr.name.size(), 2u);
      text += attr.name.String() + "=" + attr.value + "\n";
    }
    EXPECT_EQ(text, c.want);
    // Only accepted answers get here, so the golden file is their text joined in table order.
    // Adding, removing or moving such a case means changing that file too.
    golden += text;
  }
  EXPECT_EQ(golden, ReadFile(std::string(KELTO_TESTDATA) + "/responses.golden"));
}

// Answers that are refused, with the exact text: none quotes more than a
// bounded start of the answer, and a deep one is refused where it passes
// the depth bound, not after a tree of it was built.
TEST_F(ExtensionTest, RefusedResponses) {
  // The value has no quotes, so the text is invalid JSON. The error quotes its first 256 bytes:
  // the 6 characters before the value and then 250 of the 100000 x.
  const std::string long_value = "{\"a\": " + std::string(100000, 'x') + "}";
  // The two deep cases sit on either side of the bound: 64 brackets parse and then fail for being
  // an array, while 50000 are refused at the 65th. In the unclosed case the worker sends more
  // bytes than allowed with neither a closing quote nor a newline, so only the size limit can end
  // the read before the time limit does.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"deep", "50000"}, "decode response: JSON nested deeper than 64 levels (at offset 65)"},
      {{"deep", "64"}, "decode response: json: cannot unmarshal array into a response object"},
      {{"raw", long_value},
       "decode response: invalid JSON \"{\\\"a\\\": " + std::string(250, 'x') + "\u2026(truncated)\""},
      {{"hex", "7b2261223a22e9227d"}, "decode response: JSON text is not valid UTF-8 (byte 0xe9 at offset 6)"},
      {{"unclosed", std::to_string(kMaxResponseBytes + 1)}, "decode response: response exceeds 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto a = Make(c.args);
    ASSERT_TRUE(a);
    attribute::Attributes out;
    auto err = a->Attest(ctx_, 1, {}, &out);
    ASSERT_TRUE(err);
    EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kInternal);
    EXPECT_EQ(StatusText(err), c.want);
  }
}

TEST_F(ExtensionTest, SlowWorkerAndAbandonedExchange) {
  // One worker that answers after 150 ms, echoing the pid it was asked for.
  auto a = Make({"slow", "0.15"}, 1, core::Duration(0));
  ASSERT_TRUE(a);  // the default limit, 100 ms
  attribute::Attributes out;
  // The background context has no deadline, so the configured limit applies: a zero Timeout means
  // 100 ms, and the answer takes at least 150 ms.
  auto err = a->Attest(ctx_, 1, {}, &out);
  ASSERT_TRUE(err);
  EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kDeadlineExceeded);
  EXPECT_EQ(StatusText(err), "context deadline exceeded");
  // The next request must see its own answer, never the late one for pid 1.
  auto [ctx, cancel] = xcontext::WithTimeout(ctx_, 5s);
  // A deadline on the caller's context takes the place of the default limit; with 100 ms still in
  // force this 150 ms answer could not arrive.
  err = a->Attest(ctx, 2, {}, &out);
  ASSERT_FALSE(err) << err.String();
  // Sequence 1 means a fresh process, because the script counts its requests from its own start.
  // The worker that was abandoned would have answered 2 here, or given pid 1.
  EXPECT_EQ(Texts(out), (std::map<std::string, std::string>{{"custom.pid", "2"}, {"custom.seq", "1"}}));
  err = a->Attest(ctx, 3, {}, &out);
  ASSERT_FALSE(err) << err.String();
  EXPECT_EQ(Texts(out)["custom.seq"], "2");
  cancel();
}

// Two time limits end in the same text but different codes: running out while waiting for a free
// worker gives ResourceExhausted, while an exchange that runs out gives DeadlineExceeded, as in
// the test before.
TEST_F(ExtensionTest, WaitingForAWorkerHonoursTheContext) {
  auto a = Make({"slow", "1"}, 1, 5s);
  ASSERT_TRUE(a);
  std::atomic<bool> busy_done{false};
  std::thread busy([&] {
    attribute::Attributes out;
    EXPECT_FALSE(a->Attest(ctx_, 1, {}, &out));
    busy_done = true;
  });
  // Lets the other thread take the only worker first. The second call then gives up after about
  // 110 ms in all, far from the second or more that the first one needs.
  std::this_thread::sleep_for(50ms);
  auto [ctx, cancel] = xcontext::WithTimeout(ctx_, 60ms);
  attribute::Attributes out;
  auto err = a->Attest(ctx, 2, {}, &out);
  EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kResourceExhausted);
  EXPECT_EQ(StatusText(err), "context deadline exceeded");
  EXPECT_FALSE(busy_done);  // gave up without waiting for the busy worker
  busy.join();
  cancel();
  a->Close();
  EXPECT_EQ(StatusText(a->Attest(ctx_, 3, {}, &out)), "pool is closed");
  EXPECT_EQ(xerrors::StatusCode(a->Attest(ctx_, 3, {}, &out)), xerrors::Code::kUnavailable);
}

TEST_F(ExtensionTest, CrashedWorkerIsReplacedFromTheCheckedProgram) {
  auto a = Make({"exit"});
  ASSERT_TRUE(a);
  // Swap the file at the program's path: workers still start from the
  // program opened (and checked) at construction.
  const std::string other = (dir_ / "other.py").string();
  std::ofstream(other)
      << "#!/usr/bin/python3\nimport sys\nfor l in sys.stdin: print('{\"program\":\"swapped\"}', flush=True)\n";
  std::filesystem::permissions(other, std::filesystem::perms::owner_all);
  std::filesystem::rename(other, program_);

  attribute::Attributes out;
  ASSERT_FALSE(a->Attest(ctx_, 1, {}, &out));
  EXPECT_EQ(Texts(out)["custom.program"], "original");
  std::this_thread::sleep_for(50ms);  // let it exit
  // The worker answered once and left, so this call meets a dead process and fails instead of
  // being retried. Whether the write or the read notices first depends on timing, hence the two
  // accepted prefixes below.
  auto err = a->Attest(ctx_, 2, {}, &out);
  ASSERT_TRUE(err);
  EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kInternal);
  EXPECT_THAT(StatusText(err), ::testing::AnyOf(StartsWith("encode request: "), StartsWith("decode response: ")));
  err = a->Attest(ctx_, 3, {}, &out);
  ASSERT_FALSE(err) << err.String();
  // The replacement serves this request: original shows that it came from the opened program and
  // not from the file now at the path, and sequence 1 shows that it is a new process.
  EXPECT_EQ(Texts(out)["custom.program"], "original");
  EXPECT_EQ(Texts(out)["custom.seq"], "1");
}

TEST_F(ExtensionTest, StartsWhileAStandardStreamIsClosed) {
  // The program's descriptor and the pipes may then take the numbers the
  // worker's own streams need.
  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  ::close(0);
  auto a = Make({"echo"});
  // Put back before the result is asserted, so that a failed start cannot leave the rest of the
  // test program without standard input.
  dup2(saved, 0);
  ::close(saved);
  ASSERT_TRUE(a);
  attribute::Attributes out;
  auto err = a->Attest(ctx_, 7, {}, &out);
  ASSERT_FALSE(err) << err.String();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_THAT(out[0].value, HasSubstr("\"pid\":\"7\""));
}

TEST_F(ExtensionTest, StderrIsLoggedByLine) {
  auto a = Make({"stderr"});
  ASSERT_TRUE(a);
  attribute::Attributes out;
  ASSERT_FALSE(a->Attest(ctx_, 1, {}, &out));
  a->Close();  // ends the worker, so its last partial line is logged too
  std::vector<std::string> logged;
  for (const auto& l : log_.sink().Lines()) {
    json j = json::parse(l);
    if (j["msg"] == "attestation process failed") {
      EXPECT_EQ(j["level"], "warn");
      EXPECT_EQ(j["workerID"], 0);
      logged.push_back(j["error"]);
    }
  }
  // The middle line has 5000 characters: 4096 are logged and the remaining 904 are dropped rather
  // than logged as a line of their own.
  EXPECT_EQ(logged, (std::vector<std::string>{"first line", std::string(kMaxStderrLine, 'x'), "last words"}));
}

// A worker that floods its standard error gets a bounded number of log
// lines and is read at a bounded rate: the flood stalls the worker, not the
// agent, and the pool still stops at once.
TEST_F(ExtensionTest, StderrFloodIsLoggedAndReadAtABoundedRate) {
  auto a = Make({"flood"});
  ASSERT_TRUE(a);
  auto logged = [&] {
    int count = 0;
    for (const auto& l : log_.sink().Lines()) count += l.find("attestation process failed") != std::string::npos;
    return count;
  };
  // Asks the worker how many bytes its flood thread has got through so far. The first request
  // starts the flood; later ones just read the count.
  auto written = [&] {
    attribute::Attributes out;
    auto err = a->Attest(ctx_, 1, {}, &out);
    EXPECT_FALSE(err) << err.String();
    return std::stoll(Texts(out)["custom.written"]);
  };
  const auto start = std::chrono::steady_clock::now();
  written();  // starts the flood: 8000 lines of 1000 bytes
  // One line more than the burst is logged a second later.
  ASSERT_TRUE(testutil::WaitedFor("the burst and one more line", [&] { return logged() > kStderrBurst; }));
  const int64_t bytes = written();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // One line per second is allowed beyond the burst, and 2 more cover rounding and the time
  // between the two measurements. After 1.5 s that makes 32 + 1 + 2 = 35 lines at most.
  EXPECT_LE(logged(), kStderrBurst + static_cast<int>(seconds) + 2);
  // Read: the stream's buffers and 4 KiB per pause, far from the 8 MB sent.
  EXPECT_LT(bytes, 4'000'000) << "after " << seconds << " s";
  bool counted = false;
  for (const auto& l : log_.sink().Lines()) {
    json j = json::parse(l);
    if (j["msg"] == "attestation process failed" && j.contains("droppedLines"))
      counted = counted || j["droppedLines"].get<int64_t>() > 0;
  }
  EXPECT_TRUE(counted) << "no line counts the dropped ones";
  std::cout << "stderr flood: " << bytes << " bytes written, " << logged() << " lines logged in " << seconds << " s\n";
  // Closing must not wait for the flood to be read out. At 4 KiB every 10 ms, 8 MB would take
  // about 20 s, well past the 5 s allowed.
  const auto close_start = std::chrono::steady_clock::now();
  a->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - close_start, 5s);
}

// Whether the process has ended (gone, or a zombie not yet reaped).
bool Ended(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The state letter follows the program name, which is in parentheses and may itself contain a
  // closing one, so the last one is searched for. In 41 (worker.py) S 40 the letter sits two
  // characters after it.
  const size_t paren = stat.rfind(')');
  // A process that is gone has no stat file, so the text is empty and no parenthesis is found.
  // That test must come first, because substr with a start beyond an empty text throws.
  return paren == std::string::npos || stat.substr(paren + 2, 1) == "Z";
}

TEST_F(ExtensionTest, WorkersEndWithTheContext) {
  // Create gets the cancellable context, while the calls use the background one. A failure after
  // cancel therefore comes from the pool having stopped and not from the caller's own context.
  auto [ctx, cancel] = xcontext::WithCancel(ctx_);
  std::unique_ptr<Attestor> a;
  // A wide limit: interpreter start-up counts against it.
  ASSERT_FALSE(Attestor::Create(
      ctx, {.Log = log_.log(), .Cmd = program_, .Args = {"whoami"}, .Workers = 2, .Timeout = 10s}, &a));
  std::set<int> workers;
  for (int pid : {1, 2}) {  // the two workers serve in turn
    attribute::Attributes out;
    auto err = a->Attest(ctx_, pid, {}, &out);
    ASSERT_FALSE(err) << err.String();
    workers.insert(std::stoi(Texts(out)["custom.worker"]));
  }
  ASSERT_EQ(workers.size(), 2u);
  cancel();
  for (int w : workers)
    EXPECT_TRUE(testutil::WaitedFor("worker " + std::to_string(w) + " to end", [&] { return Ended(w); }));
  attribute::Attributes out;
  EXPECT_TRUE(a->Attest(ctx_, 3, {}, &out));
}

}  // namespace
}  // namespace kelto::extension

/*
 * Runs the attestor against made-up /proc trees and against real child processes. The table tests
 * write a status file and an executable link under a temporary root, point "HOST_PROC" at it and
 * replace the name lookups with maps. Two other tests fork: one child drops its privileges and is
 * attested from outside, the other enters its own namespaces and attests itself with replaced user
 * and group files. Both forked tests use pipes, to hold the child alive or to carry its results
 * back, so which side closes which end matters.
 */
#include "agent/internal/workloadattestor/linux/attestor.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/grpcruntime/testing.h"
#include "tests/testutil/tempdir.h"

namespace kelto::workloadattestor::linux {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Creating an attestor contacts nothing and cannot fail.
std::unique_ptr<Attestor> Make(Config c, procenv::Environ env) {
  // Replaces the default process environment, so a "HOST_PROC" set for the test run itself has no
  // effect.
  c.Env = std::move(env);
  std::unique_ptr<Attestor> a;
  EXPECT_FALSE(Attestor::Create(xcontext::Context(), std::move(c), &a));
  return a;
}

// One attribute per line in the order Attest returns them, so the expected texts pin the order
// too.
std::string Text(const attribute::Attributes& attrs) {
  std::string s;
  for (const auto& a : attrs) s += a.String() + "\n";
  return s;
}

// A /proc tree in a fresh directory with one process, 1234.
struct FakeProc {
  // The members' initializers run before this body, in the order dir, root, bin, so root is
  // already set here. No status file exists until Status is called.
  FakeProc() {
    fs::create_directories(root + "/1234");
    bin = root + "/workload.bin";
    // Exactly 1000 bytes, which the limits 1000 and 999 in the table depend on. The temporary
    // stream is closed at the end of the statement, so the content is on file before anything
    // reads it.
    std::ofstream(bin) << std::string(1000, 'w');
    fs::create_symlink(bin, root + "/1234/exe");
  }
  void Status(const std::string& text) { std::ofstream(root + "/1234/status") << text; }
  testutil::TempDir dir{"fakeproc"};
  std::string root = dir.path(), bin;
};

// The gaps matter as much as the entries: users 5 and 7 and groups 6 and 27 are absent so that
// rows can ask for unknown names.
struct Lookups {
  std::map<uint32_t, std::string> users{{0, "root"}, {1000, "alice"}};
  std::map<uint32_t, std::string> groups{{0, "root"}, {4, "adm"}, {24, "cdrom"}, {100, "users"}};
  // The functions capture this, so the object must outlive each attestor made from c.
  void Install(Config& c) {
    c.lookupUserByID = [this](const std::string& id, User* u) -> xerrors::Error {
      auto it = users.find(std::stoul(id));
      if (it == users.end()) return xerrors::Newf("user: unknown userid %s", id);
      u->Username = it->second;
      return {};
    };
    c.lookupGroupByID = [this](const std::string& id, Group* g) -> xerrors::Error {
      auto it = groups.find(std::stoul(id));
      if (it == groups.end()) return xerrors::Newf("group: unknown groupid %s", id);
      g->Name = it->second;
      return {};
    };
  }
};

TEST(LinuxAttestor, AttributesFromAProcTree) {
  FakeProc p;
  std::string want_sum;
  {
    // The expected digest comes from the sha256sum command, independent of the code under test.
    // The buffer has 65 zeroed bytes, so the 64 digits stay terminated.
    FILE* f = ::popen(("sha256sum " + p.bin).c_str(), "r");
    char buf[65] = {};
    ASSERT_EQ(std::fread(buf, 1, 64, f), 64u);
    ::pclose(f);
    want_sum = buf;
  }
  const std::string base = "Name:\tw\nUid:\t1000\t1000\t1000\t1000\nGid:\t100\t100\t100\t100\n";
  struct Case {
    std::string name;
    std::string status;
    bool path = false;
    int64_t limit = 0;
    std::string want;  // attributes, or the error
    int warnings = 0;
  };
  const std::string ids = "linux:linux.group.id=\"100\"\nlinux:linux.group.name=\"users\"\n";
  const std::string user = "linux:linux.user.id=\"1000\"\nlinux:linux.user.name=\"alice\"\n";
  // In the first row group 27 has no name, so the id is 27 while the name stays "cdrom" from 24.
  // In the row without gids the single warning is for user 1, whose name lookup fails before the
  // groups are read; without uids the call ends before any name lookup, so nothing is logged.
  const std::vector<Case> cases = {
      {"groups 4 24 27: the last id, the last name found", base + "Groups:\t4 24 27\n", false, 0,
       ids + "linux:linux.supp_group.id=\"27\"\nlinux:linux.supp_group.name=\"cdrom\"\n" + user},
      {"empty groups line", base + "Groups:\t\n", false, 0, ids + user},
      {"key in capitals with blanks; the first match counts; bad tokens skipped",
       base + " GROUPS :\t4 x 99999999999 \nGroups:\t24\n", false, 0,
       ids + "linux:linux.supp_group.id=\"4\"\nlinux:linux.supp_group.name=\"adm\"\n" + user},
      {"a single uid is used; the effective one of four", "Uid:\t7\nGid:\t1\t100\t3\t4\n", false, 0,
       "linux:linux.group.id=\"100\"\nlinux:linux.group.name=\"users\"\nlinux:linux.user.id=\"7\"\n", 1},
      {"unknown user and group: ids only, one warning each", "Uid:\t5 5 5 5\nGid:\t6 6 6 6\n", false, 0,
       "linux:linux.group.id=\"6\"\nlinux:linux.user.id=\"5\"\n", 2},
      {"no uids", "Gid:\t1\n", false, 0, "rpc error: code = Internal desc = UIDs lookup: no UIDs for process"},
      {"no gids", "Uid:\t1\n", false, 0, "rpc error: code = Internal desc = GIDs lookup: no GIDs for process", 1},
      {"path and digest of any size", base, true, 0,
       "linux:linux.binary.path=\"" + p.bin + "\"\nlinux:linux.binary.sha256=\"" + want_sum + "\"\n" + ids + user},
      {"path and digest within the limit", base, true, 1000,
       "linux:linux.binary.path=\"" + p.bin + "\"\nlinux:linux.binary.sha256=\"" + want_sum + "\"\n" + ids + user},
      {"over the limit", base, true, 999,
       "rpc error: code = Internal desc = SHA256 digest: workload " + p.root +
           "/1234/exe exceeds size limit (1000 > 999)"},
      {"path only", base, true, -1, "linux:linux.binary.path=\"" + p.bin + "\"\n" + ids + user},
  };
  for (const Case& tc : cases) {
    p.Status(tc.status);
    grpcruntime::testing::CapturedLog log;
    Config c;
    c.Log = log.log();
    c.DiscoverWorkloadPath = [path = tc.path] { return path; };
    c.WorkloadSizeLimit = tc.limit;
    // Declared before the attestor, so it is destroyed after it.
    Lookups l;
    l.Install(c);
    auto a = Make(c, procenv::Environ::FromMap({{"HOST_PROC", p.root}}));
    attribute::Attributes out;
    xerrors::Error err = a->Attest(xcontext::Context(), 1234, &out);
    EXPECT_EQ(err ? err.Message() : Text(out), tc.want) << tc.name;
    EXPECT_EQ(static_cast<int>(log.Entries().size()), tc.warnings) << tc.name;
  }
  // The switch is asked on every attestation.
  p.Status(base);
  // No lookups are installed, so the defaults ask the machine's real databases. The checks below
  // therefore search only for the binary attributes and do not compare the whole text.
  Config c;
  bool live = false;
  // Captured by reference: the flip to true below must be seen by the attestor that already
  // exists.
  c.DiscoverWorkloadPath = [&] { return live; };
  c.WorkloadSizeLimit = -1;
  auto a = Make(c, procenv::Environ::FromMap({{"HOST_PROC", p.root}}));
  attribute::Attributes out;
  ASSERT_FALSE(a->Attest(xcontext::Context(), 1234, &out));
  EXPECT_EQ(Text(out).find("binary"), std::string::npos);
  live = true;
  ASSERT_FALSE(a->Attest(xcontext::Context(), 1234, &out));
  EXPECT_NE(Text(out).find("binary.path"), std::string::npos);
  // A process that is not there.
  xerrors::Error err = a->Attest(xcontext::Context(), 4321, &out);
  EXPECT_EQ(
      err.Message(),
      "rpc error: code = Internal desc = failed to get process: new process for pid 4321: process does not exist");
  EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kInternal);
  // Each attestation makes a new process view, so status text read earlier cannot hide the missing
  // file. The directory is still there, so the failure comes from the uid lookup and not from
  // finding the process.
  fs::remove(p.root + "/1234/status");
  err = a->Attest(xcontext::Context(), 1234, &out);
  EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kInternal);
  EXPECT_TRUE(err.Message().starts_with("rpc error: code = Internal desc = UIDs lookup: open ")) << err.Message();
}

TEST(LinuxAttestor, PrivilegeDroppedChildIsDescribedWithTheDigestOfItsExecutable) {
  int p[2];
  // The pipe holds the child alive: it blocks in read until the parent closes the write end. The
  // child closes its own copy of that end first, or its read would never see the end of the pipe.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(p[1]);
    const gid_t groups[] = {27, 4};
    // The groups and the gid go first, because once the uid is 1000 the child no longer has the
    // right to change them. This needs a test run with root's rights.
    if (::setgroups(2, groups) || ::setresgid(1000, 1000, 1000) || ::setresuid(1000, 1000, 1000)) _exit(1);
    ::prctl(PR_SET_DUMPABLE, 0);
    char b;
    (void)!::read(p[0], &b, 1);
    // _exit keeps the forked copy from running the parent's exit handlers and the rest of the
    // tests.
    _exit(0);
  }
  ::close(p[0]);
  // Wait until the child has dropped its privileges.
  const std::string status = "/proc/" + std::to_string(child) + "/status";
  // Up to 500 tries 10 ms apart, about five seconds. The uid is the last id the child changes, so
  // once it shows as 1000 the groups are in place as well.
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(status);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    if (all.find("Uid:\t1000") != std::string::npos) break;
    ::usleep(10000);
  }
  Config c;
  c.DiscoverWorkloadPath = [] { return true; };
  auto a = Make(c, procenv::Environ());
  attribute::Attributes out;
  xerrors::Error err = a->Attest(xcontext::Context(), child, &out);
  ::close(p[1]);
  ::waitpid(child, nullptr, 0);
  // Checked only after the pipe is closed and the child reaped, so a failure here leaves no
  // process behind.
  ASSERT_FALSE(err) << err.Message();

  // The child is a fork that never calls exec, so its executable is this test binary.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  FILE* f = ::popen(("sha256sum " + self).c_str(), "r");
  char buf[65] = {};
  ASSERT_EQ(std::fread(buf, 1, 64, f), 64u);
  ::pclose(f);
  std::map<std::string, std::string> got;
  // The first part of each name is left out: linux.user.id is stored as "user.id".
  for (const auto& at : out) got[at.name[1] + "." + at.name[2]] = at.value;
  EXPECT_EQ(got["user.id"], "1000");
  EXPECT_EQ(got["group.id"], "1000");
  // The child set 27 before 4, yet 27 is the last id: the kernel lists the groups in ascending
  // order.
  EXPECT_EQ(got["supp_group.id"], "27");
  EXPECT_EQ(got["binary.path"], self);
  EXPECT_EQ(got["binary.sha256"], std::string(buf));
}

// Without a size limit any executable is hashed, however large: a huge sparse
// one must not hold the attestation past the caller's end.
TEST(LinuxAttestor, DigestEndsWithTheCaller) {
  FakeProc p;
  const std::string huge = p.root + "/huge.bin";
  {
    const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0755);
    ASSERT_GE(fd, 0);
    // Extending the file writes no data, so it takes almost no disk space yet reads as 64 GiB of
    // zeros.
    ASSERT_EQ(::ftruncate(fd, int64_t(64) << 30), 0);  // 64 GiB of holes
    ::close(fd);
  }
  fs::remove(p.root + "/1234/exe");
  fs::create_symlink(huge, p.root + "/1234/exe");
  p.Status("Uid:\t1\nGid:\t1\n");
  Config c;
  c.DiscoverWorkloadPath = [] { return true; };
  // Zero skips the size check; with a positive limit this file would be refused before the first
  // read and the context would not matter.
  c.WorkloadSizeLimit = 0;
  auto a = Make(c, procenv::Environ::FromMap({{"HOST_PROC", p.root}}));
  struct Case {
    std::string name;
    // A function and not a ready context, so the 200 ms start when the row runs and not when the
    // table is built.
    std::function<std::pair<xcontext::Context, xcontext::CancelFunc>()> ctx;
    std::string want;
  } cases[] = {
      {"deadline 200 ms", [] { return xcontext::WithTimeout(xcontext::Context(), 200ms); },
       "SHA256 digest: context deadline exceeded"},
      {"cancelled before",
       [] {
         auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context());
         cancel();
         return std::pair{ctx, cancel};
       },
       "SHA256 digest: context canceled"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [ctx, cancel] = tc.ctx();
    attribute::Attributes out;
    const auto start = std::chrono::steady_clock::now();
    xerrors::Error err = a->Attest(ctx, 1234, &out);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(err);
    // Both errors carry the digest's prefix, which shows that the earlier steps succeeded and the
    // digest was what noticed the ended context.
    EXPECT_EQ(err.Message(), "rpc error: code = Internal desc = " + tc.want);
    EXPECT_TRUE(out.empty());
    // Reading the whole file takes tens of seconds; a generous bound against
    // a loaded machine, far below that.
    EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << "ms";
    RecordProperty(tc.name == "deadline 200 ms" ? "deadline_ms" : "cancelled_ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    cancel();
  }
}

// Runs in a child in a user and mount namespace of its own, where the user
// and group databases are the given files: attests the child itself with the
// default lookups, once per group file, and writes one line per file:
// the attributes ("name=value" joined by ","), the warnings, and the growth of
// the child's peak resident size in KiB.
int AttestWithDatabases(int out_fd, const std::string& passwd, const std::vector<std::string>& groups) {
  auto put = [&](const std::string& s) { return ::write(out_fd, s.data(), s.size()) == ssize_t(s.size()); };
  // Read before unshare: in the new user namespace these ids have no mapping yet and would show as
  // the overflow id.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  // Where the system does not permit new namespaces the child reports that and exits with 0, and
  // the parent skips the test.
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return put("SKIP unshare: " + std::string(strerror(errno))) ? 0 : 1;
  auto write_file = [](const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
    // The stream buffers the text, so a refusal by the kernel shows only once it is flushed.
    return static_cast<bool>(f.flush());
  };
  // The order is needed: an unprivileged process may write its gid_map only after setgroups is
  // denied. A map of "0 1000 1" makes the outer id 1000 appear as 0 inside, so the child looks
  // itself up as root.
  if (!write_file("/proc/self/setgroups", "deny") ||
      !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
    return 2;
  // Made private so that the bind mounts below do not spread to the mount namespace the child came
  // from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 3;
  if (::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) return 4;
  // The peak never falls, so a difference of two readings shows only growth beyond all earlier
  // use.
  auto hwm_kb = [] {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return 0L;
  };
  for (const std::string& g : groups) {
    // Each group file is mounted on top of the previous one, which hides it for the rest of the
    // run.
    if (::mount(g.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) return 5;
    grpcruntime::testing::CapturedLog log;
    Config c;
    c.Log = log.log();
    auto a = Make(c, procenv::Environ());
    const long before = hwm_kb();
    attribute::Attributes out;
    if (a->Attest(xcontext::Context(), ::getpid(), &out)) return 6;
    std::string line;
    for (const auto& at : out) line += (line.empty() ? "" : ",") + at.name[1] + "." + at.name[2] + "=" + at.value;
    line += "|" + std::to_string(log.Entries().size()) + "|" + std::to_string(hwm_kb() - before) + "\n";
    if (!put(line)) return 7;
  }
  return 0;
}

// User and group entries longer than a fixed buffer keep their names; an
// entry past the largest buffer costs only its name, with bounded memory.
TEST(LinuxAttestor, NamesOfLongDatabaseEntries) {
  testutil::TempDir dir{"userdb"};
  auto write = [&](const std::string& name, const std::string& text) {
    const std::string path = dir.path() + "/" + name;
    std::ofstream(path) << text;
    return path;
  };
  // A comment field beyond the 16 KiB a user lookup used to allow.
  const std::string passwd = write(
      "passwd", "nobody:x:65534:65534::/:/bin/false\nroot:x:0:0:" + std::string(100 << 10, 'c') + ":/root:/bin/sh\n");
  // Adds whole names until the list is at least member_bytes long, so it may run slightly over;
  // zero gives an empty list. The size is part of the file's name, so each case needs its own.
  // Another group comes first, so the lookup has to pass an entry that does not match.
  auto group_with = [&](size_t member_bytes) {
    std::string members;
    for (int i = 0; members.size() < member_bytes; ++i) members += (i ? "," : "") + ("member" + std::to_string(i));
    return write("group" + std::to_string(member_bytes), "other:x:7:\nroot:x:0:" + members + "\n");
  };
  struct Case {
    std::string name;
    size_t member_bytes;
    bool named;  // the group's name is found
  } cases[] = {
      // First, so that what a lookup costs at all is paid before the
      // measured ones.
      {"short entry", 0, true},
      {"past the largest buffer", 3 * kMaxEntryBuffer, false},
      {"past the old 64 KiB buffer", 300 << 10, true},
      {"half the largest buffer", kMaxEntryBuffer / 2, true},
  };
  std::vector<std::string> files;
  for (const auto& tc : cases) files.push_back(group_with(tc.member_bytes));

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(p[0]);
    _exit(AttestWithDatabases(p[1], passwd, files));
  }
  ::close(p[1]);
  std::string got;
  char buf[4096];
  // Reading to the end before waitpid keeps the child from blocking on a full pipe. The end comes
  // only because the parent has closed its own copy of the write end.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (got.starts_with("SKIP")) GTEST_SKIP() << got;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status << ": " << got;

  std::istringstream lines(got);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    // A line has the form attributes, warnings, growth, split at "|", in the order of the cases.
    const std::string attrs = line.substr(0, line.find('|'));
    const std::string rest = line.substr(line.find('|') + 1);
    const int warnings = std::stoi(rest.substr(0, rest.find('|')));
    const long growth_kb = std::stol(rest.substr(rest.find('|') + 1));
    // The 100 KiB comment field fails with 16, 32 and 64 KiB and fits in 128 KiB, so the name is
    // found in every case.
    EXPECT_NE(attrs.find("user.name=root"), std::string::npos) << attrs;
    EXPECT_NE(attrs.find("group.id=0"), std::string::npos) << attrs;
    EXPECT_EQ(attrs.find("group.name=root") != std::string::npos, tc.named) << attrs;
    // Only the primary group's failed lookup is logged, so supplementary groups the child may have
    // inherited do not change the count.
    EXPECT_EQ(warnings, tc.named ? 0 : 1);
    // The buffers stop at kMaxEntryBuffer, however long the entry (without
    // a cap the 3 MiB entry would take an 8 MiB buffer).
    EXPECT_LT(growth_kb, 2 * long(kMaxEntryBuffer >> 10)) << "peak resident size grew by " << growth_kb << " KiB";
    RecordProperty("hwm_growth_kb_" + std::to_string(tc.member_bytes), std::to_string(growth_kb));
  }
}

}  // namespace
}  // namespace kelto::workloadattestor::linux

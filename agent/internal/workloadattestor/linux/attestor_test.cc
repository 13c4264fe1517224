#include "agent/internal/workloadattestor/linux/attestor.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "common/grpcruntime/testing.h"
#include "tests/testutil/tempdir.h"

namespace kelto::workloadattestor::linux {
namespace {

namespace fs = std::filesystem;

std::string Text(const attribute::Attributes& attrs) {
  std::string s;
  for (const auto& a : attrs) s += a.String() + "\n";
  return s;
}

// A /proc tree in a fresh directory with one process, 1234.
struct FakeProc {
  FakeProc() {
    fs::create_directories(root + "/1234");
    bin = root + "/workload.bin";
    std::ofstream(bin) << std::string(1000, 'w');
    fs::create_symlink(bin, root + "/1234/exe");
  }
  void Status(const std::string& text) { std::ofstream(root + "/1234/status") << text; }
  testutil::TempDir dir{"fakeproc"};
  std::string root = dir.path(), bin;
};

struct Lookups {
  std::map<uint32_t, std::string> users{{0, "root"}, {1000, "alice"}};
  std::map<uint32_t, std::string> groups{{0, "root"}, {4, "adm"}, {24, "cdrom"}, {100, "users"}};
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
  const std::vector<Case> cases = {
      {"groups 4 24 27: the last id, the last name found", base + "Groups:\t4 24 27\n", false, 0,
       ids + "linux:linux.supp_group.id=\"27\"\nlinux:linux.supp_group.name=\"cdrom\"\n" + user},
      {"empty groups line", base + "Groups:\t\n", false, 0, ids + user},
      {"key in capitals with blanks; the first match counts; bad tokens skipped",
       base + " GROUPS :\t4 x 99999999999 \nGroups:\t24\n", false, 0,
       ids + "linux:linux.supp_group.id=\"4\"\nlinux:linux.supp_group.name=\"adm\"\n" + user},
      {"a single uid is used; the effective one of four",
       "Uid:\t7\nGid:\t1\t100\t3\t4\n", false, 0,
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
    c.DiscoverWorkloadPath = tc.path;
    c.WorkloadSizeLimit = tc.limit;
    Lookups l;
    l.Install(c);
    auto a = New(c, procenv::Environ::FromMap({{"HOST_PROC", p.root}}));
    attribute::Attributes out;
    xerrors::Error err = a->Attest(xcontext::Context(), 1234, &out);
    EXPECT_EQ(err ? err.Message() : Text(out), tc.want) << tc.name;
    EXPECT_EQ(static_cast<int>(log.Entries().size()), tc.warnings) << tc.name;
  }
  // The live switch wins over the static one.
  p.Status(base);
  Config c;
  c.DiscoverWorkloadPath = true;
  bool live = false;
  c.DiscoverWorkloadPathProvider = [&] { return live; };
  c.WorkloadSizeLimit = -1;
  auto a = New(c, procenv::Environ::FromMap({{"HOST_PROC", p.root}}));
  attribute::Attributes out;
  ASSERT_FALSE(a->Attest(xcontext::Context(), 1234, &out));
  EXPECT_EQ(Text(out).find("binary"), std::string::npos);
  live = true;
  ASSERT_FALSE(a->Attest(xcontext::Context(), 1234, &out));
  EXPECT_NE(Text(out).find("binary.path"), std::string::npos);
  // A process that is not there.
  xerrors::Error err = a->Attest(xcontext::Context(), 4321, &out);
  EXPECT_EQ(err.Message(),
            "rpc error: code = Internal desc = failed to get process: new process for pid 4321: process does not exist");
  EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kInternal);
  fs::remove(p.root + "/1234/status");
  err = a->Attest(xcontext::Context(), 1234, &out);
  EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kInternal);
  EXPECT_TRUE(err.Message().starts_with("rpc error: code = Internal desc = UIDs lookup: open ")) << err.Message();
}

TEST(LinuxAttestor, PrivilegeDroppedChildIsDescribedWithTheDigestOfItsExecutable) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(p[1]);
    const gid_t groups[] = {27, 4};
    if (::setgroups(2, groups) || ::setresgid(1000, 1000, 1000) || ::setresuid(1000, 1000, 1000)) _exit(1);
    ::prctl(PR_SET_DUMPABLE, 0);
    char b;
    (void)!::read(p[0], &b, 1);
    _exit(0);
  }
  ::close(p[0]);
  // Wait until the child has dropped its privileges.
  const std::string status = "/proc/" + std::to_string(child) + "/status";
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(status);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    if (all.find("Uid:\t1000") != std::string::npos) break;
    ::usleep(10000);
  }
  Config c;
  c.DiscoverWorkloadPath = true;
  auto a = New(c, procenv::Environ());
  attribute::Attributes out;
  xerrors::Error err = a->Attest(xcontext::Context(), child, &out);
  ::close(p[1]);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(err) << err.Message();

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  FILE* f = ::popen(("sha256sum " + self).c_str(), "r");
  char buf[65] = {};
  ASSERT_EQ(std::fread(buf, 1, 64, f), 64u);
  ::pclose(f);
  std::map<std::string, std::string> got;
  for (const auto& at : out) got[at.name[1] + "." + at.name[2]] = at.value;
  EXPECT_EQ(got["user.id"], "1000");
  EXPECT_EQ(got["group.id"], "1000");
  EXPECT_EQ(got["supp_group.id"], "27");
  EXPECT_EQ(got["binary.path"], self);
  EXPECT_EQ(got["binary.sha256"], std::string(buf));
}

}  // namespace
}  // namespace kelto::workloadattestor::linux

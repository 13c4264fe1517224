/*
 * Runs GetCgroups against files written below a temporary root, and once against the real file
 * system. The fixture lays out proc/<pid>/cgroup as DirFS will look it up, so parsing, path
 * joining and error wrapping are tested together through exact messages. A separate test checks
 * the joining of paths alone.
 */
#include "agent/internal/cgroups/cgroups.h"
#include "tests/testutil/tempdir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace kelto::cgroups {
namespace {

class CgroupsTest : public ::testing::Test {
 protected:
  void WriteCgroup(int pid, const std::string& content) {
    std::filesystem::create_directories(root_ + "/proc/" + std::to_string(pid));
    // The temporary stream closes at the end of the statement, so the content is written out
    // before GetCgroups opens the file; each call replaces what the previous case left.
    std::ofstream(root_ + "/proc/" + std::to_string(pid) + "/cgroup", std::ios::binary) << content;
  }
  testutil::TempDir tmp_{"cgroups"};
  // Initialised from tmp_, so it has to stay declared after it.
  std::string root_ = tmp_.path();
};

TEST_F(CgroupsTest, ParsesEntries) {
  struct Case {
    std::string name;
    std::string content;
    std::vector<Cgroup> want;
    std::string want_err;
  };
  std::vector<Case> cases = {
      {"empty", "", {}, ""},
      {"v2 root", "0::/\n", {{"0", "", "/"}}, ""},
      {"v1 lines, CRLF, last line without line feed",
       "12:memory:/kubepods/pod1/abc\r\n3:cpu,cpuacct:/docker/x:y:z",
       {{"12", "memory", "/kubepods/pod1/abc"}, {"3", "cpu,cpuacct", "/docker/x:y:z"}},
       ""},
      {"one colon", "0:/\n", {}, "cgroup entry contains 1 colons, but expected at least 2 colons: \"0:/\""},
      {"no colon",
       "0::/\ngarbage\n",
       {},
       "cgroup entry contains 0 colons, but expected at least 2 colons: \"garbage\""},
      {"line too long", "0::/" + std::string(70000, 'a') + "\n", {}, "scan cgroup file: token too long"},
  };
  DirFS fs(root_);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    WriteCgroup(42, tc.content);
    std::vector<Cgroup> got;
    auto err = GetCgroups(42, fs, &got);
    EXPECT_EQ(err.Message(), tc.want_err);
    // An expected failure has no entries to compare; its message was checked above.
    if (!err) {
      EXPECT_EQ(got, tc.want);
    }
  }
}

TEST_F(CgroupsTest, MissingFile) {
  std::vector<Cgroup> got;
  auto err = GetCgroups(7, DirFS(root_), &got);
  EXPECT_TRUE(xerrors::Is(err, ErrNotExist()));
  EXPECT_EQ(err.Message(), "open cgroup file: open file: open " + root_ + "/proc/7/cgroup: No such file or directory");

  std::vector<Cgroup> own;
  // The test's own process has a cgroup file at the real path, which exercises OSFileSystem
  // without a root.
  ASSERT_FALSE(GetCgroups(getpid(), OSFileSystem(), &own));
  EXPECT_FALSE(own.empty());

  // Another failure than absence does not match ErrNotExist.
  std::filesystem::create_directories(root_ + "/proc");
  // With a regular file where the pid directory belongs, the open fails with ENOTDIR instead of
  // ENOENT.
  std::ofstream(root_ + "/proc/9") << "a file, not a directory";
  err = GetCgroups(9, DirFS(root_), &got);
  EXPECT_EQ(err.Message(), "open cgroup file: open file: open " + root_ + "/proc/9/cgroup: Not a directory");
  EXPECT_FALSE(xerrors::Is(err, ErrNotExist()));
}

TEST(DirFSTest, Join) {
  EXPECT_EQ(DirFS("").Join("/proc/1/cgroup"), "/proc/1/cgroup");
  EXPECT_EQ(DirFS("/").Join("/proc/1/cgroup"), "/proc/1/cgroup");
  EXPECT_EQ(DirFS("/host").Join("/proc/1/cgroup"), "/host/proc/1/cgroup");
  // A trailing slash on the root, a doubled slash and a "." segment all vanish in the normalised
  // result.
  EXPECT_EQ(DirFS("/host/").Join("/proc//1/./cgroup"), "/host/proc/1/cgroup");
}

}  // namespace
}  // namespace kelto::cgroups

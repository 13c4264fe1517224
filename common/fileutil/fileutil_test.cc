#include "common/fileutil/fileutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace kelto::fileutil {
namespace {

TEST(ReadFile, ContentAndErrorTexts) {
  std::string path = ::testing::TempDir() + "/fileutil-read.txt";
  std::string big(100000, 'x');
  std::ofstream(path, std::ios::binary) << big << "end";
  std::string got;
  ASSERT_FALSE(ReadFile(path, &got));
  EXPECT_EQ(got, big + "end");

  xerrors::Error err = ReadFile("/nonexistent/kelto-file", &got);
  EXPECT_EQ(err.Message(), "open /nonexistent/kelto-file: No such file or directory");
  EXPECT_TRUE(got.empty());
  err = ReadFile(::testing::TempDir(), &got);  // a directory opens but cannot be read
  EXPECT_EQ(err.Message().rfind("read " + ::testing::TempDir() + ": Is a directory", 0), 0u) << err.Message();
}

// Files that would block the reader for ever or fill memory are refused
// before their content is read; the limit is exact.
TEST(ReadFile, BoundedReads) {
  const std::string dir = ::testing::TempDir();
  const std::string fifo = dir + "/fileutil-fifo";
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer: a blocking open would hang
  const std::string exact = dir + "/fileutil-exact";
  std::ofstream(exact, std::ios::binary) << std::string(1024, 'k');

  struct Case {
    std::string path;
    size_t limit;
    std::string want_err;  // empty: the read succeeds
  } cases[] = {
      {"/dev/zero", kDefaultMaxFileBytes, "read /dev/zero: not a regular file"},
      {"/dev/null", kDefaultMaxFileBytes, "read /dev/null: not a regular file"},
      {fifo, kDefaultMaxFileBytes, "read " + fifo + ": not a regular file"},
      {exact, 1024, ""},
      {exact, 1023, "read " + exact + ": file is larger than 1023 bytes"},
  };
  for (const auto& c : cases) {
    std::string got = "stale";
    xerrors::Error err = ReadFile(c.path, &got, c.limit);
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << c.path << ": " << err.Message();
      EXPECT_EQ(got.size(), 1024u);
    } else {
      ASSERT_TRUE(err) << c.path;
      EXPECT_EQ(err.Message(), c.want_err);
      EXPECT_TRUE(got.empty()) << c.path;
    }
  }
  ::unlink(fifo.c_str());
}

}  // namespace
}  // namespace kelto::fileutil

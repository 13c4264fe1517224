#include "common/fileutil/fileutil.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kelto::fileutil

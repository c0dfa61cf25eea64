#include "foundation/log_file_writer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace gnss {
namespace {

using testing::ReadFileText;
using testing::TempDir;
using testing::WriteFileText;
namespace fs = std::filesystem;

TEST(SplitFileNamePattern, ExtensionOnlyAfterTheLastSlash) {
  struct Case {
    const char* pattern;
    const char* name;
    const char* ext;
  };
  const Case cases[] = {
      {"log/%E/app.log", "log/%E/app", ".log"},
      {"logs/app", "logs/app", ""},
      {"log.d/app", "log.d/app", ""},
      {"log.d/app.txt.gz", "log.d/app.txt", ".gz"},
      {"app.log", "app", ".log"},
      {"a.b\\c", "a", ".b\\c"},
      {".log", "", ".log"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    FileNamePattern split = SplitFileNamePattern(c.pattern);
    EXPECT_EQ(split.name, c.name) << c.pattern;
    EXPECT_EQ(split.extension, c.ext) << c.pattern;
  }
  EXPECT_EQ(TypeFileName("log/20240105/app", "SQL", ".log"), "log/20240105/app-SQL.log");
  EXPECT_EQ(TypeFileName("log/20240105/app", "", ".log"), "log/20240105/app.log");
  EXPECT_EQ(TypeFileName("logs/app", "DB", ""), "logs/app-DB");
}

TEST(CheckRotateFile, MissingFileIsNoError) {
  TempDir dir;
  EXPECT_TRUE(CheckRotateFile(dir / "none.log").ok());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(CheckRotateFile, FullSeriesShiftsUpAndLosesTheOldest) {
  TempDir dir;
  const std::string name = dir / "app.log";
  WriteFileText(name, "current");
  for (int n = 1; n <= 100; ++n) WriteFileText(name + "." + std::to_string(n), "old" + std::to_string(n));
  ASSERT_TRUE(CheckRotateFile(name).ok());
  EXPECT_FALSE(fs::exists(name));
  EXPECT_EQ(ReadFileText(name + ".1"), "current");
  for (int n = 2; n <= 100; ++n) EXPECT_EQ(ReadFileText(name + "." + std::to_string(n)), "old" + std::to_string(n - 1));
  EXPECT_FALSE(fs::exists(name + ".101"));
}

TEST(CheckRotateFile, GapsInTheSeriesStay) {
  TempDir dir;
  const std::string name = dir / "app.log";
  WriteFileText(name, "current");
  WriteFileText(name + ".1", "one");
  WriteFileText(name + ".3", "three");
  ASSERT_TRUE(CheckRotateFile(name).ok());
  EXPECT_EQ(ReadFileText(name + ".1"), "current");
  EXPECT_EQ(ReadFileText(name + ".2"), "one");
  EXPECT_FALSE(fs::exists(name + ".3"));
  EXPECT_EQ(ReadFileText(name + ".4"), "three");
}

TEST(CheckRotateFile, AFailedMoveIsCountedAndTheRestGoesOn) {
  TempDir dir;
  // A name whose ".99" form is as long as a file name may be, so that the move
  // to ".100" alone fails.
  const std::string base(255 - 3, 'n');
  const std::string name = dir / base;
  WriteFileText(name, "current");
  WriteFileText(name + ".99", "ninety-nine");
  WriteFileText(name + ".5", "five");
  ::testing::internal::CaptureStderr();
  Error err = CheckRotateFile(name);
  std::string report = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_NE(report.find("]CheckRotateFile, errcnt:1, last err:rename "), std::string::npos) << report;
  EXPECT_NE(report.find("File name too long\r\n"), std::string::npos) << report;
  EXPECT_EQ(report.front(), '[');
  EXPECT_EQ(ReadFileText(name + ".99"), "ninety-nine");
  EXPECT_EQ(ReadFileText(name + ".6"), "five");
  EXPECT_EQ(ReadFileText(name + ".1"), "current");
}

TEST(CheckRotateFile, FailedMoveOfTheFileItselfIsReturned) {
  TempDir dir;
  // Here no ".1" form of the name can exist at all.
  const std::string name = dir / std::string(254, 'x');
  WriteFileText(name, "current");
  Error err = CheckRotateFile(name);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message().rfind("CheckRotateFile Rename: rename ", 0), 0u) << err.message();
  EXPECT_EQ(err.message().substr(err.message().size() - 19), "File name too long\n");
  EXPECT_EQ(ReadFileText(name), "current");
}

}  // namespace
}  // namespace gnss

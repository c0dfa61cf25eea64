/*
 * Checks the path, size and folder helpers against literal results and against real files in the
 * temporary folder. The text helpers are plain table cases, while the file test builds one tree
 * step by step, so its later checks depend on what was made before them. The last test looks up
 * the running test binary itself.
 */
#include "foundation/file_helpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/format.h"
#include "support/capture_fd.h"

namespace gnss {
namespace {

TEST(FileHelpersTest, PathTexts) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Both slashes separate names for PathBase and the ExtractFile helpers, but DeleteFileNameExt
  // splits at "/" alone: "a.b\c" is one name to it, and everything from the dot on goes as the
  // extension.
  const Case cases[] = {
      {PathBase("a/b\\c.txt"), "c.txt"},
      {PathBase(""), "."},
      {PathBase("//\\/"), "/"},
      {PathBase("log/app/"), "app"},
      {DeleteFileNameExt("log.d/app"), "log.d/app"},
      {DeleteFileNameExt("a.b\\c"), "a"},
      {DeleteFileNameExt("log/app.log"), "log/app"},
      {ExtractFileNameWithOutPathAndExt("C:\\svc\\server.exe"), "server"},
      {ExtractFileNameWithOutPathAndExt("/opt/gnss/caster"), "caster"},
      {ExtractFilePath("a\\b\\c.txt"), "a/b"},
      {ExtractFilePath("/opt//gnss/./bin/../caster"), "/opt/gnss"},
      {ExtractFilePath("caster"), "."},
      {ExtractFilePath("/caster"), "/"},
      {ExtractFilePath("../x/y"), "../x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FileHelpersTest, HumanFilesize) {
  // A unit is left only when the size exceeds 1024 of it: 1024 stays in bytes, and 1025 / 1024
  // gives 1.00 KB.
  const std::pair<uint64_t, std::string> cases[] = {
      {0, "0 B"},
      {1024, "1024 B"},
      {1025, "1.00 KB "},
      {1024 * 1024, "1024.00 KB "},
      {1024 * 1024 + 1, "1.00 MB "},
      {uint64_t{5} << 30, "5.00 GB "},
      {uint64_t{3} << 40, "3.00 TB "},
  };
  for (const auto& [size, want] : cases) EXPECT_EQ(HumanFilesizeU(size), want) << size;
}

TEST(FileHelpersTest, FilesAndFolders) {
  const std::string root = std::filesystem::temp_directory_path() / Sprintf("gnss-files-%d", getpid());
  std::filesystem::remove_all(root);
  EXPECT_FALSE(FileIsExists(root));
  auto [exists, err] = PathExists(root);
  EXPECT_FALSE(exists);
  EXPECT_TRUE(err.ok());

  const std::string file = root + "/a/b/c.txt";
  EXPECT_TRUE(ForceCreateFilePath(file).ok());
  EXPECT_TRUE(FileIsExists(root + "/a/b"));
  auto [n, werr] = NewFileData(file, "hello");
  EXPECT_EQ(n, 5);
  EXPECT_TRUE(werr.ok());
  EXPECT_TRUE(NewFileData(file, "hi").ok());  // truncates
  EXPECT_EQ(testing::ReadFileText(file), "hi");
  EXPECT_TRUE(ForceCreatePath(root + "/x/y/z"));
  EXPECT_TRUE(ForceCreatePath(root + "/x/y/z"));
  EXPECT_FALSE(ForceCreatePath(file + "/under-a-file"));
  // NewFileData makes no parent folders, which is why the first write above needs
  // ForceCreateFilePath before it.
  auto [n2, err2] = NewFileData(root + "/missing/f", "x");
  EXPECT_EQ(n2, 0);
  EXPECT_FALSE(err2.ok());
  std::filesystem::remove_all(root);
}

TEST(FileHelpersTest, ExecutableFolderIsAbsolute) {
  auto [dir, err] = GetCurrentDirectory();
  EXPECT_TRUE(err.ok());
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.front(), '/');
  EXPECT_EQ(dir, GetExecuteFileDirectory());
  EXPECT_TRUE(FileIsExists(dir + "/" + PathBase(ExecutablePath())));
}

}  // namespace
}  // namespace gnss

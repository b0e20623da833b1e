// files_test.cpp: MakeDirectoryPath and FileRemove on a real temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base.h"
#include "test_support.h"

namespace {

using test_support::TempDir;
using test_support::WriteFile;

// stat follows symbolic links, so a link to a directory counts; a path that cannot be read gives
// false.
bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(MakeDirectoryPath, CreatesTheWholeChain) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // The doubled and the trailing separator must not count as empty directory names.
  std::string deep = dir / "a/b//c/";
  EXPECT_EQ(MakeDirectoryPath(deep.c_str()), BASE_OK);
  EXPECT_TRUE(IsDirectory(dir / "a/b/c"));
  EXPECT_EQ(MakeDirectoryPath(deep.c_str()), BASE_OK);  // already there
  // An empty path names nothing to create, which counts as success, unlike the null pointer below.
  EXPECT_EQ(MakeDirectoryPath(""), BASE_OK);
}

TEST(MakeDirectoryPath, FollowsTheUmask) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // The umask is shared by the whole process, so it is restored straight after the call, before an
  // assertion can leave the test. 0777 without the bits of 027 is 0750.
  mode_t old = umask(027);
  uint16_t status = MakeDirectoryPath((dir / "x/y").c_str());
  umask(old);
  ASSERT_EQ(status, BASE_OK);
  struct stat st;
  ASSERT_EQ(stat((dir / "x/y").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST(MakeDirectoryPath, FailsWhereAFileStandsInTheWay) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  WriteFile(dir / "file", "");
  // A file as the last part of the path is not accepted as an existing directory; the next check
  // puts it in the middle of the path.
  EXPECT_EQ(MakeDirectoryPath((dir / "file").c_str()), BASE_FAILED);
  EXPECT_EQ(MakeDirectoryPath((dir / "file/sub").c_str()), BASE_FAILED);
  EXPECT_EQ(MakeDirectoryPath(nullptr), BASE_FAILED);
}

TEST(FileRemove, RemovesFilesOnly) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  WriteFile(dir / "DISTDATA.DAT", std::string(10, 'x'));
  EXPECT_EQ(FileRemove((dir / "DISTDATA.DAT").c_str()), BASE_OK);
  struct stat st;
  EXPECT_NE(stat((dir / "DISTDATA.DAT").c_str(), &st), 0);
  EXPECT_EQ(FileRemove((dir / "DISTDATA.DAT").c_str()), BASE_FAILED);  // gone already
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0777), 0);
  // An empty directory could be deleted, so this shows that it is refused for its kind and left in
  // place.
  EXPECT_EQ(FileRemove((dir / "sub").c_str()), BASE_FAILED);
  EXPECT_TRUE(IsDirectory(dir / "sub"));
  EXPECT_EQ(FileRemove(nullptr), BASE_FAILED);
  EXPECT_EQ(FileRemove(""), BASE_FAILED);
}

}  // namespace

// path_rules_test.cpp: the path rules of both platforms, read through the rules
// themselves (path_internal.h), so that the Windows rules are checked on every build:
// backslashes and slashes, drive letters, UNC names, and the double-byte code page
// whose trail bytes can have the value of '\'. PathStripFile itself follows the rules
// of the build's platform (the last case).
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "base.h"
#include "code_page.h"
#include "path_internal.h"

namespace {

using base_path::PathStyle;

struct RuleCase {
  const char* label;
  PathStyle style;
  UINT codePage;
  std::string path;
  std::string directory;  // PathDirectory / PathStripFile
  std::string name;       // path + PathNameOffset
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.label; }

// 932: "\x95\x5C" is one character whose trail byte is the value of '\'.
const std::string kSjisBackslashTrail = "\x95\x5C";

const RuleCase kRuleCases[] = {
    {"launcher on a drive", PathStyle::kWindows, CP_UTF8, "Z:\\opt\\telvaro\\launcher.exe", "Z:\\opt\\telvaro",
     "launcher.exe"},
    {"file in a drive's root", PathStyle::kWindows, CP_UTF8, "C:\\launcher.exe", "C:\\", "launcher.exe"},
    {"a drive's root", PathStyle::kWindows, CP_UTF8, "C:\\", "C:\\", ""},
    {"drive-relative", PathStyle::kWindows, CP_UTF8, "C:launcher.exe", "C:", "launcher.exe"},
    {"slashes too", PathStyle::kWindows, CP_UTF8, "C:/opt/bin\\launcher.exe", "C:/opt/bin", "launcher.exe"},
    {"doubled and trailing", PathStyle::kWindows, CP_UTF8, "C:\\a\\\\b\\", "C:\\a\\\\b", ""},
    {"UNC file", PathStyle::kWindows, CP_UTF8, "\\\\srv\\share\\dir\\launcher.exe", "\\\\srv\\share\\dir",
     "launcher.exe"},
    {"file in a UNC share's root", PathStyle::kWindows, CP_UTF8, "\\\\srv\\share\\launcher.exe", "\\\\srv\\share",
     "launcher.exe"},
    {"a UNC share", PathStyle::kWindows, CP_UTF8, "\\\\srv\\share", "\\\\srv\\share", "share"},
    {"rooted without a drive", PathStyle::kWindows, CP_UTF8, "\\launcher.exe", "\\", "launcher.exe"},
    {"relative", PathStyle::kWindows, CP_UTF8, "bin\\launcher.exe", "bin", "launcher.exe"},
    {"no separator", PathStyle::kWindows, CP_UTF8, "launcher.exe", "", "launcher.exe"},
    {"932 trail byte is no separator", PathStyle::kWindows, 932,
     "C:\\" + kSjisBackslashTrail + "\\launcher.exe", "C:\\" + kSjisBackslashTrail, "launcher.exe"},
    {"932 name ending in the trail byte", PathStyle::kWindows, 932, "C:\\dir\\" + kSjisBackslashTrail, "C:\\dir",
     kSjisBackslashTrail},
    {"1252 has no trail bytes", PathStyle::kWindows, 1252, "C:\\" + kSjisBackslashTrail + "\\x", "C:\\\x95", "x"},
    // On Linux '\' and ':' are ordinary characters of a name.
    {"posix: backslashes are a name", PathStyle::kPosix, CP_UTF8, "Z:\\opt\\launcher.exe", "",
     "Z:\\opt\\launcher.exe"},
    {"posix: a file", PathStyle::kPosix, CP_UTF8, "/opt/telvaro/launcher", "/opt/telvaro", "launcher"},
    {"posix: the root", PathStyle::kPosix, CP_UTF8, "/launcher", "/", "launcher"},
};

class PathRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(PathRules, DirectoryAndName) {
  const RuleCase& c = GetParam();
  ScopedCodePage codePage(c.codePage);
  char dest[BASE_PATH_BUFFER];
  ASSERT_EQ(base_path::Directory(c.style, dest, c.path.c_str()), BASE_OK);
  EXPECT_EQ(std::string(dest), c.directory);
  const size_t offset =
      base_path::NameOffset(c.style, base_text::CurrentCodePage(), c.path.c_str(), c.path.size());
  EXPECT_EQ(c.path.substr(offset), c.name);
}

INSTANTIATE_TEST_SUITE_P(Cases, PathRules, ::testing::ValuesIn(kRuleCases));

struct AppendCase {
  const char* label;
  UINT codePage;
  std::string path;
  std::string name;
  std::string expected;
};

void PrintTo(const AppendCase& c, std::ostream* os) { *os << c.label; }

const AppendCase kAppendCases[] = {
    {"directory and name", CP_UTF8, "Z:\\opt\\telvaro", "JBAGENT32.EXE", "Z:\\opt\\telvaro\\JBAGENT32.EXE"},
    {"trailing separators folded", CP_UTF8, "C:\\a\\/", "\\b", "C:\\a\\b"},
    {"a drive's root", CP_UTF8, "C:\\", "b", "C:\\b"},
    {"a UNC share", CP_UTF8, "\\\\srv\\share", "b", "\\\\srv\\share\\b"},
    {"932 trail byte kept", 932, "C:\\" + kSjisBackslashTrail, "b", "C:\\" + kSjisBackslashTrail + "\\b"},
};

class PathRulesAppend : public ::testing::TestWithParam<AppendCase> {};

TEST_P(PathRulesAppend, OneBackslashBetween) {
  const AppendCase& c = GetParam();
  ScopedCodePage codePage(c.codePage);
  char buffer[BASE_PATH_BUFFER];
  strcpy(buffer, c.path.c_str());
  ASSERT_EQ(base_path::Append(PathStyle::kWindows, buffer, c.name.c_str()), BASE_OK);
  EXPECT_EQ(std::string(buffer), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PathRulesAppend, ::testing::ValuesIn(kAppendCases));

// The launcher's own path as the platform gives it: on Windows its directory, on Linux
// (where such a name is one file name in the current directory) nothing.
TEST(PathStripFile, FollowsThePlatformsRules) {
  char path[BASE_PATH_BUFFER] = "Z:\\opt\\telvaro\\launcher.exe";
  ASSERT_EQ(PathStripFile(path), BASE_OK);
#if defined(_WIN32)
  EXPECT_STREQ(path, "Z:\\opt\\telvaro");
#else
  EXPECT_STREQ(path, "");
#endif
  EXPECT_EQ(PathNameOffset("/opt/telvaro/launcher"), 13u);
}

}  // namespace

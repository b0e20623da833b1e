// path_test.cpp: PathDirectory, PathAppend and PathStripFile as one table, with guard
// bytes after every 261-byte buffer, and the round trip the cache merge relies on.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "base.h"
#include "code_page.h"

namespace {

// Selects the function under test and how the case's path is handed to it.
enum class Op { kDirectory, kAppend, kStripFile };

struct PathCase {
  const char* label;
  Op op;
  UINT codePage;
  std::string path;  // for kAppend: the buffer's content, which may fill all 261 bytes
  std::string name;  // kAppend only
  std::string expected;
  uint16_t status;
};

// Failures show the short label instead of paths of several hundred bytes.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.label; }

// Not zero, so that a terminator written past the end is noticed as well.
constexpr unsigned char kGuard = 0xA5;
constexpr size_t kGuardBytes = 32;

std::string Rep(char c, size_t n) { return std::string(n, c); }

// A path buffer with guard bytes behind it.
struct GuardedBuffer {
  // 261 usable bytes and 32 guard bytes make 293; a stray write further out than that is not seen.
  char bytes[BASE_PATH_BUFFER + kGuardBytes];
  // The usable part is filled too, so a function that writes no terminator cannot pass thanks to a
  // zero that was there before.
  GuardedBuffer() { memset(bytes, kGuard, sizeof(bytes)); }
  bool GuardIntact() const {
    for (size_t i = BASE_PATH_BUFFER; i < sizeof(bytes); ++i)
      if (static_cast<unsigned char>(bytes[i]) != kGuard) return false;
    return true;
  }
};

// The directory part is 300 bytes long, 40 more than the 260 that fit beside the terminator.
const std::string kLong300 = "/" + Rep('d', 299) + "/file";
// 932: 0x82 0xA0 is one character; 0x81 0x81 is a character whose trail byte has the
// value of a lead byte.
const std::string kSjisPair = "\x82\xA0";
// A scan that does not start at the beginning of the text can pair these bytes wrongly.
const std::string kSjisLeadLike = "\x81\x81";
const std::string kEuro = "\xE2\x82\xAC";

// The string constants used here must stay above the table, since objects in one source file are
// initialised in order of definition. The cuts follow from the limit of 260 bytes: 255 letters, a
// separator and "DIST" make 260, so the rest of the name is dropped. With 258 letters the
// three-byte euro sign would end at 261, so it is left out whole. With 258 letters and two
// double-byte characters the first ends at exactly 260 and stays, and the second goes.
const PathCase kCases[] = {
    {"dir of a file", Op::kDirectory, CP_UTF8, "/a/b/c.dat", "", "/a/b", BASE_OK},
    {"dir of a dir path", Op::kDirectory, CP_UTF8, "/a/b/", "", "/a/b", BASE_OK},
    {"doubled separators", Op::kDirectory, CP_UTF8, "/a//c", "", "/a", BASE_OK},
    {"file in the root", Op::kDirectory, CP_UTF8, "/c", "", "/", BASE_OK},
    {"the root", Op::kDirectory, CP_UTF8, "/", "", "/", BASE_OK},
    {"relative", Op::kDirectory, CP_UTF8, "a/b", "", "a", BASE_OK},
    {"no separator", Op::kDirectory, CP_UTF8, "c.dat", "", "", BASE_OK},
    {"empty", Op::kDirectory, CP_UTF8, "", "", "", BASE_OK},
    {"long dir cut at 260", Op::kDirectory, CP_UTF8, kLong300, "", kLong300.substr(0, 260), BASE_TRUNCATED},
    {"cut keeps a UTF-8 char whole", Op::kDirectory, CP_UTF8, Rep('a', 258) + kEuro + "/f", "", Rep('a', 258),
     BASE_TRUNCATED},
    {"cut keeps a 932 char whole", Op::kDirectory, 932, Rep('a', 259) + kSjisPair + "/f", "", Rep('a', 259),
     BASE_TRUNCATED},
    {"932 trail byte like a lead byte", Op::kDirectory, 932,
     Rep('a', 258) + kSjisLeadLike + kSjisLeadLike + "/f", "", Rep('a', 258) + kSjisLeadLike, BASE_TRUNCATED},
    {"932 separator after a double-byte char", Op::kDirectory, 932, "/" + kSjisLeadLike + "/f", "",
     "/" + kSjisLeadLike, BASE_OK},

    {"append to dir", Op::kAppend, CP_UTF8, "/a/b", "c", "/a/b/c", BASE_OK},
    {"append after separator", Op::kAppend, CP_UTF8, "/a/b/", "c", "/a/b/c", BASE_OK},
    {"append after doubled separators", Op::kAppend, CP_UTF8, "/a//", "c", "/a/c", BASE_OK},
    {"append to the root", Op::kAppend, CP_UTF8, "/", "c", "/c", BASE_OK},
    {"append to empty", Op::kAppend, CP_UTF8, "", "DISTDATA.DAT", "DISTDATA.DAT", BASE_OK},
    {"name with leading separator", Op::kAppend, CP_UTF8, "/a", "/c", "/a/c", BASE_OK},
    {"empty name", Op::kAppend, CP_UTF8, "/a", "", "/a/", BASE_OK},
    {"append exactly to 260", Op::kAppend, CP_UTF8, Rep('a', 247), "DISTDATA.DAT",
     Rep('a', 247) + "/DISTDATA.DAT", BASE_OK},
    {"append cut at 260", Op::kAppend, CP_UTF8, Rep('a', 255), "DISTDATA.DAT", Rep('a', 255) + "/DIST",
     BASE_TRUNCATED},
    {"append cut keeps 932 char whole", Op::kAppend, 932, Rep('a', 256), kSjisPair + kSjisPair,
     Rep('a', 256) + "/" + kSjisPair, BASE_TRUNCATED},
    {"append cut keeps UTF-8 char whole", Op::kAppend, CP_UTF8, Rep('a', 257), kEuro, Rep('a', 257) + "/",
     BASE_TRUNCATED},
    {"unterminated full buffer", Op::kAppend, CP_UTF8, Rep('a', 261), "x", Rep('a', 260), BASE_TRUNCATED},

    {"strip file", Op::kStripFile, CP_UTF8, "/usr/bin/launcher", "", "/usr/bin", BASE_OK},
    {"strip file in the root", Op::kStripFile, CP_UTF8, "/launcher", "", "/", BASE_OK},
    {"strip bare name", Op::kStripFile, CP_UTF8, "launcher", "", "", BASE_OK},
    {"strip empty", Op::kStripFile, CP_UTF8, "", "", "", BASE_OK},
    {"strip long path cut at 260", Op::kStripFile, CP_UTF8, kLong300, "", kLong300.substr(0, 260),
     BASE_TRUNCATED},
    {"strip cut keeps 932 char whole", Op::kStripFile, 932, Rep('a', 259) + kSjisPair + "/f", "",
     Rep('a', 259), BASE_TRUNCATED},
};

class PathTable : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathTable, GivesResultWithinTheBuffer) {
  const PathCase& c = GetParam();
  // Set before the call, because the code page decides where characters end and thus where a cut
  // may fall.
  ScopedCodePage codePage(c.codePage);
  uint16_t status = 0;
  std::string result;
  switch (c.op) {
    case Op::kDirectory: {
      GuardedBuffer dest;
      status = PathDirectory(dest.bytes, c.path.c_str());
      EXPECT_TRUE(dest.GuardIntact());
      result = dest.bytes;
      break;
    }
    case Op::kAppend: {
      GuardedBuffer buffer;
      // Keeps the memcpy out of the guard bytes, which would otherwise be damaged by the test
      // itself.
      ASSERT_LE(c.path.size(), size_t{BASE_PATH_BUFFER});
      memcpy(buffer.bytes, c.path.data(), c.path.size());
      // A path of 261 bytes leaves no room for a terminator and goes in without one, which is the
      // case being tested.
      if (c.path.size() < BASE_PATH_BUFFER) buffer.bytes[c.path.size()] = '\0';
      status = PathAppend(buffer.bytes, c.name.c_str());
      EXPECT_TRUE(buffer.GuardIntact());
      result = buffer.bytes;
      break;
    }
    case Op::kStripFile: {
      // A module file name can sit in a buffer larger than a path buffer: nothing from
      // byte 261 on may change.
      std::string input = c.path;
      // The padding length is unsigned, so a case longer than 600 bytes would wrap around.
      std::string buffer = input + std::string(600 - input.size(), '\0');
      status = PathStripFile(buffer.data());
      // The tail is compared with a freshly built copy of the input, because for a long path it
      // holds text as well as zeros.
      EXPECT_EQ(buffer.substr(BASE_PATH_BUFFER),
                (input + std::string(600 - input.size(), '\0')).substr(BASE_PATH_BUFFER));
      result = buffer.c_str();
      break;
    }
  }
  EXPECT_EQ(result, c.expected);
  EXPECT_EQ(status, c.status);
  // 260 bytes and the terminator fill the buffer exactly.
  EXPECT_LE(result.size(), 260u);
}

INSTANTIATE_TEST_SUITE_P(Paths, PathTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PathCase>& info) {
                           std::string name;
                           // GoogleTest does not accept spaces or punctuation in test names, so
                           // "dir of a file" becomes "dir_of_a_file". Labels must still differ
                           // after this replacement.
                           for (const char* p = info.param.label; *p; ++p)
                             name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

TEST(PathOperations, DirectoryInPlace) {
  char buffer[BASE_PATH_BUFFER] = "/var/lib/dist/DISTDATA.DAT";
  // Source and destination are the same buffer, so the destination must not be cleared before the
  // source has been read.
  EXPECT_EQ(PathDirectory(buffer, buffer), BASE_OK);
  EXPECT_STREQ(buffer, "/var/lib/dist");
}

TEST(PathOperations, MissingArgumentsAreRefused) {
  char buffer[BASE_PATH_BUFFER] = "/a";
  EXPECT_EQ(PathDirectory(buffer, nullptr), BASE_FAILED);
  // With no source the destination becomes an empty string rather than keeping its old path, which
  // is why it is filled again below.
  EXPECT_STREQ(buffer, "");
  strcpy(buffer, "/a");
  EXPECT_EQ(PathAppend(buffer, nullptr), BASE_FAILED);
  EXPECT_STREQ(buffer, "/a");  // left as it was
  EXPECT_EQ(PathAppend(nullptr, "x"), BASE_FAILED);
  EXPECT_EQ(PathDirectory(nullptr, "/a"), BASE_FAILED);
  EXPECT_EQ(PathStripFile(nullptr), BASE_FAILED);
}

// The merge finds the primary among the search results by rebuilding its path from
// the directory part and the found name: that must give back the very same text.
TEST(PathOperations, DirectoryThenAppendGivesBackTheAppendedPath) {
  // "/var/dist/" becomes "/var/dist/DISTDATA.DAT", its directory is "/var/dist", and appending
  // again gives the same text. The empty directory gives the bare name, whose directory is empty
  // again.
  for (const char* dir : {"/var/dist", "/var/dist/", "/var//dist//", "/", "", "rel/dir", "///"}) {
    char cachePath[BASE_PATH_BUFFER];
    strcpy(cachePath, dir);
    ASSERT_EQ(PathAppend(cachePath, "DISTDATA.DAT"), BASE_OK);
    char rebuilt[BASE_PATH_BUFFER];
    ASSERT_EQ(PathDirectory(rebuilt, cachePath), BASE_OK);
    ASSERT_EQ(PathAppend(rebuilt, "DISTDATA.DAT"), BASE_OK);
    EXPECT_STREQ(rebuilt, cachePath) << "directory " << dir;
  }
}

}  // namespace

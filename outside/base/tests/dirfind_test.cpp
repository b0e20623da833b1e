// dirfind_test.cpp: the directory search on real temporary directories: matching
// without regard to case, names without extension, what is passed over, the
// FindRecord layout, and handle misuse.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "base.h"
#include "code_page.h"
#include "test_support.h"

namespace {

using test_support::TempDir;
using test_support::WriteFile;

// A FindRecord as the cache merge uses it: a zero-filled memory block of 326 bytes.
class RecordBlock {
 public:
  // The allocation is not checked here: a null block would reach DirFindFirst as a null record,
  // for which the tests expect -1.
  RecordBlock() : block_(MemBlockAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 326)) {}
  ~RecordBlock() { MemBlockFree(block_); }
  // Copying is disabled because two owners of one block would each free it.
  RecordBlock(const RecordBlock&) = delete;
  RecordBlock& operator=(const RecordBlock&) = delete;
  FindRecord* record() { return static_cast<FindRecord*>(block_); }
  // The name as a reader of the raw block sees it: from byte 44.
  std::string NameAt44() const { return static_cast<const char*>(block_) + 44; }

 private:
  void* block_;
};

// Runs one search from start to end and returns the found names, or an empty set when DirFindFirst
// gives -1. The set drops order, so no test depends on the directory's own order, but it also
// hides a name that is delivered twice.
std::set<std::string> FindAll(const std::string& pattern) {
  RecordBlock block;
  std::set<std::string> names;
  int32_t handle = DirFindFirst(pattern.c_str(), block.record());
  if (handle == -1) return names;
  // DirFindFirst has already put the first match in the record, so the name is read before
  // DirFindNext overwrites it.
  do {
    names.insert(block.NameAt44());
  } while (DirFindNext(handle, block.record()) != 0);
  // An open search occupies one of the DIR_FIND_MAX_SEARCHES places until it is closed.
  EXPECT_EQ(DirFindClose(handle), BASE_OK);
  return names;
}

class DirFind : public ::testing::Test {
 protected:
  // Creates seven regular files that mix upper and lower case and include near misses such as
  // DISTDATAX and XDISTDATA.1, then entries that differ in kind rather than in name. Tests count
  // on this exact set, so a new entry changes the expected sizes below.
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    for (const char* name : {"DISTDATA.DAT", "distdata.123", "DISTDATA", "DistData.Tmp", "DISTDATAX",
                             "XDISTDATA.1", "other.txt"})
      WriteFile(dir_ / name, "");
    // The name fits DISTDATA.*, so only its being a directory can keep it out of the results.
    ASSERT_EQ(mkdir((dir_ / "DISTDATA.DIR").c_str(), 0777), 0);
    // The target is relative and so resolves inside the temporary directory: this link leads to a
    // regular file and is found.
    ASSERT_EQ(symlink("DISTDATA.DAT", (dir_ / "DISTDATA.LNK").c_str()), 0);
    // The target does not exist, so this link leads to no file and must be passed over.
    ASSERT_EQ(symlink("missing", (dir_ / "DISTDATA.BAD").c_str()), 0);
  }
  TempDir dir_;
};

TEST_F(DirFind, MatchesWithoutRegardToCaseAndOnlyFiles) {
  EXPECT_EQ(FindAll(dir_ / "DISTDATA.*"), (std::set<std::string>{"DISTDATA.DAT", "distdata.123", "DISTDATA",
                                                                 "DistData.Tmp", "DISTDATA.LNK"}));
}

TEST_F(DirFind, WildcardsAndExactNames) {
  EXPECT_EQ(FindAll(dir_ / "distdata.dat"), (std::set<std::string>{"DISTDATA.DAT"}));
  EXPECT_EQ(FindAll(dir_ / "*.txt"), (std::set<std::string>{"other.txt"}));
  // '?' needs exactly one character here: DISTDATA has none left for it, while DISTDATAX has its
  // X.
  EXPECT_EQ(FindAll(dir_ / "DISTDATA?"), (std::set<std::string>{"DISTDATAX"}));
  // Seven files plus DISTDATA.LNK make eight; the subdirectory and the dangling link are not
  // counted.
  EXPECT_EQ(FindAll(dir_ / "*").size(), 8u);  // every regular file, links to one included
}

TEST_F(DirFind, NoMatchGivesMinusOne) {
  RecordBlock block;
  EXPECT_EQ(DirFindFirst((dir_ / "NOPE.*").c_str(), block.record()), -1);
  EXPECT_EQ(DirFindFirst((dir_ / "DISTDATA.DIR").c_str(), block.record()), -1);  // a directory only
  EXPECT_EQ(DirFindFirst((dir_ / "absent/DISTDATA.*").c_str(), block.record()), -1);
  EXPECT_EQ(DirFindFirst((dir_.path() + "/").c_str(), block.record()), -1);  // no name
  EXPECT_EQ(DirFindFirst(nullptr, block.record()), -1);
  EXPECT_EQ(DirFindFirst((dir_ / "*").c_str(), nullptr), -1);
}

TEST_F(DirFind, PatternWithoutDirectorySearchesTheCurrentDirectory) {
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof(saved)), nullptr);
  // The working directory belongs to the whole process, so it is put back before the result is
  // compared.
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  std::set<std::string> names = FindAll("*.TXT");
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(names, (std::set<std::string>{"other.txt"}));
}

TEST_F(DirFind, RecordHoldsSizeTimesAndAttributes) {
  WriteFile(dir_ / "SIZED.BIN", std::string(5000, 'x'));
  // Without write permission bits the file must be reported as read-only, in addition to the
  // archive attribute.
  ASSERT_EQ(chmod((dir_ / "SIZED.BIN").c_str(), 0444), 0);
  RecordBlock block;
  int32_t handle = DirFindFirst((dir_ / "sized.bin").c_str(), block.record());
  ASSERT_GE(handle, 0);
  const FindRecord* r = block.record();
  EXPECT_EQ(block.NameAt44(), "SIZED.BIN");
  EXPECT_EQ(r->sizeLow, 5000u);
  EXPECT_EQ(r->sizeHigh, 0u);
  EXPECT_EQ(r->attributes, FIND_ATTRIBUTE_ARCHIVE | FIND_ATTRIBUTE_READONLY);
  // The time is a count of 100-nanosecond ticks since 1601 in two 32-bit halves. The high half is
  // widened before the shift, which would otherwise overflow its type. Dividing by 10000000 gives
  // seconds, and 11644473600 is the number of seconds from 1601 to 1970.
  uint64_t ticks = (uint64_t{r->lastWriteTime.high} << 32) | r->lastWriteTime.low;
  int64_t seconds = static_cast<int64_t>(ticks / 10000000) - 11644473600;
  // The file was written moments ago; a minute either way allows for a slow run.
  EXPECT_LE(llabs(seconds - time(nullptr)), 60);
  EXPECT_NE(r->creationTime.low | r->creationTime.high, 0u);
  EXPECT_EQ(r->alternateName[0], '\0');
  EXPECT_EQ(DirFindClose(handle), BASE_OK);
}

TEST_F(DirFind, ClosedAndBadHandlesAreRefused) {
  RecordBlock block;
  int32_t handle = DirFindFirst((dir_ / "DISTDATA.*").c_str(), block.record());
  ASSERT_GE(handle, 0);
  EXPECT_EQ(DirFindClose(handle), BASE_OK);
  EXPECT_EQ(DirFindClose(handle), BASE_FAILED);
  EXPECT_EQ(DirFindNext(handle, block.record()), 0u);
  // Covers the failure value -1, another negative number, and values that no open search holds, up
  // to the largest int32_t.
  for (int32_t bad : {-1, -5, 63, 12345, 0x7FFFFFFF}) {
    EXPECT_EQ(DirFindNext(bad, block.record()), 0u) << bad;
    EXPECT_EQ(DirFindClose(bad), BASE_FAILED) << bad;
  }
}

TEST_F(DirFind, StaleHandleStaysRefusedWhenItsSlotIsReused) {
  RecordBlock block;
  int32_t first = DirFindFirst((dir_ / "DISTDATA.*").c_str(), block.record());
  ASSERT_GE(first, 0);
  ASSERT_EQ(DirFindClose(first), BASE_OK);
  int32_t second = DirFindFirst((dir_ / "DISTDATA.*").c_str(), block.record());
  ASSERT_GE(second, 0);
  // The second search may take the place the first one gave up, so the handle has to differ for
  // the old number to be told apart.
  EXPECT_NE(second, first);
  EXPECT_EQ(DirFindClose(first), BASE_FAILED);
  // DISTDATA.* has five matches, so a search that is still open has more to give after its first.
  EXPECT_NE(DirFindNext(second, block.record()), 0u);  // the new search is untouched
  EXPECT_EQ(DirFindClose(second), BASE_OK);
}

TEST_F(DirFind, SearchesRunSideBySideUntilTheTableIsFull) {
  RecordBlock block;
  std::vector<int32_t> handles;
  for (int i = 0; i < DIR_FIND_MAX_SEARCHES; ++i) {
    // All searches write to the same record; that is fine here because only the handles are kept.
    int32_t h = DirFindFirst((dir_ / "*").c_str(), block.record());
    ASSERT_GE(h, 0) << i;
    handles.push_back(h);
  }
  EXPECT_EQ(DirFindFirst((dir_ / "*").c_str(), block.record()), -1);
  // Each search keeps its own place: the first one still yields its other seven names.
  size_t further = 0;
  while (DirFindNext(handles.front(), block.record()) != 0) ++further;
  EXPECT_EQ(further, 7u);
  // A freed slot is taken by the next search.
  ASSERT_EQ(DirFindClose(handles.back()), BASE_OK);
  // The closed handle leaves the list, or the final loop would close it twice and fail.
  handles.pop_back();
  int32_t again = DirFindFirst((dir_ / "other.*").c_str(), block.record());
  ASSERT_GE(again, 0);
  EXPECT_EQ(block.NameAt44(), "other.txt");
  handles.push_back(again);
  for (int32_t h : handles) EXPECT_EQ(DirFindClose(h), BASE_OK);
}

struct MatchCase {
  UINT codePage;
  const char* pattern;
  const char* name;
  int expected;
};

// GoogleTest finds this by argument type and uses it to show a failing case in readable form.
void PrintTo(const MatchCase& c, std::ostream* os) {
  *os << c.codePage << ": " << c.pattern << " ~ " << c.name;
}

// Each row holds the code page, pattern, name and expected result. "*c" against "abcbc" needs a
// star that can reach past the first 'c' to the last one. "D?ST*" refuses "dst" because '?' takes
// the 's' and the pattern's 'S' then meets 't'.
const MatchCase kMatchCases[] = {
    {CP_UTF8, "DISTDATA.*", "distdata.dat", 1},
    {CP_UTF8, "DISTDATA.*", "DISTDATA", 1},
    {CP_UTF8, "DISTDATA.*", "DISTDATA.", 1},
    {CP_UTF8, "DISTDATA.*", "DISTDATAX", 0},
    {CP_UTF8, "DISTDATA.*", "XDISTDATA.DAT", 0},
    {CP_UTF8, "*.*", "README", 1},
    {CP_UTF8, "D?ST*", "dist", 1},
    {CP_UTF8, "D?ST*", "dst", 0},
    {CP_UTF8, "a*b*c", "aXXbYYc", 1},
    {CP_UTF8, "a*b*c", "aXXbYYcd", 0},
    {CP_UTF8, "*c", "abcbc", 1},
    {CP_UTF8, "\xC3\x89T\xC3\x89.*", "\xC3\xA9t\xC3\xA9.txt", 1},  // ÉTÉ.* matches été.txt
    {CP_UTF8, "?.txt", "\xC3\xA9.txt", 1},                         // '?' is one character
    // 0x83 0x41 and 0x83 0x61 are different characters: the trail byte is not a letter.
    {932, "\x83\x41.*", "\x83\x61.txt", 0},
    {932, "\x83\x41.*", "\x83\x41.TXT", 1},
    {932, "?.txt", "\x83\x41.txt", 1},
    {1252, "\x83\x41.*", "\x83\x61.txt", 1},  // single bytes: 'A' and 'a' fold
    {1252, "?.txt", "\x83\x41.txt", 0},
};

class MatchTable : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchTable, FollowsThePlatformRules) {
  const MatchCase& c = GetParam();
  // Must be in place before the match, since the same bytes give different answers under 932 and
  // 1252. The destructor restores UTF-8 for the next case.
  ScopedCodePage codePage(c.codePage);
  EXPECT_EQ(DirNameMatches(c.pattern, c.name), c.expected) << c.pattern << " / " << c.name;
}

INSTANTIATE_TEST_SUITE_P(DirFind, MatchTable, ::testing::ValuesIn(kMatchCases));

}  // namespace

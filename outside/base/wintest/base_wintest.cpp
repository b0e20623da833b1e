// base_wintest: the base library on Windows, run under Wine by the Windows build's
// checks: the directory search on FindFirstFileA (the pattern rules, only regular
// files, the record's size, times and attributes, the handle rules and the table's
// limit), the case folding it uses for UTF-8 names, directory creation, file removal
// and the platform kind. Prints each failed check; exits 0 when all hold, 1 otherwise.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base.h"
#include "dirfind_internal.h"
#include "win32.h"
#include "wintest_support.h"

namespace {

using wintest::Check;
using wintest::CheckEqual;

std::string Joined(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return "{" + text + "}";
}

void WriteFile(const std::string& path, size_t size) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  Check(file != INVALID_HANDLE_VALUE, "create " + path);
  std::vector<char> bytes(size, 'x');
  DWORD wrote = 0;
  if (size != 0) Check(::WriteFile(file, bytes.data(), DWORD(size), &wrote, nullptr) && wrote == size, "write " + path);
  CloseHandle(file);
}

// Every name a search of pattern yields, each record checked against the file itself.
std::set<std::string> Search(const std::string& dir, const std::string& pattern) {
  std::set<std::string> names;
  FindRecord record;
  const int32_t handle = DirFindFirst((dir + "/" + pattern).c_str(), &record);
  if (handle < 0) return names;
  do {
    names.insert(record.name);
    WIN32_FILE_ATTRIBUTE_DATA data;
    const std::string path = dir + "\\" + record.name;
    Check(GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) != 0, "attributes of " + path);
    CheckEqual(record.sizeLow, data.nFileSizeLow, "size of " + path);
    CheckEqual(record.sizeHigh, data.nFileSizeHigh, "size (high) of " + path);
    CheckEqual(record.lastWriteTime.low, data.ftLastWriteTime.dwLowDateTime, "write time of " + path);
    CheckEqual(record.lastWriteTime.high, data.ftLastWriteTime.dwHighDateTime, "write time (high) of " + path);
    CheckEqual(record.creationTime.high, data.ftCreationTime.dwHighDateTime, "creation time of " + path);
    CheckEqual(record.attributes & FIND_ATTRIBUTE_READONLY, data.dwFileAttributes & FILE_ATTRIBUTE_READONLY,
               "read-only attribute of " + path);
  } while (DirFindNext(handle, &record) != 0);
  CheckEqual(DirFindClose(handle), BASE_OK, "close the search for " + pattern);
  return names;
}

struct SearchCase {
  const char* pattern;
  std::set<std::string> wanted;
};

void TestSearch(const std::string& dir) {
  WriteFile(dir + "\\DISTDATA.DAT", 1234);
  WriteFile(dir + "\\distdata.001", 0);
  WriteFile(dir + "\\DISTDATA", 10);
  WriteFile(dir + "\\DISTDATA.RO", 7);
  SetFileAttributesA((dir + "\\DISTDATA.RO").c_str(), FILE_ATTRIBUTE_READONLY);
  WriteFile(dir + "\\OTHER.TXT", 3);
  WriteFile(dir + "\\XDISTDATA.DAT", 3);
  CreateDirectoryA((dir + "\\DISTDATA.OLD").c_str(), nullptr);  // a directory: never offered

  const SearchCase cases[] = {
      {"DISTDATA.*", {"DISTDATA.DAT", "distdata.001", "DISTDATA", "DISTDATA.RO"}},
      {"distdata.dat", {"DISTDATA.DAT"}},
      {"DISTDATA.??1", {"distdata.001"}},
      {"*.*", {"DISTDATA.DAT", "distdata.001", "DISTDATA", "DISTDATA.RO", "OTHER.TXT", "XDISTDATA.DAT"}},
      {"*.TXT", {"OTHER.TXT"}},
      {"NOTHING.*", {}},
  };
  for (const SearchCase& c : cases) {
    const std::set<std::string> got = Search(dir, c.pattern);
    Check(got == c.wanted, std::string("search ") + c.pattern + " gave " + Joined(got) + ", wanted " + Joined(c.wanted));
  }

  FindRecord record;
  // With the platform's own separator, once the paths take it.
  if (BASE_PATH_SEPARATOR == '\\') {
    const int32_t handle = DirFindFirst((dir + "\\OTHER.*").c_str(), &record);
    Check(handle >= 0 && std::strcmp(record.name, "OTHER.TXT") == 0, "search with backslashes only", handle, 0);
    if (handle >= 0) DirFindClose(handle);
  }
  CheckEqual(DirFindFirst((dir + "\\MISSING/DISTDATA.*").c_str(), &record), -1, "search of a missing directory");
  CheckEqual(DirFindFirst((dir + "/").c_str(), &record), -1, "search without a name");

  // A closed handle stays refused, also once its slot is used again.
  const int32_t first = DirFindFirst((dir + "/DISTDATA.*").c_str(), &record);
  Check(first >= 0, "open a search", first, 0);
  CheckEqual(DirFindClose(first), BASE_OK, "close it");
  CheckEqual(DirFindNext(first, &record), 0, "the closed handle gives no further file");
  CheckEqual(DirFindClose(first), BASE_FAILED, "the closed handle is not closed twice");
  const int32_t again = DirFindFirst((dir + "/DISTDATA.*").c_str(), &record);
  Check(again >= 0 && again != first, "the slot's new search has a new handle", again, first);
  CheckEqual(DirFindNext(first, &record), 0, "the old handle does not reach the new search");
  CheckEqual(DirFindClose(again), BASE_OK, "close the new search");

  // DIR_FIND_MAX_SEARCHES open at once; one more is refused; a closed one makes room.
  std::vector<int32_t> open;
  for (int i = 0; i < DIR_FIND_MAX_SEARCHES; ++i) open.push_back(DirFindFirst((dir + "/*.*").c_str(), &record));
  int refusedEarly = 0;
  for (int32_t handle : open) refusedEarly += handle < 0 ? 1 : 0;
  CheckEqual(refusedEarly, 0, "searches refused below the limit");
  CheckEqual(DirFindFirst((dir + "/*.*").c_str(), &record), -1, "one search more than the limit");
  CheckEqual(DirFindClose(open.back()), BASE_OK, "close one of them");
  open.pop_back();
  const int32_t room = DirFindFirst((dir + "/*.*").c_str(), &record);
  Check(room >= 0, "a search after one was closed", room, 0);
  open.push_back(room);
  for (int32_t handle : open) DirFindClose(handle);

  SetFileAttributesA((dir + "\\DISTDATA.RO").c_str(), FILE_ATTRIBUTE_NORMAL);
}

struct FoldCase {
  uint32_t cp;
  uint32_t lower;
};

void TestFolding() {
  const FoldCase cases[] = {
      {'A', 'a'},     {'z', 'z'},       {'1', '1'},       {0xC9, 0xE9},  // E acute
      {0x3A3, 0x3C3},                                                     // Greek sigma
      {0x416, 0x436},                                                     // Cyrillic zhe
      {0x10400, 0x10428},                                                 // Deseret, beyond 16 bits
      {0x4E00, 0x4E00},                                                   // no case
      {0xD800, 0xD800},                                                   // a lone surrogate stays
  };
  for (const FoldCase& c : cases) {
    char what[64];
    std::snprintf(what, sizeof what, "lower case of U+%04X", unsigned(c.cp));
    CheckEqual(base_dir::LowerCase(c.cp), c.lower, what);
  }
}

void TestFiles(const std::string& dir) {
  const std::string deep = dir + "/made/a/b";
  CheckEqual(MakeDirectoryPath(deep.c_str()), BASE_OK, "make a chain of directories");
  const DWORD attributes = GetFileAttributesA(deep.c_str());
  Check(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
        "the last directory of the chain exists");
  CheckEqual(MakeDirectoryPath(deep.c_str()), BASE_OK, "make it again: already there");
  if (BASE_PATH_SEPARATOR == '\\') {
    const std::string backslashed = dir + "\\made\\c\\d";
    CheckEqual(MakeDirectoryPath(backslashed.c_str()), BASE_OK, "a chain with backslashes only");
    const DWORD made = GetFileAttributesA(backslashed.c_str());
    Check(made != INVALID_FILE_ATTRIBUTES && (made & FILE_ATTRIBUTE_DIRECTORY) != 0, "the chain with backslashes is there");
    RemoveDirectoryA(backslashed.c_str());
    RemoveDirectoryA((dir + "\\made\\c").c_str());
  }
  WriteFile(dir + "\\made\\FILE", 1);
  CheckEqual(MakeDirectoryPath((dir + "/made/FILE/c").c_str()), BASE_FAILED, "a file in the chain");
  CheckEqual(FileRemove((dir + "\\made\\FILE").c_str()), BASE_OK, "remove a file");
  CheckEqual(GetFileAttributesA((dir + "\\made\\FILE").c_str()), INVALID_FILE_ATTRIBUTES, "the file is gone");
  CheckEqual(FileRemove((dir + "\\made\\FILE").c_str()), BASE_FAILED, "remove a missing file");
  CheckEqual(FileRemove(deep.c_str()), BASE_FAILED, "a directory is not removed");
  RemoveDirectoryA(deep.c_str());
  RemoveDirectoryA((dir + "\\made\\a").c_str());
  RemoveDirectoryA((dir + "\\made").c_str());
}

void TestPlatform() {
  SetEnvironmentVariableA("DIST_PLATFORM_KIND", nullptr);
  CheckEqual(PlatformKind(), 2, "the platform's own kind");
  SetEnvironmentVariableA("DIST_PLATFORM_KIND", "1");
  CheckEqual(PlatformKind(), 1, "the kind the environment gives");
  SetEnvironmentVariableA("DIST_PLATFORM_KIND", "soon");
  CheckEqual(PlatformKind(), 2, "a kind that is no number is ignored");
  SetEnvironmentVariableA("DIST_PLATFORM_KIND", nullptr);
  SetEnvironmentVariableA("DIST_NEW_SHELL", "0");
  CheckEqual(NewShellPresent(), 0, "the environment says there is no new shell");
  SetEnvironmentVariableA("DIST_NEW_SHELL", nullptr);
  CheckEqual(NewShellPresent(), FindWindowA("Shell_TrayWnd", nullptr) != nullptr ? 1 : 0,
             "the new shell is there when the taskbar is");
}

}  // namespace

int main() {
  const std::string dir = wintest::MakeScratchFolder("base_wintest");
  TestSearch(dir);
  TestFolding();
  TestFiles(dir);
  TestPlatform();
  wintest::RemoveTree(dir);
  return wintest::Verdict("base_wintest");
}

// wintest_support.h: what the test programs of the Windows build share: checks that
// print what failed and count it, a scratch folder of the run and its removal, and the
// program's verdict. Header only; the programs are plain main() functions run under
// Wine (or on Windows), exiting 0 when every check held.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

#include "win32.h"

namespace wintest {

inline int& Failures() {
  static int failures = 0;
  return failures;
}

inline void Check(bool ok, const std::string& what, long long got = 0, long long wanted = 0) {
  if (ok) return;
  ++Failures();
  std::printf("FAILED: %s (got %lld, wanted %lld)\n", what.c_str(), got, wanted);
}

inline void CheckEqual(long long got, long long wanted, const std::string& what) {
  Check(got == wanted, what, got, wanted);
}

inline void CheckText(const char* got, const char* wanted, const std::string& what) {
  if (got == nullptr && wanted == nullptr) return;
  if (got != nullptr && wanted != nullptr && std::strcmp(got, wanted) == 0) return;
  ++Failures();
  std::printf("FAILED: %s (got \"%s\", wanted \"%s\")\n", what.c_str(), got ? got : "(null)",
              wanted ? wanted : "(null)");
}

// A new folder under the temporary folder, named after the program and this process.
inline std::string MakeScratchFolder(const char* program) {
  char base[MAX_PATH];
  GetTempPathA(MAX_PATH, base);
  const std::string dir = std::string(base) + program + "_" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(dir.c_str(), nullptr);
  return dir;
}

inline void RemoveTree(const std::string& dir) {
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA((dir + "\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::string name = data.cFileName;
      if (name == "." || name == "..") continue;
      const std::string path = dir + "\\" + name;
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(path);
      } else {
        SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(path.c_str());
      }
    } while (FindNextFileA(find, &data));
    FindClose(find);
  }
  RemoveDirectoryA(dir.c_str());
}

// The program's exit code, with its last line.
inline int Verdict(const char* program) {
  if (Failures() != 0) {
    std::printf("%s: %d check(s) failed\n", program, Failures());
    return 1;
  }
  std::printf("%s: every check held\n", program);
  return 0;
}

}  // namespace wintest

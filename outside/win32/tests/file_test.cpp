// Files of the Win32 layer: CreateFileA's dispositions and the handle it gives, the
// calls by name (attributes, delete, move, copy, directories), on real files.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "win32.h"

namespace {

using test_support::TempDir;

// The helpers' whole-file read and write; ReadFile and WriteFile are the calls under test.
std::string Content(const std::string& path) { return test_support::ReadFile(path); }
bool Make(const std::string& path, const std::string& bytes) { return test_support::WriteFile(path, bytes); }

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(d);
  return names;
}

size_t OpenDescriptors() { return Names("/proc/self/fd").size(); }

TEST(CreateFile, EachDispositionAsOnThePlatform) {
  struct Case {
    DWORD disposition;
    bool fileThere;
    bool opens;
    DWORD error;          // GetLastError after the call
    std::string content;  // of the file after it ("-" for no file)
  };
  const Case cases[] = {
      {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "-"},
      {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
      {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "-"},
      {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
      {0, true, false, ERROR_INVALID_PARAMETER, "old"},
      {TRUNCATE_EXISTING + 1, true, false, ERROR_INVALID_PARAMETER, "old"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir / "f";
    if (c.fileThere) {
      ASSERT_TRUE(Make(path, "old"));
    }
    SetLastError(12345);
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, c.disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD error = GetLastError();
    std::string label = std::to_string(c.disposition) + (c.fileThere ? " there" : " absent");
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens) << label;
    EXPECT_EQ(error, c.error) << label;
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(h));
    }
    EXPECT_EQ(Exists(path) ? Content(path) : "-", c.content) << label;
  }
}

TEST(CreateFile, WhatCannotBeOpenedSaysWhy) {
  TempDir dir;
  SetLastError(0);
  EXPECT_EQ(CreateFileA((dir / "no-dir/f").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(CreateFileA((dir / "no-dir/f").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // A directory is no file.
  EXPECT_EQ(CreateFileA(dir.path().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(CreateFileA("", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  if (geteuid() != 0) {  // root may write whatever the mode says
    ASSERT_TRUE(Make(dir / "ro", "x"));
    ASSERT_EQ(chmod((dir / "ro").c_str(), 0444), 0);
    EXPECT_EQ(CreateFileA((dir / "ro").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
}

TEST(FileHandle, WriteReadFlushAndSize) {
  TempDir dir;
  std::string path = dir / "data";
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::string big(200000, 'z');
  DWORD written = 99;
  ASSERT_TRUE(WriteFile(h, "head", 4, &written, nullptr));
  EXPECT_EQ(written, 4u);
  ASSERT_TRUE(WriteFile(h, big.data(), static_cast<DWORD>(big.size()), &written, nullptr));
  EXPECT_EQ(written, big.size());
  ASSERT_TRUE(WriteFile(h, "", 0, &written, nullptr));
  EXPECT_EQ(written, 0u);
  EXPECT_TRUE(FlushFileBuffers(h));
  DWORD high = 7;
  EXPECT_EQ(GetFileSize(h, &high), 200004u);
  EXPECT_EQ(high, 0u);
  // A handle opened for writing only does not read.
  char buffer[16];
  DWORD read = 99;
  SetLastError(0);
  EXPECT_FALSE(ReadFile(h, buffer, sizeof(buffer), &read, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(read, 0u);
  // Asynchronous use is not offered.
  OVERLAPPED overlapped = {};
  EXPECT_FALSE(WriteFile(h, "x", 1, &written, &overlapped));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(Content(path), "head" + big);

  h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::string back(300000, '\0');
  ASSERT_TRUE(ReadFile(h, back.data(), static_cast<DWORD>(back.size()), &read, nullptr));
  EXPECT_EQ(read, 200004u);  // the whole file in one call, up to its end
  EXPECT_EQ(back.substr(0, read), "head" + big);
  ASSERT_TRUE(ReadFile(h, buffer, sizeof(buffer), &read, nullptr));
  EXPECT_EQ(read, 0u);  // at the end: success, nothing read
  EXPECT_FALSE(WriteFile(h, "x", 1, &written, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(FlushFileBuffers(h));  // as on the platform: flushing needs write access
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(Content(path), "head" + big);
}

TEST(FileHandle, SizesBeyondThirtyTwoBits) {
  TempDir dir;
  std::string path = dir / "sparse";
  struct Case {
    uint64_t size;
    DWORD low;
    DWORD high;
  };
  const Case cases[] = {
      {0xFFFFFFFEull, 0xFFFFFFFEu, 0},
      {0xFFFFFFFFull, 0xFFFFFFFFu, 0},  // the low part reads as INVALID_FILE_SIZE, with NO_ERROR
      {0x100000000ull, 0, 1},
      {0x140000005ull, 0x40000005u, 1},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Make(path, ""));
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(c.size)), 0);  // sparse: no disk space taken
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    SetLastError(1234);
    DWORD high = 99;
    EXPECT_EQ(GetFileSize(h, &high), c.low) << c.size;
    EXPECT_EQ(high, c.high) << c.size;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NO_ERROR)) << c.size;
    CloseHandle(h);
  }
}

TEST(FileHandle, CloseHandleTellsFilesFromProcesses) {
  TempDir dir;
  size_t before = OpenDescriptors();
  HANDLE file = CreateFileA((dir / "f").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(OpenDescriptors(), before + 1);
  // A file handle is no process, and a process handle no file.
  DWORD code = 0;
  SetLastError(0);
  EXPECT_FALSE(GetExitCodeProcess(file, &code));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  std::string line = "w32_child exit 0";
  STARTUPINFOA si = {};
  PROCESS_INFORMATION pi;
  ASSERT_TRUE(CreateProcessA((std::string(W32_FIXTURE_DIR) + "/w32_child").c_str(), line.data(), nullptr, nullptr,
                             FALSE, 0, nullptr, nullptr, &si, &pi));
  DWORD written = 0;
  EXPECT_FALSE(WriteFile(pi.hProcess, "x", 1, &written, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_TRUE(CloseHandle(pi.hThread));
  EXPECT_TRUE(CloseHandle(pi.hProcess));

  EXPECT_TRUE(CloseHandle(file));
  EXPECT_EQ(OpenDescriptors(), before);  // the descriptor went with the handle
  EXPECT_FALSE(CloseHandle(file));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(WriteFile(file, "x", 1, &written, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(FileAttributes, DirectoryNormalReadOnlyAndMissing) {
  TempDir dir;
  ASSERT_TRUE(Make(dir / "plain", "x"));
  ASSERT_TRUE(Make(dir / "ro", "x"));
  ASSERT_EQ(chmod((dir / "ro").c_str(), 0444), 0);
  struct Case {
    std::string path;
    DWORD attributes;
    DWORD error;
  };
  const Case cases[] = {
      {dir.path(), FILE_ATTRIBUTE_DIRECTORY, 0},
      {dir / "plain", FILE_ATTRIBUTE_NORMAL, 0},
      {dir / "ro", FILE_ATTRIBUTE_READONLY, 0},
      {dir / "missing", INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
      {dir / "missing/deeper", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(GetFileAttributesA(c.path.c_str()), c.attributes) << c.path;
    EXPECT_EQ(GetLastError(), c.error) << c.path;
  }
}

TEST(Files, DeleteFileRemovesOrReportsMissing) {
  TempDir dir;
  std::string path = dir / "w32_delete_me";
  ASSERT_TRUE(Make(path, "x"));
  EXPECT_TRUE(DeleteFileA(path.c_str()));
  EXPECT_FALSE(Exists(path));
  SetLastError(0);
  EXPECT_FALSE(DeleteFileA(path.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(DeleteFileA((dir / "no-dir/x").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST(MoveFile, ReplacesOnlyWhenAskedAndRefusesWhatItDoesNotOffer) {
  struct Case {
    const char* label;
    bool targetThere;
    DWORD flags;
    BOOL ok;
    DWORD error;
    std::string source;  // content afterwards, "-" for none
    std::string target;
  };
  const Case cases[] = {
      {"new name", false, 0, TRUE, 0, "-", "new"},
      {"taken name", true, 0, FALSE, ERROR_ALREADY_EXISTS, "new", "old"},
      {"replace", true, MOVEFILE_REPLACE_EXISTING, TRUE, 0, "-", "new"},
      {"write-through", true, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, TRUE, 0, "-", "new"},
      {"write-through, new name", false, MOVEFILE_WRITE_THROUGH, TRUE, 0, "-", "new"},
      {"delay until reboot", false, 0x4, FALSE, ERROR_INVALID_PARAMETER, "new", "-"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_TRUE(Make(dir / "from", "new"));
    if (c.targetThere) {
      ASSERT_TRUE(Make(dir / "to", "old"));
    }
    SetLastError(0);
    EXPECT_EQ(MoveFileExA((dir / "from").c_str(), (dir / "to").c_str(), c.flags), c.ok) << c.label;
    EXPECT_EQ(GetLastError(), c.error) << c.label;
    EXPECT_EQ(Exists(dir / "from") ? Content(dir / "from") : "-", c.source) << c.label;
    EXPECT_EQ(Exists(dir / "to") ? Content(dir / "to") : "-", c.target) << c.label;
  }
  TempDir dir;
  ASSERT_TRUE(Make(dir / "from", "new"));
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
  EXPECT_FALSE(MoveFileExA((dir / "from").c_str(), (dir / "sub").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));  // a directory is never replaced
  EXPECT_FALSE(MoveFileExA((dir / "missing").c_str(), (dir / "to").c_str(), 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(MoveFileExA((dir / "from").c_str(), nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(Content(dir / "from"), "new");
}

TEST(MoveFile, AnotherFileSystemOnlyWithCopyAllowed) {
  TempDir dir;
  // /dev/shm is a file system of its own on most machines.
  struct stat a, b;
  if (stat(dir.path().c_str(), &a) != 0 || stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system beside " << dir.path();
  std::string target = "/dev/shm/w32-move-" + std::to_string(getpid());
  ASSERT_TRUE(Make(dir / "from", "across"));
  SetLastError(0);
  EXPECT_FALSE(MoveFileExA((dir / "from").c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));
  EXPECT_FALSE(Exists(target));
  EXPECT_TRUE(MoveFileExA((dir / "from").c_str(), target.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(Content(target), "across");
  EXPECT_FALSE(Exists(dir / "from"));
  unlink(target.c_str());
}

// A second name for a file: the same file under both names; a name that is taken, a
// missing file and another file system each give the platform's error and change nothing.
TEST(HardLink, ASecondNameOrThePlatformsError) {
  TempDir dir;
  ASSERT_TRUE(Make(dir / "file", "one file"));
  ASSERT_TRUE(Make(dir / "taken", "another"));
  EXPECT_TRUE(CreateHardLinkA((dir / "second").c_str(), (dir / "file").c_str(), nullptr));
  struct stat a, b;
  ASSERT_EQ(stat((dir / "file").c_str(), &a), 0);
  ASSERT_EQ(stat((dir / "second").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_nlink, 2u);
  struct Case {
    std::string name, existing;
    DWORD error;
  };
  const Case cases[] = {
      {dir / "taken", dir / "file", ERROR_ALREADY_EXISTS},
      {dir / "third", dir / "missing", ERROR_FILE_NOT_FOUND},
      {dir / "third", dir / "no-dir/missing", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " <- " + c.existing);
    SetLastError(0);
    EXPECT_FALSE(CreateHardLinkA(c.name.c_str(), c.existing.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(Content(dir / "taken"), "another");
  EXPECT_FALSE(Exists(dir / "third"));
  struct stat shm;
  if (stat("/dev/shm", &shm) == 0 && shm.st_dev != a.st_dev) {
    const std::string across = "/dev/shm/w32-link-" + std::to_string(getpid());
    SetLastError(0);
    EXPECT_FALSE(CreateHardLinkA(across.c_str(), (dir / "file").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));
    EXPECT_FALSE(Exists(across));
  }
}

TEST(CopyFile, CopiesWholeOrNotAtAll) {
  struct Case {
    const char* label;
    bool targetThere;
    BOOL failIfExists;
    BOOL ok;
    DWORD error;
    std::string target;
  };
  const std::string data(100000, 'd');
  const Case cases[] = {
      {"new name", false, TRUE, TRUE, 0, data},
      {"taken, fail if exists", true, TRUE, FALSE, ERROR_FILE_EXISTS, "old"},
      {"taken, replace", true, FALSE, TRUE, 0, data},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_TRUE(Make(dir / "from", data));
    ASSERT_EQ(chmod((dir / "from").c_str(), 0640), 0);
    if (c.targetThere) {
      ASSERT_TRUE(Make(dir / "to", "old"));
    }
    SetLastError(0);
    EXPECT_EQ(CopyFileA((dir / "from").c_str(), (dir / "to").c_str(), c.failIfExists), c.ok) << c.label;
    EXPECT_EQ(GetLastError(), c.error) << c.label;
    EXPECT_EQ(Content(dir / "from"), data) << c.label;
    EXPECT_EQ(Content(dir / "to"), c.target) << c.label;
    if (c.ok) {
      struct stat st;
      ASSERT_EQ(stat((dir / "to").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0640u) << c.label;
    }
    EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"from", "to"})) << c.label << ": a temporary was left";
  }
}

TEST(CopyFile, BadInputLosesNothing) {
  TempDir dir;
  ASSERT_TRUE(Make(dir / "from", "precious"));
  // Onto itself: replacing would empty it.
  SetLastError(0);
  EXPECT_FALSE(CopyFileA((dir / "from").c_str(), (dir / "from").c_str(), FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(Content(dir / "from"), "precious");
  EXPECT_FALSE(CopyFileA((dir / "missing").c_str(), (dir / "to").c_str(), FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(CopyFileA((dir / "from").c_str(), (dir / "no-dir/to").c_str(), FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(CopyFileA(dir.path().c_str(), (dir / "to").c_str(), FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"from"});
}

TEST(CopyFile, ACopyThatFailsHalfWayLeavesTheOldTargetWhole) {
  TempDir dir;
  ASSERT_TRUE(Make(dir / "from", std::string(64 * 1024, 'n')));
  ASSERT_TRUE(Make(dir / "to", "old"));
  // A file size limit stands for a full disk; its signal would end the test program.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore = {}, previous;
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  SetLastError(0);
  BOOL ok = CopyFileA((dir / "from").c_str(), (dir / "to").c_str(), FALSE);
  DWORD error = GetLastError();
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_TOO_LARGE));
  EXPECT_EQ(Content(dir / "to"), "old");
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"from", "to"}));
}

TEST(Directories, CreateDirectoryAndTheCurrentDirectory) {
  TempDir dir;
  std::string sub = dir / "sub";
  EXPECT_TRUE(CreateDirectoryA(sub.c_str(), nullptr));
  EXPECT_EQ(GetFileAttributesA(sub.c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  SetLastError(0);
  EXPECT_FALSE(CreateDirectoryA(sub.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(CreateDirectoryA((dir / "no-dir/sub").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof(saved)), nullptr);
  ASSERT_EQ(chdir(sub.c_str()), 0);
  char real[4096];
  ASSERT_NE(getcwd(real, sizeof(real)), nullptr);
  const DWORD length = static_cast<DWORD>(strlen(real));
  EXPECT_EQ(GetCurrentDirectoryA(0, nullptr), length + 1);
  // One short of room: the size needed, and nothing written.
  std::vector<char> buffer(length + 8, 'q');
  EXPECT_EQ(GetCurrentDirectoryA(length, buffer.data()), length + 1);
  EXPECT_EQ(buffer[0], 'q');
  // Exactly the room: the length, terminator included in the buffer.
  EXPECT_EQ(GetCurrentDirectoryA(length + 1, buffer.data()), length);
  EXPECT_STREQ(buffer.data(), real);
  EXPECT_EQ(buffer[length + 1], 'q');
  ASSERT_EQ(chdir(saved), 0);
}

}  // namespace

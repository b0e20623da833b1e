// Loadable libraries and module file names of the Win32 layer. The probe libraries
// W32PROBE.DLL (one beside the child program, answering 1, one in pathdir/, answering 2)
// and W32PATHONLY.DLL (pathdir/ only, answering 3) show where a search found them.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "w32_support.h"
#include "win32.h"

namespace {

const std::string kPathDir = std::string(W32_FIXTURE_DIR) + "/pathdir";

using ProbeFn = int (*)(void);
using ProbeArgFn = int (*)(int);

TEST(LoadLibrary, ABareNameIsFoundAlongPath) {
  SetEnvironmentVariableA("path", ("/nonexistent:" + kPathDir).c_str());
  HMODULE module = LoadLibraryA("W32PATHONLY.DLL");
  ASSERT_NE(module, nullptr);
  EXPECT_GT(reinterpret_cast<uintptr_t>(module), 32u);
  auto probe = reinterpret_cast<ProbeFn>(reinterpret_cast<void*>(GetProcAddress(module, "Probe")));
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe(), 3);
  // The stdcall-decorated name finds the plain export.
  auto probeArg = reinterpret_cast<ProbeArgFn>(reinterpret_cast<void*>(GetProcAddress(module, "_ProbeArg@4")));
  ASSERT_NE(probeArg, nullptr);
  EXPECT_EQ(probeArg(4), 43);
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(module, "NoSuchExport"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  EXPECT_EQ(GetProcAddress(module, "_Probe@x"), nullptr);

  char path[PATH_MAX];
  DWORD n = GetModuleFileNameA(module, path, sizeof(path));
  char expected[PATH_MAX];
  ASSERT_NE(realpath((kPathDir + "/W32PATHONLY.DLL").c_str(), expected), nullptr);
  EXPECT_EQ(n, strlen(expected));
  EXPECT_STREQ(path, expected);
  EXPECT_EQ(GetModuleHandleA("w32pathonly.dll"), module);

  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(GetModuleHandleA("W32PATHONLY.DLL"), nullptr);
  EXPECT_EQ(GetModuleFileNameA(module, path, sizeof(path)), 0u);
}

TEST(LoadLibrary, AMissingLibraryFails) {
  SetEnvironmentVariableA("PATH", kPathDir.c_str());
  SetLastError(0);
  EXPECT_EQ(LoadLibraryA("W32NOSUCH.DLL"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(LoadLibraryA("/nonexistent/W32PROBE.DLL"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST(LoadLibrary, ANameWithADirectoryIsLoadedAsGiven) {
  SetEnvironmentVariableA("PATH", "/nonexistent");
  HMODULE module = LoadLibraryA((kPathDir + "/W32PROBE.DLL").c_str());
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(reinterpret_cast<ProbeFn>(reinterpret_cast<void*>(GetProcAddress(module, "Probe")))(), 2);
  FreeLibrary(module);
}

TEST(LoadLibrary, AnEmptyPathEntryIsNotTheCurrentDirectory) {
  char saved[PATH_MAX];
  ASSERT_NE(getcwd(saved, sizeof(saved)), nullptr);
  ASSERT_EQ(chdir(kPathDir.c_str()), 0);
  SetEnvironmentVariableA("PATH", ":/nonexistent::");
  HMODULE module = LoadLibraryA("W32PATHONLY.DLL");
  EXPECT_EQ(chdir(saved), 0);
  EXPECT_EQ(module, nullptr);
  if (module) FreeLibrary(module);
}

TEST(LoadLibrary, TheProgramsOwnDirectoryComesBeforePath) {
  // The child lives beside one W32PROBE.DLL; PATH leads to the other.
  std::string path = "PATH=" + kPathDir;
  putenv(path.data());
  w32test::Child child({w32test::ChildPath(), "load", "W32PROBE.DLL", "Probe"});
  EXPECT_EQ(child.ReadLine(), "1");
  w32test::Child viaPath({w32test::ChildPath(), "load", "W32PATHONLY.DLL", "Probe"});
  EXPECT_EQ(viaPath.ReadLine(), "3");
  unsetenv("PATH");
}

TEST(ModuleFileName, AProgramStartedThroughALinkIsNamedByItsRealFile) {
  // As an installed command on PATH is: a link in a folder of its own, leading to the
  // program in another. The program's name and directory are the real file's, so that
  // what lies beside the program (JBAGENT32.EXE, the DLLs) is found, not what lies
  // beside the link. Two links deep, and the link's folder holds a W32PROBE.DLL of its
  // own (the one from pathdir/, answering 2) that must not be taken.
  test_support::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string links = dir.path() + "/bin";
  ASSERT_TRUE(std::filesystem::create_directory(links));
  ASSERT_EQ(symlink(w32test::ChildPath().c_str(), (dir.path() + "/w32_child_link").c_str()), 0);
  ASSERT_EQ(symlink("../w32_child_link", (links + "/w32_command").c_str()), 0);
  std::filesystem::copy_file(kPathDir + "/W32PROBE.DLL", links + "/W32PROBE.DLL");
  char real[PATH_MAX];
  ASSERT_NE(realpath(w32test::ChildPath().c_str(), real), nullptr);

  std::string path = "PATH=/nonexistent";
  putenv(path.data());
  w32test::Child named({links + "/w32_command", "module-file-name"});
  EXPECT_EQ(named.ReadLine(), real);
  w32test::Child loading({links + "/w32_command", "load", "W32PROBE.DLL", "Probe"});
  EXPECT_EQ(loading.ReadLine(), "1");
  unsetenv("PATH");
}

TEST(ModuleFileName, TheProgramsPathAndTruncation) {
  char expected[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", expected, sizeof(expected) - 1);
  ASSERT_GT(length, 10);
  expected[length] = '\0';
  char path[PATH_MAX];
  EXPECT_EQ(GetModuleFileNameA(nullptr, path, sizeof(path)), static_cast<DWORD>(length));
  EXPECT_STREQ(path, expected);
  EXPECT_EQ(GetModuleFileNameA(GetModuleHandleA(nullptr), path, sizeof(path)), static_cast<DWORD>(length));
  EXPECT_GT(reinterpret_cast<uintptr_t>(GetModuleHandleA(nullptr)), 32u);

  // Too small: cut to nSize - 1 characters and the terminator, nSize returned.
  char guarded[10 + 32];
  memset(guarded, 0x33, sizeof(guarded));
  SetLastError(0);
  EXPECT_EQ(GetModuleFileNameA(nullptr, guarded + 16, 10), 10u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::string(guarded + 16), std::string(expected, 9));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(guarded[i], 0x33);
  for (int i = 26; i < 42; ++i) EXPECT_EQ(guarded[i], 0x33);
  // Exactly the path's length leaves no room for the terminator: also truncated.
  EXPECT_EQ(GetModuleFileNameA(nullptr, path, static_cast<DWORD>(length)), static_cast<DWORD>(length));
  EXPECT_EQ(strlen(path), static_cast<size_t>(length - 1));
}

}  // namespace

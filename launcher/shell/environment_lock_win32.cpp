// environment_lock_win32.cpp: the environment lock on Windows, the lock file of the local
// data directory opened without sharing. The platform keeps every other opener out
// while the handle is open and closes it when the process ends, also when it is killed;
// the handle is not inheritable, so no agent keeps it. The holder's process id cannot
// be read through a file that is not shared, so a second launcher names none (0).
#include <cstdio>
#include <cstring>

#include "base.h"
#include "environment_lock.h"
#include "launcher_state.h"
#include "shell.h"
#include "win32.h"

namespace {
HANDLE lockFile = INVALID_HANDLE_VALUE;
}  // namespace

EnvironmentLock LockEnvironment(const char* localDataDir, unsigned long* holderPid) {
  *holderPid = 0;
  if (lockFile != INVALID_HANDLE_VALUE) return EnvironmentLock::kTaken;
  char path[BASE_PATH_BUFFER] = {};
  std::strncpy(path, localDataDir, sizeof path - 1);
  if (PathAppend(path, kEnvironmentLockName) != BASE_OK) {
    launcher::LauncherError("environment-lock", "no room for the lock file in \"%s\"; not starting", localDataDir);
    return EnvironmentLock::kUnavailable;
  }
  MakeDirectoryPath(localDataDir);
  HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION) return EnvironmentLock::kHeldByOther;
    launcher::LauncherError("environment-lock", "cannot open the lock file %s: system error %lu; not starting", path,
                             static_cast<unsigned long>(error));
    return EnvironmentLock::kUnavailable;
  }
  // This process's id, for the operator who looks at the file after a crash.
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%lu\n", static_cast<unsigned long>(GetCurrentProcessId()));
  DWORD written = 0;
  SetEndOfFile(file);
  WriteFile(file, text, static_cast<DWORD>(n), &written, nullptr);
  lockFile = file;
  return EnvironmentLock::kTaken;
}

void ReleaseEnvironment() {
  if (lockFile == INVALID_HANDLE_VALUE) return;
  CloseHandle(lockFile);
  lockFile = INVALID_HANDLE_VALUE;
}

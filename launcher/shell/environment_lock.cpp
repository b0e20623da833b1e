// environment_lock.cpp: what the platforms' environment locks share: where the lock file
// lies, and the local data directory made before it is opened.
#include <cstring>

#include "base.h"
#include "environment_lock.h"
#include "launcher_state.h"
#include "shell.h"

bool PrepareEnvironmentLockFile(const char* localDataDir, char (&path)[BASE_PATH_BUFFER]) {
  std::memset(path, 0, sizeof path);
  std::strncpy(path, localDataDir, sizeof path - 1);
  if (PathAppend(path, kEnvironmentLockName) != BASE_OK) {
    launcher::LauncherError("environment-lock", "no room for the lock file in \"%s\"; not starting", localDataDir);
    return false;
  }
  MakeDirectoryPath(localDataDir);
  return true;
}

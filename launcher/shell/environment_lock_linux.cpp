// environment_lock_linux.cpp: the environment lock as an flock on a file of the local
// data directory. flock belongs to the open file, so the lock goes with the process,
// also when it is killed; the descriptor is close-on-exec, so no agent keeps it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base.h"
#include "environment_lock.h"
#include "launcher_state.h"
#include "shell.h"

namespace {
int lockFd = -1;
}  // namespace

EnvironmentLock LockEnvironment(const char* localDataDir) {
  if (lockFd >= 0) return EnvironmentLock::kTaken;
  char path[BASE_PATH_BUFFER] = {};
  std::strncpy(path, localDataDir, sizeof path - 1);
  if (PathAppend(path, kEnvironmentLockName) != BASE_OK) {
    launcher::LauncherNotice("environment-lock", "no room for the lock file in \"%s\"; not starting", localDataDir);
    return EnvironmentLock::kUnavailable;
  }
  MakeDirectoryPath(localDataDir);
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    launcher::LauncherNotice("environment-lock", "cannot open the lock file %s: %s; not starting", path,
                             std::strerror(errno));
    return EnvironmentLock::kUnavailable;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    close(fd);
    if (error == EWOULDBLOCK) return EnvironmentLock::kHeldByOther;
    launcher::LauncherNotice("environment-lock", "cannot lock %s: %s; not starting", path, std::strerror(error));
    return EnvironmentLock::kUnavailable;
  }
  lockFd = fd;
  return EnvironmentLock::kTaken;
}

void ReleaseEnvironment() {
  if (lockFd < 0) return;
  close(lockFd);
  lockFd = -1;
}

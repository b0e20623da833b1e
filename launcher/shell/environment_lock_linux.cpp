// environment_lock_linux.cpp: the environment lock as an flock on a file of the local
// data directory. flock belongs to the open file, so the lock goes with the process,
// also when it is killed; the descriptor is close-on-exec, so no agent keeps it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base.h"
#include "environment_lock.h"
#include "launcher_state.h"
#include "shell.h"

namespace {
int lockFd = -1;
}  // namespace

namespace {

// The process id the holder wrote, or 0.
unsigned long ReadHolderPid(int fd) {
  char text[32] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  const unsigned long pid = std::strtoul(text, &end, 10);
  return end != text && *end == '\n' ? pid : 0;
}

// Replaces what the file holds with this process's id. A failure only costs the name in
// a second launcher's notice.
void WriteOwnPid(int fd) {
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
  if (ftruncate(fd, 0) == 0) (void)!pwrite(fd, text, size_t(n), 0);
}

}  // namespace

EnvironmentLock LockEnvironment(const char* localDataDir, unsigned long* holderPid) {
  *holderPid = 0;
  if (lockFd >= 0) return EnvironmentLock::kTaken;
  char path[BASE_PATH_BUFFER];
  if (!PrepareEnvironmentLockFile(localDataDir, path)) return EnvironmentLock::kUnavailable;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    launcher::LauncherError("environment-lock", "cannot open the lock file %s: %s; not starting", path,
                             std::strerror(errno));
    return EnvironmentLock::kUnavailable;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    if (error == EWOULDBLOCK) *holderPid = ReadHolderPid(fd);
    close(fd);
    if (error == EWOULDBLOCK) return EnvironmentLock::kHeldByOther;
    launcher::LauncherError("environment-lock", "cannot lock %s: %s; not starting", path, std::strerror(error));
    return EnvironmentLock::kUnavailable;
  }
  WriteOwnPid(fd);
  lockFd = fd;
  return EnvironmentLock::kTaken;
}

void ReleaseEnvironment() {
  if (lockFd < 0) return;
  close(lockFd);
  lockFd = -1;
}

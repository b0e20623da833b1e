// status_file_linux.cpp: the status file written whole on Linux: "LAUNCHER.STATUS.new"
// with mode 0640 (the launcher's group may read it, others not), swapped into place.
// Nothing is synced: after a crash the lock, not the file, tells that none runs (and
// the file may then be empty or stale; the readers say so).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>  // renameat2

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "status_file_internal.h"

namespace {

bool WriteAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void LocalTimeOf(std::time_t at, std::tm* local) { localtime_r(&at, local); }

bool ReplaceStatusFile(const std::string& path, const std::string& text, std::string* failedPath,
                       std::string* cause) {
  const std::string temporary = path + ".new";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) {
    *failedPath = temporary;
    *cause = std::strerror(errno);
    return false;
  }
  // Whatever the umask, the group may read it.
  bool ok = fchmod(fd, 0640) == 0 && WriteAll(fd, text);
  int error = ok ? 0 : errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  // Swapped with the old file (RENAME_EXCHANGE) rather than renamed over it: a reader
  // finds the old content or the new one, never no file, as with a rename; but ext4
  // starts writing a file's data out when it is renamed over another (half a
  // millisecond, at every pause of a wait that has news to show), and a swap is not
  // such a rename. The old content, then under the temporary name, is removed. Where
  // there is no old file yet, or the file system cannot swap, a plain rename.
  if (ok) {
    if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
      unlink(temporary.c_str());
      return true;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
      ok = false;
      error = errno;
    }
  }
  if (!ok) {
    unlink(temporary.c_str());
    *failedPath = path;
    *cause = std::strerror(error);
  }
  return ok;
}

// status_file_linux.cpp: the status file written whole on Linux: "LAUNCHER.STATUS.new"
// with mode 0640 (the launcher's group may read it, others not), renamed into place.
// Nothing is synced: after a crash the lock, not the file, tells that none runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    unlink(temporary.c_str());
    *failedPath = path;
    *cause = std::strerror(error);
  }
  return ok;
}

// sqlite_support_linux.cpp: what the SQLite support asks of the file system on Linux.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "sqlite_support.h"

namespace sqlite_support {

Failure ClassifySystemError(int error) {
  switch (error) {
    // With no error number recorded, kFailed lets ClassifyError go on to its NoRoomFor check
    // instead of returning at once.
    case 0: return Failure::kFailed;
    case ENOENT:
    case ENOTDIR: return Failure::kNoFile;
    case EEXIST: return Failure::kExists;
    case EACCES:
    case EPERM:
    case EROFS: return Failure::kAccess;
    case ENOSPC:
    case EFBIG:
    case EDQUOT: return Failure::kFull;
    case ENOMEM: return Failure::kFailed;
    default: return Failure::kIo;
  }
}

Failure CheckRegularFile(const char* path) {
  struct stat st;
  // stat follows links, so a link to a regular file passes and a dangling one comes back as
  // kNoFile.
  if (::stat(path, &st) != 0) return ClassifySystemError(errno);
  return S_ISREG(st.st_mode) ? Failure::kNone : Failure::kForeign;
}

bool FileExists(const char* path) { return ::access(path, F_OK) == 0; }

Failure CreateNewFile(const char* path) {
  // O_EXCL makes the existence test and the creation one step; a link at the path, even a dangling
  // one, also gives kExists.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return ClassifySystemError(errno);
  ::close(fd);
  return Failure::kNone;
}

bool NoRoomFor(const char* path) {
  constexpr uint64_t kRoom = 64 * 1024;
  if (path == nullptr || *path == '\0') return false;
  struct statvfs fs;
  if (::statvfs(path, &fs) == 0) {
    // Blocks reserved for the superuser count as room only when the effective user is root.
    const uint64_t blocks = ::geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
    if (blocks * fs.f_frsize < kRoom) return true;
  }
  struct rlimit limit;
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    struct stat st;
    // With a limit of 1048576 bytes, a file of 983040 still passes and one of 983041 does not;
    // files that cannot be looked at are skipped.
    if (::stat((std::string(path) + suffix).c_str(), &st) == 0 &&
        static_cast<uint64_t>(st.st_size) + kRoom > static_cast<uint64_t>(limit.rlim_cur))
      return true;
  }
  return false;
}

FileStamp StampOf(const std::string& path) {
  FileStamp stamp;
  struct stat st;
  // Any failure of stat, not just a missing file, gives the default stamp, so two failed looks
  // compare equal.
  if (::stat(path.c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.changedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return stamp;
}

bool DirectoryWritable(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "data/x.db" gives "data", "x.db" gives "." and "/x.db" gives "/", where the substring would be
  // empty.
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0                ? "/"
                                                      : path.substr(0, slash);
  // Creating an entry takes both write and search permission; AT_EACCESS tests the effective ids,
  // which open also goes by.
  return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

}  // namespace sqlite_support

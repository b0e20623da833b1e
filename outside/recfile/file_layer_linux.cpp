// The record-file library's file layer on POSIX descriptors (file_layer.h).
#include "file_layer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace recfile {

namespace {

int Fd(FileHandle file) { return static_cast<int>(file); }

FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

}  // namespace

bool FileOpen(const char* path, FileAccess access, FileHandle* out) {
  int flags = O_RDONLY;
  if (access == FileAccess::kReadWrite) flags = O_RDWR;
  if (access == FileAccess::kCreate) flags = O_RDWR | O_CREAT;
  // O_NONBLOCK so that a FIFO put in the file's place cannot hang the open.
  const int fd = open(path, flags | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return false;
  *out = fd;
  return true;
}

bool FileClose(FileHandle file) { return close(Fd(file)) == 0; }

bool FileQuery(FileHandle file, FileInfo* info) {
  struct stat st;
  if (fstat(Fd(file), &st) != 0) return false;
  info->regular = S_ISREG(st.st_mode);
  info->size = uint64_t(st.st_size);
  info->identity = IdentityOf(st);
  return true;
}

bool PathIdentity(const char* path, FileIdentity* identity) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  *identity = IdentityOf(st);
  return true;
}

bool FileReadSome(FileHandle file, uint8_t* buf, size_t n, uint64_t offset, size_t* got) {
  for (;;) {
    const ssize_t r = pread(Fd(file), buf, n, off_t(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    *got = size_t(r);
    return true;
  }
}

bool FileWriteSome(FileHandle file, const uint8_t* buf, size_t n, uint64_t offset, size_t* wrote) {
  for (;;) {
    const ssize_t w = pwrite(Fd(file), buf, n, off_t(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    *wrote = size_t(w);
    return true;
  }
}

bool FileTruncate(FileHandle file, uint64_t size) { return ftruncate(Fd(file), off_t(size)) == 0; }

bool FileSync(FileHandle file, bool wholeFile) {
  return (wholeFile ? fsync(Fd(file)) : fdatasync(Fd(file))) == 0;
}

bool SyncDirectoryOf(const char* path) {
  std::string dir(path);
  const size_t slash = dir.find_last_of('/');
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  const int err = errno;
  close(fd);
  errno = err;
  return ok;
}

bool FileReserve(FileHandle file, uint64_t offset, uint64_t bytes) {
  int r;
  do {
    r = fallocate(Fd(file), FALLOC_FL_KEEP_SIZE, off_t(offset), off_t(bytes));
  } while (r != 0 && errno == EINTR);
  return r == 0 || errno == EOPNOTSUPP || errno == ENOSYS;
}

bool FileLockExclusive(FileHandle file) { return flock(Fd(file), LOCK_EX | LOCK_NB) == 0; }

}  // namespace recfile

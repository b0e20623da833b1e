// cache_files_linux.cpp: the whole-file operations of cache_files.h on Linux: renames
// that never replace a file (renameat2 RENAME_NOREPLACE, or link and unlink where the
// file system has no such rename), hard links with a copy as the fallback, and a sync of
// the directory after every change to it.
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cache_files.h"

namespace {

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool SyncDirectory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// 0, EEXIST when `to` is taken, or another errno.
int MoveWithoutReplacing(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  if (link(from, to) != 0) return errno;
  if (unlink(from) != 0) {
    const int err = errno;
    unlink(to);
    return err;
  }
  return 0;
}

bool CopyWhole(int in, int out) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return fsync(out) == 0;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(out, buffer + done, size_t(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      done += put;
    }
  }
}

// 0, EEXIST when `to` is taken, or another errno.
int LinkOrCopy(const char* from, const char* to) {
  if (link(from, to) == 0) return 0;
  if (errno == EEXIST || errno == ENOENT) return errno;
  const int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  const int out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    const int err = errno;
    close(in);
    return err;
  }
  const bool copied = CopyWhole(in, out);
  close(in);
  if (close(out) != 0 || !copied) {
    unlink(to);
    return EIO;
  }
  return 0;
}

// Writes the bytes into a new file at `to` (never replacing one) and syncs it: 0,
// EEXIST when `to` is taken, or another errno.
int WriteNew(const char* to, const uint8_t* bytes, size_t n) {
  const int out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) return errno;
  bool ok = true;
  for (size_t done = 0; ok && done < n;) {
    const ssize_t put = write(out, bytes + done, n - done);
    if (put < 0 && errno == EINTR) continue;
    ok = put > 0;
    if (ok) done += size_t(put);
  }
  ok = ok && fsync(out) == 0;
  if (close(out) != 0 || !ok) {
    unlink(to);
    return EIO;
  }
  return 0;
}

// The first free kept name of `path`, taken by `take` (0, EEXIST or another errno).
template <class Take>
uint16_t TakeKeptName(const char* path, char keptPath[BASE_PATH_BUFFER], Take&& take) {
  keptPath[0] = '\0';
  if (path == nullptr) return kCacheFileFailed;
  const std::string from(path);
  const std::string dir = DirectoryOf(from);
  const std::string prefix = (from.find('/') == std::string::npos ? std::string()
                              : dir == "/"                        ? dir
                                                                  : dir + "/") +
                             kKeptPrefix + NameOf(from) + ".";
  for (uint32_t n = 1; n <= kMaxKeptNumber; ++n) {
    const std::string kept = prefix + std::to_string(n);
    if (kept.size() >= BASE_PATH_BUFFER) return kCacheFileFailed;
    const int err = take(kept.c_str());
    if (err == EEXIST) continue;
    if (err != 0) return kCacheFileFailed;
    std::memcpy(keptPath, kept.c_str(), kept.size() + 1);
    return SyncDirectory(dir) ? kCacheFileOk : kCacheFileFailed;
  }
  return kCacheFileFailed;
}

}  // namespace

uint16_t KeepBytesAside(const char* path, const uint8_t* bytes, size_t n,
                        char keptPath[BASE_PATH_BUFFER]) {
  return TakeKeptName(path, keptPath,
                      [&](const char* kept) { return WriteNew(kept, bytes, n); });
}

uint16_t KeepFileAside(const char* path, KeepMode mode, char keptPath[BASE_PATH_BUFFER]) {
  return TakeKeptName(path, keptPath, [&](const char* kept) {
    return mode == KeepMode::kMove ? MoveWithoutReplacing(path, kept) : LinkOrCopy(path, kept);
  });
}

uint16_t ReplaceFileWith(const char* to, const char* from) {
  if (to == nullptr || from == nullptr || rename(from, to) != 0) return kCacheFileFailed;
  return SyncDirectory(DirectoryOf(to)) ? kCacheFileOk : kCacheFileFailed;
}

uint16_t ForgetKeptFile(const char* keptPath) {
  if (keptPath == nullptr || unlink(keptPath) != 0) return kCacheFileFailed;
  return SyncDirectory(DirectoryOf(keptPath)) ? kCacheFileOk : kCacheFileFailed;
}

bool CacheFileSize(const char* path, uint64_t* size) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = uint64_t(st.st_size);
  return true;
}

bool GetFileOwner(const char* path, FileOwner* owner) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) return false;
  owner->user = st.st_uid;
  owner->group = st.st_gid;
  owner->mode = st.st_mode & 07777;
  return true;
}

uint16_t SetFileOwner(const char* path, const FileOwner& owner) {
  if (path == nullptr) return kCacheFileFailed;
  // The owner first: a change of owner may clear the set-id bits that the mode restores.
  const bool owned = chown(path, uid_t(owner.user), gid_t(owner.group)) == 0;
  const bool moded = chmod(path, mode_t(owner.mode)) == 0;
  return owned && moded ? kCacheFileOk : kCacheFileFailed;
}

void FileOwnerName(uint32_t user, char* name, size_t size) {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[1024];
  if (getpwuid_r(uid_t(user), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
    std::snprintf(name, size, "%s", found->pw_name);
  else
    std::snprintf(name, size, "%u", unsigned(user));
}

uint32_t CurrentFileUser() { return uint32_t(geteuid()); }

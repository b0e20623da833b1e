// cache_files_linux.cpp: what of cache_files.h only Linux needs: the sync of a
// directory after a change to it, a file's size, and its owner, group and mode.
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

bool SyncCacheDirectory(const char* dir) {
  const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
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

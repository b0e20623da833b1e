// cache_files_win32.cpp: what of cache_files.h each platform does its own way, on
// Windows. Renames are made durable by MoveFileExA's MOVEFILE_WRITE_THROUGH (the
// callers use it), so a directory needs no sync of its own. Files carry no owner,
// group or mode that the cache could restore: the owner is reported as unknown and
// left as it is.
#include <cstdio>

#include "cache_files.h"
#include "win32.h"

bool SyncCacheDirectory(const char* dir) { return dir != nullptr; }

bool CacheFileSize(const char* path, uint64_t* size) {
  if (path == nullptr) return false;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return false;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
  *size = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return true;
}

bool GetFileOwner(const char*, FileOwner*) { return false; }

uint16_t SetFileOwner(const char* path, const FileOwner&) { return path != nullptr ? kCacheFileOk : kCacheFileFailed; }

void FileOwnerName(uint32_t user, char* name, size_t size) { std::snprintf(name, size, "%u", unsigned(user)); }

uint32_t CurrentFileUser() { return 0; }

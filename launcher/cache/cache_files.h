// cache_files.h: the few whole-file operations that the job cache needs and that neither
// the record-file library nor the base library offers: keeping a file aside under a name
// of its own (moved there, or linked so that the original stays), putting a rebuilt file
// in place of another in one step, and the size of a file. The operations on names go
// through the Win32 calls (cache_files.cpp); the directory sync, sizes and owners are
// the platform's part (cache_files_linux.cpp).
//
// Kept names. A file "NAME" of the local data directory is kept as "KEPT-NAME.<n>"
// beside it, n the smallest number from 1 that no file has yet (the name is taken
// without ever replacing a file, so two keepings never overwrite each other). The
// prefix puts the name outside the pattern "DISTDATA.*" that every merge searches, so a
// kept file is never merged; "distctl cache kept" lists them. Every operation here that
// changes a directory syncs it before it returns 0, so what it did survives a power cut.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base.h"

// What the kept names begin with.
inline constexpr const char kKeptPrefix[] = "KEPT-";
// The rebuilt file of a cache file while it is being written: "REBUILDING-NAME" beside
// it, outside the merge's pattern too. One that is left behind is from a rebuild that a
// crash interrupted; the next rebuild of the same file replaces it.
inline constexpr const char kRebuildPrefix[] = "REBUILDING-";
// What the kept names end with after the name: "." and at most this many digits.
inline constexpr uint32_t kMaxKeptNumber = 9999;

inline constexpr uint16_t kCacheFileOk = 0;
inline constexpr uint16_t kCacheFileFailed = 0xFFFF;

enum class KeepMode {
  kMove,  // the file leaves its name: it is renamed to the kept name
  kLink,  // the file stays where it is and the kept name is a second name of it (a copy
          // where the file system has no hard links)
};

// Keeps the file at `path` aside under its first free kept name, written into keptPath
// (a path buffer). kCacheFileFailed when the file is not there, the kept path would not
// fit a path buffer, every number is taken, or the file system refuses.
uint16_t KeepFileAside(const char* path, KeepMode mode, char keptPath[BASE_PATH_BUFFER]);

// Keeps `n` bytes aside in a new file under the first free kept name of `path` (which
// need not exist any longer), written into keptPath; the new file is synced, and so is
// its directory. kCacheFileFailed as for KeepFileAside.
uint16_t KeepBytesAside(const char* path, const uint8_t* bytes, size_t n,
                        char keptPath[BASE_PATH_BUFFER]);

// Who owns a file and its permission bits, to be carried over to a file that replaces it.
struct FileOwner {
  uint32_t user = 0;
  uint32_t group = 0;
  uint32_t mode = 0;  // the permission bits (0600, ...)
};
bool GetFileOwner(const char* path, FileOwner* owner);
// Gives the file that owner, group and mode; kCacheFileFailed where the system refuses
// (a user who may not give a file away), the mode then set all the same where it may be.
uint16_t SetFileOwner(const char* path, const FileOwner& owner);
// The owner's user name ("root"), or the number where the system knows no name.
void FileOwnerName(uint32_t user, char* name, size_t size);
// The user this process runs as (its effective user).
uint32_t CurrentFileUser();

// Puts `from` in the place of `to` in one step (an atomic rename within the directory):
// a crash leaves either the old file or the new one at `to`, never neither.
uint16_t ReplaceFileWith(const char* to, const char* from);

// Removes a kept name again (after a rebuild that could not finish).
uint16_t ForgetKeptFile(const char* keptPath);

// Syncs a directory, so that the names changed in it survive a power cut (a platform
// whose file system journals its names may answer true at once).
bool SyncCacheDirectory(const char* dir);

// The file's size in bytes; false when there is no regular file at the path.
bool CacheFileSize(const char* path, uint64_t* size);

// The sibling path "<directory of path>/<prefix><name of path>", in a path buffer;
// false when it does not fit.
bool SiblingPath(const char* path, const char* prefix, char out[BASE_PATH_BUFFER]);

// cache_files.cpp: the whole-file operations of cache_files.h through the Win32 calls:
// renames that never replace a file (MoveFileExA without MOVEFILE_REPLACE_EXISTING),
// a second name with a copy where the file system has no hard links (CreateHardLinkA,
// then CopyFileA), a new file written whole and flushed (CreateFileA with CREATE_NEW),
// and the one-step replacement (MoveFileExA with MOVEFILE_REPLACE_EXISTING). Every
// change is written through to the disk, its directory included (the platform part
// syncs a directory where the system needs it: cache_files_linux.cpp).
#include <cstring>
#include <string>

#include "cache_files.h"
#include "win32.h"

namespace {

// What taking a name came to.
enum class Taken { kDone, kNameInUse, kFailed };

Taken Outcome(BOOL done) {
  if (done) return Taken::kDone;
  const DWORD error = GetLastError();
  return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? Taken::kNameInUse : Taken::kFailed;
}

std::string DirectoryOf(const std::string& path) {
  char directory[BASE_PATH_BUFFER];
  PathDirectory(directory, path.c_str());
  return directory[0] == '\0' ? std::string(".") : std::string(directory);
}

// The file at `from` under a new name `to`, never replacing a file, on disk.
Taken MoveWithoutReplacing(const char* from, const char* to) {
  return Outcome(MoveFileExA(from, to, MOVEFILE_WRITE_THROUGH));
}

// A second name `to` for the file at `from`: a hard link, or a whole copy where the file
// system has none (CopyFileA puts it in place only once it is complete).
Taken LinkOrCopy(const char* from, const char* to) {
  if (CreateHardLinkA(to, from, nullptr)) return Taken::kDone;
  const DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
    return error == ERROR_ALREADY_EXISTS ? Taken::kNameInUse : Taken::kFailed;
  return Outcome(CopyFileA(from, to, TRUE));
}

// The bytes in a new file at `to` (never replacing one), flushed to the disk. A file
// that could not be written whole is removed again.
Taken WriteNew(const char* to, const uint8_t* bytes, size_t n) {
  HANDLE file = CreateFileA(to, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Outcome(FALSE);
  bool ok = true;
  for (size_t done = 0; ok && done < n;) {
    const DWORD chunk = static_cast<DWORD>(n - done > 0x40000000u ? 0x40000000u : n - done);
    DWORD written = 0;
    ok = WriteFile(file, bytes + done, chunk, &written, nullptr) != FALSE && written == chunk;
    done += written;
  }
  ok = ok && FlushFileBuffers(file) != FALSE;
  if (!CloseHandle(file) || !ok) {
    DeleteFileA(to);
    return Taken::kFailed;
  }
  return Taken::kDone;
}

// The first free kept name of `path`, taken by `take`.
template <class Take>
uint16_t TakeKeptName(const char* path, char keptPath[BASE_PATH_BUFFER], Take&& take) {
  keptPath[0] = '\0';
  if (path == nullptr) return kCacheFileFailed;
  const std::string from(path);
  const std::string dir = DirectoryOf(from);
  // The kept name sits beside the file: its directory part, as given, then the name.
  const size_t nameOffset = PathNameOffset(path);
  const std::string prefix = from.substr(0, nameOffset) + kKeptPrefix + from.substr(nameOffset) + ".";
  for (uint32_t n = 1; n <= kMaxKeptNumber; ++n) {
    const std::string kept = prefix + std::to_string(n);
    if (kept.size() >= BASE_PATH_BUFFER) return kCacheFileFailed;
    const Taken taken = take(kept.c_str());
    if (taken == Taken::kNameInUse) continue;
    if (taken == Taken::kFailed) return kCacheFileFailed;
    std::memcpy(keptPath, kept.c_str(), kept.size() + 1);
    return SyncCacheDirectory(dir.c_str()) ? kCacheFileOk : kCacheFileFailed;
  }
  return kCacheFileFailed;
}

}  // namespace

uint16_t KeepBytesAside(const char* path, const uint8_t* bytes, size_t n,
                        char keptPath[BASE_PATH_BUFFER]) {
  return TakeKeptName(path, keptPath, [&](const char* kept) { return WriteNew(kept, bytes, n); });
}

uint16_t KeepFileAside(const char* path, KeepMode mode, char keptPath[BASE_PATH_BUFFER]) {
  return TakeKeptName(path, keptPath, [&](const char* kept) {
    return mode == KeepMode::kMove ? MoveWithoutReplacing(path, kept) : LinkOrCopy(path, kept);
  });
}

uint16_t ReplaceFileWith(const char* to, const char* from) {
  if (to == nullptr || from == nullptr) return kCacheFileFailed;
  return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? kCacheFileOk
                                                                                   : kCacheFileFailed;
}

uint16_t ForgetKeptFile(const char* keptPath) {
  if (keptPath == nullptr || !DeleteFileA(keptPath)) return kCacheFileFailed;
  return SyncCacheDirectory(DirectoryOf(keptPath).c_str()) ? kCacheFileOk : kCacheFileFailed;
}

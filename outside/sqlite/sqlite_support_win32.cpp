// sqlite_support_win32.cpp: what the SQLite support asks of the file system on Windows.
// Paths are ANSI paths, as SQLite's own Windows layer takes them from sqlite3_open_v2
// (it converts UTF-8 names; ours are the ANSI code page's, which is UTF-8 or ASCII in
// every place this system writes them).
#include "win32.h"

#include <string>

#include "sqlite_support.h"

namespace sqlite_support {
namespace {

// The directory that holds `path` ("." for a bare name); either separator counts.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  // "C:\name": the drive's root, not the drive's current directory "C:".
  if (slash == 2 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, slash);
}

int64_t NanosecondsOf(const LARGE_INTEGER& ticks) { return ticks.QuadPart * 100; }

}  // namespace

Failure ClassifySystemError(int error) {
  switch (static_cast<DWORD>(error)) {
    case 0: return Failure::kFailed;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return Failure::kNoFile;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return Failure::kExists;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD: return Failure::kAccess;
    // Another program holds the file open without sharing it, or holds a lock on it.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return Failure::kBusy;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_FILE_TOO_LARGE: return Failure::kFull;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return Failure::kFailed;
    default: return Failure::kIo;
  }
}

Failure CheckRegularFile(const char* path) {
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return ClassifySystemError(static_cast<int>(GetLastError()));
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0 ? Failure::kForeign
                                                                                : Failure::kNone;
}

bool FileExists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

Failure CreateNewFile(const char* path) {
  HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return ClassifySystemError(static_cast<int>(GetLastError()));
  CloseHandle(file);
  return Failure::kNone;
}

bool NoRoomFor(const char* path) {
  constexpr uint64_t kRoom = 64 * 1024;
  if (path == nullptr || *path == '\0') return false;
  // The room left to this process (quotas included). Windows has no per-process limit
  // on the size of a file.
  ULARGE_INTEGER available, total, free;
  if (!GetDiskFreeSpaceExA(DirectoryOf(path).c_str(), &available, &total, &free)) return false;
  return available.QuadPart < kRoom;
}

FileStamp StampOf(const std::string& path) {
  FileStamp stamp;
  // Only the attributes are asked for, with every sharing allowed, so that SQLite's own
  // opens, locks and deletions of the file go on as if this one were not there.
  HANDLE file = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return stamp;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(file, &info)) {
    stamp.exists = true;
    stamp.device = info.dwVolumeSerialNumber;
    stamp.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    stamp.size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    LARGE_INTEGER written;
    written.LowPart = info.ftLastWriteTime.dwLowDateTime;
    written.HighPart = static_cast<LONG>(info.ftLastWriteTime.dwHighDateTime);
    stamp.modifiedNs = NanosecondsOf(written);
    // The change time (of data or attributes), where the file system keeps one.
    FILE_BASIC_INFO basic;
    if (GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic))
      stamp.changedNs = NanosecondsOf(basic.ChangeTime);
  }
  CloseHandle(file);
  return stamp;
}

bool DirectoryWritable(const std::string& path) {
  // Opening the directory for the right to add a file asks exactly that of its access
  // rules, and creates nothing.
  HANDLE dir = CreateFileA(DirectoryOf(path).c_str(), FILE_ADD_FILE | FILE_TRAVERSE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return false;
  CloseHandle(dir);
  return true;
}

}  // namespace sqlite_support

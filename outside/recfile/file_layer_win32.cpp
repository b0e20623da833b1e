// The record-file library's file layer on Windows handles (file_layer.h): positioned
// reads and writes through OVERLAPPED offsets on a synchronous handle, the writer's
// lock as a byte-range lock past the data, FlushFileBuffers, SetEndOfFile and the
// identity from GetFileInformationByHandle (the C runtime's fstat gives every file
// device 0 and inode 0 there, so it cannot tell two files apart).
#include "file_layer.h"

#include <cerrno>

#include "win32.h"

namespace recfile {

namespace {

// The lock covers one byte at 4 GiB: no record reaches it (positions are 32-bit), so
// the lock, which the platform enforces on reads and writes of the bytes it covers,
// never stands in the way of a reader of the data.
constexpr DWORD kLockOffsetLow = 0;
constexpr DWORD kLockOffsetHigh = 1;

// The largest piece a single ReadFile or WriteFile is asked for.
constexpr size_t kMaxPiece = 1u << 30;

HANDLE Handle(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

// errno for the platform's error code, so that the engine tells causes apart as it
// does on Linux.
int ErrnoFor(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return ENOENT;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE: return ENOTDIR;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return EACCES;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_NOT_ENOUGH_QUOTA: return ENOSPC;
    case ERROR_LOCK_VIOLATION: return EWOULDBLOCK;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_INVALID_PARAMETER: return EINVAL;
    case ERROR_BUSY: return EBUSY;
    default: return EIO;
  }
}

bool Fail() {
  errno = ErrnoFor(GetLastError());
  return false;
}

OVERLAPPED At(uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = DWORD(offset & 0xFFFFFFFFu);
  at.OffsetHigh = DWORD(offset >> 32);
  return at;
}

bool IsDirectory(const char* path) {
  const DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& information) {
  return FileIdentity{information.dwVolumeSerialNumber,
                      (uint64_t(information.nFileIndexHigh) << 32) | information.nFileIndexLow};
}

}  // namespace

bool FileOpen(const char* path, FileAccess access, FileHandle* out) {
  const bool write = access != FileAccess::kRead;
  const DWORD desired = write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
  const DWORD disposition = access == FileAccess::kCreate ? OPEN_ALWAYS : OPEN_EXISTING;
  // Backup semantics lets a reader open a directory too, so that a directory in the
  // file's place is told apart (not a regular file) as on Linux; writing one fails.
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (write ? 0 : FILE_FLAG_BACKUP_SEMANTICS);
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};  // not inherited
  HANDLE handle = CreateFileA(path, desired, kShareAll, &security, disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (write && error == ERROR_ACCESS_DENIED && IsDirectory(path)) {
      errno = EISDIR;
      return false;
    }
    errno = ErrnoFor(error);
    return false;
  }
  *out = reinterpret_cast<FileHandle>(handle);
  return true;
}

bool FileClose(FileHandle file) { return CloseHandle(Handle(file)) ? true : Fail(); }

bool FileQuery(FileHandle file, FileInfo* info) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(Handle(file), &information)) return Fail();
  const DWORD notRegular = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE;
  info->regular = GetFileType(Handle(file)) == FILE_TYPE_DISK &&
                  (information.dwFileAttributes & notRegular) == 0;
  info->size = (uint64_t(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  info->identity = IdentityOf(information);
  return true;
}

bool PathIdentity(const char* path, FileIdentity* identity) {
  // Opened for no access at all: asking a file's identity needs no right to its data.
  HANDLE handle = CreateFileA(path, 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                              nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Fail();
  BY_HANDLE_FILE_INFORMATION information;
  const bool ok = GetFileInformationByHandle(handle, &information) != 0;
  const DWORD error = GetLastError();
  CloseHandle(handle);
  if (!ok) {
    errno = ErrnoFor(error);
    return false;
  }
  *identity = IdentityOf(information);
  return true;
}

bool FileReadSome(FileHandle file, uint8_t* buf, size_t n, uint64_t offset, size_t* got) {
  OVERLAPPED at = At(offset);
  DWORD read = 0;
  const DWORD piece = DWORD(n < kMaxPiece ? n : kMaxPiece);
  if (!ReadFile(Handle(file), buf, piece, &read, &at)) {
    // A read that starts at or past the end is the end of the file, not an error.
    if (GetLastError() == ERROR_HANDLE_EOF) {
      *got = 0;
      return true;
    }
    return Fail();
  }
  *got = read;
  return true;
}

bool FileWriteSome(FileHandle file, const uint8_t* buf, size_t n, uint64_t offset, size_t* wrote) {
  OVERLAPPED at = At(offset);
  DWORD written = 0;
  const DWORD piece = DWORD(n < kMaxPiece ? n : kMaxPiece);
  if (!WriteFile(Handle(file), buf, piece, &written, &at)) return Fail();
  *wrote = written;
  return true;
}

bool FileTruncate(FileHandle file, uint64_t size) {
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(Handle(file), end, nullptr, FILE_BEGIN)) return Fail();
  return SetEndOfFile(Handle(file)) ? true : Fail();
}

// FlushFileBuffers writes the data and the file's metadata alike.
bool FileSync(FileHandle file, bool) { return FlushFileBuffers(Handle(file)) ? true : Fail(); }

// The platform's file systems keep their directories in their own journal: a name that
// was made is kept without a flush of the directory.
bool SyncDirectoryOf(const char*) { return true; }

bool FileReserve(FileHandle file, uint64_t offset, uint64_t bytes) {
  FILE_STANDARD_INFO standard;
  if (!GetFileInformationByHandleEx(Handle(file), FileStandardInfo, &standard, sizeof standard)) {
    return true;  // a file system that does not say: nothing reserved
  }
  const uint64_t wanted = offset + bytes;
  if (uint64_t(standard.AllocationSize.QuadPart) >= wanted) return true;
  FILE_ALLOCATION_INFO allocation;
  allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(wanted);
  if (SetFileInformationByHandle(Handle(file), FileAllocationInfo, &allocation, sizeof allocation)) {
    return true;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
      error == ERROR_INVALID_FUNCTION || error == ERROR_CALL_NOT_IMPLEMENTED) {
    return true;  // cannot allocate ahead here
  }
  errno = ErrnoFor(error);
  return false;
}

bool FileLockExclusive(FileHandle file) {
  OVERLAPPED at{};
  at.Offset = kLockOffsetLow;
  at.OffsetHigh = kLockOffsetHigh;
  if (LockFileEx(Handle(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    return true;
  }
  return Fail();
}

}  // namespace recfile

// win32_file.cpp: files: CreateFileA and the handle it gives (ReadFile, WriteFile,
// FlushFileBuffers, GetFileSize, CloseHandle), anonymous pipes and the standard handles,
// and the calls by name: attributes, deleting, moving and copying (with their data on
// disk when asked), directories.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>

#include "win32_internal.h"

namespace w32 {
namespace {

// An open file. The descriptor is closed when the last reference goes, so a call still
// working on it when another thread closes the handle does not find it reused.
struct File : KernelObject {
  int fd;
  bool canRead;
  bool canWrite;
  bool pipe = false;         // an end of CreatePipe: reads return what is there
  bool inheritable = false;  // may become a child's standard handle
  bool owned = true;         // false for GetStdHandle's: the descriptor stays open
  File(int d, bool r, bool w) : fd(d), canRead(r), canWrite(w) {}
  ~File() override {
    if (owned) close(fd);
  }
  // A file handle is signalled while no I/O is pending, which on a synchronous handle
  // is always.
  DWORD Wait(DWORD) override { return WAIT_OBJECT_0; }
};

std::shared_ptr<File> FileOf(HANDLE handle) {
  auto object = FindHandle(handle);
  auto file = std::dynamic_pointer_cast<File>(object);
  if (!file) SetLastError(ERROR_INVALID_HANDLE);
  return file;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// As on the platform, a missing file in a directory that exists is "file not found",
// a missing directory on the way "path not found".
DWORD ErrorForPath(const std::string& path, int error) {
  if (error == ENOENT) return IsDirectory(DirectoryOf(path)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
  return ErrorFromErrno(error);
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// fsync of a file or directory by name; 0 or an errno value.
int SyncPath(const std::string& path, bool directory) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
  if (fd < 0) return errno;
  int rc = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return rc;
}

// Makes a rename durable: the directory of the new name, and of the old one when it
// is another.
int SyncRename(const std::string& from, const std::string& to) {
  std::string toDir = DirectoryOf(to), fromDir = DirectoryOf(from);
  if (int rc = SyncPath(toDir, true)) return rc;
  struct stat a, b;
  if (stat(toDir.c_str(), &a) == 0 && stat(fromDir.c_str(), &b) == 0 && (a.st_ino != b.st_ino || a.st_dev != b.st_dev))
    return SyncPath(fromDir, true);
  return 0;
}

// Renames without replacing an existing name, atomically; 0 or an errno value.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without RENAME_NOREPLACE: a second name that cannot exist twice,
  // then the first name goes (a directory, which cannot be linked, is renamed after a
  // test).
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) {
    if (lstat(to.c_str(), &st) == 0) return EEXIST;
    return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  if (link(from.c_str(), to.c_str()) != 0) return errno;
  return unlink(from.c_str()) == 0 ? 0 : errno;
}

// Writes all of `length` bytes; 0 or an errno value.
int WriteAll(int fd, const char* data, size_t length, size_t* written) {
  *written = 0;
  while (*written < length) {
    ssize_t n = write(fd, data + *written, length - *written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    *written += static_cast<size_t>(n);
  }
  return 0;
}

// Copies `from` into a new file beside `to` and puts it in place: replacing `to` whole,
// or, with failIfExists, only when `to` does not exist. Error code of the platform.
DWORD CopyInto(const std::string& from, const std::string& to, bool failIfExists) {
  int source = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return ErrorForPath(from, errno);
  struct stat st, target;
  if (fstat(source, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(source);
    return ERROR_ACCESS_DENIED;
  }
  if (stat(to.c_str(), &target) == 0) {
    DWORD error = ERROR_SUCCESS;
    // Copying a file onto itself would empty it.
    if (target.st_ino == st.st_ino && target.st_dev == st.st_dev) error = ERROR_SHARING_VIOLATION;
    else if (failIfExists) error = ERROR_FILE_EXISTS;
    else if (S_ISDIR(target.st_mode)) error = ERROR_ACCESS_DENIED;
    if (error != ERROR_SUCCESS) {
      close(source);
      return error;
    }
  }
  // Named outside any pattern a program of this system scans for ("DISTDATA.*").
  std::string temp = DirectoryOf(to) + "/." + BaseNameOf(to) + ".w32copy-XXXXXX";
  int copy = mkostemp(temp.data(), O_CLOEXEC);
  if (copy < 0) {
    int saved = errno;
    close(source);
    return ErrorForPath(to, saved);
  }
  int rc = 0;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(source, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rc = errno;
      break;
    }
    if (n == 0) break;
    size_t written;
    if ((rc = WriteAll(copy, buffer, static_cast<size_t>(n), &written)) != 0) break;
  }
  if (rc == 0 && fchmod(copy, st.st_mode & 07777) != 0) rc = errno;
  if (rc == 0 && fsync(copy) != 0) rc = errno;
  close(source);
  if (close(copy) != 0 && rc == 0) rc = errno;
  if (rc == 0) {
    if (failIfExists) {
      rc = RenameNoReplace(temp, to);
      if (rc == EEXIST) {
        unlink(temp.c_str());
        return ERROR_FILE_EXISTS;
      }
    } else if (rename(temp.c_str(), to.c_str()) != 0) {
      rc = errno;
    }
  }
  if (rc == 0) rc = SyncPath(DirectoryOf(to), true);
  else unlink(temp.c_str());
  return rc == 0 ? ERROR_SUCCESS : ErrorFromErrno(rc);
}

}  // namespace

bool HandleDescriptor(HANDLE handle, int* fd, bool* inheritable) {
  auto file = std::dynamic_pointer_cast<File>(FindHandle(handle));
  if (!file) return false;
  *fd = file->fd;
  *inheritable = file->inheritable;
  return true;
}

}  // namespace w32

using namespace w32;

extern "C" {

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  (void)dwShareMode;
  (void)dwFlagsAndAttributes;
  (void)hTemplateFile;
  if (lpFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (lpFileName[0] == '\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const bool read = (dwDesiredAccess & GENERIC_READ) != 0;
  const bool write = (dwDesiredAccess & GENERIC_WRITE) != 0;
  int flags = O_CLOEXEC | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
  bool mayCreate = false, mustCreate = false, truncate = false;
  switch (dwCreationDisposition) {
    case CREATE_NEW: mustCreate = true; break;
    case CREATE_ALWAYS: mayCreate = truncate = true; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: mayCreate = true; break;
    case TRUNCATE_EXISTING:
      if (!write) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
      }
      truncate = true;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  // Opened first without creating, so that the caller learns whether the file was
  // there (ERROR_ALREADY_EXISTS), as the platform tells it.
  int fd = -1;
  bool existed = false;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    if (!mustCreate) {
      fd = open(lpFileName, flags | (truncate ? O_TRUNC : 0));
      if (fd >= 0) {
        existed = true;
        break;
      }
      if (errno != ENOENT || !mayCreate) break;
    }
    fd = open(lpFileName, flags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0 || errno != EEXIST || mustCreate) break;
    // Created by someone else in between: open it as existing.
  }
  if (fd < 0) {
    int error = errno;
    SetLastError(error == EEXIST ? ERROR_FILE_EXISTS : ErrorForPath(lpFileName, error));
    return INVALID_HANDLE_VALUE;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);  // a directory is no file to open
    return INVALID_HANDLE_VALUE;
  }
  auto file = std::make_shared<File>(fd, read, write);
  file->inheritable = lpSecurityAttributes != nullptr && lpSecurityAttributes->bInheritHandle;
  HANDLE handle = AddHandle(file);
  bool told = existed && (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS);
  SetLastError(told ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped) {
  auto file = FileOf(hFile);
  if (!file) return FALSE;
  if (lpOverlapped != nullptr || lpNumberOfBytesRead == nullptr || (lpBuffer == nullptr && nNumberOfBytesToRead != 0))
    return Fail(ERROR_INVALID_PARAMETER);
  *lpNumberOfBytesRead = 0;
  if (!file->canRead) return Fail(ERROR_ACCESS_DENIED);
  char* out = static_cast<char*>(lpBuffer);
  if (file->pipe) {
    // As the platform reads a pipe: what is there, waiting for at least one byte; an
    // empty pipe whose writers are all gone is a broken pipe.
    if (nNumberOfBytesToRead == 0) return TRUE;
    for (;;) {
      ssize_t n = read(file->fd, out, nNumberOfBytesToRead);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(ErrorFromErrno(errno));
      if (n == 0) return Fail(ERROR_BROKEN_PIPE);
      *lpNumberOfBytesRead = static_cast<DWORD>(n);
      return TRUE;
    }
  }
  // As the platform reads a file: the whole count unless the end comes first.
  while (*lpNumberOfBytesRead < nNumberOfBytesToRead) {
    ssize_t n = read(file->fd, out + *lpNumberOfBytesRead, nNumberOfBytesToRead - *lpNumberOfBytesRead);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrorFromErrno(errno));
    }
    if (n == 0) break;
    *lpNumberOfBytesRead += static_cast<DWORD>(n);
  }
  return TRUE;
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped) {
  auto file = FileOf(hFile);
  if (!file) return FALSE;
  if (lpOverlapped != nullptr || lpNumberOfBytesWritten == nullptr ||
      (lpBuffer == nullptr && nNumberOfBytesToWrite != 0))
    return Fail(ERROR_INVALID_PARAMETER);
  *lpNumberOfBytesWritten = 0;
  if (!file->canWrite) return Fail(ERROR_ACCESS_DENIED);
  size_t written = 0;
  int rc = WriteAll(file->fd, static_cast<const char*>(lpBuffer), nNumberOfBytesToWrite, &written);
  *lpNumberOfBytesWritten = static_cast<DWORD>(written);
  return rc == 0 ? TRUE : Fail(ErrorFromErrno(rc));
}

BOOL WINAPI CreatePipe(LPHANDLE hReadPipe, LPHANDLE hWritePipe, LPSECURITY_ATTRIBUTES lpPipeAttributes,
                       DWORD nSize) {
  (void)nSize;
  if (hReadPipe == nullptr || hWritePipe == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrorFromErrno(errno));
  const bool inheritable = lpPipeAttributes != nullptr && lpPipeAttributes->bInheritHandle;
  auto reader = std::make_shared<File>(fds[0], true, false);
  auto writer = std::make_shared<File>(fds[1], false, true);
  reader->pipe = writer->pipe = true;
  reader->inheritable = writer->inheritable = inheritable;
  *hReadPipe = AddHandle(reader);
  *hWritePipe = AddHandle(writer);
  return TRUE;
}

int W32_GetHandleDescriptor(HANDLE hFile) {
  auto file = std::dynamic_pointer_cast<File>(FindHandle(hFile));
  if (!file) {
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  return file->fd;
}

HANDLE WINAPI GetStdHandle(DWORD nStdHandle) {
  int fd;
  switch (nStdHandle) {
    case STD_INPUT_HANDLE: fd = 0; break;
    case STD_OUTPUT_HANDLE: fd = 1; break;
    case STD_ERROR_HANDLE: fd = 2; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }
  // One handle per descriptor for as long as it is not closed.
  static std::mutex mutex;
  static HANDLE handles[3] = {};
  std::lock_guard<std::mutex> lock(mutex);
  if (handles[fd] != nullptr && std::dynamic_pointer_cast<File>(FindHandle(handles[fd]))) return handles[fd];
  // A process started without the descriptor has no such handle, as on the platform.
  if (fcntl(fd, F_GETFD) < 0) {
    SetLastError(ERROR_SUCCESS);
    return nullptr;
  }
  struct stat st;
  const bool isPipe = fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
  auto file = std::make_shared<File>(fd, fd == 0, fd != 0);
  file->owned = false;
  file->inheritable = true;
  file->pipe = isPipe;
  handles[fd] = AddHandle(file);
  return handles[fd];
}

BOOL WINAPI SetHandleInformation(HANDLE hObject, DWORD dwMask, DWORD dwFlags) {
  auto file = FileOf(hObject);
  if (!file) return FALSE;
  if ((dwMask & ~static_cast<DWORD>(HANDLE_FLAG_INHERIT)) != 0) return Fail(ERROR_INVALID_PARAMETER);
  if ((dwMask & HANDLE_FLAG_INHERIT) != 0) file->inheritable = (dwFlags & HANDLE_FLAG_INHERIT) != 0;
  return TRUE;
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
  auto file = FileOf(hFile);
  if (!file) return FALSE;
  if (!file->canWrite) return Fail(ERROR_ACCESS_DENIED);  // as on the platform
  return fsync(file->fd) == 0 ? TRUE : Fail(ErrorFromErrno(errno));
}

DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
  auto file = FileOf(hFile);
  if (!file) return INVALID_FILE_SIZE;
  struct stat st;
  if (fstat(file->fd, &st) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return INVALID_FILE_SIZE;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (lpFileSizeHigh != nullptr) *lpFileSizeHigh = static_cast<DWORD>(size >> 32);
  // A size whose low part is INVALID_FILE_SIZE is told from a failure by NO_ERROR.
  SetLastError(NO_ERROR);
  return static_cast<DWORD>(size & 0xFFFFFFFFu);
}

DWORD WINAPI GetFileAttributesA(LPCSTR lpFileName) {
  if (lpFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  struct stat st;
  if (stat(lpFileName, &st) != 0) {
    SetLastError(ErrorForPath(lpFileName, errno));
    return INVALID_FILE_ATTRIBUTES;
  }
  DWORD attributes = 0;
  if (S_ISDIR(st.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  // Read-only as a file manager shows it: its owner may not write it.
  if ((st.st_mode & S_IWUSR) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

BOOL WINAPI DeleteFileA(LPCSTR lpFileName) {
  if (lpFileName == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (unlink(lpFileName) == 0) return TRUE;
  return Fail(ErrorForPath(lpFileName, errno));
}

BOOL WINAPI MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags) {
  const DWORD known = MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH;
  // No new name (a deletion at the next start) and the other flags are not offered.
  if (lpExistingFileName == nullptr || lpNewFileName == nullptr || (dwFlags & ~known) != 0)
    return Fail(ERROR_INVALID_PARAMETER);
  const std::string from = lpExistingFileName, to = lpNewFileName;
  const bool replace = (dwFlags & MOVEFILE_REPLACE_EXISTING) != 0;
  const bool writeThrough = (dwFlags & MOVEFILE_WRITE_THROUGH) != 0;
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) return Fail(ErrorForPath(from, errno));
  const bool directory = S_ISDIR(st.st_mode);
  // The data first: the file must never appear under its new name before its bytes
  // are on disk.
  if (writeThrough) {
    if (int rc = SyncPath(from, directory)) return Fail(ErrorFromErrno(rc));
  }
  int rc;
  if (replace) {
    if (IsDirectory(to)) return Fail(ERROR_ACCESS_DENIED);  // a directory is never replaced
    rc = rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  } else {
    rc = RenameNoReplace(from, to);
    if (rc == EEXIST || rc == ENOTEMPTY) return Fail(ERROR_ALREADY_EXISTS);
  }
  if (rc == EXDEV) {
    if ((dwFlags & MOVEFILE_COPY_ALLOWED) == 0 || directory) return Fail(ERROR_NOT_SAME_DEVICE);
    // Another file system: a copy, on disk, then the original goes.
    DWORD error = CopyInto(from, to, !replace);
    if (error != ERROR_SUCCESS) return Fail(error == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : error);
    if (unlink(from.c_str()) != 0) return Fail(ErrorFromErrno(errno));
    if (writeThrough && (rc = SyncPath(DirectoryOf(from), true)) != 0) return Fail(ErrorFromErrno(rc));
    return TRUE;
  }
  if (rc != 0) return Fail(rc == ENOENT ? ErrorForPath(to, rc) : ErrorFromErrno(rc));
  if (writeThrough && (rc = SyncRename(from, to)) != 0) return Fail(ErrorFromErrno(rc));
  return TRUE;
}

BOOL WINAPI CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists) {
  if (lpExistingFileName == nullptr || lpNewFileName == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  DWORD error = CopyInto(lpExistingFileName, lpNewFileName, bFailIfExists != FALSE);
  return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

BOOL WINAPI CreateHardLinkA(LPCSTR lpFileName, LPCSTR lpExistingFileName,
                            LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  (void)lpSecurityAttributes;
  if (lpFileName == nullptr || lpExistingFileName == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (link(lpExistingFileName, lpFileName) == 0) return TRUE;
  const int error = errno;
  // A file system without hard links; EPERM also stands for a link the kernel's
  // protection refuses, which no other call would make either.
  if (error == EPERM || error == EOPNOTSUPP || error == EMLINK) return Fail(ERROR_INVALID_FUNCTION);
  return Fail(error == ENOENT ? ErrorForPath(lpExistingFileName, error) : ErrorFromErrno(error));
}

BOOL WINAPI CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  (void)lpSecurityAttributes;
  if (lpPathName == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (mkdir(lpPathName, 0777) == 0) return TRUE;
  int error = errno;
  if (error == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
  return Fail(error == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(error));
}

DWORD WINAPI GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer) {
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof(cwd)) == nullptr) {
    SetLastError(ErrorFromErrno(errno));
    return 0;
  }
  size_t length = strlen(cwd);
  // Too small: the size needed, terminator included, and nothing written.
  if (lpBuffer == nullptr || nBufferLength <= length) return static_cast<DWORD>(length + 1);
  memcpy(lpBuffer, cwd, length + 1);
  return static_cast<DWORD>(length);
}

}  // extern "C"

// win32_core.cpp: the layer's common ground: the thread's last error, the kernel object
// table behind HANDLE values (CloseHandle, WaitForSingleObject), the per-user runtime
// directory, and the clock and error-mode calls of kernel32.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "win32_internal.h"

namespace w32 {
namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

std::mutex handleMutex;
std::map<uintptr_t, std::shared_ptr<KernelObject>>& HandleTable() {
  static auto* table = new std::map<uintptr_t, std::shared_ptr<KernelObject>>;
  return *table;
}
uintptr_t nextHandle = 0x100;

std::atomic<UINT> errorMode{0};

}  // namespace

HANDLE AddHandle(std::shared_ptr<KernelObject> object) {
  std::lock_guard<std::mutex> lock(handleMutex);
  auto& table = HandleTable();
  uintptr_t value;
  do {
    value = nextHandle;
    nextHandle += 4;
    if (nextHandle >= 0x7FFFFFF0) nextHandle = 0x100;
  } while (table.count(value) != 0);
  table[value] = std::move(object);
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> FindHandle(HANDLE handle) {
  std::lock_guard<std::mutex> lock(handleMutex);
  auto& table = HandleTable();
  auto it = table.find(reinterpret_cast<uintptr_t>(handle));
  return it == table.end() ? nullptr : it->second;
}

std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle) {
  std::lock_guard<std::mutex> lock(handleMutex);
  auto& table = HandleTable();
  auto it = table.find(reinterpret_cast<uintptr_t>(handle));
  if (it == table.end()) return nullptr;
  auto object = std::move(it->second);
  table.erase(it);
  return object;
}

size_t LiveHandleCount() {
  std::lock_guard<std::mutex> lock(handleMutex);
  return HandleTable().size();
}

bool EqualsNoCaseAscii(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char ca = static_cast<unsigned char>(*a);
    unsigned char cb = static_cast<unsigned char>(*b);
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca + 32);
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb + 32);
    if (ca != cb) return false;
    if (ca == 0) return true;
  }
}

DWORD ErrorFromErrno(int error) {
  switch (error) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ETXTBSY: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EIO: return ERROR_GEN_FAILURE;
    case EPIPE: return ERROR_NO_DATA;
    default: return ERROR_INVALID_PARAMETER;
  }
}

uint64_t MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// ---------------------------------------------------------------------------------
// Runtime directory.

namespace {

std::string ComputeRuntimeDirectory() {
  std::string own, xdg;
  if (LookupEnvironment("W32_RUNTIME_DIR", &own) && !own.empty()) return own;
  if (LookupEnvironment("XDG_RUNTIME_DIR", &xdg) && xdg[0] == '/') return xdg + "/win32";
  return "/tmp/win32-" + std::to_string(static_cast<unsigned long>(getuid()));
}

const std::string& RuntimeDirectoryString() {
  static const std::string* dir = new std::string(ComputeRuntimeDirectory());
  return *dir;
}

// mkdir -p with mode 0700 for what is created.
bool MakeDirectories(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string prefix = path.substr(0, pos);
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

bool EnsureRuntimeDirectory() {
  const std::string& dir = RuntimeDirectoryString();
  if (!MakeDirectories(dir)) return false;
  // Another user's directory (or a symbolic link planted in /tmp) would let that user
  // see and fake our windows and mutexes: refuse it.
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) return false;
  if ((st.st_mode & 077) != 0) chmod(dir.c_str(), 0700);
  return true;
}

}  // namespace w32

using namespace w32;

extern "C" {

DWORD WINAPI GetLastError(void) { return lastError; }
void WINAPI SetLastError(DWORD dwErrCode) { lastError = dwErrCode; }

const char* W32_RuntimeDirectory(void) { return RuntimeDirectoryString().c_str(); }

BOOL WINAPI CloseHandle(HANDLE hObject) {
  auto object = RemoveHandle(hObject);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  object->OnClose();
  return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  auto object = FindHandle(hHandle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return object->Wait(dwMilliseconds);
}

UINT WINAPI SetErrorMode(UINT uMode) { return errorMode.exchange(uMode); }

void WINAPI Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == INFINITE) {
    for (;;) pause();
  }
  struct timespec ts;
  ts.tv_sec = dwMilliseconds / 1000;
  ts.tv_nsec = static_cast<long>(dwMilliseconds % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

DWORD WINAPI GetTickCount(void) { return static_cast<DWORD>(MonotonicMs()); }

DWORD WINAPI GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

}  // extern "C"

size_t W32_TestLiveHandleCount(void) { return w32::LiveHandleCount(); }

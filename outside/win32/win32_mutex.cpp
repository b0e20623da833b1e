// win32_mutex.cpp: mutexes; a named one is shared by the processes of one user as a
// file "mtx-<name>" in the runtime directory, locked (flock) by its holder.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "win32_internal.h"

namespace w32 {
namespace {

// Named mutexes: "mtx-<name>" in the runtime directory, its flock held by the creator.
// The files are never removed: removing a lock file lets two processes lock two
// different files of one name.

struct Mutex : KernelObject {
  int fd = -1;
  bool owned = false;
  ~Mutex() override {
    if (fd >= 0) close(fd);
  }
  DWORD Wait(DWORD milliseconds) override {
    if (fd < 0 || owned) return WAIT_OBJECT_0;
    uint64_t deadline = MonotonicMs() + milliseconds;
    for (;;) {
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        owned = true;
        return WAIT_OBJECT_0;
      }
      if (milliseconds != INFINITE && MonotonicMs() >= deadline) return WAIT_TIMEOUT;
      struct timespec ts = {0, 10 * 1000000L};
      nanosleep(&ts, nullptr);
    }
  }
};

std::string MutexFileName(const char* name) {
  static const char hex[] = "0123456789abcdef";
  std::string file = "mtx-";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '_' ||
        *p == '-' || *p == '.') {
      file += static_cast<char>(*p);
    } else {
      file += '%';
      file += hex[*p >> 4];
      file += hex[*p & 15];
    }
  }
  return file;
}

}  // namespace
}  // namespace w32

using namespace w32;

extern "C" {

HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName) {
  (void)lpMutexAttributes;
  auto mutex = std::make_shared<Mutex>();
  if (lpName == nullptr) {
    mutex->owned = bInitialOwner != FALSE;
    SetLastError(ERROR_SUCCESS);
    return AddHandle(mutex);
  }
  if (!EnsureRuntimeDirectory()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  std::string path = std::string(W32_RuntimeDirectory()) + "/" + MutexFileName(lpName);
  mutex->fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (mutex->fd < 0) {
    SetLastError(ErrorFromErrno(errno));
    return nullptr;
  }
  if (flock(mutex->fd, LOCK_EX | LOCK_NB) == 0) {
    mutex->owned = true;
    SetLastError(ERROR_SUCCESS);
  } else {
    SetLastError(ERROR_ALREADY_EXISTS);
  }
  DWORD error = GetLastError();
  HANDLE handle = AddHandle(mutex);
  SetLastError(error);
  return handle;
}

}  // extern "C"

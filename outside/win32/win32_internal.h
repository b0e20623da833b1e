// win32_internal.h: what the files of the Linux Win32 layer share among themselves and
// nobody else sees: the kernel object table behind HANDLE values, error codes, the
// case-blind environment, the per-user runtime directory with its registry of live
// windows, the close request of a termination signal, the module key of resources and
// small text helpers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "win32.h"
#include "win32_export.h"
#include "win32_linux.h"

namespace w32 {

// ---------------------------------------------------------------------------------
// Kernel objects. A HANDLE is a small number (a multiple of 4, as on the platform)
// looked up in one process-wide table; the object lives while a handle refers to it.

struct KernelObject {
  virtual ~KernelObject() = default;
  // Called when the last handle to the object is closed.
  virtual void OnClose() {}
  // WaitForSingleObject: WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
  virtual DWORD Wait(DWORD milliseconds) = 0;
};

HANDLE AddHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> FindHandle(HANDLE handle);
size_t LiveHandleCount();
// Removes the handle; returns the object it referred to (null when unknown).
std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle);

// The descriptor behind a file or pipe handle and whether it is inheritable; false for
// any other handle.
bool HandleDescriptor(HANDLE handle, int* fd, bool* inheritable);

// The platform's error code for an errno value of a file or process call.
DWORD ErrorFromErrno(int error);

// ---------------------------------------------------------------------------------
// Environment (names without regard to case; see win32_environment.cpp for which
// spelling wins when several are set).

// The value of the variable; false when it is not set.
bool LookupEnvironment(const char* name, std::string* value);
// The environment a child is given: the block "NAME=value\0...\0\0" when one is given,
// else the process's own; of the spellings of one name only the winning one is kept.
std::vector<std::string> ChildEnvironment(const char* block);

// ---------------------------------------------------------------------------------
// Runtime directory and lock files.

// Creates the runtime directory (mode 0700) when missing and checks that it is a
// directory of the calling user. False when it cannot be used.
bool EnsureRuntimeDirectory();

// ---------------------------------------------------------------------------------
// The registry of live top-level windows (win32_window_registry.cpp), through which
// FindWindowA sees the windows of the user's other processes.

struct WindowRegistration {
  int fd = -1;  // holds the lock that says the window lives
  std::string path;
};

// Registers a top-level window of this process; false when it cannot (the window then
// stays invisible to other processes).
bool RegisterWindowFile(uint32_t serial, const std::string& className, const std::string& title,
                        WindowRegistration* registration);
// Replaces the registered title (the class stays); other processes find the window at
// every moment while it is rewritten.
void UpdateWindowFile(WindowRegistration* registration, const std::string& className, const std::string& title);
void UnregisterWindowFile(WindowRegistration* registration);

struct ForeignWindow {
  long pid = 0;
  uint32_t serial = 0;
  std::string className;
  std::string title;
};

// Walks the live windows of the user's other processes until `visit` returns true;
// true when it did. Registrations whose owner has died are removed on the way.
bool ScanForeignWindows(const std::function<bool(const ForeignWindow&)>& visit);
// A window of another process as an HWND: it can only be compared, and passed to
// IsWindow and GetWindowTextA.
HWND ForeignWindowHandle(long pid, uint32_t serial);
bool IsForeignWindowHandle(HWND hwnd);
// The live window behind a foreign handle; false when it is gone.
bool ReadForeignWindow(HWND hwnd, ForeignWindow* found);

// ---------------------------------------------------------------------------------
// SIGTERM, SIGINT and SIGHUP as a close request, and registered signals as messages
// (win32_signal.cpp).

// Installed with the first top-level window.
void InstallCloseSignalHandler();
// Readable after a signal came; -1 before the handler is installed.
int CloseSignalFd();
// Takes the pending wake-ups of the descriptor: reads it only when a signal has written
// to it since the last call, or always when `known` (a poll reported it readable).
void DrainCloseSignalFd(bool known);
// Resets an eventfd's counter (one read; nothing happens when it is zero).
void DrainEventFd(int fd);
// True once for each request (several signals before it is taken count as one).
bool TakeCloseRequest();
// The message of a registered signal that came since it was last taken (*signo says
// which), or 0 when none is pending; several of one signal before it is taken count as one.
UINT TakeSignalMessage(int* signo);

// ---------------------------------------------------------------------------------
// Modules and resources.

// The key under which a module's resources are registered: the program itself (a null
// module or GetModuleHandleA(NULL)) is 0.
uintptr_t ResourceKey(HINSTANCE module);
// The program's own directory (of /proc/self/exe), without a trailing separator.
std::string ProgramDirectory();
// Where a bare file name is looked for, in order: the program's own directory, then each
// PATH entry. Empty entries are left out: to a POSIX search they mean the current
// directory, from which a library or program could be planted.
std::vector<std::string> SearchCandidates(const std::string& name);

// ---------------------------------------------------------------------------------
// Text.

// ASCII-only case-blind equality (class names, environment names).
bool EqualsNoCaseAscii(const char* a, const char* b);
// Copies `text` into `buffer` of `capacity` characters (terminator included), cut on a
// character boundary of the ANSI code page; returns the characters copied. A capacity
// of 0 or a null buffer copies nothing.
int CopyTruncated(const std::string& text, char* buffer, int capacity);

// Milliseconds of the monotonic clock.
uint64_t MonotonicMs();

}  // namespace w32

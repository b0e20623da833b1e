// win32_internal.h: what the files of the Linux Win32 layer share among themselves and
// nobody else sees: the kernel object table behind HANDLE values, the per-user runtime
// directory's lock files, the module key of resources and small text helpers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "win32.h"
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
// Removes the handle; returns the object it referred to (null when unknown).
std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle);

// ---------------------------------------------------------------------------------
// Runtime directory and lock files.

// Creates the runtime directory (mode 0700) when missing and checks that it is a
// directory of the calling user. False when it cannot be used.
bool EnsureRuntimeDirectory();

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

// pq_win32.cpp: libpq found by the system's search for LIBPQ.DLL (as PostgreSQL's
// Windows installers ship it).
#include "pq.h"
#include "pq_platform.h"
#include "win32.h"

namespace pq {

void* OpenLibrary(std::string* why) {
  HMODULE library = ::LoadLibraryA("LIBPQ.DLL");
  if (library == nullptr) *why = "libpq cannot be loaded: LIBPQ.DLL not found";
  return reinterpret_cast<void*>(library);
}

void* FindFunction(void* library, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

void* FindLoadedFunction(const char* library, const char* name) {
  HMODULE handle = ::GetModuleHandleA(library);
  return handle != nullptr ? reinterpret_cast<void*>(::GetProcAddress(handle, name)) : nullptr;
}

// Windows sockets are handles, never the C runtime's descriptor numbers.
void ReserveStandardDescriptors() {}

}  // namespace pq

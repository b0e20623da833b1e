// win32_module.cpp: loadable libraries (LoadLibraryA's search, GetProcAddress with
// stdcall-decorated names, FreeLibrary), module handles and file names.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "win32_internal.h"

namespace w32 {
namespace {

// ---------------------------------------------------------------------------------
// Modules.

struct LoadedModule {
  std::string path;
  int references = 0;
};

std::mutex moduleMutex;
// The table lives on the heap and is never destroyed at exit: a library that links the
// layer (TELVAROLOG32) frees what it loaded from its own destructor, which runs after the
// program's exit handlers. It is released instead once it is empty, so that a library
// unloaded again takes no table with it.
std::map<void*, LoadedModule>* moduleTable = nullptr;

std::map<void*, LoadedModule>& Modules() {
  if (moduleTable == nullptr) moduleTable = new std::map<void*, LoadedModule>;
  return *moduleTable;
}

void ReleaseModulesIfEmpty() {
  if (moduleTable != nullptr && moduleTable->empty()) {
    delete moduleTable;
    moduleTable = nullptr;
  }
}

void* ProgramHandle() {
  static void* handle = dlopen(nullptr, RTLD_NOW);
  return handle;
}

std::string ProgramPath() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return std::string();
  return std::string(buffer, static_cast<size_t>(n));
}

bool IsFile(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

HMODULE LoadCandidate(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW);
  if (handle == nullptr) return nullptr;
  char resolved[PATH_MAX];
  std::string full = realpath(path.c_str(), resolved) ? std::string(resolved) : path;
  std::lock_guard<std::mutex> lock(moduleMutex);
  LoadedModule& module = Modules()[handle];
  if (module.references++ == 0) module.path = full;
  return static_cast<HMODULE>(handle);
}

}  // namespace

uintptr_t ResourceKey(HINSTANCE module) {
  if (module == nullptr || module == static_cast<HINSTANCE>(ProgramHandle())) return 0;
  return reinterpret_cast<uintptr_t>(module);
}

std::string ProgramDirectory() {
  std::string path = ProgramPath();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::vector<std::string> SearchCandidates(const std::string& name) {
  std::vector<std::string> candidates = {ProgramDirectory() + "/" + name};
  std::string path;
  if (!LookupEnvironment("PATH", &path)) return candidates;
  for (const char* p = path.c_str(); *p != '\0';) {
    const char* end = strchr(p, W32_PATH_LIST_SEPARATOR);
    size_t length = end ? static_cast<size_t>(end - p) : strlen(p);
    if (length != 0) candidates.push_back(std::string(p, length) + "/" + name);
    p += length;
    if (*p == W32_PATH_LIST_SEPARATOR) ++p;
  }
  return candidates;
}

}  // namespace w32

using namespace w32;

extern "C" {

HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName) {
  if (lpLibFileName == nullptr || lpLibFileName[0] == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string name = lpLibFileName;
  if (name.find('/') != std::string::npos) {
    if (HMODULE module = LoadCandidate(name)) return module;
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  for (const std::string& candidate : SearchCandidates(name)) {
    if (IsFile(candidate)) {
      if (HMODULE module = LoadCandidate(candidate)) return module;
    }
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  void* handle = hModule ? static_cast<void*>(hModule) : ProgramHandle();
  if (lpProcName == nullptr || IS_INTRESOURCE(lpProcName)) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(moduleMutex);
    if (handle != ProgramHandle() && Modules().count(handle) == 0) {
      ReleaseModulesIfEmpty();
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
  }
  void* symbol = dlsym(handle, lpProcName);
  if (symbol == nullptr && lpProcName[0] == '_') {
    // "_Name@N": the stdcall decoration of the 32-bit platform; the ELF export is Name.
    const char* at = strrchr(lpProcName, '@');
    if (at != nullptr && at > lpProcName + 1 && at[1] != '\0' &&
        strspn(at + 1, "0123456789") == strlen(at + 1)) {
      std::string plain(lpProcName + 1, static_cast<size_t>(at - lpProcName - 1));
      symbol = dlsym(handle, plain.c_str());
    }
  }
  if (symbol == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
  void* handle = static_cast<void*>(hLibModule);
  if (handle != nullptr && handle == ProgramHandle()) return TRUE;
  {
    std::lock_guard<std::mutex> lock(moduleMutex);
    auto& modules = Modules();
    auto it = modules.find(handle);
    if (it == modules.end()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    if (--it->second.references == 0) modules.erase(it);
    ReleaseModulesIfEmpty();
  }
  dlclose(handle);
  return TRUE;
}

HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName) {
  if (lpModuleName == nullptr) return static_cast<HMODULE>(ProgramHandle());
  std::lock_guard<std::mutex> lock(moduleMutex);
  for (auto& [handle, module] : Modules()) {
    size_t slash = module.path.rfind('/');
    std::string base = slash == std::string::npos ? module.path : module.path.substr(slash + 1);
    if (EqualsNoCaseAscii(base.c_str(), lpModuleName) || module.path == lpModuleName)
      return static_cast<HMODULE>(handle);
  }
  ReleaseModulesIfEmpty();
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
  std::string path;
  void* handle = static_cast<void*>(hModule);
  if (handle == nullptr || handle == ProgramHandle()) {
    path = ProgramPath();
  } else {
    std::lock_guard<std::mutex> lock(moduleMutex);
    auto it = Modules().find(handle);
    if (it != Modules().end()) path = it->second.path;
    ReleaseModulesIfEmpty();
  }
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  if (lpFilename == nullptr || nSize == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (path.size() >= nSize) {
    memcpy(lpFilename, path.data(), nSize - 1);
    lpFilename[nSize - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
  }
  memcpy(lpFilename, path.c_str(), path.size() + 1);
  return static_cast<DWORD>(path.size());
}

}  // extern "C"

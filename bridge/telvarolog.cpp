// TELVAROLOG32: attach and detach, the search path extension and the two exports.
#include "telvarolog.h"

#include <cstring>

#include <type_traits>

#include "jbdist.h"
#include "jbq.h"
#include "win32.h"
#include "win32_export.h"

namespace {

using AddExecuteLogProc = int32_t(WINAPI*)(uint32_t kind, const char* text);
// The queue library answers with the status of its write; the bridge does not pass it
// on, but calls the entry point with the type it has.
using SetExecuteReturnCodeProc = uint16_t(WINAPI*)(uint32_t code);

// The libraries' own declarations (their headers only; the bridge links neither) are
// of the types the bridge calls them with, calling convention included: a mismatch
// wrecks the stack of a 32-bit Windows job program at its first call.
static_assert(std::is_same_v<AddExecuteLogProc, decltype(&DL_AddExecuteLog)>,
              "DL_AddExecuteLog is not what the bridge calls");
static_assert(std::is_same_v<SetExecuteReturnCodeProc, decltype(&JBQSetExecuteReturnCode)>,
              "JBQSetExecuteReturnCode is not what the bridge calls");

constexpr DWORD kAgentDirRoom = 255;   // characters including the terminator
constexpr DWORD kSearchPathRoom = 1023;
constexpr char kPathSeparator = W32_PATH_LIST_SEPARATOR;

HMODULE distributionLibrary = nullptr;
HMODULE queueLibrary = nullptr;
AddExecuteLogProc logEntryPoint = nullptr;
SetExecuteReturnCodeProc returnCodeEntryPoint = nullptr;

// A module handle of 32 or less (compared unsigned) is not a loaded library.
bool IsLoaded(HMODULE module) { return reinterpret_cast<ULONG_PTR>(module) > 32; }

// True when `dir` is one of the entries of `searchPath`; a trailing '/' on either side
// does not count.
bool SearchPathHasEntry(const char* searchPath, const char* dir) {
  size_t dirLength = std::strlen(dir);
  while (dirLength > 1 && dir[dirLength - 1] == '/') --dirLength;
  const char* entry = searchPath;
  while (true) {
    const char* end = std::strchr(entry, kPathSeparator);
    size_t entryLength = end ? static_cast<size_t>(end - entry) : std::strlen(entry);
    size_t trimmed = entryLength;
    while (trimmed > 1 && entry[trimmed - 1] == '/') --trimmed;
    if (trimmed == dirLength && std::memcmp(entry, dir, dirLength) == 0) return true;
    if (!end) return false;
    entry = end + 1;
  }
}

// Puts the agent directory on "path" unless it is there already. Leaves "path" as it
// is when it, or its extension, does not fit the room.
void ExtendSearchPath(const char* agentDir) {
  char searchPath[kSearchPathRoom + 1] = {};
  DWORD length = GetEnvironmentVariableA("path", searchPath, kSearchPathRoom);
  if (length >= kSearchPathRoom) return;  // too long to read whole: never cut it
  if (length == 0) searchPath[0] = '\0';  // absent
  if (length > 0 && SearchPathHasEntry(searchPath, agentDir)) return;

  const size_t agentDirLength = std::strlen(agentDir);
  const size_t separator = length > 0 ? 1 : 0;
  if (length + separator + agentDirLength + 1 > sizeof searchPath) return;
  if (separator) searchPath[length] = kPathSeparator;
  std::memcpy(searchPath + length + separator, agentDir, agentDirLength + 1);
  SetEnvironmentVariableA("path", searchPath);
}

void Attach() {
  char agentDir[kAgentDirRoom + 1] = {};
  DWORD length = GetEnvironmentVariableA("agentsdir", agentDir, kAgentDirRoom);
  // Absent, empty, or too long to read whole: no library is loaded.
  if (length == 0 || length >= kAgentDirRoom) return;

  ExtendSearchPath(agentDir);

  distributionLibrary = LoadLibraryA("JBDIST32.DLL");
  queueLibrary = LoadLibraryA("JBQ32.DLL");
  if (IsLoaded(distributionLibrary))
    logEntryPoint = reinterpret_cast<AddExecuteLogProc>(
        reinterpret_cast<void*>(GetProcAddress(distributionLibrary, "DL_AddExecuteLog")));
  if (IsLoaded(queueLibrary))
    returnCodeEntryPoint = reinterpret_cast<SetExecuteReturnCodeProc>(
        reinterpret_cast<void*>(GetProcAddress(queueLibrary, "_JBQSetExecuteReturnCode@4")));
}

// Released in the order they were loaded.
void Detach() {
  logEntryPoint = nullptr;
  returnCodeEntryPoint = nullptr;
  if (IsLoaded(distributionLibrary)) FreeLibrary(distributionLibrary);
  if (IsLoaded(queueLibrary)) FreeLibrary(queueLibrary);
  distributionLibrary = nullptr;
  queueLibrary = nullptr;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) Attach();
  else if (reason == DLL_PROCESS_DETACH) Detach();
  return TRUE;  // never make the loading of the library fail
}

extern "C" DIST_EXPORT int32_t TELVAROLOG_CreateLogEntry(uint8_t kind, const char* text) {
  if (!logEntryPoint) return 0;
  logEntryPoint(kind, text);
  return 1;
}

extern "C" DIST_EXPORT int32_t TELVAROLOG_SetReturnCode(uint16_t code) {
  if (!returnCodeEntryPoint) return 0;
  returnCodeEntryPoint(code);
  return 1;
}

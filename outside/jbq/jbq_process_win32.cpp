// jbq_process_win32.cpp: an agent's identity and the look at another process on
// Windows. A process is its id and its creation time (GetProcessTimes, 100 ns units
// since 1601), which tells a process from a later one that got the same id. The boot
// is named by the boot counter the system keeps in the registry where there is one,
// else by the moment of the boot the kernel reports; the machine by the MachineGuid the
// system writes at installation; the host by GetComputerNameA; tokens come from the
// system's random generator (BCryptGenRandom).
#include "win32.h"

#include <bcrypt.h>

#include <cstdio>
#include <cstring>

#include "jbq_process.h"

namespace jbq {
namespace {

uint64_t TicksOf(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

bool CreationTimeOf(HANDLE process, uint64_t* startTime) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return false;
  *startTime = TicksOf(created);
  return true;
}

// A value of HKEY_LOCAL_MACHINE as the 64-bit system sees it (a 32-bit program would
// otherwise read the 32-bit view, which lacks some of the system's values).
bool ReadMachineValue(const char* key, const char* name, DWORD type, void* data, DWORD size) {
  HKEY opened = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &opened) !=
      ERROR_SUCCESS)
    return false;
  DWORD found = 0;
  DWORD length = size;
  const LONG rc = RegQueryValueExA(opened, name, nullptr, &found, static_cast<BYTE*>(data), &length);
  RegCloseKey(opened);
  return rc == ERROR_SUCCESS && found == type && length <= size;
}

// The kernel's time of day information: the moment of the boot (100 ns units since
// 1601) comes first. Asked of ntdll by name, as it is no documented export of a
// library the program links.
struct TimeOfDayInformation {
  LARGE_INTEGER bootTime;
  LARGE_INTEGER currentTime;
  LARGE_INTEGER timeZoneBias;
  ULONG timeZoneId;
  ULONG reserved;
  ULONGLONG bootTimeBias;
  ULONGLONG sleepTimeBias;
};

bool ReadBootTime(uint64_t* bootTime) {
  using Query = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (ntdll == nullptr) return false;
  const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQuerySystemInformation")));
  if (query == nullptr) return false;
  constexpr ULONG kSystemTimeOfDayInformation = 3;
  TimeOfDayInformation info{};
  ULONG length = 0;
  if (query(kSystemTimeOfDayInformation, &info, sizeof info, &length) < 0) return false;
  *bootTime = static_cast<uint64_t>(info.bootTime.QuadPart);
  return *bootTime != 0;
}

}  // namespace

bool ReadOwnProcess(uint32_t* pid, uint64_t* startTime) {
  *pid = GetCurrentProcessId();
  return CreationTimeOf(GetCurrentProcess(), startTime);
}

bool ReadBootId(char* bootId, size_t size) {
  // The counter the system raises at every boot; the reported boot moment where there
  // is none (it moves when the clock is set, which a running agent rarely sees).
  DWORD counter = 0;
  if (ReadMachineValue("SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management"
                       "\\PrefetchParameters",
                       "BootId", REG_DWORD, &counter, sizeof counter)) {
    std::snprintf(bootId, size, "boot-%lu", static_cast<unsigned long>(counter));
    return true;
  }
  uint64_t bootTime = 0;
  if (!ReadBootTime(&bootTime)) return false;
  std::snprintf(bootId, size, "boot-at-%llu", static_cast<unsigned long long>(bootTime));
  return true;
}

bool ReadPlatformMachineId(char* machineId, size_t size) {
  char guid[64] = {};
  if (!ReadMachineValue("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", REG_SZ, guid,
                        sizeof guid - 1))
    return false;
  if (std::strlen(guid) >= size) return false;
  std::snprintf(machineId, size, "%s", guid);
  return *machineId != '\0';
}

bool ReadHostName(char* host, size_t size) {
  DWORD length = static_cast<DWORD>(size);
  if (!GetComputerNameA(host, &length)) return false;
  host[size - 1] = '\0';
  return *host != '\0';
}

bool RandomBytes(unsigned char* bytes, size_t size) {
  return BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(size),
                         BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

ProcessSeen LookAtProcess(uint32_t pid, uint64_t* startTime) {
  // A process that has ended lives on as an object while a handle to it is open: it is
  // signalled then. Another user's process may refuse the right to wait for it; its exit
  // code tells the same (STILL_ACTIVE while it runs; a process that ended with that very
  // code is taken as running, the safe side).
  bool waitable = true;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
  if (process == nullptr && GetLastError() == ERROR_ACCESS_DENIED) {
    waitable = false;
    process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  }
  if (process == nullptr) {
    // No process has the id: ERROR_INVALID_PARAMETER. Denied: another user's process.
    return GetLastError() == ERROR_ACCESS_DENIED ? ProcessSeen::kHidden : ProcessSeen::kGone;
  }
  ProcessSeen seen = ProcessSeen::kRunning;
  DWORD exitCode = 0;
  if (waitable ? WaitForSingleObject(process, 0) == WAIT_OBJECT_0
               : GetExitCodeProcess(process, &exitCode) && exitCode != STILL_ACTIVE)
    seen = ProcessSeen::kGone;
  else if (!CreationTimeOf(process, startTime))
    seen = ProcessSeen::kHidden;
  CloseHandle(process);
  return seen;
}

}  // namespace jbq

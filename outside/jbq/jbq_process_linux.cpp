// jbq_process_linux.cpp: an agent's identity and the look at another process on Linux,
// read from /proc: the start time in clock ticks after boot (field 22 of
// /proc/<pid>/stat), the kernel's boot id, /etc/machine-id, the host name, getrandom.
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jbq_process.h"

namespace jbq {
namespace {

// The start time (field 22 of /proc/<pid>/stat, clock ticks after boot) and the state
// letter of a process; false when it cannot be read (gone, or hidden from us).
bool ReadProcessStat(long pid, uint64_t* startTime, char* state) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return false;
  char buffer[1024];
  const size_t length = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  buffer[length] = '\0';
  // The command name (field 2) is in parentheses and may hold anything, ')' included:
  // the fields that follow start after the last ')'.
  const char* p = std::strrchr(buffer, ')');
  if (p == nullptr) return false;
  ++p;
  // Fields 3 (state) to 22 (start time), separated by single blanks.
  const char* fields[20] = {};
  for (int i = 0; i < 20; ++i) {
    while (*p == ' ') ++p;
    if (*p == '\0') return false;
    fields[i] = p;
    while (*p != ' ' && *p != '\0') ++p;
  }
  *state = fields[0][0];
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(fields[19], &end, 10);
  if (errno != 0 || end == fields[19]) return false;
  *startTime = value;
  return true;
}

// The first line of a file, without its line end; false when absent or empty.
bool ReadLine(const char* path, char* text, size_t size) {
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return false;
  const bool ok = std::fgets(text, static_cast<int>(size), file) != nullptr;
  std::fclose(file);
  if (!ok) return false;
  text[std::strcspn(text, "\n")] = '\0';
  return *text != '\0';
}

}  // namespace

bool ReadOwnProcess(uint32_t* pid, uint64_t* startTime) {
  *pid = static_cast<uint32_t>(::getpid());
  char state = 0;
  return ReadProcessStat(static_cast<long>(*pid), startTime, &state);
}

bool ReadBootId(char* bootId, size_t size) {
  return ReadLine("/proc/sys/kernel/random/boot_id", bootId, size);
}

bool ReadPlatformMachineId(char* machineId, size_t size) {
  return ReadLine("/etc/machine-id", machineId, size);
}

bool ReadHostName(char* host, size_t size) {
  if (::gethostname(host, size - 1) != 0) return false;
  host[size - 1] = '\0';
  return true;
}

bool RandomBytes(unsigned char* bytes, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::getrandom(bytes + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

ProcessSeen LookAtProcess(uint32_t pid, uint64_t* startTime) {
  // EPERM is a process of another user: there, though it may not be signalled.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return ProcessSeen::kGone;
  char state = 0;
  if (!ReadProcessStat(static_cast<long>(pid), startTime, &state)) return ProcessSeen::kHidden;
  // A zombie has ended; only its exit status waits to be collected.
  if (state == 'Z' || state == 'X') return ProcessSeen::kGone;
  return ProcessSeen::kRunning;
}

}  // namespace jbq

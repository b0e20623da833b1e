// jbq_process.h: what an agent identity is made of and how the process it names is
// looked at, on each platform (jbq_process_linux.cpp, jbq_process_win32.cpp). The rules
// that judge a claim from these (jbq_claim.cpp) are the same everywhere.
#pragma once

#include <cstddef>
#include <cstdint>

namespace jbq {

// This process's id and the moment it started, in the platform's units: clock ticks
// after boot on Linux, the creation time (100 ns units since 1601) on Windows. Two
// processes that held one id one after the other differ in the start time.
bool ReadOwnProcess(uint32_t* pid, uint64_t* startTime);

// What names this boot of the machine: the same text in every process until the
// machine restarts, another one after. At most size - 1 characters.
bool ReadBootId(char* bootId, size_t size);

// The machine's own id as the platform keeps it (false where there is none).
bool ReadPlatformMachineId(char* machineId, size_t size);

// The machine's host name (NUL-terminated, cut to size - 1 bytes).
bool ReadHostName(char* host, size_t size);

// `size` bytes from the platform's random source.
bool RandomBytes(unsigned char* bytes, size_t size);

// How another process looks from here.
enum class ProcessSeen {
  kGone,     // no such process, or it has ended
  kHidden,   // there, but what it is cannot be read by this process (another user's)
  kRunning,  // there and running; *startTime is when it started
};
ProcessSeen LookAtProcess(uint32_t pid, uint64_t* startTime);

}  // namespace jbq

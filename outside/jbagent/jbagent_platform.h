// jbagent_platform.h: what the server agent's run (jbagent.cpp) needs of the platform
// beyond the Win32 calls it makes itself: the process it is, the device a job reads as
// its input, the wait for a job's output pipes, and the group of processes a job
// program leads, which the agent ends as one at the time limit. jbagent_linux.cpp and
// jbagent_win32.cpp give them.
#pragma once

#include <string>

#include "win32.h"

namespace jbagent {

// Called first in main: what the process needs before anything else runs.
void PrepareAgentProcess();

// This process's id, as the agent's lines on standard output show it.
int ProcessId();

// Ends this process at once, as a crash would, with nothing flushed or closed (the
// test-only crash points).
[[noreturn]] void CrashNow();

// True when the path names a directory.
bool IsDirectory(const char* path);

// The device a job program reads as its standard input: it gives an end at once.
extern const char kNullDevice[];

// Waits up to timeoutMs until one of the pipes' read ends holds data or has reached its
// end (ready[i] then true). 1 when one is ready, 0 when none became ready in time, -1
// when the wait was interrupted (nothing is ready then; the caller goes on).
int WaitForPipes(const HANDLE* pipes, int count, int timeoutMs, bool* ready);

// The group of processes one job program leads: the program and whatever it starts.
class JobProcessGroup {
 public:
  JobProcessGroup() = default;
  ~JobProcessGroup();
  JobProcessGroup(const JobProcessGroup&) = delete;
  JobProcessGroup& operator=(const JobProcessGroup&) = delete;

  // Before CreateProcessA: makes the group; the creation flags the program is started
  // with (it may have to start suspended until it has joined).
  DWORD Prepare();
  // After a successful CreateProcessA with those flags: the program joins the group and
  // runs. False (GetLastError) when it cannot run: it has been ended then.
  bool Adopt(const PROCESS_INFORMATION& process);
  // Ends the whole group at the time limit and returns once the program has ended (and,
  // within a bound, everything else in its group).
  void End(HANDLE process);

 private:
  [[maybe_unused]] HANDLE job_ = nullptr;  // Windows: the job object the program runs in
  [[maybe_unused]] DWORD leader_ = 0;      // Linux: the program's pid, which is its group's id
};

// The signal that ended the program (0 when it exited by itself, and on platforms whose
// processes are not ended by signals), and the signal's name ("SIGTERM").
int EndSignal(HANDLE process);
std::string SignalName(int signal);

}  // namespace jbagent

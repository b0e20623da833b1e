// jbagent_linux.cpp: the server agent's platform side on Linux. A job program leads a
// process group of its own (the Win32 subset's CreateProcessA makes it one); at the time
// limit the group gets SIGTERM, then SIGKILL what is left after a grace time.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "jbagent_platform.h"
#include "win32_linux.h"

namespace jbagent {
namespace {

constexpr DWORD kPollMs = 20;
// After SIGTERM at the time limit, the job's process group has this long to end before
// SIGKILL.
constexpr DWORD kKillGraceMs = 10000;

bool GroupAlive(pid_t group) { return kill(-group, 0) == 0 || errno == EPERM; }

}  // namespace

void PrepareAgentProcess() {
  // A write to a closed pipe (the launcher's output read by "| true", a reader that went
  // away) fails with EPIPE instead of killing the agent before its items are published,
  // as on the original platform. Job programs get the default back (CreateProcessA).
  signal(SIGPIPE, SIG_IGN);
}

int ProcessId() { return static_cast<int>(getpid()); }

void CrashNow() {
  raise(SIGKILL);
  _exit(137);
}

bool IsDirectory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

const char kNullDevice[] = "/dev/null";

int WaitForPipes(const HANDLE* pipes, int count, int timeoutMs, bool* ready) {
  pollfd fds[8];
  if (count > 8) count = 8;
  for (int i = 0; i < count; ++i) {
    ready[i] = false;
    fds[i].fd = W32_GetHandleDescriptor(pipes[i]);
    fds[i].events = POLLIN;
    fds[i].revents = 0;
  }
  const int result = poll(fds, static_cast<nfds_t>(count), timeoutMs);
  if (result < 0 && errno == EINTR) return -1;
  if (result <= 0) return 0;
  for (int i = 0; i < count; ++i) ready[i] = fds[i].revents != 0;
  return 1;
}

JobProcessGroup::~JobProcessGroup() = default;

DWORD JobProcessGroup::Prepare() {
  leader_ = 0;
  return 0;
}

bool JobProcessGroup::Adopt(const PROCESS_INFORMATION& process) {
  leader_ = process.dwProcessId;
  return true;
}

void JobProcessGroup::End(HANDLE process) {
  const pid_t group = static_cast<pid_t>(leader_);
  kill(-group, SIGTERM);
  const auto start = std::chrono::steady_clock::now();
  auto waited = [&] {
    return static_cast<DWORD>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  // The job's own process is waited for (reaped) as it ends; its group may outlive it.
  bool ended = false;
  while (waited() < kKillGraceMs) {
    ended = ended || WaitForSingleObject(process, kPollMs) == WAIT_OBJECT_0;
    if (ended && !GroupAlive(group)) return;
    if (ended) usleep(kPollMs * 1000);
  }
  kill(-group, SIGKILL);
  WaitForSingleObject(process, INFINITE);
  while (GroupAlive(group) && waited() < 2 * kKillGraceMs) usleep(kPollMs * 1000);
}

int EndSignal(HANDLE process) {
  int signal = 0;
  W32_GetProcessEndSignal(process, &signal);
  return signal;
}

std::string SignalName(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation : "unknown";
}

}  // namespace jbagent

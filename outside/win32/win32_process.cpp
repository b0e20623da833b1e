// win32_process.cpp: child processes: CreateProcessA's command-line splitting and
// program search, posix_spawn (a process group of its own, a clean signal state, the
// environment with one spelling per name, the standard handles given), exit codes and
// the signal that ended a child, waits, termination and reaping.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win32_internal.h"

namespace w32 {
namespace {

// ---------------------------------------------------------------------------------
// Command line splitting, as the MSVC runtime builds argv: arguments are separated by
// spaces and tabs only (a newline or a vertical tab is part of an argument).

bool IsArgumentSeparator(char c) { return c == ' ' || c == '\t'; }

std::vector<std::string> SplitCommandLine(const char* line) {
  std::vector<std::string> args;
  const char* p = line;
  for (;;) {
    while (IsArgumentSeparator(*p)) ++p;
    if (*p == '\0') break;
    std::string arg;
    bool quoted = false;
    while (*p != '\0') {
      if (!quoted && IsArgumentSeparator(*p)) break;
      if (*p == '\\') {
        size_t backslashes = 0;
        while (*p == '\\') {
          ++backslashes;
          ++p;
        }
        if (*p == '"') {
          // 2n backslashes: n of them and the quote toggles; 2n+1: n and a literal quote.
          arg.append(backslashes / 2, '\\');
          if (backslashes % 2 == 1) {
            arg += '"';
            ++p;
          }
        } else {
          arg.append(backslashes, '\\');
        }
        continue;
      }
      if (*p == '"') {
        if (quoted && p[1] == '"') {
          arg += '"';  // "" inside quotes is a literal quote
          p += 2;
          continue;
        }
        quoted = !quoted;
        ++p;
        continue;
      }
      arg += *p++;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

bool IsExecutable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// The program of a command line: as given when it names a directory, else looked for
// beside the calling program and then along PATH.
std::string ResolveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  for (const std::string& candidate : SearchCandidates(name))
    if (IsExecutable(candidate)) return candidate;
  return std::string();
}

// ---------------------------------------------------------------------------------
// Process objects. Both handles CreateProcessA gives (hProcess and hThread) refer to
// one Process; each keeps it waitable until it is itself closed. The child is reaped
// by whoever sees it end, or, when the last handle goes while it still runs, by a
// thread that waits for it, so that no zombie is left behind.

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

struct Process {
  pid_t pid;
  int pidFd;
  std::mutex mutex;
  bool ended = false;
  DWORD exitCode = STILL_ACTIVE;
  int endSignal = 0;  // the signal that ended it, 0 when it exited
  bool terminated = false;
  DWORD terminateCode = 0;

  explicit Process(pid_t p) : pid(p), pidFd(OpenPidFd(p)) {
    if (pidFd >= 0) fcntl(pidFd, F_SETFD, FD_CLOEXEC);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The last handle is gone.
  ~Process() {
    if (!Poll()) {
      pid_t child = pid;
      std::thread([child] {
        int status;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    }
    if (pidFd >= 0) close(pidFd);
  }

  // Collects the child's status if it has ended; true once it has.
  bool Poll() {
    std::lock_guard<std::mutex> lock(mutex);
    if (ended) return true;
    int status = 0;
    pid_t rc = waitpid(pid, &status, WNOHANG);
    if (rc == 0) return false;
    if (rc < 0) {
      // Not our child any more (reaped elsewhere): it has ended, its code is lost.
      ended = true;
      exitCode = 0xFFFFFFFFu;
      return true;
    }
    ended = true;
    if (WIFEXITED(status)) {
      exitCode = static_cast<DWORD>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      endSignal = WTERMSIG(status);
      exitCode = (terminated && WTERMSIG(status) == SIGKILL) ? terminateCode
                                                              : static_cast<DWORD>(128 + WTERMSIG(status));
    }
    return true;
  }

  DWORD Wait(DWORD milliseconds) {
    uint64_t deadline = MonotonicMs() + milliseconds;
    for (;;) {
      if (Poll()) return WAIT_OBJECT_0;
      int timeout;
      if (milliseconds == INFINITE) {
        timeout = -1;
      } else {
        uint64_t now = MonotonicMs();
        if (now >= deadline) return WAIT_TIMEOUT;
        timeout = static_cast<int>(deadline - now);
      }
      if (pidFd >= 0) {
        struct pollfd fd = {pidFd, POLLIN, 0};
        poll(&fd, 1, timeout);
      } else {
        // Without pidfds (old kernels) the end can only be polled for.
        struct timespec ts = {0, 5 * 1000000L};
        nanosleep(&ts, nullptr);
      }
    }
  }
};

// hProcess (primary false) or hThread (the primary thread, which waits as the process
// does and answers none of the process calls).
struct ProcessHandle : KernelObject {
  std::shared_ptr<Process> process;
  bool primaryThread;
  ProcessHandle(std::shared_ptr<Process> p, bool thread) : process(std::move(p)), primaryThread(thread) {}
  DWORD Wait(DWORD milliseconds) override { return process->Wait(milliseconds); }
};

// The three descriptors of STARTF_USESTDHANDLES, duplicated above 2 (closed again when
// the call returns); -1 for a member that gives the child /dev/null.
struct StandardHandles {
  bool given = false;
  int fds[3] = {-1, -1, -1};
  StandardHandles() = default;
  StandardHandles(const StandardHandles&) = delete;
  StandardHandles& operator=(const StandardHandles&) = delete;
  ~StandardHandles() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  // False for a handle that is no file or pipe, or is not inheritable.
  bool Take(const HANDLE (&handles)[3]) {
    given = true;
    for (int i = 0; i < 3; ++i) {
      if (handles[i] == nullptr || handles[i] == INVALID_HANDLE_VALUE) continue;
      int fd = -1;
      bool inheritable = false;
      if (!HandleDescriptor(handles[i], &fd, &inheritable) || !inheritable) return false;
      fds[i] = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (fds[i] < 0) return false;
    }
    return true;
  }
};

std::shared_ptr<Process> ProcessOf(HANDLE handle) {
  auto object = FindHandle(handle);
  auto* h = dynamic_cast<ProcessHandle*>(object.get());
  return (h != nullptr && !h->primaryThread) ? h->process : nullptr;
}

}  // namespace
}  // namespace w32

using namespace w32;

extern "C" {

BOOL WINAPI CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine, LPSECURITY_ATTRIBUTES lpProcessAttributes,
                           LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles, DWORD dwCreationFlags,
                           LPVOID lpEnvironment, LPCSTR lpCurrentDirectory, LPSTARTUPINFOA lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation) {
  (void)lpProcessAttributes;
  (void)lpThreadAttributes;
  (void)dwCreationFlags;
  if (lpProcessInformation == nullptr || (lpApplicationName == nullptr && lpCommandLine == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The standard handles the caller gives, as descriptors of their own above 2, so that
  // putting one in place (dup2) never overwrites another that is still to be placed.
  StandardHandles standard;
  if (lpStartupInfo != nullptr && (lpStartupInfo->dwFlags & STARTF_USESTDHANDLES) != 0) {
    const HANDLE given[3] = {lpStartupInfo->hStdInput, lpStartupInfo->hStdOutput, lpStartupInfo->hStdError};
    if (!bInheritHandles || !standard.Take(given)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  std::vector<std::string> args = SplitCommandLine(lpCommandLine ? lpCommandLine : lpApplicationName);
  if (args.empty() && lpApplicationName == nullptr) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  std::string program = lpApplicationName ? std::string(lpApplicationName) : ResolveProgram(args[0]);
  if (program.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  // A relative program is the caller's, whatever directory the child is to start in.
  if (program[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr) program = std::string(cwd) + "/" + program;
  }
  if (args.empty()) args.push_back(program);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // Given or inherited, the child sees one spelling of each name.
  std::vector<std::string> environment = ChildEnvironment(static_cast<const char*>(lpEnvironment));
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The standard handles given, or /dev/null for a member left empty.
  for (int target = 0; target < 3 && standard.given; ++target) {
    if (standard.fds[target] >= 0)
      posix_spawn_file_actions_adddup2(&actions, standard.fds[target], target);
    else
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Only standard input, output and error reach the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (lpCurrentDirectory != nullptr) posix_spawn_file_actions_addchdir_np(&actions, lpCurrentDirectory);
  // The child starts with a clean signal state, whatever this process blocks or handles.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signo : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM}) sigaddset(&defaults, signo);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // A process group of its own: a terminal's Ctrl-C (SIGINT to the foreground group)
  // is the caller's close request and does not also kill the children it waits for.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    SetLastError(ErrorFromErrno(rc));
    return FALSE;
  }
  auto process = std::make_shared<Process>(pid);
  lpProcessInformation->hProcess = AddHandle(std::make_shared<ProcessHandle>(process, false));
  lpProcessInformation->hThread = AddHandle(std::make_shared<ProcessHandle>(process, true));
  lpProcessInformation->dwProcessId = static_cast<DWORD>(pid);
  lpProcessInformation->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}

BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
  auto process = ProcessOf(hProcess);
  if (!process || lpExitCode == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  process->Poll();
  std::lock_guard<std::mutex> lock(process->mutex);
  *lpExitCode = process->exitCode;
  return TRUE;
}

BOOL W32_GetProcessEndSignal(HANDLE hProcess, int* signalNumber) {
  auto process = ProcessOf(hProcess);
  if (!process || signalNumber == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!process->Poll()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(process->mutex);
  *signalNumber = process->endSignal;
  return TRUE;
}

BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode) {
  auto process = ProcessOf(hProcess);
  if (!process) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (process->Poll()) {
    SetLastError(ERROR_ACCESS_DENIED);  // as on the platform for an ended process
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(process->mutex);
    process->terminated = true;
    process->terminateCode = uExitCode;
  }
  // Through the pidfd when there is one: a pid reaped meanwhile by another thread and
  // taken by a new process is then not the one that is killed.
  int rc = -1;
#ifdef SYS_pidfd_send_signal
  if (process->pidFd >= 0) rc = static_cast<int>(syscall(SYS_pidfd_send_signal, process->pidFd, SIGKILL, nullptr, 0));
#endif
  if (rc != 0 && process->pidFd < 0) rc = kill(process->pid, SIGKILL);
  if (rc != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

DWORD WINAPI GetProcessId(HANDLE Process) {
  auto process = ProcessOf(Process);
  if (!process) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return static_cast<DWORD>(process->pid);
}

}  // extern "C"

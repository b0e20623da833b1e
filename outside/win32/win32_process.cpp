// win32_process.cpp: child processes (CreateProcessA's command-line splitting and
// program search, posix_spawn, exit codes, waits, termination, reaping) and named
// mutexes shared by the processes of one user (a locked file in the runtime directory).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <limits.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win32_internal.h"

extern char** environ;

namespace w32 {
namespace {

// ---------------------------------------------------------------------------------
// Command line splitting, as the MSVC runtime builds argv.

std::vector<std::string> SplitCommandLine(const char* line) {
  std::vector<std::string> args;
  const char* p = line;
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v') ++p;
    if (*p == '\0') break;
    std::string arg;
    bool quoted = false;
    while (*p != '\0') {
      if (!quoted && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v')) break;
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

DWORD ErrorFromErrno(int error) {
  switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_INVALID_PARAMETER;
  }
}

// ---------------------------------------------------------------------------------
// Process objects.

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

struct Process : KernelObject {
  pid_t pid;
  int pidFd;
  std::mutex mutex;
  bool ended = false;
  DWORD exitCode = STILL_ACTIVE;
  bool terminated = false;
  DWORD terminateCode = 0;

  explicit Process(pid_t p) : pid(p), pidFd(OpenPidFd(p) ) {
    if (pidFd >= 0) fcntl(pidFd, F_SETFD, FD_CLOEXEC);
  }
  ~Process() override {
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
      exitCode = (terminated && WTERMSIG(status) == SIGKILL) ? terminateCode
                                                              : static_cast<DWORD>(128 + WTERMSIG(status));
    }
    return true;
  }

  DWORD Wait(DWORD milliseconds) override {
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

  void OnClose() override {
    if (Poll()) return;
    // The child runs on: a thread waits for it, so that it never stays a zombie.
    pid_t child = pid;
    std::thread([child] {
      int status;
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    // Nobody polls it from now on.
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
  }
};

// The primary thread's handle: it refers to the process and waits as it does.
struct ProcessThread : KernelObject {
  std::shared_ptr<Process> process;
  explicit ProcessThread(std::shared_ptr<Process> p) : process(std::move(p)) {}
  DWORD Wait(DWORD milliseconds) override { return process->Wait(milliseconds); }
};

// Holds the process object alive for the thread handle; the reaping belongs to the
// last of the two handles, so a process handle closed first does not orphan a waiter.
struct ProcessHandle : KernelObject {
  std::shared_ptr<Process> process;
  explicit ProcessHandle(std::shared_ptr<Process> p) : process(std::move(p)) {}
  DWORD Wait(DWORD milliseconds) override { return process->Wait(milliseconds); }
  void OnClose() override { process->OnClose(); }
};

std::shared_ptr<Process> ProcessOf(HANDLE handle) {
  auto object = FindHandle(handle);
  auto* h = dynamic_cast<ProcessHandle*>(object.get());
  return h ? h->process : nullptr;
}

// ---------------------------------------------------------------------------------
// Named mutexes: "mtx-<name>" in the runtime directory, its flock held by the creator.
// The files are never removed: removing a lock file lets two processes lock two
// different files of one name.

struct Mutex : KernelObject {
  int fd = -1;
  bool owned = false;
  ~Mutex() override {
    if (fd >= 0) close(fd);
  }
  DWORD Wait(DWORD milliseconds) override {
    if (fd < 0 || owned) return WAIT_OBJECT_0;
    uint64_t deadline = MonotonicMs() + milliseconds;
    for (;;) {
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        owned = true;
        return WAIT_OBJECT_0;
      }
      if (milliseconds != INFINITE && MonotonicMs() >= deadline) return WAIT_TIMEOUT;
      struct timespec ts = {0, 10 * 1000000L};
      nanosleep(&ts, nullptr);
    }
  }
};

std::string MutexFileName(const char* name) {
  static const char hex[] = "0123456789abcdef";
  std::string file = "mtx-";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '_' ||
        *p == '-' || *p == '.') {
      file += static_cast<char>(*p);
    } else {
      file += '%';
      file += hex[*p >> 4];
      file += hex[*p & 15];
    }
  }
  return file;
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
  (void)bInheritHandles;
  (void)dwCreationFlags;
  (void)lpStartupInfo;
  if (lpProcessInformation == nullptr || (lpApplicationName == nullptr && lpCommandLine == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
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

  std::vector<char*> envp;
  if (lpEnvironment != nullptr) {
    // "NAME=value\0NAME=value\0\0"
    for (char* p = static_cast<char*>(lpEnvironment); *p != '\0'; p += strlen(p) + 1) envp.push_back(p);
    envp.push_back(nullptr);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // Only standard input, output and error reach the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (lpCurrentDirectory != nullptr) posix_spawn_file_actions_addchdir_np(&actions, lpCurrentDirectory);
  // The child starts with a clean signal state, whatever this process blocks or handles.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(),
                       lpEnvironment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    SetLastError(ErrorFromErrno(rc));
    return FALSE;
  }
  auto process = std::make_shared<Process>(pid);
  lpProcessInformation->hProcess = AddHandle(std::make_shared<ProcessHandle>(process));
  lpProcessInformation->hThread = AddHandle(std::make_shared<ProcessThread>(process));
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
  if (kill(process->pid, SIGKILL) != 0) {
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

HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName) {
  (void)lpMutexAttributes;
  auto mutex = std::make_shared<Mutex>();
  if (lpName == nullptr) {
    mutex->owned = bInitialOwner != FALSE;
    SetLastError(ERROR_SUCCESS);
    return AddHandle(mutex);
  }
  if (!EnsureRuntimeDirectory()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  std::string path = std::string(W32_RuntimeDirectory()) + "/" + MutexFileName(lpName);
  mutex->fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (mutex->fd < 0) {
    SetLastError(ErrorFromErrno(errno));
    return nullptr;
  }
  if (flock(mutex->fd, LOCK_EX | LOCK_NB) == 0) {
    mutex->owned = true;
    SetLastError(ERROR_SUCCESS);
  } else {
    SetLastError(ERROR_ALREADY_EXISTS);
  }
  DWORD error = GetLastError();
  HANDLE handle = AddHandle(mutex);
  SetLastError(error);
  return handle;
}

}  // extern "C"

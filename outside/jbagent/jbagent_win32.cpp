// jbagent_win32.cpp: the server agent's platform side on Windows. A job program runs in
// a job object of its own, joined before its first instruction (it starts suspended),
// so that what it starts is in the group too; at the time limit the job object is
// terminated, the whole group at once (Windows has no polite request to end that a
// console program without a console would get). Anonymous pipes cannot be waited for,
// so the wait for output looks at them in short steps (PeekNamedPipe).
#include <chrono>
#include <cstdlib>
#include <thread>

#include "jbagent_platform.h"

namespace jbagent {
namespace {

constexpr DWORD kPeekStepMs = 2;
// After the job object is terminated, how long its other processes may take to go.
constexpr DWORD kGroupEndMs = 10000;
// The exit code a program ended at the time limit gets.
constexpr UINT kTimeLimitExitCode = 1;

bool GroupAlive(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  return QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr) &&
         info.ActiveProcesses != 0;
}

}  // namespace

void PrepareAgentProcess() {}

int ProcessId() { return static_cast<int>(GetCurrentProcessId()); }

void CrashNow() {
  TerminateProcess(GetCurrentProcess(), 137);
  std::abort();
}

bool IsDirectory(const char* path) {
  const DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

const char kNullDevice[] = "NUL";

int WaitForPipes(const HANDLE* pipes, int count, int timeoutMs, bool* ready) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    bool any = false;
    for (int i = 0; i < count; ++i) {
      DWORD available = 0;
      // A pipe whose writers have all closed fails (ERROR_BROKEN_PIPE): its end is there.
      ready[i] = !PeekNamedPipe(pipes[i], nullptr, 0, nullptr, &available, nullptr) || available != 0;
      any = any || ready[i];
    }
    if (any) return 1;
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(timeoutMs)) return 0;
    Sleep(kPeekStepMs);
  }
}

JobProcessGroup::~JobProcessGroup() {
  if (job_ != nullptr) CloseHandle(job_);
}

DWORD JobProcessGroup::Prepare() {
  if (job_ != nullptr) CloseHandle(job_);
  job_ = CreateJobObjectA(nullptr, nullptr);
  // Without a job object (a system that refuses one) the program runs alone, and the
  // time limit ends the program alone.
  return job_ != nullptr ? CREATE_SUSPENDED : 0;
}

bool JobProcessGroup::Adopt(const PROCESS_INFORMATION& process) {
  if (job_ == nullptr) return true;
  // Where the agent itself runs in a job that allows no nested one, the program runs
  // outside any group of its own.
  if (!AssignProcessToJobObject(job_, process.hProcess)) {
    CloseHandle(job_);
    job_ = nullptr;
  }
  if (ResumeThread(process.hThread) != static_cast<DWORD>(-1)) return true;
  const DWORD error = GetLastError();
  TerminateProcess(process.hProcess, kTimeLimitExitCode);
  WaitForSingleObject(process.hProcess, INFINITE);
  SetLastError(error);
  return false;
}

void JobProcessGroup::End(HANDLE process) {
  if (job_ == nullptr || !TerminateJobObject(job_, kTimeLimitExitCode))
    TerminateProcess(process, kTimeLimitExitCode);
  WaitForSingleObject(process, INFINITE);
  const auto start = std::chrono::steady_clock::now();
  while (job_ != nullptr && GroupAlive(job_) &&
         std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kGroupEndMs))
    Sleep(20);
}

int EndSignal(HANDLE) { return 0; }

std::string SignalName(int) { return "unknown"; }

}  // namespace jbagent

// startup.cpp: the launcher's main function and InitLauncher: single instance, the
// configuration, the environment lock, the two long-lived objects, then the main
// window, the poll timer, the first cycle request and the message loop.
#include <cstring>
#include <new>

#include "agent_slot_table.h"
#include "cacheitem.h"
#include "config.h"
#include "environment_lock.h"
#include "launcher_state.h"
#include "primary_cache.h"
#include "resources.h"
#include "service.h"
#include "shell.h"
#include "util.h"

namespace {

constexpr uint16_t kErrorFlag = 1;

void ShowError(HINSTANCE instance, UINT textId) { ShowResourceMessage(instance, kErrorFlag, IDS_TITLE, textId); }

// The single-instance test. The named lock comes first: two launchers started together
// can both find no window, but only one of them gets the lock.
enum class Instance { kAlone, kAnotherRuns, kLockFailed };

// *otherPid: the process of the running launcher's window, 0 when none was found (it is
// still starting, or the lock failed).
Instance TestInstance(HANDLE* instanceLock, DWORD* otherPid) {
  *instanceLock = CreateMutexA(nullptr, FALSE, kLauncherClassName);
  *otherPid = 0;
  Instance result = Instance::kAlone;
  if (*instanceLock == nullptr) {
    result = Instance::kLockFailed;
  } else if (GetLastError() == ERROR_ALREADY_EXISTS) {
    result = Instance::kAnotherRuns;
  }
  HWND other = FindWindowA(kLauncherClassName, nullptr);
  if (other != nullptr) {
    if (result == Instance::kAlone) result = Instance::kAnotherRuns;
    GetWindowThreadProcessId(other, otherPid);
  }
  return result;
}

// The line after message 1003: who runs, or why this launcher cannot know.
void TellWhyNotStarting(Instance alone, DWORD otherPid) {
  if (alone == Instance::kLockFailed)
    launcher::LauncherError("instance-lock", "the single-instance lock cannot be made; not starting");
  else if (otherPid != 0)
    launcher::LauncherNotice("already-running", "already running as pid %lu for this user",
                             static_cast<unsigned long>(otherPid));
  else
    launcher::LauncherNotice("already-running", "already running for this user (still starting)");
}

void ReleaseInstance(HANDLE instanceLock) {
  ReleaseEnvironment();
  if (instanceLock != nullptr) CloseHandle(instanceLock);
}

}  // namespace

// The launcher's run: refuse to start beside a running launcher; set the error mode;
// initialise; make the main window; start the poll timer and ask for the first cycle;
// then answer messages until the destroy handling posts the quit message, and release
// the single-instance lock. The exit code tells a service manager or a script how the
// run went (see shell.h).
int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  HANDLE instanceLock = nullptr;
  DWORD otherPid = 0;
  const Instance alone = TestInstance(&instanceLock, &otherPid);
  // Every instance sets it, also one that then finds another launcher running.
  SetErrorMode(SEM_FAILCRITICALERRORS);
  if (alone != Instance::kAlone) {
    ShowError(instance, IDS_ALREADY_RUNNING);
    TellWhyNotStarting(alone, otherPid);
    ReleaseInstance(instanceLock);
    return alone == Instance::kLockFailed ? launcher::kExitSoftware : launcher::kExitOk;
  }
  if (!InitLauncher(instance)) {
    ReleaseInstance(instanceLock);
    return launcher::exitCode;
  }
  // No window: a silent end, but not a successful one.
  HWND window = CreateMainWindow();
  if (window == nullptr) {
    launcher::LauncherError("no-window", "the main window cannot be made; not starting");
    ReleaseInstance(instanceLock);
    return launcher::kExitSoftware;
  }
  SetTimer(window, kPollTimerId, kPollTimerPeriodMs, nullptr);
  launcher::pollTimerStarted = GetTickCount();
  // The first cycle runs as soon as the loop starts, not after a poll period.
  PostMessageA(window, WM_LAUNCHER_CYCLE, 0, 0);
  // A service manager waits for this before it counts the launcher as started.
  ServiceNotifyReady();
  // Until the quit message that the destroy handling posts.
  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  ReleaseInstance(instanceLock);
  return launcher::exitCode;
}

// Everything the running launcher needs before its window: the configuration, the lock
// on its environment, the primary cache's path and object, and the agent slot table;
// then the module instance is kept for the messages. False (after the message) when a
// step fails; what earlier steps made is released again.
bool InitLauncher(HINSTANCE instance) {
  launcher::exitCode = launcher::kExitOk;
  if (!LoadConfiguration()) {
    ShowError(instance, IDS_NO_CONFIGURATION);
    launcher::TellHeldNotices();
    launcher::exitCode = launcher::kExitConfig;
    return false;
  }
  // One launcher per environment, known only now that the local data directory is.
  unsigned long holder = 0;
  switch (LockEnvironment(launcher::localDataDir, &holder)) {
    case EnvironmentLock::kTaken:
      break;
    case EnvironmentLock::kHeldByOther:
      ShowError(instance, IDS_ALREADY_RUNNING);
      if (holder != 0)
        launcher::LauncherNotice("already-running", "already running as pid %lu on this environment (%.300s)",
                                 holder, launcher::localDataDir);
      else
        launcher::LauncherNotice("already-running", "already running on this environment (%.300s)",
                                 launcher::localDataDir);
      return false;
    case EnvironmentLock::kUnavailable:
      launcher::exitCode = launcher::kExitSoftware;
      return false;
  }
  // The cache's path: LoadConfiguration made sure that the name fits.
  char cachePath[BASE_PATH_BUFFER];
  std::memset(cachePath, 0, sizeof cachePath);
  std::memcpy(cachePath, launcher::localDataDir, std::strlen(launcher::localDataDir));
  PathAppend(cachePath, kPrimaryCacheName);
  launcher::primaryCache = new (std::nothrow) PrimaryCache(cachePath);
  if (launcher::primaryCache == nullptr) {
    ShowError(instance, IDS_OUT_OF_MEMORY);
    launcher::exitCode = launcher::kExitSoftware;
    return false;
  }
  // The slot table's capacity is the value loaded now; later refreshes do not change it.
  launcher::agentSlotTable = new (std::nothrow) AgentSlotTable(launcher::settings.MaxServerAgents);
  if (launcher::agentSlotTable == nullptr || launcher::agentSlotTable->GetStatus() != 0) {
    delete launcher::agentSlotTable;
    launcher::agentSlotTable = nullptr;
    delete launcher::primaryCache;
    launcher::primaryCache = nullptr;
    ShowError(instance, IDS_OUT_OF_MEMORY);
    launcher::exitCode = launcher::kExitSoftware;
    return false;
  }
  launcher::moduleInstance = instance;
  // From now on the launcher runs on this environment: the status file says so.
  StartStatusFile();
  return true;
}

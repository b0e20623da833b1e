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
bool AnotherLauncherRuns(HANDLE* instanceLock) {
  *instanceLock = CreateMutexA(nullptr, FALSE, kLauncherClassName);
  bool running = false;
  if (*instanceLock == nullptr) {
    launcher::LauncherNotice("instance-lock", "the single-instance lock cannot be made; not starting");
    running = true;
  } else if (GetLastError() == ERROR_ALREADY_EXISTS) {
    running = true;
  }
  if (FindWindowA(kLauncherClassName, nullptr) != nullptr) running = true;
  return running;
}

void ReleaseInstance(HANDLE instanceLock) {
  ReleaseEnvironment();
  if (instanceLock != nullptr) CloseHandle(instanceLock);
}

}  // namespace

// The launcher's run: refuse to start beside a running launcher; set the error mode;
// initialise; make the main window; start the poll timer and ask for the first cycle;
// then answer messages until the destroy handling posts the quit message, and release
// the single-instance lock.
int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  HANDLE instanceLock = nullptr;
  bool running = AnotherLauncherRuns(&instanceLock);
  // Every instance sets it, also one that then finds another launcher running.
  SetErrorMode(SEM_FAILCRITICALERRORS);
  if (running) {
    ShowError(instance, IDS_ALREADY_RUNNING);
    ReleaseInstance(instanceLock);
    return 0;
  }
  if (!InitLauncher(instance)) {
    ReleaseInstance(instanceLock);
    return 0;
  }
  // No window: a silent end.
  HWND window = CreateMainWindow();
  if (window == nullptr) {
    ReleaseInstance(instanceLock);
    return 0;
  }
  SetTimer(window, kPollTimerId, kPollTimerPeriodMs, nullptr);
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
  return 0;
}

// Everything the running launcher needs before its window: the configuration, the lock
// on its environment, the primary cache's path and object, and the agent slot table;
// then the module instance is kept for the messages. False (after the message) when a
// step fails; what earlier steps made is released again.
bool InitLauncher(HINSTANCE instance) {
  if (!LoadConfiguration()) {
    ShowError(instance, IDS_NO_CONFIGURATION);
    return false;
  }
  // One launcher per environment, known only now that the local data directory is.
  switch (LockEnvironment(launcher::localDataDir)) {
    case EnvironmentLock::kTaken:
      break;
    case EnvironmentLock::kHeldByOther:
      ShowError(instance, IDS_ALREADY_RUNNING);
      return false;
    case EnvironmentLock::kUnavailable:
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
    return false;
  }
  launcher::moduleInstance = instance;
  return true;
}

// window_procedure.cpp: WndProc, where every decision of the running launcher is taken
// (the poll countdown, the cycle request, the icon, the close and Exit requests, the
// log-off query), and ShutdownLauncher, which releases what the start-up made.
#include <cstdio>

#include "agent_slot_table.h"
#include "config.h"
#include "dispatch.h"
#include "launcher_state.h"
#include "net.h"
#include "primary_cache.h"
#include "resources.h"
#include "service.h"
#include "shell.h"
#include "util.h"

namespace {

constexpr uint16_t kNoticeFlag = 0;

bool shutdownDone = false;
bool stoppingTold = false;

// The service manager hears once that the orderly stop has begun: when the wish to exit
// is recorded, or when a one-shot run ends.
void TellStopping() {
  if (stoppingTold) return;
  stoppingTold = true;
  ServiceNotifyStopping();
}

// After every cycle, the service manager's status line says what it did.
void TellCycleStatus() {
  if (!ServiceManaged()) return;
  uint8_t now[6] = {};
  NetGetDateTime(0, now);
  const launcher::CycleReport& cycle = launcher::lastCycle;
  char text[256];
  if (!cycle.queueOpened) {
    std::snprintf(text, sizeof text,
                  "last cycle %04u-%02u-%02u %02u:%02u:%02u: the distribution database did not open",
                  1900u + now[0], now[1], now[2], now[3], now[4], now[5]);
  } else {
    std::snprintf(text, sizeof text,
                  "last cycle %04u-%02u-%02u %02u:%02u:%02u: %u sites, %u agents started, "
                  "%u launch failures, %u items merged, %u pruned",
                  1900u + now[0], now[1], now[2], now[3], now[4], now[5], cycle.sites,
                  cycle.agentsStarted, cycle.launchFailures, cycle.itemsMerged, cycle.itemsPruned);
  }
  ServiceNotifyStatus(text);
}

// Close and Exit requests: the notice, every time; the wish to exit is recorded only
// once the operator has closed it.
void ShowShutdownNotice() { ShowResourceMessage(launcher::moduleInstance, kNoticeFlag, IDS_TITLE, IDS_SHUTDOWN_NOTICE); }

// During a cycle, after the shutdown notice: what the stop waits for.
void TellWhatTheStopWaitsFor() {
  if (launcher::cycleActive && launcher::agentSlotTable != nullptr) launcher::agentSlotTable->TellWaiting();
}

// WM_CLOSE.
void OnCloseRequest(HWND window) {
  // 1.
  ShowShutdownNotice();
  TellWhatTheStopWaitsFor();
  // 2.
  launcher::shutdownRequested = 1;
  TellStopping();
  // 3. During a cycle the cycle-request handler ends the run once the cycle returns.
  if (!launcher::cycleActive) DestroyWindow(window);
}

// WM_COMMAND with IDM_EXIT.
void OnExitRequest(HWND window) {
  // 1.
  ShowShutdownNotice();
  TellWhatTheStopWaitsFor();
  // 2.
  launcher::shutdownRequested = 1;
  TellStopping();
  // 3. The destroy handling at once; the window goes with the process.
  if (!launcher::cycleActive) SendMessageA(window, WM_DESTROY, 0, 0);
}

// WM_TIMER: the poll countdown, in handled ticks of 30 seconds.
void OnPollTick(HWND window) {
  // 1.
  if (launcher::elapsedSeconds != 0 &&
      launcher::elapsedSeconds / 60 >= static_cast<uint32_t>(launcher::settings.wPollDelay)) {
    // 1.1 The whole cycle runs inside this call.
    if (!launcher::cycleActive) SendMessageA(window, WM_LAUNCHER_CYCLE, 0, 0);
    // 1.2 The next period is counted from the end of the cycle.
    launcher::elapsedSeconds = 0;
  } else {
    // 2.
    launcher::elapsedSeconds += kPollTickSeconds;
  }
}

// WM_LAUNCHER_CYCLE.
void OnCycleRequest(HWND window) {
  // 1. After a close or Exit request: no refresh, no cycle.
  if (launcher::shutdownRequested) return;
  // A request nested in an earlier one (inside its message 1008) starts nothing.
  if (launcher::cycleRequestActive) return;
  launcher::cycleRequestActive = 1;
  // 2. A failed refresh keeps the last good values, whatever it left in the record.
  const LauncherSettings lastGood = launcher::settings;
  launcher::settingsRefreshFailed = launcher::settingsStore.Refresh() != kStatusOk;
  if (launcher::settingsRefreshFailed) {
    launcher::settings = lastGood;
    launcher::LauncherNotice("refresh-failed",
                             "the settings could not be read again; running on the last good settings");
  }
  // 3. Returns when the cycle has ended, also when it ended early.
  RunDispatchCycle();
  launcher::cycleRequestActive = 0;
  TellCycleStatus();
  // 4. One-shot, or an exit asked for during the cycle.
  if (launcher::settings.Terminate != 0 || launcher::shutdownRequested) SendMessageA(window, WM_DESTROY, 0, 0);
}

// WM_DESTROY.
void OnDestroy(HWND window) {
  ShutdownLauncher(window);
  PostQuitMessage(0);
}

}  // namespace

extern "C" LRESULT CALLBACK WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_DESTROY:
      OnDestroy(window);
      return 0;
    case WM_CLOSE:
      OnCloseRequest(window);
      return 0;
    case WM_QUERYENDSESSION:
      // A log-off or shutdown would end the process in the middle of a cycle.
      return launcher::cycleActive ? 0 : 1;
    case WM_QUERYOPEN:
      // The minimized window is never opened.
      return 0;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDM_EXIT) OnExitRequest(window);
      return 0;
    case WM_TIMER:
      OnPollTick(window);
      return 0;
    case WM_LAUNCHER_CYCLE:
      OnCycleRequest(window);
      return 0;
    case WM_LAUNCHER_TRAY:
      if (lParam == WM_RBUTTONDOWN) ShowIconMenu(window);
      return 0;
    default:
      return DefWindowProcA(window, message, wParam, lParam);
  }
}

void ShutdownLauncher(HWND window) {
  // The Exit command and the cycle-request handler reach here without destroying the
  // window, so the destroy handling can come again: it finds nothing left to do.
  if (shutdownDone) return;
  shutdownDone = true;
  TellStopping();
  // 1.
  KillTimer(window, kPollTimerId);
  // 2. Uses the PrimaryCache and AllowRoaming, both still in place.
  RunFinalCachePass();
  // 3. No cycle runs, so the table is empty.
  if (launcher::agentSlotTable != nullptr) {
    delete launcher::agentSlotTable;
    launcher::agentSlotTable = nullptr;
  }
  // 4.
  if (launcher::primaryCache != nullptr) {
    delete launcher::primaryCache;
    launcher::primaryCache = nullptr;
  }
  // 5.
  launcher::settingsStore.Close();
  // 6.
  NetCleanup(0);
  // 7. Last, so the icon goes when everything else has.
  SetNotificationIcon(window, NIM_DELETE, IDS_TITLE);
}

namespace launcher {
void ResetShell() {
  shutdownDone = false;
  stoppingTold = false;
}
}  // namespace launcher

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
// Set while the poll tick's own cycle request runs: the countdown starts again after it.
bool cycleFromPollTick = false;

// The service manager hears once that the orderly stop has begun: when the wish to exit
// is recorded, or when a one-shot run ends.
void TellStopping() {
  if (stoppingTold) return;
  stoppingTold = true;
  ServiceNotifyStopping();
  launcher::TellStatusChanged("stopping");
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

// After every cycle, the launcher's own line: what it did and when the next comes.
void TellCycleEnd(const uint8_t began[6], uint32_t tookMs) {
  char next[96];
  NoteNextCycle(-1);
  if (launcher::settings.Terminate != 0) {
    std::snprintf(next, sizeof next, "no next cycle (one-shot run)");
  } else if (launcher::shutdownRequested) {
    std::snprintf(next, sizeof next, "no next cycle (stopping)");
  } else {
    const uint32_t countdown = cycleFromPollTick ? 0 : launcher::elapsedSeconds;
    const uint32_t sinceTimer = GetTickCount() - launcher::pollTimerStarted;
    const uint32_t msToNextTick = kPollTimerPeriodMs - sinceTimer % kPollTimerPeriodMs;
    uint8_t now[6] = {};
    NetGetDateTime(0, now);
    const uint32_t seconds = SecondsToNextCycle(countdown, launcher::settings.wPollDelay, msToNextTick);
    DescribeNextCycle(now, seconds, next, sizeof next);
    NoteNextCycle(seconds);
  }
  TellCycleLine(began, tookMs, next);
}

// Close and Exit requests: the notice, every time; the wish to exit is recorded only
// once the operator has closed it.
void ShowShutdownNotice() { ShowResourceMessage(launcher::moduleInstance, kNoticeFlag, IDS_TITLE, IDS_SHUTDOWN_NOTICE); }

// During a cycle, after the shutdown notice: what the stop waits for.
void TellWhatTheStopWaitsFor() {
  if (launcher::cycleActive && launcher::agentSlotTable != nullptr) launcher::agentSlotTable->TellWaiting();
}

// WM_CLOSE: show the notice (and during a cycle what the stop waits for), record the
// wish to exit, and destroy the window unless a cycle runs (the cycle-request handler
// then ends the run once the cycle returns).
void OnCloseRequest(HWND window) {
  ShowShutdownNotice();
  TellWhatTheStopWaitsFor();
  launcher::shutdownRequested = 1;
  TellStopping();
  if (!launcher::cycleActive) DestroyWindow(window);
}

// WM_COMMAND with IDM_EXIT: show the notice, record the wish to exit, and unless a cycle
// runs, do the destroy handling at once (the window itself goes with the process).
void OnExitRequest(HWND window) {
  ShowShutdownNotice();
  TellWhatTheStopWaitsFor();
  launcher::shutdownRequested = 1;
  TellStopping();
  if (!launcher::cycleActive) SendMessageA(window, WM_DESTROY, 0, 0);
}

// WM_TIMER: the poll countdown, in handled ticks of 30 seconds. Once the poll period
// has passed, a cycle is requested and the count starts again; otherwise the tick is
// counted.
void OnPollTick(HWND window) {
  if (launcher::elapsedSeconds != 0 &&
      launcher::elapsedSeconds / 60 >= static_cast<uint32_t>(launcher::settings.wPollDelay)) {
    // The whole cycle runs inside this call.
    if (!launcher::cycleActive) {
      cycleFromPollTick = true;
      SendMessageA(window, WM_LAUNCHER_CYCLE, 0, 0);
      cycleFromPollTick = false;
    }
    // So the next period is counted from the end of the cycle.
    launcher::elapsedSeconds = 0;
  } else {
    launcher::elapsedSeconds += kPollTickSeconds;
  }
}

// WM_LAUNCHER_CYCLE: refresh the settings, run one dispatch cycle, report it, and end
// the run when it was a one-shot or an exit was asked for meanwhile.
void OnCycleRequest(HWND window) {
  // After a close or Exit request: no refresh, no cycle.
  if (launcher::shutdownRequested) return;
  // A request nested in an earlier one (inside its message 1008) starts nothing.
  if (launcher::cycleRequestActive) return;
  launcher::cycleRequestActive = 1;
  // A failed refresh keeps the last good values, whatever it left in the record.
  const LauncherSettings lastGood = launcher::settings;
  launcher::settingsRefreshFailed = launcher::settingsStore.Refresh() != kStatusOk;
  if (launcher::settingsRefreshFailed) {
    launcher::settings = lastGood;
    launcher::LauncherNotice("refresh-failed",
                             "the settings could not be read again; running on the last good settings");
  }
  // Returns when the cycle has ended, also when it ended early.
  uint8_t began[6] = {};
  NetGetDateTime(0, began);
  const DWORD startTick = GetTickCount();
  launcher::TellStatusChanged("cycle begun");
  RunDispatchCycle();
  launcher::cycleRequestActive = 0;
  TellCycleStatus();
  TellCycleEnd(began, GetTickCount() - startTick);
  launcher::TellStatusChanged("cycle ended");
  // One-shot, or an exit asked for during the cycle. A one-shot run whose cycle could
  // not do its work says so in its exit code.
  if (launcher::settings.Terminate != 0 && launcher::lastCycle.failedMessage != 0)
    launcher::exitCode = launcher::kExitTempFail;
  if (launcher::settings.Terminate != 0 || launcher::shutdownRequested) SendMessageA(window, WM_DESTROY, 0, 0);
}

// WM_LAUNCHER_CYCLE_NOW: a cycle asked for from outside.
void OnCycleNow(HWND window) {
  if (launcher::shutdownRequested) return;
  if (launcher::cycleActive || launcher::cycleRequestActive) {
    launcher::LauncherInfo("a cycle was asked for during a cycle; dropped");
    return;
  }
  launcher::LauncherInfo("a cycle was asked for; starting one now");
  SendMessageA(window, WM_LAUNCHER_CYCLE, 0, 0);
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
    case WM_LAUNCHER_CYCLE_NOW:
      OnCycleNow(window);
      return 0;
    case WM_LAUNCHER_TRAY:
      if (lParam == WM_RBUTTONDOWN) ShowIconMenu(window);
      return 0;
    default:
      return DefWindowProcA(window, message, wParam, lParam);
  }
}

// Releases what the start-up made, in this order: the poll timer; the final cache pass
// (which still needs the primary cache and AllowRoaming); the slot table (empty, since no
// cycle runs); the primary cache; the settings store; the network library; and last the
// notification icon, so that it goes when everything else has.
void ShutdownLauncher(HWND window) {
  // The Exit command and the cycle-request handler reach here without destroying the
  // window, so the destroy handling can come again: it finds nothing left to do.
  if (shutdownDone) return;
  shutdownDone = true;
  TellStopping();
  KillTimer(window, kPollTimerId);
  RunFinalCachePass();
  if (launcher::agentSlotTable != nullptr) {
    delete launcher::agentSlotTable;
    launcher::agentSlotTable = nullptr;
  }
  if (launcher::primaryCache != nullptr) {
    delete launcher::primaryCache;
    launcher::primaryCache = nullptr;
  }
  launcher::settingsStore.Close();
  NetCleanup(0);
  SetNotificationIcon(window, NIM_DELETE, IDS_TITLE);
}

namespace launcher {
void ResetShell() {
  shutdownDone = false;
  stoppingTold = false;
}
}  // namespace launcher

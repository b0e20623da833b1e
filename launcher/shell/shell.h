// shell.h: the launcher's shell: the start-up (WinMain, InitLauncher), the main window
// and its notification icon, the window procedure WndProc, which takes every decision
// of the running launcher, and the orderly shutdown.
//
// The process-wide state the shell works on lives in launcher_state.h; the settings
// store and the working paths in config.h.
//
// Decisions and mends:
// - Single instance without a race: the named lock "DistributionServerAgentLauncher"
//   (CreateMutexA) is taken before FindWindowA is asked, and held until WinMain returns,
//   so of two launchers started together exactly one passes; the other shows 1003 and
//   returns 0. A lock that cannot be made at all counts as taken (a notice says why):
//   the launcher never runs without knowing it is alone.
// - One launcher per environment: right after LoadConfiguration (the local data
//   directory is known only then) the launcher takes an exclusive lock on the file
//   "LAUNCHER.LCK" in its local data directory (a name outside "DISTDATA.*") and holds
//   it for the whole run. The window registry and the named lock are per user and per
//   runtime directory; this lock is not, so a second launcher on the same JBDB.DST and
//   DISTDATA.DAT, started by whatever user or service manager, shows 1003 and returns 0.
//   A lock file that cannot be made or locked at all refuses the start with a notice.
//   The file stays when the run ends (removing it would let two launchers lock two
//   files of one name); the lock, not the file, says that a launcher runs.
// - ShutdownLauncher runs at most once: the Exit command and the cycle-request handler
//   reach the destroy handling without destroying the window, so it can be reached
//   again; later calls do nothing.
// - A failed refresh keeps the settings of the last successful load or refresh (they
//   are restored, whatever the library left in the record) instead of writing the
//   defaults, which would turn a one-shot run into an endless one; a notice says so
//   once per run.
// - A cycle request while an earlier cycle request still runs (message 1008 is shown
//   before cycleActive is set, and the box pumps messages) starts nothing, through
//   cycleRequestActive, so that unanswered 1008 boxes never pile up. cycleActive keeps
//   its meaning for the close request, the log-off query and the cycle's exits.
// - Notices beyond the string table are "launcher: ..." lines on standard error
//   (LauncherNotice), told once per run and cause, never message boxes.
// - The exit code tells how the run went (launcher_state.h: kExitOk and the others): a
//   failure is never reported as success to a service manager or a script. A second
//   launcher exits 0 and names the running one in a notice after message 1003.
// - A cycle asked for from outside (WM_LAUNCHER_CYCLE_NOW) starts one at once when the
//   launcher is idle, through the cycle request, and leaves the poll countdown as it
//   stands (the next periodic cycle comes when it would have); one asked for during a
//   cycle is told and dropped.
#pragma once

#include <cstdint>

#include "launcher_state.h"
#include "win32.h"
#include "win32_export.h"

// Private messages of the main window, and the notification icon and its menu.
inline constexpr UINT WM_LAUNCHER_CYCLE = WM_USER + 1;  // 0x0401
inline constexpr UINT WM_LAUNCHER_TRAY = WM_USER + 2;   // 0x0402
// A cycle asked for from outside (on Linux: SIGUSR1), now rather than at the next poll.
inline constexpr UINT WM_LAUNCHER_CYCLE_NOW = WM_USER + 3;  // 0x0403
inline constexpr UINT NOTIFY_ICON_ID = 32517;           // 0x7F05
inline constexpr UINT IDM_EXIT = 56;

inline constexpr UINT_PTR kPollTimerId = 1;
inline constexpr UINT kPollTimerPeriodMs = kPollTickMilliseconds;
inline constexpr uint32_t kPollTickSeconds = 30;

// The file of the local data directory that one launcher per environment holds locked.
inline constexpr char kEnvironmentLockName[] = "LAUNCHER.LCK";

// The status file beside the environment lock: what the launcher runs with and what it
// is doing now, for `distctl status`. One JSON object (format 1), replaced whole (by
// rename) after each change: "started", "cycle begun", "agent started", "agent ended",
// "cycle ended", "stopping". Its members: format, pid, started_at, written_at, change
// (the last one), stopping (true from the wish to exit on), settings (settings_file,
// database, local_data_dir, site_key, wPollDelay, MAXSERVERAGENTS, AllowRoaming,
// TERMINATE, JobTimeLimit), cycle (null while idle; else since and agents, each with
// server, pid and since, from the slot table), next_cycle_at (null during a cycle, a
// one-shot run's end or the stop), last_cycles (up to 10, the newest first: at, took_s,
// database_opened, sites, agents_started, launch_failures, items_merged, pruned,
// failed_message, the number of the message that ended the cycle early or null). Times
// are local, "YYYY-MM-DD HH:MM:SS". The file is left when the run ends: a reader judges
// by the lock whether a launcher runs.
inline constexpr char kStatusFileName[] = "LAUNCHER.STATUS";
// Installs the writer of the status file (launcher::statusWriter) and writes "started".
void StartStatusFile();
// When the next periodic cycle is due, in seconds from now (negative: none), for the
// status written at the end of a cycle.
void NoteNextCycle(int64_t secondsToNext);

// The line after every cycle, "launcher: cycle at <began>: <what it did>, took <s>;
// <next>" (next: when the next cycle comes, or why none comes), as information.
void TellCycleLine(const uint8_t began[6], uint32_t tookMs, const char* next);
// "next cycle at <now + seconds>", the date and time as NetGetDateTime gives them.
void DescribeNextCycle(const uint8_t now[6], uint32_t secondsToNext, char* out, size_t size);
// Seconds from now to the next periodic cycle. The poll timer ticks every 30 seconds
// at its own pace (msToNextTick: until its next tick); a tick requests a cycle when the
// countdown (the seconds counted since the last cycle, 0 right after one) is not 0 and
// holds pollDelayMinutes, and otherwise adds 30 seconds to it. So the next cycle comes
// at the first tick at which the countdown has reached the poll period (and at
// least 30 seconds): wPollDelay minutes plus one tick after a periodic cycle, one minute
// for wPollDelay 0.
uint32_t SecondsToNextCycle(uint32_t countdown, uint32_t pollDelayMinutes, uint32_t msToNextTick);

// True when the launcher can run; on false it has shown its message.
bool InitLauncher(HINSTANCE instance);

// The main window, or none when the class cannot be registered or the window made.
HWND CreateMainWindow();
// action NIM_ADD or NIM_DELETE; nothing at all without a notification area.
void SetNotificationIcon(HWND window, DWORD action, UINT tipStringId);
// The icon's popup menu with its one item, "E&xit", at the cursor.
void ShowIconMenu(HWND window);

extern "C" DIST_EXPORT LRESULT CALLBACK WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The orderly shutdown, in seven steps; runs at most once per run.
void ShutdownLauncher(HWND window);

namespace launcher {
// Makes ShutdownLauncher runnable again; for tests that run several launches in one
// process.
void ResetShell();
}  // namespace launcher

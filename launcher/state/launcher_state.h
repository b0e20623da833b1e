// launcher_state.h: the process-wide state of the launcher, in one place that every
// subsystem reads: the settings record, the working paths and the site key, the two
// long-lived objects of the run, the flags of the poll countdown and the cycle, and the
// module instance. All of it is zero, empty or none when the process starts.
//
// Who writes what:
//   settings                  the settings store (bound at start-up, refreshed before
//                             every cycle)
//   databasePath, localDataDir, siteKey
//                             LoadConfiguration, once, at start-up
//   primaryCache, agentSlotTable
//                             InitLauncher creates them, ShutdownLauncher deletes them
//   elapsedSeconds            the timer handler only
//   cycleActive               RunDispatchCycle (set once the queue has opened, cleared at
//                             the cycle's very end)
//   cycleRequestActive        the cycle-request handler, for the whole of a cycle
//                             request (also while message 1008 is shown, before
//                             cycleActive is set), so that no second cycle nests in it
//   shutdownRequested         the close and Exit handlers; never cleared
//   settingsRefreshFailed     the cycle-request handler, after each refresh
//   moduleInstance            InitLauncher, as its last step
//   queueHandle               the cycle and the final pass, from the queue's opening to
//                             its closing
//
// Notices: what the launcher tells beyond its message boxes (a slot count of 0 taken as
// 1, damage kept aside, a failed query, a failed refresh) is one line on standard error,
// "launcher: " and the notice, told once per run and cause. LauncherNotice does that.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base.h"
#include "win32.h"

class PrimaryCache;
class AgentSlotTable;

// The four settings the launcher runs by, without gaps, at the offsets that the
// settings store hands to the configuration library (0, 2, 4, 8).
struct LauncherSettings {
  uint16_t wPollDelay;       // minutes between cycles, default 15
  uint16_t MaxServerAgents;  // most agents at once, default 20; read once at start-up
  int32_t AllowRoaming;      // items match across queues, default 1
  int32_t Terminate;         // end the run after the first cycle, default 0
};
static_assert(offsetof(LauncherSettings, wPollDelay) == 0);
static_assert(offsetof(LauncherSettings, MaxServerAgents) == 2);
static_assert(offsetof(LauncherSettings, AllowRoaming) == 4);
static_assert(offsetof(LauncherSettings, Terminate) == 8);
static_assert(sizeof(LauncherSettings) == 12);

inline constexpr uint16_t kDefaultPollDelay = 15;
inline constexpr uint16_t kDefaultMaxServerAgents = 20;
inline constexpr int32_t kDefaultAllowRoaming = 1;
inline constexpr int32_t kDefaultTerminate = 0;

// The poll timer's tick: the countdown counts cycles in ticks of 30 s.
inline constexpr uint32_t kPollTickMilliseconds = 30000;

// The own operations' statuses.
inline constexpr uint16_t kStatusOk = 0;
inline constexpr uint16_t kStatusFailed = 0xFFFF;

// The site key: at most 7 characters and the terminator.
inline constexpr size_t kSiteKeyBuffer = 8;

namespace launcher {

extern LauncherSettings settings;
extern char databasePath[BASE_PATH_BUFFER];
extern char localDataDir[BASE_PATH_BUFFER];
extern char siteKey[kSiteKeyBuffer];

extern PrimaryCache* primaryCache;
extern AgentSlotTable* agentSlotTable;

extern uint32_t elapsedSeconds;
extern uint32_t pollTimerStarted;  // GetTickCount when the poll timer was set
extern int32_t cycleActive;
extern int32_t cycleRequestActive;
extern int32_t shutdownRequested;
// The settings refresh before the current cycle failed (the last good values are used).
extern int32_t settingsRefreshFailed;

extern HINSTANCE moduleInstance;
extern uintptr_t queueHandle;

// What the last cycle did, for the service manager's status line and for tests.
struct CycleReport {
  int32_t queueOpened = 0;      // the distribution database opened (else nothing ran)
  uint32_t sites = 0;           // sites walked
  uint32_t agentsStarted = 0;   // agents whose process was created
  uint32_t launchFailures = 0;  // message 1006
  uint32_t itemsMerged = 0;     // items taken from secondaries into the primary
  uint32_t itemsPruned = 0;     // items removed from the primary by the prune
  uint32_t failedMessage = 0;   // the message that ended the cycle early (1005, 1008, 1009), or 0
};
extern CycleReport lastCycle;

// The launcher's exit codes (those of BSD's sysexits.h, which service managers and
// scripts know): 0 for a run that ended in order, for a second launcher that found the
// first running, and for a run whose jobs or agents failed (their outcome is in the
// queue); 78 when the configuration refused the start (message 1004); 70 when the
// launcher could not make what it needs (message 1007, no window, a lock that cannot be
// made); 75 when a one-shot run's cycle failed (messages 1005, 1008, 1009), so that a
// later try may succeed.
inline constexpr int kExitOk = 0;
inline constexpr int kExitSoftware = 70;
inline constexpr int kExitTempFail = 75;
inline constexpr int kExitConfig = 78;
extern int exitCode;

// The priorities of the launcher's lines (syslog's numbers). Where standard error is the
// journal, each line carries its priority ("<3>launcher: ..."), so that `journalctl -p
// err` finds the failures; elsewhere the lines are written as they are.
inline constexpr int kPriorityError = 3;
inline constexpr int kPriorityWarning = 4;
inline constexpr int kPriorityInfo = 6;

// Tells a notice once per run and cause: "launcher: <text>" on standard error, as a
// warning. The cause is a short key ("slots-zero", "damage:<path>"); a later call with
// the same key is silent until ForgetNotice(key). Returns true when the line was written.
bool LauncherNotice(const char* cause, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The same for a failure: a refused start, a step that failed.
bool LauncherError(const char* cause, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The same for the cause of a message box that is about to be shown: the line is kept
// and told by TellHeldNotices, right after the box, so that it follows the message it
// explains. A held line that is never told is dropped by the next hold.
void HoldLauncherError(const char* cause, const char* format, ...) __attribute__((format(printf, 2, 3)));
void TellHeldNotices();

// A line told every time (the line after each cycle), as information.
void LauncherInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A cause that went away: the next notice of it is told again.
void ForgetNotice(const char* cause);

// Writes one whole line on standard error with its priority (the platform's part).
void WriteLauncherLine(int priority, const char* line);
// One line "launcher: <text>" on standard error, every time (for what is told again and
// again, such as what a wait waits for).
void LauncherLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The launcher's status file is rewritten after each change of what it is doing. The
// shell installs the writer (statusWriter); the parts that see a change tell it through
// TellStatusChanged with the change's name: "started", "cycle begun", "cycle ended",
// "stopping". Nothing happens while no writer is installed.
//
// An agent's start and end ("agent started", "agent ended") come in bursts while the
// walk refills freed slots, and every write of the file costs a rename in the cache's
// directory, on the path from a freed slot to the next agent. They are noted with
// NoteStatusChange and written once by FlushStatusChange, which both waits call before
// each of their pauses, when the burst is over: the file then shows every agent then
// running, with the last change noted. Any TellStatusChanged writes what is pending with
// it. So the file is at most one pause behind the slot table.
extern void (*statusWriter)(const char* change);
void TellStatusChanged(const char* change);
void NoteStatusChange(const char* change);
void FlushStatusChange();

// Forgets every cause told, and resets every value above to its start-of-process state.
// For tests that run several launches in one process.
void ResetLauncherState();

}  // namespace launcher

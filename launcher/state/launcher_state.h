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
};
extern CycleReport lastCycle;

// Tells a notice once per run and cause: "launcher: <text>" on standard error. The cause
// is a short key ("slots-zero", "damage:<path>"); a later call with the same key is
// silent. Returns true when the line was written.
bool LauncherNotice(const char* cause, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// One line "launcher: <text>" on standard error, every time (for what is told again and
// again, such as what a wait waits for).
void LauncherLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Forgets every cause told, and resets every value above to its start-of-process state.
// For tests that run several launches in one process.
void ResetLauncherState();

}  // namespace launcher

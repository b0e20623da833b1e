// launcher_state.cpp: the storage of the launcher's process-wide state and the notices.
#include "launcher_state.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace launcher {

LauncherSettings settings{};
char databasePath[BASE_PATH_BUFFER] = {};
char localDataDir[BASE_PATH_BUFFER] = {};
char siteKey[kSiteKeyBuffer] = {};

PrimaryCache* primaryCache = nullptr;
AgentSlotTable* agentSlotTable = nullptr;

uint32_t elapsedSeconds = 0;
uint32_t pollTimerStarted = 0;
int32_t cycleActive = 0;
int32_t cycleRequestActive = 0;
int32_t shutdownRequested = 0;
int32_t settingsRefreshFailed = 0;

HINSTANCE moduleInstance = nullptr;
uintptr_t queueHandle = 0;

CycleReport lastCycle{};
int exitCode = kExitOk;

namespace {
// A function-local static is built on first use, so a notice told while other files' statics are
// still being initialized already finds the set.
std::set<std::string>& ToldCauses() {
  static std::set<std::string> told;
  return told;
}
}  // namespace

namespace {

// A null cause skips the set, so the line is written on every call. Otherwise the insert is both
// test and record: the first "slots-zero" goes in and is told, the second finds it there and
// returns false before any formatting.
bool TellOnce(int priority, const char* cause, const char* format, va_list args) {
  if (cause != nullptr && !ToldCauses().insert(cause).second) return false;
  char text[1024];
  std::snprintf(text, sizeof text, "launcher: ");
  const size_t prefix = std::strlen(text);
  // The prefix takes 10 of the 1024 bytes, which leaves 1013 characters for the notice and one for
  // the terminator; a longer notice is cut.
  std::vsnprintf(text + prefix, sizeof text - prefix, format, args);
  WriteLauncherLine(priority, text);
  return true;
}

}  // namespace

bool LauncherNotice(const char* cause, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool told = TellOnce(kPriorityWarning, cause, format, args);
  va_end(args);
  return told;
}

bool LauncherError(const char* cause, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool told = TellOnce(kPriorityError, cause, format, args);
  va_end(args);
  return told;
}

namespace {
// The flag tells an empty slot from a held notice whose cause and text are both empty.
struct HeldNotice {
  std::string cause;
  std::string text;
  bool held = false;
};
HeldNotice& Held() {
  static HeldNotice held;
  return held;
}
}  // namespace

// The text is formatted now and kept as a copy, since the arguments may be gone when it is told. A
// null cause is stored as "".
void HoldLauncherError(const char* cause, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  Held() = {cause != nullptr ? cause : "", text, true};
}

// The slot is emptied before the line is told, so a second call tells nothing. An empty cause
// turns back into null and so bypasses the once-per-cause check.
void TellHeldNotices() {
  HeldNotice held = Held();
  Held() = {};
  // The held text goes through "%s" because a percent sign in it, as in a path, must not be read
  // as a format.
  if (held.held) LauncherError(held.cause.empty() ? nullptr : held.cause.c_str(), "%s", held.text.c_str());
}

void LauncherInfo(const char* format, ...) {
  va_list args;
  va_start(args, format);
  TellOnce(kPriorityInfo, nullptr, format, args);
  va_end(args);
}

// The null test matters because erase would build a std::string from the pointer.
void ForgetNotice(const char* cause) {
  if (cause != nullptr) ToldCauses().erase(cause);
}

void LauncherLine(const char* format, ...) {
  char text[4096] = "launcher: ";
  const size_t prefix = std::strlen(text);
  va_list args;
  va_start(args, format);
  std::vsnprintf(text + prefix, sizeof text - prefix, format, args);
  va_end(args);
  WriteLauncherLine(kPriorityInfo, text);
}

void (*statusWriter)(const char* change) = nullptr;

namespace {
// The last change noted and not yet written; a name that lives as long as the program.
const char* pendingStatusChange = nullptr;
}  // namespace

// Pending is cleared before the writer runs, so a change noted during the write stays pending for
// the next flush.
void TellStatusChanged(const char* change) {
  pendingStatusChange = nullptr;
  if (statusWriter != nullptr) statusWriter(change);
}

// Only the pointer is kept, so pass a string literal or other lasting text.
void NoteStatusChange(const char* change) {
  if (statusWriter != nullptr) pendingStatusChange = change;
}

void FlushStatusChange() {
  if (pendingStatusChange != nullptr) TellStatusChanged(pendingStatusChange);
}

// The two object pointers are dropped without a delete, so ShutdownLauncher must have run first or
// the objects leak.
void ResetLauncherState() {
  ToldCauses().clear();
  Held() = {};
  settings = {};
  std::memset(databasePath, 0, sizeof databasePath);
  std::memset(localDataDir, 0, sizeof localDataDir);
  std::memset(siteKey, 0, sizeof siteKey);
  primaryCache = nullptr;
  agentSlotTable = nullptr;
  elapsedSeconds = 0;
  pollTimerStarted = 0;
  cycleActive = 0;
  cycleRequestActive = 0;
  shutdownRequested = 0;
  settingsRefreshFailed = 0;
  moduleInstance = nullptr;
  queueHandle = 0;
  lastCycle = {};
  exitCode = kExitOk;
  statusWriter = nullptr;
  pendingStatusChange = nullptr;
}

}  // namespace launcher

// agent_slot_table.cpp: the slot table of running server agents: finding a free slot,
// storing a new agent's process handle, reaping ended agents and the cycle's final wait.
#include "agent_slot_table.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "dispatch_internal.h"
#include "launcher_state.h"
#include "sitedb.h"

static_assert(kAgentServerNameBuffer == SITEDB_MAX_SERVER_NAME + 1);

namespace {

// Both waits poll at this pace; the final one empties the message queue between polls.
constexpr DWORD kPollMilliseconds = 10;

// True when the agent behind the handle has ended, with its exit code. An agent that
// ended with exit code 259 reads as STILL_ACTIVE; only a wait with no time-out tells it
// from a running one. The agent may end between the two calls, so once the wait says it
// has, the code is read again: the first 259 may have been "still running". A handle
// whose exit code cannot be read counts as running.
bool AgentHasEnded(HANDLE process, DWORD* exitCode) {
  *exitCode = 0;
  if (!GetExitCodeProcess(process, exitCode)) return false;
  if (*exitCode != STILL_ACTIVE) return true;
  if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0) return false;
  if (!GetExitCodeProcess(process, exitCode)) *exitCode = STILL_ACTIVE;
  return true;
}

// The countdown's poll period: a cycle comes when a tick finds wPollDelay minutes
// counted, that is every wPollDelay * 2 + 1 ticks (every 2 for wPollDelay 0).
DWORD PollPeriodMilliseconds() {
  const DWORD delay = launcher::settings.wPollDelay;
  const DWORD ticks = delay == 0 ? 2 : delay * 2 + 1;
  return ticks * PollTickMilliseconds();
}

// "12 min" from a minute on, "40 s" below.
std::string RunTimeText(DWORD milliseconds) {
  const DWORD seconds = milliseconds / 1000;
  return seconds >= 60 ? std::to_string(seconds / 60) + " min" : std::to_string(seconds) + " s";
}

// Dispatches every message waiting in the thread's queue. A quit message is put back
// for the message loop that owns it, as a modal loop does, and ends this round.
void DispatchWaitingMessages() {
  MSG message;
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) {
      PostQuitMessage(static_cast<int>(message.wParam));
      return;
    }
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
}

}  // namespace

AgentSlotTable::AgentSlotTable(uint16_t requested) {
  uint16_t n = requested;
  if (n == 0) {
    n = 1;
    launcher::LauncherNotice("slots-zero", "MAXSERVERAGENTS is 0; one server agent runs at a time");
  }
  // A zero-initialised array: every slot starts empty.
  handles = new (std::nothrow) HANDLE[n]();
  records = new (std::nothrow) AgentSlotRecord[n]();
  status = handles != nullptr && records != nullptr ? kStatusOk : kStatusFailed;
  nextFree = 0;
  capacity = n;
}

AgentSlotTable::~AgentSlotTable() {
  delete[] handles;
  delete[] records;
}

bool AgentSlotTable::FindFree() {
  nextFree = capacity;
  if (handles == nullptr) return false;
  for (uint16_t i = 0; i < capacity; ++i) {
    if (handles[i] == nullptr) {
      nextFree = i;
      break;
    }
  }
  return nextFree != capacity;
}

void AgentSlotTable::Store(HANDLE process) { Store(process, "", GetProcessId(process)); }

void AgentSlotTable::Store(HANDLE process, const char* serverName, DWORD pid) {
  // nextFree equals capacity after a FindFree that found nothing: no slot to fill.
  if (handles == nullptr || records == nullptr || nextFree >= capacity) return;
  if (handles[nextFree] != nullptr) return;
  handles[nextFree] = process;
  AgentSlotRecord& record = records[nextFree];
  std::snprintf(record.serverName, sizeof record.serverName, "%s", serverName != nullptr ? serverName : "");
  record.pid = pid;
  record.startTick = GetTickCount();
}

void AgentSlotTable::Reap() {
  if (handles == nullptr) return;
  bool ended = false;
  for (uint16_t i = 0; i < capacity; ++i) {
    if (handles[i] == nullptr) continue;
    DWORD exitCode = 0;
    if (AgentHasEnded(handles[i], &exitCode)) {
      // An agent that failed is told, once per exit code: its own line on standard error
      // says why (it may have gone to a journal the operator does not read).
      if (exitCode != 0) {
        const std::string cause = "agent-exit:" + std::to_string(exitCode);
        launcher::LauncherNotice(cause.c_str(), "the agent for %s ended with exit code %lu", records[i].serverName,
                                 static_cast<unsigned long>(exitCode));
      }
      CloseHandle(handles[i]);
      handles[i] = nullptr;
      records[i] = AgentSlotRecord{};
      ended = true;
    }
  }
  // The status file shows the agents that still run, from the next pause on.
  if (ended) launcher::NoteStatusChange("agent ended");
}

void AgentSlotTable::WaitAll() {
  WaitNotice notice;
  for (;;) {
    Reap();
    if (Occupied() == 0) return;
    notice.Poll(*this);
    launcher::FlushStatusChange();
    Sleep(kPollMilliseconds);
    DispatchWaitingMessages();
  }
}

void AgentSlotTable::TellWaiting() const {
  const uint16_t running = Occupied();
  if (running == 0) return;
  const DWORD now = GetTickCount();
  std::string line = "waiting for " + std::to_string(running) + (running == 1 ? " agent: " : " agents: ");
  bool first = true;
  for (uint16_t i = 0; i < capacity; ++i) {
    const AgentSlotRecord* record = Record(i);
    if (record == nullptr) continue;
    if (!first) line += ", ";
    first = false;
    line += std::string(record->serverName) + " (pid " + std::to_string(record->pid) + ", " +
            RunTimeText(now - record->startTick) + ")";
  }
  launcher::LauncherLine("%s", line.c_str());
}

AgentSlotTable::WaitNotice::WaitNotice() : start_(GetTickCount()), lastTold_(start_) {}

void AgentSlotTable::WaitNotice::Poll(const AgentSlotTable& table) {
  const DWORD period = PollPeriodMilliseconds();
  const DWORD now = GetTickCount();
  if (now - (told_ ? lastTold_ : start_) <= period) return;
  told_ = true;
  lastTold_ = now;
  table.TellWaiting();
}

uint16_t AgentSlotTable::Occupied() const {
  if (handles == nullptr) return 0;
  uint16_t count = 0;
  for (uint16_t i = 0; i < capacity; ++i)
    if (handles[i] != nullptr) ++count;
  return count;
}

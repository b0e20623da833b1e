// agent_slot_table.cpp: the slot table of running server agents: finding a free slot,
// storing a new agent's process handle, reaping ended agents and the cycle's final wait.
#include "agent_slot_table.h"

#include <new>

#include "launcher_state.h"

namespace {

// Both waits poll at this pace; the final one empties the message queue between polls.
constexpr DWORD kPollMilliseconds = 10;

// True when the agent behind the handle has ended. An agent that ended with exit code
// 259 reads as STILL_ACTIVE; only a wait with no time-out tells it from a running one.
// A handle whose exit code cannot be read counts as running.
bool AgentHasEnded(HANDLE process) {
  DWORD exitCode = 0;
  if (!GetExitCodeProcess(process, &exitCode)) return false;
  if (exitCode != STILL_ACTIVE) return true;
  return WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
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
  // 1. A zero-initialised array: every slot starts empty.
  handles = new (std::nothrow) HANDLE[n]();
  // 2.
  status = handles != nullptr ? kStatusOk : kStatusFailed;
  // 3.
  nextFree = 0;
  capacity = n;
}

AgentSlotTable::~AgentSlotTable() { delete[] handles; }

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

void AgentSlotTable::Store(HANDLE process) {
  // nextFree equals capacity after a FindFree that found nothing: no slot to fill.
  if (handles == nullptr || nextFree >= capacity) return;
  if (handles[nextFree] == nullptr) handles[nextFree] = process;
}

void AgentSlotTable::Reap() {
  if (handles == nullptr) return;
  for (uint16_t i = 0; i < capacity; ++i) {
    if (handles[i] == nullptr) continue;
    if (AgentHasEnded(handles[i])) {
      CloseHandle(handles[i]);
      handles[i] = nullptr;
    }
  }
}

void AgentSlotTable::WaitAll() {
  for (;;) {
    Reap();
    if (Occupied() == 0) return;
    Sleep(kPollMilliseconds);
    DispatchWaitingMessages();
  }
}

uint16_t AgentSlotTable::Occupied() const {
  if (handles == nullptr) return 0;
  uint16_t count = 0;
  for (uint16_t i = 0; i < capacity; ++i)
    if (handles[i] != nullptr) ++count;
  return count;
}

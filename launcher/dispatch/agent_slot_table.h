// agent_slot_table.h: the one table of running server agents: a fixed number of slots
// for process handles, sized at start-up from MaxServerAgents and never resized.
//
// Decisions:
// - A capacity of 0 is taken as 1 and told once per run on standard error ("launcher:
//   MAXSERVERAGENTS is 0; ..."): a table without slots never has a free one, and the
//   cycle's wait for a slot would never end.
// - The array is `new (std::nothrow) HANDLE[n]()`, zero-initialised; when it cannot be
//   had, status is 0xFFFF, capacity and nextFree are set as usual, FindFree answers
//   false and Store, Reap and WaitAll do nothing.
// - An agent has ended when its exit code is not STILL_ACTIVE (259), or when it is 259
//   and a wait with no time-out (WaitForSingleObject(h, 0)) finds the process signalled:
//   an agent may really end with 259 (on Linux only through TerminateProcess(h, 259),
//   since an exit status has 8 bits), and it must not hold its slot for ever. A handle
//   whose exit code cannot be read stays in its slot, unreported.
// - Store after a FindFree that found no slot (nextFree == capacity) does nothing.
// - Beside each handle the table keeps a record of the agent: its server name, pid and
//   start time (GetTickCount), for the lines that tell what a wait waits for (and the
//   launcher's status). Store without a server name records an empty one.
// - Reap tells an agent that ended with an exit code other than 0, once per run and
//   code: "launcher: the agent for SRV1 ended with exit code 1" (the first server that
//   ended with that code is named).
// - The cycle's two waits (for a free slot, and WaitAll) tell what they wait for once
//   they have lasted longer than one poll period, then once per poll period: "launcher:
//   waiting for N agents: SRV1 (pid 1234, 12 min), ...". The poll period is the
//   countdown's, (wPollDelay * 2 + 1) ticks of 30 s (2 ticks for wPollDelay 0), each tick
//   as long as SetTimer really makes it (W32_TimerPeriod, so a test's timer divisor
//   shortens it too).
// - WaitAll dispatches every waiting message between its 10 ms polls, except a quit
//   message: that one is posted again for the message loop it belongs to, as a modal
//   loop of the platform does, so that a nested wait never swallows the end of the run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win32.h"

// A server name of the site database, at most 255 characters, and its terminator.
inline constexpr size_t kAgentServerNameBuffer = 256;

// What the table knows of a running agent.
struct AgentSlotRecord {
  char serverName[kAgentServerNameBuffer];
  DWORD pid;
  DWORD startTick;  // GetTickCount at its start
};

class AgentSlotTable {
 public:
  // A wait of the cycle that tells what it waits for, once it has lasted longer than one
  // poll period and then once per poll period. Poll it at every round of the wait.
  class WaitNotice {
   public:
    WaitNotice();
    void Poll(const AgentSlotTable& table);

   private:
    DWORD start_;
    DWORD lastTold_;
    bool told_ = false;
  };

  // Obtains a zero-initialised array of `capacity` handles; status 0xFFFF when there is
  // no memory for it. A capacity of 0 is taken as 1, with a notice (a table without
  // slots would never have a free one, and the cycle would wait for ever).
  explicit AgentSlotTable(uint16_t capacity);
  // Releases the array; closes no handle (the table is empty whenever it is deleted).
  ~AgentSlotTable();
  AgentSlotTable(const AgentSlotTable&) = delete;
  AgentSlotTable& operator=(const AgentSlotTable&) = delete;

  uint16_t GetStatus() const { return status; }
  // Chooses the lowest empty slot (nextFree); false when every slot is taken.
  bool FindFree();
  // Puts the handle into the slot that the last FindFree chose, if it is empty, with
  // the agent's record.
  void Store(HANDLE process);
  void Store(HANDLE process, const char* serverName, DWORD pid);
  // Closes and empties the slot of every agent that has ended.
  void Reap();
  // Reaps, every 10 ms, dispatching the thread's messages between, until no agent runs.
  void WaitAll();

  // For tests and the cycle's report.
  uint16_t Capacity() const { return capacity; }
  uint16_t NextFree() const { return nextFree; }
  uint16_t Occupied() const;
  HANDLE Slot(uint16_t index) const { return index < capacity && handles ? handles[index] : nullptr; }
  // The record of an occupied slot; null for an empty one.
  const AgentSlotRecord* Record(uint16_t index) const {
    return Slot(index) != nullptr && records != nullptr ? &records[index] : nullptr;
  }
  // "launcher: waiting for N agents: SRV1 (pid 1234, 12 min), ..." on standard error;
  // nothing when no agent runs.
  void TellWaiting() const;

 private:
  HANDLE* handles = nullptr;
  AgentSlotRecord* records = nullptr;  // beside handles, the same capacity
  uint16_t nextFree = 0;
  uint16_t capacity = 0;
  uint16_t status = 0;
};

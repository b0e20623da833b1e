// agent_slot_table.h: the one table of running server agents: a fixed number of slots
// for process handles, sized at start-up from MaxServerAgents and never resized.
#pragma once

#include <cstdint>

#include "win32.h"

class AgentSlotTable {
 public:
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
  // Puts the handle into the slot that the last FindFree chose, if it is empty.
  void Store(HANDLE process);
  // Closes and empties the slot of every agent that has ended.
  void Reap();
  // Reaps, every 10 ms, dispatching the thread's messages between, until no agent runs.
  void WaitAll();

  // For tests and the cycle's report.
  uint16_t Capacity() const { return capacity; }
  uint16_t NextFree() const { return nextFree; }
  uint16_t Occupied() const;
  HANDLE Slot(uint16_t index) const { return index < capacity && handles ? handles[index] : nullptr; }

 private:
  HANDLE* handles = nullptr;
  uint16_t nextFree = 0;
  uint16_t capacity = 0;
  uint16_t status = 0;
};

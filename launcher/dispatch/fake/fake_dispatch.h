// fake_dispatch.h: the recording fake of the dispatch (dispatch.h) and of the agent
// slot table (agent_slot_table.h), linked in their place by the shell's tests. Every
// call writes one entry into the call log (call_log.h):
//   "RunDispatchCycle"   "RunFinalCachePass"   "LaunchServerAgent(<server>)"
//   "AgentSlotTable(<capacity>)"   "~AgentSlotTable"   "AgentSlotTable::FindFree"
//   "AgentSlotTable::Store"   "AgentSlotTable::Reap"   "AgentSlotTable::WaitAll"
//
// RunDispatchCycle behaves as the real cycle does towards the shell's flags: when the
// script says the queue opens it sets launcher::cycleActive, runs the script's
// duringCycle hook and clears the flag again; when the queue does not open it shows
// message 1008 with databasePath (through ShowResourceMessage, so that a message-box
// hook can play the operator and pump messages), runs the hook while the box is shown
// and leaves cycleActive untouched. Each cycle's hook may post or send window messages
// and read the flags.
#pragma once

#include <cstdint>
#include <functional>

namespace fake_dispatch {

struct Script {
  bool queueOpens = true;
  std::function<void()> duringCycle;      // inside every cycle
  std::function<void()> duringFinalPass;  // inside RunFinalCachePass
  uint16_t slotTableStatus = 0;           // GetStatus of tables made from now on
};

Script& script();
// Cycles run so far, and slot tables alive now.
int& cycles();
int& liveTables();
void Reset();

}  // namespace fake_dispatch

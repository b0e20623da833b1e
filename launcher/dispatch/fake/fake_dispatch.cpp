// fake_dispatch.cpp: the recording fake of the dispatch and the slot table (see
// fake_dispatch.h).
#include "fake_dispatch.h"

#include <string>

#include "agent_slot_table.h"
#include "call_log.h"
#include "dispatch.h"
#include "launcher_state.h"
#include "resources.h"
#include "util.h"

namespace fake_dispatch {

Script& script() {
  static Script s;
  return s;
}

int& cycles() {
  static int count = 0;
  return count;
}

int& liveTables() {
  static int live = 0;
  return live;
}

void Reset() {
  script() = Script{};
  cycles() = 0;
  liveTables() = 0;
}

}  // namespace fake_dispatch

using test_support::LogCall;

void RunDispatchCycle() {
  LogCall("RunDispatchCycle");
  ++fake_dispatch::cycles();
  fake_dispatch::Script& s = fake_dispatch::script();
  // The report of the cycle, as the real one keeps it.
  launcher::lastCycle = {};
  if (!s.queueOpens) {
    launcher::lastCycle.failedMessage = IDS_NO_DISTRIBUTION_DB;
    ShowResourceMessage(launcher::moduleInstance, 1, IDS_TITLE, IDS_NO_DISTRIBUTION_DB, launcher::databasePath);
    if (s.duringCycle) s.duringCycle();
    return;
  }
  launcher::lastCycle.queueOpened = 1;
  launcher::cycleActive = 1;
  if (s.duringCycle) s.duringCycle();
  launcher::cycleActive = 0;
}

void RunFinalCachePass() {
  LogCall("RunFinalCachePass");
  if (fake_dispatch::script().duringFinalPass) fake_dispatch::script().duringFinalPass();
}

void LaunchServerAgent(const char* serverName) {
  LogCall(std::string("LaunchServerAgent(") + (serverName ? serverName : "null") + ")");
}

AgentSlotTable::AgentSlotTable(uint16_t requested) : capacity(requested) {
  status = fake_dispatch::script().slotTableStatus;
  ++fake_dispatch::liveTables();
  LogCall("AgentSlotTable(" + std::to_string(requested) + ")");
}

AgentSlotTable::~AgentSlotTable() {
  --fake_dispatch::liveTables();
  LogCall("~AgentSlotTable");
}

bool AgentSlotTable::FindFree() {
  LogCall("AgentSlotTable::FindFree");
  return true;
}

void AgentSlotTable::Store(HANDLE) { LogCall("AgentSlotTable::Store"); }
void AgentSlotTable::Store(HANDLE, const char*, DWORD) { LogCall("AgentSlotTable::Store"); }
void AgentSlotTable::TellWaiting() const { LogCall("AgentSlotTable::TellWaiting"); }
void AgentSlotTable::Reap() { LogCall("AgentSlotTable::Reap"); }
void AgentSlotTable::WaitAll() { LogCall("AgentSlotTable::WaitAll"); }
uint16_t AgentSlotTable::Occupied() const { return 0; }

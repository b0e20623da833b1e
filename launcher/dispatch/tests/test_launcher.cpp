// test_launcher.cpp: a launcher for the dispatch tests that must run from a directory
// of their own choosing (an agent missing, a directory with a blank, a long one): the
// tests copy it there, with or without the test agent, and read what it prints.
//
//   dispatch_test_launcher launch <capacity> <hex name>...
//       FindFree and LaunchServerAgent for each name, then WaitAll
//   dispatch_test_launcher cycle <databasePath> <siteKey> <capacity>
//       one RunDispatchCycle on the real databases, with the recording fake cache
//
// Output lines: "box <text>" for every message box, "merge occupied=<n>" inside every
// merge, "occupied <n>" after each launch, "log <entry>" for the fake cache's calls,
// "report <sites> <started> <failures>" (lastCycle), "capacity-error" when FindFree
// finds no slot.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent_slot_table.h"
#include "call_log.h"
#include "dispatch.h"
#include "dispatch_test_support.h"
#include "fake_primary_cache.h"
#include "launcher_state.h"
#include "primary_cache.h"
#include "win32_linux.h"

namespace {

int PrintBox(void*, HWND, LPCSTR text, LPCSTR, UINT) {
  std::printf("box %s\n", text);
  std::fflush(stdout);
  return IDOK;
}

void PrintMerge(uint32_t) {
  std::printf("merge occupied=%u\n", static_cast<unsigned>(launcher::agentSlotTable->Occupied()));
}

int Launch(int argc, char** argv) {
  launcher::agentSlotTable = new AgentSlotTable(static_cast<uint16_t>(std::atoi(argv[2])));
  for (int i = 3; i < argc; ++i) {
    if (!launcher::agentSlotTable->FindFree()) {
      std::printf("capacity-error\n");
      return 1;
    }
    const std::string name = dispatch_test::Unhex(argv[i]);
    LaunchServerAgent(name.c_str());
    std::printf("occupied %u\n", static_cast<unsigned>(launcher::agentSlotTable->Occupied()));
  }
  launcher::agentSlotTable->WaitAll();
  delete launcher::agentSlotTable;
  return 0;
}

int Cycle(char** argv) {
  std::snprintf(launcher::databasePath, sizeof launcher::databasePath, "%s", argv[2]);
  std::snprintf(launcher::siteKey, sizeof launcher::siteKey, "%s", argv[3]);
  launcher::settings.AllowRoaming = 1;
  launcher::agentSlotTable = new AgentSlotTable(static_cast<uint16_t>(std::atoi(argv[4])));
  launcher::primaryCache = new PrimaryCache("DISTDATA.DAT");
  fake_cache::script().onMerge = &PrintMerge;
  test_support::ClearCallLog();
  RunDispatchCycle();
  for (const std::string& entry : test_support::CallLog()) std::printf("log %s\n", entry.c_str());
  std::printf("occupied %u\n", static_cast<unsigned>(launcher::agentSlotTable->Occupied()));
  std::printf("report %u %u %u\n", launcher::lastCycle.sites, launcher::lastCycle.agentsStarted,
              launcher::lastCycle.launchFailures);
  delete launcher::primaryCache;
  delete launcher::agentSlotTable;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  W32_SetMessageBoxHook(&PrintBox, nullptr);
  if (argc >= 3 && std::strcmp(argv[1], "launch") == 0) return Launch(argc, argv);
  if (argc == 5 && std::strcmp(argv[1], "cycle") == 0) return Cycle(argv);
  std::fprintf(stderr, "usage: %s launch <capacity> <hex name>... | cycle <db> <key> <capacity>\n", argv[0]);
  return 2;
}

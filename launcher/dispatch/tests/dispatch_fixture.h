// dispatch_fixture.h: the set-up of a test that runs the dispatch in this process: real
// queue and site databases in a temporary directory, the launcher's state pointing at
// them, the recording fake primary cache, a slot table, the operator who notes every
// message, and the test agent (beside this program as JBAGENT32.EXE) recording itself.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "agent_slot_table.h"
#include "call_log.h"
#include "dispatch.h"
#include "dispatch_test_support.h"
#include "fake_primary_cache.h"
#include "launcher_state.h"
#include "primary_cache.h"

namespace dispatch_test {

inline constexpr const char* kCaption = "Software Distribution Server Agent Launcher";
inline constexpr const char* kSiteKey = "SITE01";

class DispatchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    UseOwnRuntimeDirectory();
    launcher::ResetLauncherState();
    fake_cache::Reset();
    std::snprintf(launcher::databasePath, sizeof launcher::databasePath, "%s", env.databasePath().c_str());
    std::snprintf(launcher::siteKey, sizeof launcher::siteKey, "%s", kSiteKey);
    launcher::settings = {15, 20, 1, 0};
    launcher::primaryCache = new PrimaryCache((env.dir() + "/DISTDATA.DAT").c_str());
    MakeTable(20);
    test_support::ClearCallLog();
    setenv("DISPATCH_AGENT_RECORD", records.path().c_str(), 1);
    for (const char* name : {"DISPATCH_AGENT_RELEASE", "DISPATCH_AGENT_SLEEP_MS", "DISPATCH_AGENT_EXIT"})
      unsetenv(name);
  }

  void TearDown() override {
    // Every agent a test left running ends before the next test.
    if (launcher::agentSlotTable != nullptr) launcher::agentSlotTable->WaitAll();
    delete launcher::agentSlotTable;
    delete launcher::primaryCache;
    launcher::agentSlotTable = nullptr;
    launcher::primaryCache = nullptr;
    fake_cache::Reset();
    for (const char* name : {"DISPATCH_AGENT_RECORD", "DISPATCH_AGENT_RELEASE", "DISPATCH_AGENT_SLEEP_MS",
                             "DISPATCH_AGENT_EXIT"})
      unsetenv(name);
  }

  void MakeTable(uint16_t capacity) {
    delete launcher::agentSlotTable;
    launcher::agentSlotTable = new AgentSlotTable(capacity);
  }

  // The agent's path as the launcher forms it: this program's own directory.
  static std::string AgentPathBesideUs() {
    return std::filesystem::canonical(FixtureDir()).string() + "/JBAGENT32.EXE";
  }

  // The argv an agent gets for a server name.
  static std::vector<std::string> ExpectedArgv(const std::string& agentPath, const std::string& name) {
    return {agentPath, "/SERVERAGENT", "/SERVERNAME:" + name, "/TERMINATE"};
  }

  SiteEnvironment env;
  test_support::TempDir records;
  MessageRecorder messages;
};

}  // namespace dispatch_test

// settings_store_test.cpp: the settings half of the start-up against the recording fake
// of the configuration library: the exact call sequence, the table and sources handed
// over, every failure row, and closing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "call_log.h"
#include "config.h"
#include "config_test_support.h"
#include "fake_conf.h"
#include "launcher_state.h"

namespace {

using config_test::ConfigTest;
using config_test::wraps;
using test_support::CallLog;
using test_support::CallsStartingWith;

const char kKeyPath[] = "Software\\Brimvale\\TELVARO\\4.0\\Distribution";

TEST_F(ConfigTest, StartUpCallsTheLibraryInOrderWithExactArguments) {
  ASSERT_TRUE(LoadConfiguration());
  const std::vector<std::string> expected = {
      "ConfOpen(7,-1)",
      "ConfEnableKind1()",
      "ConfAddSource(3,1,6,0,null,1)",
      "MemBlockAlloc(2042," + std::to_string(5 * sizeof(void*)) + ")",
      "ConfMakeFieldPointers(0,2,4,8,FFFF,0)",
      "ConfReadSettings(3,0,table,0,block,0)",
      "MemBlockFree",
      // The first refresh: only source 1 is registered.
      "ConfRefresh(3)",
      "ConfEnableKind2()",
      "ConfAddSource(3,2,0,0,Distribution,1)",
      "ConfEnableKind4()",
      std::string("ConfAddSource(3,4,0,HKLM,") + kKeyPath + ",1)",
      // Sources 4 and 5 are registered while settingsFilePath is still empty.
      "ConfEnableKind3()",
      "ConfAddSource(3,3,4,file=\"\",Distribution,1)",
      "ConfAddSource(3,3,4,file=\"\",Directories,1)",
      "ConfGetSettingsFile()",
      // Read again with every source, so that MAXSERVERAGENTS of a file sizes the table.
      "ConfRefresh(3)",
      "ConfGetDatabaseDir()",
      "ConfGetLocalDir(1)",
      "ConfGetSiteKey()",
      "ConfGetAuxValue()",
      "NetStartup(1)",
      "NetAttach(0,0,0,/srv/telvaro/db)",
      "PathNeedsUNC(/srv/telvaro/db/JBDB.DST)",
  };
  EXPECT_EQ(CallLog(), expected);
  EXPECT_STREQ(launcher::settingsFilePath, "/etc/telvaro/TELVARO.INI");
  EXPECT_EQ(launcher::settingsStore.handle(), 3);
}

TEST_F(ConfigTest, TheTableAndTheSourcesStayInPlaceAndPointAtTheRecord) {
  ASSERT_TRUE(LoadConfiguration());
  const fake_conf::Record& r = fake_conf::record();
  ASSERT_EQ(r.rows.size(), 4u);
  struct Row {
    uint32_t type;
    const char* name;
    bool hasAlternate;
    uint32_t defaultValue;
    void* field;
  };
  const Row expected[] = {
      {6, "wPollDelay", false, 15, &launcher::settings.wPollDelay},
      {6, "MAXSERVERAGENTS", true, 20, &launcher::settings.MaxServerAgents},
      {3, "AllowRoaming", false, 1, &launcher::settings.AllowRoaming},
      {3, "TERMINATE", true, 0, &launcher::settings.Terminate},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(r.rows[i].type, expected[i].type);
    EXPECT_EQ(r.rows[i].section, "Agents");
    EXPECT_EQ(r.rows[i].name, expected[i].name);
    EXPECT_EQ(r.rows[i].alternateName.has_value(), expected[i].hasAlternate);
    // The alternate name is the same buffer as the value name.
    EXPECT_EQ(r.rows[i].alternateIsName, expected[i].hasAlternate);
    EXPECT_EQ(r.rows[i].defaultValue, expected[i].defaultValue);
    EXPECT_EQ(r.blockEntries[i], expected[i].field);
  }
  EXPECT_EQ(r.blockEntries[4], nullptr);  // the end mark's entry
  EXPECT_EQ(r.record, &launcher::settings);
  // The block handed to ConfReadSettings is the one released afterwards.
  EXPECT_EQ(r.readSettingsBlock, wraps().lastBlock);
  EXPECT_EQ(wraps().freedBlock, wraps().lastBlock);
  EXPECT_EQ(launcher::settingsTable[1].name, launcher::maxServerAgentsName);
  EXPECT_EQ(launcher::settingsTable[3].alternateName, launcher::terminateName);

  ASSERT_EQ(r.sources.size(), 5u);
  EXPECT_EQ(r.sources[0].firstValue, 0u);
  EXPECT_EQ(r.sources[0].secondValue, nullptr);
  EXPECT_EQ(r.sources[2].firstValue, CONF_HKEY_LOCAL_MACHINE);
  EXPECT_EQ(r.sources[2].firstValue, reinterpret_cast<uintptr_t>(HKEY_LOCAL_MACHINE));
  for (size_t i : {3u, 4u}) EXPECT_EQ(r.sources[i].firstValue, reinterpret_cast<uintptr_t>(launcher::settingsFilePath));
  // The library may keep these pointers for as long as the store is open.
  EXPECT_EQ(r.sources[3].secondValue, launcher::settingsSources[3].secondValue);
}

TEST_F(ConfigTest, TheRecordIsClearedAndThenFilledWithValuesOrDefaults) {
  launcher::settings = {99, 99, 7, 7};
  fake_conf::script().values.wPollDelay = 3;
  fake_conf::script().values.terminate = 1;
  ASSERT_TRUE(LoadConfiguration());
  EXPECT_EQ(launcher::settings.wPollDelay, 3);
  EXPECT_EQ(launcher::settings.MaxServerAgents, 20);
  EXPECT_EQ(launcher::settings.AllowRoaming, 1);
  EXPECT_EQ(launcher::settings.Terminate, 1);
}

// Every row of the settings half's failure table: the start-up fails, the calls after
// the failure are not made, and the store is open (to be closed at exit) or not.
TEST_F(ConfigTest, EachFailureOfTheSettingsHalfStopsTheStartUp) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string lastCall;  // the last entry of the log
    bool storeOpen;
  };
  const Case cases[] = {
      {"ConfOpen fails", [] { fake_conf::script().openStatus = 5; }, "ConfOpen(7,-1)", false},
      {"source 1 refused", [] { fake_conf::script().addSourceStatuses = {1}; }, "ConfAddSource(3,1,6,0,null,1)", true},
      {"no field pointer block", [] { wraps().failBlock = true; }, "MemBlockAlloc(2042," + std::to_string(5 * sizeof(void*)) + ")", true},
      {"ConfReadSettings fails", [] { fake_conf::script().readSettingsStatus = 9; }, "MemBlockFree", true},
      {"first refresh fails", [] { fake_conf::script().refreshStatuses = {1}; }, "ConfRefresh(3)", true},
      {"source 2 refused", [] { fake_conf::script().addSourceStatuses = {0, 1}; },
       "ConfAddSource(3,2,0,0,Distribution,1)", true},
      {"source 3 refused", [] { fake_conf::script().addSourceStatuses = {0, 0, 1}; },
       "ConfAddSource(3,4,0,HKLM,Software\\Brimvale\\TELVARO\\4.0\\Distribution,1)", true},
      {"source 4 refused", [] { fake_conf::script().addSourceStatuses = {0, 0, 0, 1}; },
       "ConfAddSource(3,3,4,file=\"\",Distribution,1)", true},
      {"source 5 refused", [] { fake_conf::script().addSourceStatuses = {0, 0, 0, 0, 1}; },
       "ConfAddSource(3,3,4,file=\"\",Directories,1)", true},
      {"no settings file", [] { fake_conf::script().settingsFile.reset(); }, "ConfGetSettingsFile()", true},
      {"settings file path of 261 characters", [] { fake_conf::script().settingsFile = "/" + std::string(260, 's'); },
       "ConfGetSettingsFile()", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange();
    EXPECT_FALSE(LoadConfiguration());
    ASSERT_FALSE(CallLog().empty());
    EXPECT_EQ(CallLog().back(), c.lastCall);
    EXPECT_EQ(launcher::settingsStore.handle() != -1, c.storeOpen);
    EXPECT_STREQ(launcher::settingsFilePath, "");
    // What the exit-time clean-up does: close an open store once, a closed one never.
    test_support::ClearCallLog();
    launcher::settingsStore.Close();
    launcher::settingsStore.Close();
    EXPECT_EQ(CallsStartingWith("ConfClose").size(), c.storeOpen ? 1u : 0u);
    EXPECT_EQ(CallsStartingWith("ConfShutdown").size(), c.storeOpen ? 1u : 0u);
  }
}

// The refresh with every source registered: a source that cannot be read refuses the
// start, as the first refresh does, with the settings file already known.
TEST_F(ConfigTest, TheRefreshWithEverySourceFailingStopsTheStartUp) {
  fake_conf::script().refreshStatuses = {0, 1};
  EXPECT_FALSE(LoadConfiguration());
  ASSERT_FALSE(CallLog().empty());
  EXPECT_EQ(CallLog().back(), "ConfRefresh(3)");
  EXPECT_EQ(CallsStartingWith("ConfRefresh").size(), 2u);
  EXPECT_TRUE(CallsStartingWith("ConfGetDatabaseDir").empty());
  EXPECT_NE(launcher::settingsStore.handle(), -1);
}

TEST_F(ConfigTest, ASettingsFilePathOf260CharactersIsTakenWhole) {
  const std::string path = "/" + std::string(259, 's');
  fake_conf::script().settingsFile = path;
  ASSERT_TRUE(LoadConfiguration());
  EXPECT_EQ(std::string(launcher::settingsFilePath), path);
}

TEST_F(ConfigTest, CloseTwiceClosesTheLibraryOnce) {
  ASSERT_TRUE(LoadConfiguration());
  test_support::ClearCallLog();
  launcher::settingsStore.Close();  // the shutdown
  launcher::settingsStore.Close();  // the exit-time clean-up
  const std::vector<std::string> expected = {"ConfClose(3)", "ConfShutdown()"};
  EXPECT_EQ(CallLog(), expected);
  EXPECT_EQ(launcher::settingsStore.handle(), -1);
}

// Runs after the launcher's clean-up (exit handlers run in reverse order of
// registration, and this one is registered before the store is opened).
void CheckClosedOnceAtExit() {
  const bool closed = launcher::settingsStore.handle() == -1 && CallsStartingWith("ConfClose(3)").size() == 1 &&
                      CallsStartingWith("ConfShutdown()").size() == 1;
  std::_Exit(closed ? 0 : 3);
}

// A start-up that fails after the store was opened leaves it to the exit-time clean-up,
// which must run while the library still stands.
TEST_F(ConfigTest, AStoreLeftOpenByAFailedStartIsClosedOnceAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, nothing registered yet
  EXPECT_EXIT(
      {
        std::atexit(CheckClosedOnceAtExit);
        fake_conf::script().siteKey.reset();
        if (LoadConfiguration()) std::_Exit(4);
        if (!CallsStartingWith("ConfClose").empty()) std::_Exit(5);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ConfigTest, OpenOnAnOpenStoreDoesNotOpenAgain) {
  ASSERT_EQ(launcher::settingsStore.Open(), kStatusOk);
  EXPECT_EQ(launcher::settingsStore.Open(), kStatusOk);
  EXPECT_EQ(CallsStartingWith("ConfOpen").size(), 1u);
  // AddSources on a closed store fails without a call.
  launcher::settingsStore.Close();
  test_support::ClearCallLog();
  EXPECT_EQ(launcher::settingsStore.AddSources(), kStatusFailed);
  EXPECT_TRUE(CallLog().empty());
}

TEST_F(ConfigTest, LoadWithoutARecordCallsNothing) {
  EXPECT_EQ(launcher::settingsStore.Load(nullptr), kStatusFailed);
  EXPECT_TRUE(CallLog().empty());
  EXPECT_EQ(launcher::settingsStore.handle(), -1);
}

}  // namespace

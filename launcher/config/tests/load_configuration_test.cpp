// load_configuration_test.cpp: the working paths, the site key and the network
// start-up of LoadConfiguration against the recording fakes, the refusals that keep
// the launcher from running on a cut or empty value, the environment handed to the
// agents, and BoundedCopy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "call_log.h"
#include "config.h"
#include "config_test_support.h"
#include "fake_conf.h"
#include "launcher_state.h"
#include "win32.h"
#include "win32_linux.h"

namespace {

using config_test::ConfigTest;
using config_test::wraps;
using test_support::CallLog;
using test_support::CallsStartingWith;

bool Logged(const std::string& entry) {
  for (const std::string& e : CallLog())
    if (e == entry) return true;
  return false;
}

// Each getter that gives none, or a value the launcher must not run on, refuses the
// start; the network library is never touched then, and what came before stays.
TEST_F(ConfigTest, AMissingOrUnusableValueRefusesTheStartBeforeTheNetwork) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* lastGetter;
    const char* localDataDir;  // what is filled when the start is refused
    const char* siteKey;
  };
  const std::string dir251 = "/" + std::string(251, 'd');  // + "/JBDB.DST" is 261
  const std::string local248 = "/" + std::string(247, 'l');  // + "/DISTDATA.DAT" is 261
  const Case cases[] = {
      {"no database directory", [] { fake_conf::script().databaseDir.reset(); }, "ConfGetDatabaseDir()", "", ""},
      {"empty database directory", [] { fake_conf::script().databaseDir = ""; }, "ConfGetDatabaseDir()", "", ""},
      {"database directory one too long", [&] { fake_conf::script().databaseDir = dir251; }, "ConfGetDatabaseDir()",
       "", ""},
      {"database directory over 260", [] { fake_conf::script().databaseDir = "/" + std::string(300, 'd'); },
       "ConfGetDatabaseDir()", "", ""},
      {"no local data directory", [] { fake_conf::script().localDir.reset(); }, "ConfGetLocalDir(1)", "", ""},
      {"empty local data directory", [] { fake_conf::script().localDir = ""; }, "ConfGetLocalDir(1)", "", ""},
      {"local data directory one too long", [&] { fake_conf::script().localDir = local248; }, "ConfGetLocalDir(1)",
       "", ""},
      {"no site key", [] { fake_conf::script().siteKey.reset(); }, "ConfGetSiteKey()", "/var/lib/telvaro", ""},
      {"site key of 8 characters", [] { fake_conf::script().siteKey = "SITE0001"; }, "ConfGetSiteKey()",
       "/var/lib/telvaro", ""},
      {"no further value", [] { fake_conf::script().auxValue.reset(); }, "ConfGetAuxValue()", "/var/lib/telvaro",
       "SITE01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange();
    EXPECT_FALSE(LoadConfiguration());
    EXPECT_EQ(CallLog().back(), c.lastGetter);
    EXPECT_TRUE(CallsStartingWith("Net").empty());
    EXPECT_STREQ(launcher::localDataDir, c.localDataDir);
    EXPECT_STREQ(launcher::siteKey, c.siteKey);
    EXPECT_STREQ(launcher::databasePath, "");
    EXPECT_EQ(std::getenv("TELVARO_DIRECTORIES_DATABASEDIR"), nullptr);
  }
}

TEST_F(ConfigTest, ValuesAtTheirLimitsAreTakenWhole) {
  const std::string dir250 = "/" + std::string(250, 'd');    // + "/JBDB.DST" is 260
  const std::string local247 = "/" + std::string(246, 'l');  // + "/DISTDATA.DAT" is 260
  fake_conf::script().databaseDir = dir250;
  fake_conf::script().localDir = local247;
  fake_conf::script().siteKey = "SITE001";
  fake_conf::script().auxValue = "";  // any text, also an empty one
  ASSERT_TRUE(LoadConfiguration());
  EXPECT_EQ(std::string(launcher::databasePath), dir250 + "/JBDB.DST");
  EXPECT_EQ(std::string(launcher::localDataDir), local247);
  EXPECT_STREQ(launcher::siteKey, "SITE001");
  // A directory given with its separator needs no second one.
  SetUp();
  fake_conf::script().databaseDir = dir250 + "/";
  ASSERT_TRUE(LoadConfiguration());
  EXPECT_EQ(std::string(launcher::databasePath), dir250 + "/JBDB.DST");
}

// The network library gets the directory exactly as the library gave it: unconverted
// and without "JBDB.DST"; the database path is converted from the OEM code page, the
// local data directory is not.
TEST_F(ConfigTest, TheDatabaseDirectoryIsConvertedForThePathOnly) {
  W32_SetCodePages(1252, 437);
  fake_conf::script().databaseDir = "/srv/caf\x82";  // 437: e acute
  fake_conf::script().localDir = "/var/caf\x82";
  ASSERT_TRUE(LoadConfiguration());
  EXPECT_TRUE(Logged("NetAttach(0,0,0,/srv/caf\x82)"));
  EXPECT_STREQ(launcher::databasePath, "/srv/caf\xE9/JBDB.DST");  // 1252: e acute
  EXPECT_STREQ(launcher::localDataDir, "/var/caf\x82");
}

TEST_F(ConfigTest, ADatabaseDirectoryThatCannotBeConvertedWholeRefusesTheStart) {
  // Under UTF-8 the OEM character takes two bytes, and the in-place conversion cuts.
  W32_SetCodePages(CP_UTF8, 437);
  fake_conf::script().databaseDir = "/srv/caf\x82";
  EXPECT_FALSE(LoadConfiguration());
  EXPECT_TRUE(CallsStartingWith("Net").empty());
}

TEST_F(ConfigTest, TheUncFormIsMadeOnlyWhenTheUtilityLibraryAsks) {
  for (uint32_t answer : {0u, 1u}) {
    SCOPED_TRACE(answer);
    SetUp();
    wraps().needsUnc = answer;
    ASSERT_TRUE(LoadConfiguration());
    // The question is asked about the complete path.
    EXPECT_TRUE(Logged("PathNeedsUNC(/srv/telvaro/db/JBDB.DST)"));
    if (answer == 0) {
      EXPECT_TRUE(CallsStartingWith("NetMakeUNC").empty());
      EXPECT_STREQ(launcher::databasePath, "/srv/telvaro/db/JBDB.DST");
    } else {
      EXPECT_EQ(CallLog().back(), "NetMakeUNC(0,/srv/telvaro/db/JBDB.DST,same,261)");
      EXPECT_STREQ(launcher::databasePath, "//server/srv/telvaro/db/JBDB.DST");
    }
  }
}

// The agents resolve their settings when they start: they get the values the launcher
// runs on through its environment, as a child process sees it.
TEST_F(ConfigTest, TheAgentsInheritTheValuesTheLauncherStartedWith) {
  fake_conf::script().databaseDir = "/srv/env db";
  fake_conf::script().localDir = "/var/env-local";
  fake_conf::script().siteKey = "KEY7";
  fake_conf::script().auxValue = "/opt/agents";
  auto childSees = [] {
    char command[] =
        "sh -c \"test \\\"$TELVARO_DIRECTORIES_DATABASEDIR\\\" = '/srv/env db' &&"
        " test \\\"$TELVARO_DIRECTORIES_LOCALDATADIR\\\" = /var/env-local &&"
        " test \\\"$TELVARO_DISTRIBUTION_SITEKEY\\\" = KEY7 &&"
        " test \\\"$TELVARO_DISTRIBUTION_AGENTSDIR\\\" = /opt/agents\"";
    STARTUPINFOA startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
      return std::optional<DWORD>();
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return std::optional<DWORD>(code);
  };
  ASSERT_EQ(childSees(), std::optional<DWORD>(1));
  ASSERT_TRUE(LoadConfiguration());
  EXPECT_EQ(childSees(), std::optional<DWORD>(0));
}

TEST_F(ConfigTest, BoundedCopyKeepsTheLongestWholeCharacterPrefix) {
  struct Case {
    const char* name;
    UINT codePage;
    std::string source;
    std::string expected;
  };
  const std::string a259(259, 'a'), a260(260, 'a');
  const Case cases[] = {
      {"long source keeps 260", 1252, std::string(300, 'a'), a260},
      {"exactly 260 comes whole", 1252, a260, a260},
      {"932: lead byte at byte 260 goes", 932, a259 + "\x82\xA0" + "bb", a259},
      {"932: a character that ends at byte 260 stays", 932, std::string(258, 'a') + "\x82\xA0" + "b",
       std::string(258, 'a') + "\x82\xA0"},
      {"932: a lone trailing lead byte goes, also when short", 932, "ab\x82", "ab"},
      {"932: a trail byte with a lead byte's value is not a lead", 932, "\x82\x82", "\x82\x82"},
      {"single-byte code page: nothing is a lead", 1252, a259 + "\xE9\xE9", a259 + "\xE9"},
      {"empty source", 932, "", ""},
      {"UTF-8: a two-byte character cut after its first byte", CP_UTF8, a259 + "\xC3\xA9", a259},
      {"UTF-8: a three-byte character cut after its second byte", CP_UTF8, std::string(258, 'a') + "\xE2\x82\xAC",
       std::string(258, 'a')},
      {"UTF-8: a whole character at the end stays", CP_UTF8, std::string(257, 'a') + "\xE2\x82\xAC",
       std::string(257, 'a') + "\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    W32_SetCodePages(c.codePage, c.codePage);
    char dest[BASE_PATH_BUFFER];
    std::memset(dest, 0x7F, sizeof dest);
    BoundedCopy(dest, c.source.c_str(), sizeof dest);
    EXPECT_EQ(std::string(dest), c.expected);
    // Everything behind the result is zero.
    for (size_t i = c.expected.size(); i < sizeof dest; ++i) ASSERT_EQ(dest[i], '\0') << "byte " << i;
  }
}

}  // namespace

// conf_resolve_test.cpp — how settings and getter values come out of the sources:
// each kind, precedence, alternate names, the value rules and their once-only reports,
// refreshes after changes, and reads that fail and change nothing.
#include "conf_fixture.h"

#include <sys/stat.h>

namespace conf_test {
namespace {

constexpr Record kDefaults{15, 20, 1, 0};

void ExpectRecord(const Record& actual, const Record& expected) {
  EXPECT_EQ(actual.wPollDelay, expected.wPollDelay);
  EXPECT_EQ(actual.maxServerAgents, expected.maxServerAgents);
  EXPECT_EQ(actual.allowRoaming, expected.allowRoaming);
  EXPECT_EQ(actual.terminate, expected.terminate);
}

std::string TextOr(const char* text, const char* none = "(null)") {
  return text != nullptr ? std::string(text) : std::string(none);
}

// ---- each kind supplies every setting -------------------------------------------

class EachKind : public ConfTest, public ::testing::WithParamInterface<Where> {};

TEST_P(EachKind, SuppliesAllFourSettings) {
  const uint16_t base = 10 * (static_cast<uint16_t>(GetParam()) + 1);
  Put(GetParam(), "Agents", "wPollDelay", std::to_string(base + 1));
  Put(GetParam(), "Agents", "MAXSERVERAGENTS", std::to_string(base + 2));
  Put(GetParam(), "Agents", "AllowRoaming", "no");
  Put(GetParam(), "Agents", "TERMINATE", "yes");
  Write();
  LauncherStore store;
  store.Start();
  ExpectRecord(store.record, Record{static_cast<uint16_t>(base + 1),
                                    static_cast<uint16_t>(base + 2), 0, 1});
}

INSTANTIATE_TEST_SUITE_P(Kinds, EachKind,
                         ::testing::Values(Where::Environment, Where::UserFile,
                                           Where::MachineFile, Where::SettingsFile),
                         [](const auto& info) {
                           std::string name = Describe(info.param);
                           for (char& c : name) c = c == ' ' ? '_' : c;
                           return name;
                         });

TEST_F(ConfTest, NoSourceHoldingAnythingGivesTheDefaults) {
  LauncherStore store;
  store.record = {1, 2, 3, 4};
  store.Start();
  ExpectRecord(store.record, kDefaults);
  EXPECT_EQ(ConfGetDatabaseDir(), nullptr);
  EXPECT_EQ(ConfGetLocalDir(1), nullptr);
  EXPECT_EQ(ConfGetSiteKey(), nullptr);
  EXPECT_EQ(ConfGetAuxValue(), nullptr);
}

// ---- precedence -----------------------------------------------------------------

struct PrecedenceCase {
  const char* label;
  std::vector<Where> holders;
  uint16_t expected;  // 100 + the winner's place, or the default
  friend void PrintTo(const PrecedenceCase& c, std::ostream* os) { *os << c.label; }
};

class Precedence : public ConfTest, public ::testing::WithParamInterface<PrecedenceCase> {};

TEST_P(Precedence, FirstRegisteredHolderWins) {
  for (Where where : GetParam().holders) {
    Put(where, "Agents", "wPollDelay", std::to_string(100 + static_cast<int>(where)));
  }
  Write();
  LauncherStore store;
  store.Start();
  EXPECT_EQ(store.record.wPollDelay, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Precedence,
    ::testing::Values(
        PrecedenceCase{"all_four", {Where::SettingsFile, Where::MachineFile, Where::UserFile,
                                    Where::Environment}, 100},
        PrecedenceCase{"user_machine_settings",
                       {Where::SettingsFile, Where::MachineFile, Where::UserFile}, 101},
        PrecedenceCase{"machine_settings", {Where::SettingsFile, Where::MachineFile}, 102},
        PrecedenceCase{"settings_only", {Where::SettingsFile}, 103},
        PrecedenceCase{"environment_settings", {Where::SettingsFile, Where::Environment}, 100},
        PrecedenceCase{"user_machine", {Where::MachineFile, Where::UserFile}, 101},
        PrecedenceCase{"none", {}, 15}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ConfTest, GetterPrecedenceFollowsTheSameOrder) {
  Put(Where::Environment, "Directories", "DatabaseDir", "/env/db");
  Put(Where::MachineFile, kKeyPath, "DatabaseDir", "/machine/db");
  Put(Where::SettingsFile, "Directories", "DatabaseDir", "/settings/db");
  Put(Where::UserFile, "Distribution", "SiteKey", "USER");
  Put(Where::MachineFile, kKeyPath, "SiteKey", "MACH");
  Put(Where::SettingsFile, "Distribution", "SiteKey", "FILE");
  Put(Where::MachineFile, kKeyPath, "AgentsDir", "/machine/agents");
  Put(Where::SettingsFile, "Distribution", "AgentsDir", "/settings/agents");
  Put(Where::SettingsFile, "Directories", "LocalDataDir", "/settings/local");
  Write();
  LauncherStore store;
  store.Start();
  EXPECT_EQ(TextOr(ConfGetDatabaseDir()), "/env/db");
  EXPECT_EQ(TextOr(ConfGetSiteKey()), "USER");
  EXPECT_EQ(TextOr(ConfGetAuxValue()), "/machine/agents");
  EXPECT_EQ(TextOr(ConfGetLocalDir(1)), "/settings/local");

  unsetenv("TELVARO_DIRECTORIES_DATABASEDIR");
  ASSERT_EQ(store.Refresh(), 0);
  EXPECT_EQ(TextOr(ConfGetDatabaseDir()), "/machine/db");
}

// ---- getters from each place ----------------------------------------------------

struct GetterCase {
  const char* label;
  Where where;
  const char* section;  // as written in that place
  const char* name;
  const char* (*getter)();
  bool served;  // false: the place does not serve that value
  friend void PrintTo(const GetterCase& c, std::ostream* os) { *os << c.label; }
};

const char* LocalDir() { return ConfGetLocalDir(1); }

class Getters : public ConfTest, public ::testing::WithParamInterface<GetterCase> {};

TEST_P(Getters, ComeFromTheirPlaces) {
  const GetterCase& c = GetParam();
  // Short enough to be a site key too.
  const std::string value = std::string(c.name).substr(0, 5) + "1";
  Put(c.where, c.section, c.name, value);
  Write();
  LauncherStore store;
  store.Start();
  EXPECT_EQ(TextOr(c.getter()), c.served ? value : std::string("(null)"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Getters,
    ::testing::Values(
        GetterCase{"env_database", Where::Environment, "Directories", "DatabaseDir",
                   ConfGetDatabaseDir, true},
        GetterCase{"env_local", Where::Environment, "Directories", "LocalDataDir", LocalDir,
                   true},
        GetterCase{"env_sitekey", Where::Environment, "Distribution", "SiteKey",
                   ConfGetSiteKey, true},
        GetterCase{"env_aux", Where::Environment, "Distribution", "AgentsDir", ConfGetAuxValue,
                   true},
        GetterCase{"machine_database", Where::MachineFile, kKeyPath, "DatabaseDir",
                   ConfGetDatabaseDir, true},
        GetterCase{"machine_local", Where::MachineFile, kKeyPath, "LocalDataDir", LocalDir,
                   true},
        GetterCase{"machine_sitekey", Where::MachineFile, kKeyPath, "SiteKey", ConfGetSiteKey,
                   true},
        GetterCase{"machine_aux", Where::MachineFile, kKeyPath, "AgentsDir", ConfGetAuxValue,
                   true},
        GetterCase{"settings_database", Where::SettingsFile, "Directories", "DatabaseDir",
                   ConfGetDatabaseDir, true},
        GetterCase{"settings_local", Where::SettingsFile, "Directories", "LocalDataDir",
                   LocalDir, true},
        GetterCase{"settings_sitekey", Where::SettingsFile, "Distribution", "SiteKey",
                   ConfGetSiteKey, true},
        GetterCase{"settings_aux", Where::SettingsFile, "Distribution", "AgentsDir",
                   ConfGetAuxValue, true},
        GetterCase{"user_sitekey", Where::UserFile, "Distribution", "SiteKey", ConfGetSiteKey,
                   true},
        GetterCase{"user_aux", Where::UserFile, "Distribution", "AgentsDir", ConfGetAuxValue,
                   true},
        // The per-user source is registered for [Distribution] only.
        GetterCase{"user_database_not_served", Where::UserFile, "Directories", "DatabaseDir",
                   ConfGetDatabaseDir, false},
        // A value outside its home section is not one.
        GetterCase{"settings_database_in_distribution", Where::SettingsFile, "Distribution",
                   "DatabaseDir", ConfGetDatabaseDir, false},
        GetterCase{"settings_sitekey_in_agents", Where::SettingsFile, "Agents", "SiteKey",
                   ConfGetSiteKey, false},
        GetterCase{"machine_sitekey_in_subkey", Where::MachineFile, "Agents", "SiteKey",
                   ConfGetSiteKey, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ConfTest, TheDocumentedSettingsFileGivesEverything) {
  WriteFile(settingsFile,
            "; the settings file\n"
            "[Agents]\n"
            "wPollDelay=15\n"
            "MAXSERVERAGENTS=20\n"
            "AllowRoaming=1\n"
            "TERMINATE=0\n"
            "[Directories]\n"
            "DatabaseDir=/srv/telvaro/db      ; directory holding JBDB.DST\n"
            "LocalDataDir=/var/lib/telvaro    ; directory of the job cache\n"
            "[Distribution]\n"
            "SiteKey=SITE01                   ; at most 7 characters\n"
            "AgentsDir=/opt/telvaro/agents    ; the product's agent directory\n");
  LauncherStore store;
  store.record = {0, 0, 0, 1};
  store.Start();
  ExpectRecord(store.record, kDefaults);
  EXPECT_EQ(TextOr(ConfGetDatabaseDir()), "/srv/telvaro/db");
  EXPECT_EQ(TextOr(ConfGetLocalDir(1)), "/var/lib/telvaro");
  EXPECT_EQ(TextOr(ConfGetSiteKey()), "SITE01");
  EXPECT_EQ(TextOr(ConfGetAuxValue()), "/opt/telvaro/agents");
  EXPECT_EQ(ConfGetLocalDir(2), nullptr);
}

TEST_F(ConfTest, GetterTextIsPassedOnAsStoredBytes) {
  // OEM code page bytes, an empty local directory and a path longer than 255 bytes all
  // come through untouched.
  const std::string longPath = "/srv/" + std::string(250, 'd');
  WriteFile(settingsFile, "[Directories]\nDatabaseDir=/srv/\x81\x9a\xe1/db\nLocalDataDir=\n"
                          "[Distribution]\nAgentsDir=" + longPath + "\n");
  LauncherStore store;
  store.Start();
  EXPECT_EQ(TextOr(ConfGetDatabaseDir()), "/srv/\x81\x9a\xe1/db");
  EXPECT_EQ(TextOr(ConfGetLocalDir(1)), "");
  EXPECT_EQ(TextOr(ConfGetAuxValue()), longPath);
}

// ---- the launcher's start-up order ----------------------------------------------

TEST_F(ConfTest, GettersSeeSourcesRegisteredAfterTheLastRefresh) {
  WriteFile(settingsFile,
            "[Agents]\nwPollDelay=3\n[Directories]\nDatabaseDir=/db\nLocalDataDir=/local\n"
            "[Distribution]\nSiteKey=S1\nAgentsDir=/agents\n");
  LauncherStore store;
  ASSERT_EQ(store.Load(), 0);
  ASSERT_EQ(store.Refresh(), 0);
  ASSERT_EQ(store.AddSources(), 0);
  // No refresh since: the settings file, named only after its sources were
  // registered, already answers the getters, and the texts stay put.
  const char* database = ConfGetDatabaseDir();
  const char* local = ConfGetLocalDir(1);
  const char* site = ConfGetSiteKey();
  const char* aux = ConfGetAuxValue();
  EXPECT_EQ(TextOr(database), "/db");
  EXPECT_EQ(TextOr(local), "/local");
  EXPECT_EQ(TextOr(site), "S1");
  EXPECT_EQ(TextOr(aux), "/agents");
  EXPECT_EQ(ConfGetDatabaseDir(), database);
  // The bound fields change only at the next refresh.
  EXPECT_EQ(store.record.wPollDelay, 15);
  ASSERT_EQ(store.Refresh(), 0);
  EXPECT_EQ(store.record.wPollDelay, 3);
  EXPECT_EQ(TextOr(ConfGetDatabaseDir()), "/db");
}

TEST_F(ConfTest, SettingsFilePathFilledAfterRegistrationIsReadAtEveryRefresh) {
  const std::filesystem::path other = dir / "OTHER.INI";
  WriteFile(settingsFile, "[Agents]\nwPollDelay=4\n");
  WriteFile(other, "[Agents]\nwPollDelay=5\n");
  LauncherStore store;
  ASSERT_EQ(store.Load(), 0);
  ASSERT_EQ(store.AddSources(), 0);
  ASSERT_EQ(store.Refresh(), 0);
  EXPECT_EQ(store.record.wPollDelay, 4);
  std::strcpy(store.settingsFilePath, other.c_str());
  ASSERT_EQ(store.Refresh(), 0);
  EXPECT_EQ(store.record.wPollDelay, 5);
}

TEST_F(ConfTest, AGetterFailsWhenAFreshlyAddedSourceCannotBeRead) {
  WriteFile(settingsFile, "[Directories]\nDatabaseDir=/db\nthis line is not INI\n");
  LauncherStore store;
  ASSERT_EQ(store.Load(), 0);
  ASSERT_EQ(store.AddSources(), 0);
  StderrCapture capture(dir / "stderr.txt");
  EXPECT_EQ(ConfGetDatabaseDir(), nullptr);
  EXPECT_EQ(capture.CountLines({settingsFile.string(), "line 3"}), 1) << capture.Text();
}

// ---- alternate names ------------------------------------------------------------

struct AlternateCase {
  const char* label;
  const char* agentsLines;  // the [Agents] section of the settings file
  uint16_t expected;
  friend void PrintTo(const AlternateCase& c, std::ostream* os) { *os << c.label; }
};

class AlternateNames : public ConfTest, public ::testing::WithParamInterface<AlternateCase> {};

TEST_P(AlternateNames, AreFoundAfterTheValueName) {
  WriteFile(settingsFile, std::string("[Agents]\n") + GetParam().agentsLines);
  SettingDefinition table[] = {
      {CONF_TYPE_UNSIGNED16, "Agents", "wPollDelay", "PollMinutes", 15},
      {CONF_TYPE_END, nullptr, nullptr, nullptr, 0}};
  char path[261] = "";
  std::strcpy(path, settingsFile.c_str());
  const SourceDescriptor source{CONF_KIND_SETTINGS_FILE, 4, reinterpret_cast<uintptr_t>(path),
                                "Directories"};
  int32_t handle = 0;
  ASSERT_EQ(ConfOpen(7, -1, &handle), 0);
  ConfEnableKind3();
  ASSERT_EQ(ConfAddSource(handle, &source, 1), 0);
  uint16_t field = 0;
  void* block[2] = {&field, nullptr};
  StderrCapture quiet(dir / "stderr.txt");
  ASSERT_EQ(ConfReadSettings(handle, 0, table, 0, block, 0), 0);
  EXPECT_EQ(field, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AlternateNames,
    ::testing::Values(AlternateCase{"value_name", "wPollDelay=5\n", 5},
                      AlternateCase{"alternate_name", "PollMinutes=6\n", 6},
                      AlternateCase{"value_name_first", "PollMinutes=6\nwPollDelay=5\n", 5},
                      AlternateCase{"value_name_any_case", "WPOLLDELAY=7\n", 7},
                      AlternateCase{"alternate_any_case", "pollminutes=8\n", 8},
                      AlternateCase{"bad_value_name_then_alternate",
                                    "wPollDelay=soon\nPollMinutes=9\n", 9},
                      AlternateCase{"first_occurrence_counts", "wPollDelay=10\nwPollDelay=11\n",
                                    10},
                      AlternateCase{"neither", "Other=1\n", 15}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ConfTest, SectionNamesAreCaseBlindToo) {
  WriteFile(settingsFile, "[AGENTS]\nwpolldelay=21\n");
  WriteFile(machineFile, "[software\\brimvale\\telvaro\\4.0\\distribution\\agents]\n"
                         "allowroaming=off\n");
  LauncherStore store;
  store.Start();
  EXPECT_EQ(store.record.wPollDelay, 21);
  EXPECT_EQ(store.record.allowRoaming, 0);
}

TEST_F(ConfTest, AnIndentedLineIsASettingOfItsOwn) {
  // Not the continuation of the value above it, which would drop it without a word.
  WriteFile(settingsFile, "[Agents]\nwPollDelay=21\n    MAXSERVERAGENTS=5\n\tTERMINATE=1\n");
  LauncherStore store;
  store.Start();
  EXPECT_EQ(store.record.wPollDelay, 21);
  EXPECT_EQ(store.record.maxServerAgents, 5);
  EXPECT_EQ(store.record.terminate, 1);
}

TEST_F(ConfTest, AlternateNameInAnEarlierSourceBeatsTheValueNameInALaterOne) {
  Put(Where::Environment, "Agents", "PollMinutes", "40");
  Put(Where::SettingsFile, "Agents", "wPollDelay", "41");
  Write();
  SettingDefinition table[] = {
      {CONF_TYPE_UNSIGNED16, "Agents", "wPollDelay", "PollMinutes", 15},
      {CONF_TYPE_END, nullptr, nullptr, nullptr, 0}};
  char path[261] = "";
  std::strcpy(path, settingsFile.c_str());
  const SourceDescriptor environment{CONF_KIND_ENVIRONMENT, 6, 0, nullptr};
  const SourceDescriptor file{CONF_KIND_SETTINGS_FILE, 4, reinterpret_cast<uintptr_t>(path),
                              "Distribution"};
  int32_t handle = 0;
  ASSERT_EQ(ConfOpen(7, -1, &handle), 0);
  ConfEnableKind1();
  ConfEnableKind3();
  ASSERT_EQ(ConfAddSource(handle, &environment, 1), 0);
  ASSERT_EQ(ConfAddSource(handle, &file, 1), 0);
  uint16_t field = 0;
  void* block[2] = {&field, nullptr};
  ASSERT_EQ(ConfReadSettings(handle, 0, table, 0, block, 0), 0);
  EXPECT_EQ(field, 40);
}

// ---- value rules ----------------------------------------------------------------

struct GoodValueCase {
  const char* name;
  const char* text;
  Record expected;
  friend void PrintTo(const GoodValueCase& c, std::ostream* os) {
    *os << c.name << "=" << c.text;
  }
};

class GoodValues : public ConfTest, public ::testing::WithParamInterface<GoodValueCase> {};

TEST_P(GoodValues, AreTaken) {
  Put(Where::SettingsFile, "Agents", GetParam().name, GetParam().text);
  Write();
  LauncherStore store;
  StderrCapture capture(dir / "stderr.txt");
  store.Start();
  ExpectRecord(store.record, GetParam().expected);
  EXPECT_EQ(capture.Text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, GoodValues,
    ::testing::Values(GoodValueCase{"wPollDelay", "0", {0, 20, 1, 0}},
                      GoodValueCase{"wPollDelay", "65535", {65535, 20, 1, 0}},
                      GoodValueCase{"wPollDelay", "015", {15, 20, 1, 0}},
                      GoodValueCase{"wPollDelay", "0x1F", {31, 20, 1, 0}},
                      GoodValueCase{"wPollDelay", "0XFFFF", {65535, 20, 1, 0}},
                      GoodValueCase{"MAXSERVERAGENTS", "7", {15, 7, 1, 0}},
                      GoodValueCase{"AllowRoaming", "0", {15, 20, 0, 0}},
                      GoodValueCase{"AllowRoaming", "No", {15, 20, 0, 0}},
                      GoodValueCase{"AllowRoaming", "FALSE", {15, 20, 0, 0}},
                      GoodValueCase{"AllowRoaming", "off", {15, 20, 0, 0}},
                      GoodValueCase{"TERMINATE", "1", {15, 20, 1, 1}},
                      GoodValueCase{"TERMINATE", "YES", {15, 20, 1, 1}},
                      GoodValueCase{"TERMINATE", "True", {15, 20, 1, 1}},
                      GoodValueCase{"TERMINATE", "ON", {15, 20, 1, 1}}));

TEST_F(ConfTest, BlanksAroundAnEnvironmentValueAreIgnored) {
  setenv("TELVARO_AGENTS_WPOLLDELAY", " 42\t", 1);
  setenv("TELVARO_AGENTS_TERMINATE", "  yes ", 1);
  LauncherStore store;
  store.Start();
  EXPECT_EQ(store.record.wPollDelay, 42);
  EXPECT_EQ(store.record.terminate, 1);
}

struct BadValueCase {
  const char* label;
  const char* section;
  const char* name;
  const char* badText;     // put in the environment
  const char* fallback;    // in the settings file, or null for none
  const char* (*getter)(); // null: a bound setting
  std::string expected;    // of the record field or the getter
  friend void PrintTo(const BadValueCase& c, std::ostream* os) { *os << c.label; }
};

class BadValues : public ConfTest, public ::testing::WithParamInterface<BadValueCase> {
 protected:
  std::string Observed(const LauncherStore& store) const {
    const BadValueCase& c = GetParam();
    if (c.getter != nullptr) return TextOr(c.getter());
    const std::string name = c.name;
    if (name == "wPollDelay") return std::to_string(store.record.wPollDelay);
    if (name == "MAXSERVERAGENTS") return std::to_string(store.record.maxServerAgents);
    if (name == "AllowRoaming") return std::to_string(store.record.allowRoaming);
    return std::to_string(store.record.terminate);
  }
};

TEST_P(BadValues, FallBackAndAreReportedOnce) {
  const BadValueCase& c = GetParam();
  Put(Where::Environment, c.section, c.name, c.badText);
  if (c.fallback != nullptr) Put(Where::SettingsFile, c.section, c.name, c.fallback);
  Write();
  const std::string variable = "TELVARO_" + [&] {
    std::string upper = std::string(c.section) + "_" + c.name;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return upper;
  }();
  LauncherStore store;
  StderrCapture capture(dir / "stderr.txt");
  store.Start();
  ASSERT_EQ(store.Refresh(), 0);
  ASSERT_EQ(store.Refresh(), 0);
  EXPECT_EQ(Observed(store), c.expected);
  const std::string quoted = "\"" + std::string(c.badText) + "\"";
  EXPECT_EQ(capture.CountLines({variable, quoted}), 1) << capture.Text();

  // Another bad text at the same place is news again.
  setenv(variable.c_str(), "also bad", 1);
  ASSERT_EQ(store.Refresh(), 0);
  ASSERT_EQ(store.Refresh(), 0);
  EXPECT_EQ(Observed(store), c.expected);
  EXPECT_EQ(capture.CountLines({variable, "\"also bad\""}), 1) << capture.Text();
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadValues,
    ::testing::Values(
        BadValueCase{"word", "Agents", "wPollDelay", "soon", "12", nullptr, "12"},
        BadValueCase{"too_big", "Agents", "wPollDelay", "65536", "12", nullptr, "12"},
        BadValueCase{"negative", "Agents", "wPollDelay", "-1", "12", nullptr, "12"},
        BadValueCase{"fraction", "Agents", "wPollDelay", "1.5", "12", nullptr, "12"},
        BadValueCase{"trailing_junk", "Agents", "wPollDelay", "12x", "13", nullptr, "13"},
        BadValueCase{"hex_too_big", "Agents", "MAXSERVERAGENTS", "0x10000", "8", nullptr, "8"},
        BadValueCase{"bare_hex_prefix", "Agents", "MAXSERVERAGENTS", "0x", nullptr, nullptr,
                     "20"},
        BadValueCase{"huge", "Agents", "MAXSERVERAGENTS", "99999999999999999999", nullptr,
                     nullptr, "20"},
        BadValueCase{"truth_two", "Agents", "AllowRoaming", "2", "0", nullptr, "0"},
        BadValueCase{"truth_word", "Agents", "AllowRoaming", "maybe", "no", nullptr, "0"},
        BadValueCase{"truth_near_miss", "Agents", "TERMINATE", "yess", "on", nullptr, "1"},
        BadValueCase{"long_site_key", "Distribution", "SiteKey", "SITE0001", "SITE02",
                     ConfGetSiteKey, "SITE02"},
        BadValueCase{"long_site_key_alone", "Distribution", "SiteKey", "ABCDEFGHIJ", nullptr,
                     ConfGetSiteKey, "(null)"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ConfTest, ASiteKeyOfSevenBytesIsTaken) {
  // Eight are refused (BadValues, long_site_key).
  setenv("TELVARO_DISTRIBUTION_SITEKEY", "SEVENKY", 1);
  LauncherStore store;
  StderrCapture capture(dir / "stderr.txt");
  store.Start();
  EXPECT_EQ(TextOr(ConfGetSiteKey()), "SEVENKY");
  EXPECT_EQ(capture.Text(), "");
}

TEST_F(ConfTest, ABadTextIsToldAgainAfterItWasFixedAndBrokenAgain) {
  setenv("TELVARO_AGENTS_WPOLLDELAY", "soon", 1);
  LauncherStore store;
  StderrCapture capture(dir / "stderr.txt");
  store.Start();
  setenv("TELVARO_AGENTS_WPOLLDELAY", "30", 1);
  ASSERT_EQ(store.Refresh(), 0);
  EXPECT_EQ(store.record.wPollDelay, 30);
  setenv("TELVARO_AGENTS_WPOLLDELAY", "soon", 1);
  ASSERT_EQ(store.Refresh(), 0);
  EXPECT_EQ(store.record.wPollDelay, 15);
  EXPECT_EQ(capture.CountLines({"TELVARO_AGENTS_WPOLLDELAY", "\"soon\""}), 2) << capture.Text();
}

TEST_F(ConfTest, AReportStaysOnOneLineWhateverTheText) {
  setenv("TELVARO_AGENTS_WPOLLDELAY", "12\nconf: forged line", 1);
  LauncherStore store;
  StderrCapture capture(dir / "stderr.txt");
  store.Start();
  EXPECT_EQ(store.record.wPollDelay, 15);
  EXPECT_EQ(capture.CountLines({"TELVARO_AGENTS_WPOLLDELAY", "\"12\\x0Aconf: forged line\""}), 1)
      << capture.Text();
  EXPECT_EQ(capture.CountLines({"conf:"}), 1) << capture.Text();
}

TEST_F(ConfTest, ABadValueInAFileIsReportedWithItsFileAndSection) {
  WriteFile(machineFile, std::string("[") + kKeyPath + "\\Agents]\nwPollDelay=often\n");
  LauncherStore store;
  StderrCapture capture(dir / "stderr.txt");
  store.Start();
  EXPECT_EQ(store.record.wPollDelay, 15);
  EXPECT_EQ(capture.CountLines({machineFile.string(), "Agents]", "wPollDelay", "\"often\""}), 1)
      << capture.Text();
}

// An empty variable is an unset one: the next place is asked, and nothing is reported.
// An empty value in a file is a value, and one that a number cannot be.
TEST_F(ConfTest, AnEmptyVariableCountsAsUnset) {
  setenv("TELVARO_AGENTS_WPOLLDELAY", "", 1);
  setenv("TELVARO_AGENTS_TERMINATE", "", 1);
  setenv("TELVARO_DIRECTORIES_LOCALDATADIR", "", 1);
  setenv("TELVARO_DISTRIBUTION_SITEKEY", "", 1);
  WriteFile(settingsFile, "[Agents]\nwPollDelay=14\n[Directories]\nLocalDataDir=/file/local\n");
  WriteFile(userFile, "[Agents]\nMAXSERVERAGENTS=\n");
  LauncherStore store;
  StderrCapture capture(dir / "stderr.txt");
  store.Start();
  ExpectRecord(store.record, Record{14, 20, 1, 0});
  EXPECT_EQ(TextOr(ConfGetLocalDir(1)), "/file/local");
  EXPECT_EQ(ConfGetSiteKey(), nullptr);
  EXPECT_EQ(capture.CountLines({"TELVARO_"}), 0) << capture.Text();
  EXPECT_EQ(capture.CountLines({userFile.string(), "MAXSERVERAGENTS", "\"\""}), 1) << capture.Text();
}

// Variable names match without regard to case; of two spellings of one name the one
// first in byte order counts (capitals first), as in the Win32 layer, also when its
// value is empty.
TEST_F(ConfTest, VariableNamesMatchWithoutRegardToCase) {
  struct Case {
    const char* label;
    std::vector<std::pair<const char*, const char*>> variables;
    uint16_t expected;
  } cases[] = {
      {"lower_case", {{"telvaro_agents_wpolldelay", "31"}}, 31},
      {"mixed_case", {{"Telvaro_Agents_wPollDelay", "32"}}, 32},
      {"capitals_win", {{"telvaro_agents_wpolldelay", "33"}, {"TELVARO_AGENTS_WPOLLDELAY", "34"}}, 34},
      {"first_capital_wins", {{"telvaro_AGENTS_WPOLLDELAY", "35"}, {"Telvaro_agents_wpolldelay", "36"}}, 36},
      {"empty_winner_is_unset", {{"TELVARO_AGENTS_WPOLLDELAY", ""}, {"telvaro_agents_wpolldelay", "37"}}, 12},
  };
  WriteFile(settingsFile, "[Agents]\nwPollDelay=12\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ConfShutdown();
    ClearTelvaroEnvironment();
    for (const char* name : {"telvaro_agents_wpolldelay", "Telvaro_Agents_wPollDelay",
                             "telvaro_AGENTS_WPOLLDELAY", "Telvaro_agents_wpolldelay"})
      unsetenv(name);
    setenv("TELVARO_SETTINGS", settingsFile.c_str(), 1);
    for (const auto& [name, value] : c.variables) setenv(name, value, 1);
    LauncherStore store;
    store.Start();
    EXPECT_EQ(store.record.wPollDelay, c.expected);
    for (const auto& [name, value] : c.variables) unsetenv(name);
  }
  // The getters' variables and the settings file's own.
  const std::filesystem::path other = dir / "OTHER.INI";
  WriteFile(other, "[Distribution]\nSiteKey=OTHER\n");
  ConfShutdown();
  unsetenv("TELVARO_SETTINGS");
  setenv("telvaro_settings", other.c_str(), 1);
  setenv("Telvaro_Directories_DatabaseDir", "/mixed/db", 1);
  LauncherStore store;
  store.Start();
  EXPECT_EQ(TextOr(ConfGetSettingsFile()), other.string());
  EXPECT_EQ(TextOr(ConfGetSiteKey()), "OTHER");
  EXPECT_EQ(TextOr(ConfGetDatabaseDir()), "/mixed/db");
  unsetenv("telvaro_settings");
  unsetenv("Telvaro_Directories_DatabaseDir");
}

// ---- INI files --------------------------------------------------------------------

// Files that read as they look, whatever libinih's fixed limits would have made of them.
TEST_F(ConfTest, IniFilesAreReadAsWritten) {
  struct Case {
    const char* label;
    std::string machine;   // the machine file
    std::string settings;  // the settings file
    Record expected;
  } cases[] = {
      {"cr_only_line_ends", "", "[Agents]\rwPollDelay=21\rMAXSERVERAGENTS=5\r", {21, 5, 1, 0}},
      {"crlf_line_ends", "", "[Agents]\r\nwPollDelay=22\r\nTERMINATE=1\r\n", {22, 20, 1, 1}},
      {"mixed_line_ends", "", "[Agents]\nwPollDelay=23\rAllowRoaming=0\r\nTERMINATE=1", {23, 20, 0, 1}},
      // A section name longer than libinih's 50 bytes that begins with another one's
      // name is a section of its own.
      {"long_section_sharing_a_prefix",
       std::string("[") + kKeyPath + "\\Agents-disabled]\nwPollDelay=99\n", "[Agents]\nwPollDelay=24\n",
       {24, 20, 1, 0}},
      {"long_section_read_whole",
       std::string("[") + kKeyPath + "\\Agents]\nwPollDelay=25\n", "", {25, 20, 1, 0}},
      {"byte_order_mark", "", "\xEF\xBB\xBF[Agents]\nwPollDelay=26\n", {26, 20, 1, 0}},
      {"blanks_in_brackets", "", "[ Agents ]\nwPollDelay=27\n", {27, 20, 1, 0}},
      {"comment_after_header", "", "[Agents] ; the agents\nwPollDelay=28\n[Other]#x\n", {28, 20, 1, 0}},
      {"long_value_name", "", "[Agents]\n" + std::string(60, 'w') + "=1\nwPollDelay=29\n", {29, 20, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ConfShutdown();
    std::filesystem::remove(machineFile);
    std::filesystem::remove(settingsFile);
    if (!c.machine.empty()) WriteFile(machineFile, c.machine);
    if (!c.settings.empty()) WriteFile(settingsFile, c.settings);
    LauncherStore store;
    StderrCapture capture(dir / "stderr.txt");
    store.Start();
    ExpectRecord(store.record, c.expected);
    EXPECT_EQ(capture.Text(), "");
  }
}

// The longest line taken is 4094 characters, its line end not counted.
TEST_F(ConfTest, ALineOf4094CharactersIsTakenOneMoreIsRefused) {
  const std::string prefix = "DatabaseDir=";
  const std::string longest = "/" + std::string(4094 - prefix.size() - 1, 'd');
  WriteFile(settingsFile, "[Directories]\r\n" + prefix + longest + "\r\n");
  LauncherStore store;
  store.Start();
  EXPECT_EQ(TextOr(ConfGetDatabaseDir()), longest);
  WriteFile(settingsFile, "[Directories]\n" + prefix + longest + "d\n");
  StderrCapture capture(dir / "stderr.txt");
  EXPECT_EQ(store.Refresh(), CONF_FAILURE);
  EXPECT_EQ(TextOr(ConfGetDatabaseDir()), longest) << "nothing changed";
  EXPECT_EQ(capture.CountLines({settingsFile.string(), "line 2", "4094"}), 1) << capture.Text();
}

// ---- refreshes ------------------------------------------------------------------

TEST_F(ConfTest, ARefreshTakesWhatChangedInTheFiles) {
  WriteFile(settingsFile, "[Agents]\nwPollDelay=5\nTERMINATE=0\n"
                          "[Directories]\nDatabaseDir=/db/one\n");
  LauncherStore store;
  store.Start();
  EXPECT_EQ(store.record.wPollDelay, 5);
  EXPECT_EQ(TextOr(ConfGetDatabaseDir()), "/db/one");

  WriteFile(settingsFile, "[Agents]\nMAXSERVERAGENTS=3\nTERMINATE=1\n"
                          "[Directories]\nDatabaseDir=/db/two\n");
  WriteFile(userFile, "[Agents]\nAllowRoaming=0\n");
  ASSERT_EQ(store.Refresh(), 0);
  ExpectRecord(store.record, Record{15, 3, 0, 1});
  EXPECT_EQ(TextOr(ConfGetDatabaseDir()), "/db/two");

  std::filesystem::remove(settingsFile);
  ASSERT_EQ(store.Refresh(), 0) << "a settings file that went away is an empty source";
  ExpectRecord(store.record, Record{15, 20, 0, 0});
  EXPECT_EQ(ConfGetDatabaseDir(), nullptr);
}

struct BreakCase {
  const char* label;
  Where where;
  void (*breakIt)(const std::filesystem::path&);
  const char* reason;  // part of the line told to the operator
  friend void PrintTo(const BreakCase& c, std::ostream* os) { *os << c.label; }
};

class UnreadableSource : public ConfTest, public ::testing::WithParamInterface<BreakCase> {};

TEST_P(UnreadableSource, FailsTheRefreshAndChangesNothing) {
  const BreakCase& c = GetParam();
  WriteFile(settingsFile, "[Agents]\nwPollDelay=5\nMAXSERVERAGENTS=6\n"
                          "[Directories]\nDatabaseDir=/db\n");
  WriteFile(userFile, "[Agents]\nTERMINATE=1\n");
  WriteFile(machineFile, "[Other]\nx=1\n");
  LauncherStore store;
  store.Start();
  const Record before{5, 6, 1, 1};
  ExpectRecord(store.record, before);

  c.breakIt(PathOf(c.where));
  // A change that a partial refresh would let through.
  setenv("TELVARO_AGENTS_ALLOWROAMING", "0", 1);
  StderrCapture capture(dir / "stderr.txt");
  EXPECT_EQ(store.Refresh(), CONF_FAILURE);
  EXPECT_EQ(store.Refresh(), CONF_FAILURE);
  ExpectRecord(store.record, before);
  EXPECT_EQ(TextOr(ConfGetDatabaseDir()), "/db");
  EXPECT_EQ(capture.CountLines({PathOf(c.where).string(), c.reason}), 1) << capture.Text();

  std::filesystem::remove_all(PathOf(c.where));
  WriteFile(PathOf(c.where), "[Agents]\nwPollDelay=9\n");
  ASSERT_EQ(store.Refresh(), 0);
  EXPECT_EQ(store.record.allowRoaming, 0);
}

void ReplaceByDirectory(const std::filesystem::path& path) {
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
}
void AddMalformedLine(const std::filesystem::path& path) {
  std::ofstream(path, std::ios::app) << "no equals sign here\n";
}
void AddNulByte(const std::filesystem::path& path) {
  std::ofstream(path, std::ios::app) << std::string("junk=a\0b\n", 9);
}
void AddOverlongLine(const std::filesystem::path& path) {
  std::ofstream(path, std::ios::app) << "DatabaseDir=/" << std::string(5000, 'x') << "\n";
}
void AddKeyOnHeaderLine(const std::filesystem::path& path) {
  std::ofstream(path, std::ios::app) << "[Agents] TERMINATE=0\n";
}
void AddColonValue(const std::filesystem::path& path) {
  std::ofstream(path, std::ios::app) << "wPollDelay: 7\n";
}
void AddColonInName(const std::filesystem::path& path) {
  std::ofstream(path, std::ios::app) << "DatabaseDir: /a=b\n";
}
void AddUnclosedHeader(const std::filesystem::path& path) {
  std::ofstream(path, std::ios::app) << "[Agents\n";
}
void AddNamelessHeader(const std::filesystem::path& path) {
  std::ofstream(path, std::ios::app) << "[ ]\n";
}
void AddNamelessValue(const std::filesystem::path& path) {
  std::ofstream(path, std::ios::app) << " =7\n";
}
void PutValueBeforeFirstSection(const std::filesystem::path& path) {
  const std::string text = test_support::ReadFile(path);
  WriteFile(path, "wPollDelay=7\n" + text);
}
void ReplaceByFifo(const std::filesystem::path& path) {
  std::filesystem::remove(path);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnreadableSource,
    ::testing::Values(
        BreakCase{"settings_directory", Where::SettingsFile, ReplaceByDirectory, ""},
        BreakCase{"settings_malformed", Where::SettingsFile, AddMalformedLine, "line 6"},
        BreakCase{"settings_nul_byte", Where::SettingsFile, AddNulByte, "line 6 holds a NUL"},
        BreakCase{"settings_overlong_line", Where::SettingsFile, AddOverlongLine, "line 6"},
        BreakCase{"settings_fifo", Where::SettingsFile, ReplaceByFifo, "not a regular file"},
        BreakCase{"settings_key_on_header_line", Where::SettingsFile, AddKeyOnHeaderLine,
                  "line 6 has text after its section header"},
        BreakCase{"settings_colon_value", Where::SettingsFile, AddColonValue, "line 6"},
        BreakCase{"settings_colon_in_name", Where::SettingsFile, AddColonInName,
                  "line 6 has a ':'"},
        BreakCase{"settings_unclosed_header", Where::SettingsFile, AddUnclosedHeader, "line 6"},
        BreakCase{"settings_nameless_header", Where::SettingsFile, AddNamelessHeader, "line 6"},
        BreakCase{"settings_nameless_value", Where::SettingsFile, AddNamelessValue, "line 6"},
        BreakCase{"user_value_before_first_section", Where::UserFile, PutValueBeforeFirstSection,
                  "line 1 is a value before the first [section]"},
        BreakCase{"user_malformed", Where::UserFile, AddMalformedLine, "line 3"},
        BreakCase{"machine_directory", Where::MachineFile, ReplaceByDirectory, ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ConfTest, APerUserFileUnderHomeIsFoundWithoutItsVariable) {
  const std::filesystem::path home = dir / "home";
  std::filesystem::create_directories(home / ".config" / "telvaro");
  WriteFile(home / ".config" / "telvaro" / "TELVARO.INI", "[Distribution]\nSiteKey=HOME1\n");
  const std::string savedHome = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  setenv("HOME", home.c_str(), 1);
  setenv("TELVARO_USER_SETTINGS", "", 1);
  LauncherStore store;
  store.Start();
  EXPECT_EQ(TextOr(ConfGetSiteKey()), "HOME1");
  unsetenv("HOME");
  ASSERT_EQ(store.Refresh(), 0) << "no HOME: no per-user file";
  EXPECT_EQ(ConfGetSiteKey(), nullptr);
  setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
}  // namespace conf_test

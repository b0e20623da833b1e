// distctl resolves its settings as the launcher does: the environment, the per-user file,
// the machine file and the settings file, in that order, through the configuration
// library; "env show" names the source of each value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "distctl_env.h"
#include "test_support.h"

namespace {

using namespace distctl_test;
using test_support::WriteFile;

class SettingsSourceTest : public EnvironmentTest {
 protected:
  // A second environment, the one an override points at.
  void MakeOther() {
    ASSERT_EQ(Distctl(pin_, {"env", "create", other_, "--site-key", "WEST"}).exitCode, 0);
    ASSERT_EQ(Distctl(pin_, {"--settings", other_ + "/TELVARO.INI", "site", "add", "OTHERSRV"})
                  .exitCode,
              0);
  }
  void WritePinned(const std::string& name, const std::string& text) {
    fs::create_directories(pin_);
    WriteFile(pin_ + "/" + name, text);
  }
  std::string other_ = dir_ / "other";
};

// The fault: with the database directory or the site key set in the environment, the
// tool worked on the settings file's database and key while the launcher used the
// environment's.
TEST_F(SettingsSourceTest, AnEnvironmentVariableOverridesTheSettingsFileAsForTheLauncher) {
  ASSERT_EQ(Run({"site", "add", "OWNSRV"}).exitCode, 0);
  MakeOther();
  const std::string overrideDb = "TELVARO_DIRECTORIES_DATABASEDIR=" + other_ + "/db";
  Output listed = Run({"site", "list", "--all", "--no-header"}, {overrideDb});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(listed.out, "WEST  0  OTHERSRV\n");

  Output added = Run({"job", "add", "OTHERSRV", "cmd"}, {overrideDb});
  ASSERT_EQ(added.exitCode, 0) << added.err;
  EXPECT_EQ(DumpDatabase(db_).find("OTHERSRV"), std::string::npos);
  EXPECT_NE(DumpDatabase(other_ + "/db/JBDB.DST").find("OTHERSRV|cmd|"), std::string::npos);

  // The site key: the own database, another key's sites.
  Output keyed = Run({"site", "list", "--no-header"}, {"TELVARO_DISTRIBUTION_SITEKEY=WEST"});
  ASSERT_EQ(keyed.exitCode, 0) << keyed.err;
  EXPECT_EQ(keyed.out, "");
  ASSERT_EQ(Run({"site", "add", "W2"}, {"TELVARO_DISTRIBUTION_SITEKEY=WEST"}).exitCode, 0);
  EXPECT_EQ(Run({"site", "list", "--site-key", "WEST", "--no-header"}).out, "WEST  0  W2\n");
}

TEST_F(SettingsSourceTest, EnvShowNamesTheSourceOfEveryValue) {
  // Each place gives one value; the settings file gives the rest. A value that equals
  // the default (TERMINATE=0, AllowRoaming=1 in the settings file) still comes from the
  // file, not from the default.
  const std::string key = "Software\\Brimvale\\TELVARO\\4.0\\Distribution";
  WritePinned("user.ini", "[Distribution]\nSiteKey=USERK\n[Agents]\nAllowRoaming=0\n");
  WritePinned("machine.ini", "[" + key + "]\nLocalDataDir=/machine/local\n[" + key +
                                 "\\Agents]\nMAXSERVERAGENTS=3\n");
  WriteFile(settings_, "[Agents]\nTERMINATE=0\n[Directories]\nDatabaseDir=" + env_ +
                           "/db\nLocalDataDir=/file/local\n[Distribution]\nSiteKey=FILEK\n");
  Output shown = Run({"env", "show"}, {"TELVARO_AGENTS_WPOLLDELAY=7"});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  const std::string user = pin_ + "/user.ini", machine = pin_ + "/machine.ini";
  const std::string file = "settings file " + settings_;
  const std::vector<std::vector<std::string>> expected = {
      {"settings file", settings_, "--settings"},
      {"Directories.DatabaseDir", env_ + "/db", file + " [Directories], line 4"},
      {"Directories.LocalDataDir", "/machine/local", "machine file " + machine + " [" + key + "], line 2"},
      {"Distribution.SiteKey", "USERK", "per-user file " + user + " [Distribution], line 2"},
      {"Distribution.AgentsDir", "-", "(none: no source holds it; the launcher does not start)"},
      {"Agents.wPollDelay", "7", "environment TELVARO_AGENTS_WPOLLDELAY"},
      {"Agents.MAXSERVERAGENTS", "3", "machine file " + machine + " [" + key + "\\Agents], line 4"},
      {"Agents.AllowRoaming", "0", "per-user file " + user + " [Agents], line 4"},
      {"Agents.TERMINATE", "0", file + " [Agents], line 2"},
  };
  for (const auto& row : expected) EXPECT_EQ(Row(shown.out, row[0]), row) << shown.out;

  // Nothing in any place: the launcher's defaults, said to be defaults.
  WriteFile(settings_, "[Directories]\nDatabaseDir=" + env_ + "/db\n");
  fs::remove(user);
  fs::remove(machine);
  Output defaults = Run({"env", "show"});
  ASSERT_EQ(defaults.exitCode, 0) << defaults.err;
  for (const auto& row : std::vector<std::vector<std::string>>{
           {"Agents.wPollDelay", "15", "default"},
           {"Agents.MAXSERVERAGENTS", "20", "default"},
           {"Agents.AllowRoaming", "1", "default"},
           {"Agents.TERMINATE", "0", "default"}})
    EXPECT_EQ(Row(defaults.out, row[0]), row) << defaults.out;
}

TEST_F(SettingsSourceTest, AValueNotTakenFallsThroughAndIsReportedOnce) {
  // An environment value that does not parse, and a site key one byte too long: the next
  // source applies, as for the launcher, and the library says so once.
  Output shown = Run({"env", "show", "--json"},
                     {"TELVARO_AGENTS_WPOLLDELAY=soon", "TELVARO_DISTRIBUTION_SITEKEY=EIGHTKEY"});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_NE(shown.out.find("{\"name\": \"Agents.wPollDelay\", \"value\": \"15\", \"origin\": "
                           "\"settings file " + settings_ + " [Agents], line 2\"}"),
            std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find("{\"name\": \"Distribution.SiteKey\", \"value\": \"EAST\""),
            std::string::npos);
  const std::string warning = "TELVARO_AGENTS_WPOLLDELAY: value \"soon\" not taken";
  const size_t first = shown.err.find(warning);
  ASSERT_NE(first, std::string::npos) << shown.err;
  EXPECT_EQ(shown.err.find(warning, first + 1), std::string::npos) << shown.err;
  // The 7-byte key itself is taken.
  Output seven = Run({"env", "show"}, {"TELVARO_DISTRIBUTION_SITEKEY=SEVENKY"});
  EXPECT_EQ(Row(seven.out, "Distribution.SiteKey"),
            (std::vector<std::string>{"Distribution.SiteKey", "SEVENKY",
                                      "environment TELVARO_DISTRIBUTION_SITEKEY"}));
}

TEST_F(SettingsSourceTest, TheSettingsOptionBeatsTheVariableBeforeOrAfterTheCommand) {
  MakeOther();
  const std::string otherIni = other_ + "/TELVARO.INI";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--settings", otherIni, "site", "list", "--no-header"},
           {"--settings=" + otherIni, "site", "list", "--no-header"},
           {"site", "list", "--no-header", "--settings", otherIni},
           {"site", "list", "--settings=" + otherIni, "--no-header"}}) {
    SCOPED_TRACE(Joined(args));
    Output r = Distctl(pin_, args, {"TELVARO_SETTINGS=" + settings_});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "WEST  0  OTHERSRV\n");
  }
  Output shown = Distctl(pin_, {"env", "show", "--settings", otherIni},
                         {"TELVARO_SETTINGS=" + settings_});
  EXPECT_EQ(Row(shown.out, "settings file"),
            (std::vector<std::string>{"settings file", otherIni, "--settings"}));
  shown = RunEnv({"env", "show"});
  EXPECT_EQ(Row(shown.out, "settings file"),
            (std::vector<std::string>{"settings file", settings_, "TELVARO_SETTINGS"}));
  // After "--" it is the job's command, not an option.
  Output added = Run({"job", "add", "SRV1", "--", "--settings", }, {});
  EXPECT_EQ(added.exitCode, 0) << added.err;
  EXPECT_NE(DumpDatabase(db_).find("SRV1|--settings|"), std::string::npos);
  // Twice, or without a value: bad input.
  EXPECT_EQ(Distctl(pin_, {"--settings", otherIni, "site", "list", "--settings", otherIni}).exitCode, 2);
  EXPECT_EQ(Distctl(pin_, {"site", "list", "--settings="}).exitCode, 2);
}

TEST_F(SettingsSourceTest, ABrokenSourceFailsTheCommandAsItStopsTheLauncher) {
  ASSERT_EQ(Run({"site", "add", "SRV1"}).exitCode, 0);
  const std::string before = Snapshot(env_);
  WritePinned("machine.ini", "[Software\\Brimvale\\TELVARO\\4.0\\Distribution]\nthis is no line\n");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"site", "list"}, {"site", "add", "SRV2"}, {"env", "show"}}) {
    SCOPED_TRACE(Joined(args));
    Output r = Run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("conf: cannot read the settings"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cannot read the settings (see above)"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Snapshot(env_), before);
}

// After a create, the values that other sources give in its place are named.
TEST_F(SettingsSourceTest, CreateSaysWhatOverridesItsSettingsFile) {
  Output r = Distctl(pin_, {"env", "create", other_, "--site-key", "WEST"},
                     {"TELVARO_DIRECTORIES_DATABASEDIR=/elsewhere/db"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("note: Directories.DatabaseDir comes from the environment "
                       "TELVARO_DIRECTORIES_DATABASEDIR, not from the new settings file: "
                       "/elsewhere/db"),
            std::string::npos)
      << r.err;
  Output quiet = Distctl(pin_, {"env", "create", dir_ / "third", "--site-key", "WEST"});
  ASSERT_EQ(quiet.exitCode, 0);
  EXPECT_EQ(quiet.err, "");
}

}  // namespace

namespace distctl_test {
namespace {

// env check: each kind of problem one line naming its place, exit 1 while there is
// one, 0 for a clean environment, 2 for bad input.
TEST_F(SettingsSourceTest, EnvCheckReportsEachProblemAndExitsOneUntilNoneIsLeft) {
  // A fresh environment: its site key has no sites yet.
  Output fresh = Run({"env", "check"});
  EXPECT_EQ(fresh.exitCode, 1) << fresh.err;
  EXPECT_EQ(fresh.out, "site key EAST has no sites in SITES.DST; the launcher starts no agent\n1 problem found\n");
  ASSERT_EQ(Run({"site", "add", "ALPHA", "--site-key", "EAST"}).exitCode, 0);
  Output clean = Run({"env", "check"});
  EXPECT_EQ(clean.exitCode, 0) << clean.err;
  EXPECT_EQ(clean.out, "no problems found\n");
  EXPECT_EQ(clean.err, "");

  // Careless settings: a misspelt name, a section that is no section of the launcher's, a
  // name written twice, a value out of range, a relative and a missing directory.
  WriteFile(settings_,
            "[Agents]\n"
            "wPolDelay=5\n"
            "MAXSERVERAGENTS=65536\n"
            "JobTimeLimit=60\n"
            "[Agent]\n"
            "TERMINATE=1\n"
            "[Directories]\n"
            "DatabaseDir=" + env_ + "/db\n"
            "LocalDataDir=local\n"
            "DatabaseDir=/elsewhere\n"
            "[Distribution]\n"
            "SiteKey=EAST\n"
            "AgentsDir=" + env_ + "/gone\n");
  Output careless = Run({"env", "check"});
  EXPECT_EQ(careless.exitCode, 1) << careless.err;
  const std::string file = "settings file " + settings_;
  EXPECT_EQ(careless.out,
            file + ":3, [Agents] MAXSERVERAGENTS: value \"65536\" not taken: out of range for an unsigned 16-bit "
                   "value (0 to 65535)\n" +
                file + ":2: unknown setting wPolDelay in [Agents], not read; did you mean wPollDelay?\n" +
                file + ":5: unknown section [Agent], not read; did you mean [Agents]?\n" +
                file + ":10: DatabaseDir stands twice in [Directories]; the one on line 8 counts\n"
                       "Directories.LocalDataDir \"local\" is relative: it would follow the launcher's working "
                       "directory\n"
                       "Distribution.AgentsDir \"" + env_ + "/gone\" does not exist\n"
                       "6 problems found\n");
  // The library's report of the value it did not take is a finding, not said twice.
  EXPECT_EQ(careless.err, "") << careless.err;
  Output json = Run({"env", "check", "--json"});
  EXPECT_EQ(json.exitCode, 1);
  EXPECT_NE(json.out.find("{\"finding\": \"Directories.LocalDataDir \\\"local\\\" is relative"), std::string::npos)
      << json.out;

  // A settings file that cannot be read: exit 1 with the reason; bad input: exit 2.
  WriteFile(settings_, "[Agents]\nwPollDelay\n");
  Output broken = Run({"env", "check"});
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_NE(broken.err.find("line 2 is not a section, a value or a comment"), std::string::npos) << broken.err;
  EXPECT_EQ(Run({"env", "check", "extra"}).exitCode, 2);
  EXPECT_EQ(Run({"env", "check", "--bogus"}).exitCode, 2);
}

}  // namespace
}  // namespace distctl_test

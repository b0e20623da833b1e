// conf_check_test.cpp — the checks of what the files hold against the names their
// readers know (unknown sections and names with the nearest known one, names written
// twice), and the place each value that counts came from.
#include "conf_fixture.h"

namespace conf_test {
namespace {

struct Found {
  uint16_t kind;
  std::string file;
  int32_t line;
  int32_t countingLine;
  std::string nearest;
  std::string text;
};

std::vector<Found> Check(int32_t handle, const ConfKnownName* extra = nullptr) {
  std::vector<Found> found;
  EXPECT_EQ(ConfCheckStore(
                handle, extra,
                [](const ConfFinding* f, void* context) {
                  static_cast<std::vector<Found>*>(context)->push_back(
                      {f->kind, f->file, f->line, f->countingLine, f->nearest != nullptr ? f->nearest : "", f->text});
                },
                &found),
            0);
  return found;
}

// Each file is judged by the names that the sources reading it look for there: the
// settings file by [Agents], [Directories] and [Distribution]; the per-user file (read for
// its [Distribution] values) by [Agents] and [Distribution] only; the machine file by
// [K] and [K\Agents].
TEST_F(ConfTest, UnknownSectionsAndNamesAreToldWithTheNearestKnownName) {
  WriteFile(settingsFile,
            "[Agents]\n"                 // line 1
            "wPollDelay=5\n"             // line 2
            "wPolDelay=6\n"              // line 3
            "JobTimeLimit=60\n"          // 4: known through the caller's names
            "[Agent]\n"                  // line 5
            "TERMINATE=1\n"              // 6: in an unknown section, not told by itself
            "[Directories]\n"            // line 7
            "DatabseDir=/x\n"            // line 8
            "[Distribution]\n"           // line 9
            "SiteKey=S\n"                // line 10
            "Colour=blue\n");            // 11: nothing near it
  WriteFile(userFile, "[Directories]\nDatabaseDir=/u\n[Distribution]\nAgentsdir=/a\n");
  WriteFile(machineFile, std::string("[") + kKeyPath + "]\nLocalDataDir=/m\n[" + kKeyPath +
                             "\\Agents]\nAllowRoaming=0\nMaxServerAgent=3\n[" + kKeyPath + "\\Agentz]\n");
  LauncherStore store;
  store.Start();
  const ConfKnownName extra[] = {{"Agents", "JobTimeLimit"}, {nullptr, nullptr}};
  const std::vector<Found> found = Check(store.handle, extra);
  const std::string s = settingsFile.string(), u = userFile.string(), m = machineFile.string();
  const std::vector<std::string> expected = {
      "per-user settings file " + u + ":1: unknown section [Directories], not read",
      "machine settings file " + m + ":5: unknown setting MaxServerAgent in [" + kKeyPath +
          "\\Agents], not read; did you mean MAXSERVERAGENTS?",
      "machine settings file " + m + ":6: unknown section [" + kKeyPath + "\\Agentz], not read; did you mean [" +
          kKeyPath + "\\Agents]?",
      "settings file " + s + ":3: unknown setting wPolDelay in [Agents], not read; did you mean wPollDelay?",
      "settings file " + s + ":5: unknown section [Agent], not read; did you mean [Agents]?",
      "settings file " + s + ":8: unknown setting DatabseDir in [Directories], not read; did you mean DatabaseDir?",
      "settings file " + s + ":11: unknown setting Colour in [Distribution], not read",
  };
  std::vector<std::string> texts;
  for (const Found& f : found) texts.push_back(f.text);
  EXPECT_EQ(texts, expected);
  ASSERT_EQ(found.size(), expected.size());
  EXPECT_EQ(found[3].kind, CONF_FINDING_UNKNOWN_NAME);
  EXPECT_EQ(found[3].nearest, "wPollDelay");
  EXPECT_EQ(found[3].line, 3);
  EXPECT_EQ(found[4].kind, CONF_FINDING_UNKNOWN_SECTION);
  EXPECT_EQ(found[6].nearest, "");
  // Without the caller's names, JobTimeLimit is unknown too.
  const std::vector<Found> without = Check(store.handle);
  EXPECT_EQ(without.size(), expected.size() + 1);
}

// A name written twice in one section, a repeated section included: the first counts,
// and the second is told with the line of the first. Case does not make another name.
TEST_F(ConfTest, ANameWrittenTwiceIsToldWithTheOneThatCounts) {
  WriteFile(settingsFile,
            "[Agents]\n"
            "wPollDelay=5\n"
            "[Directories]\n"
            "DatabaseDir=/first\n"
            "[agents]\n"
            "WPOLLDELAY=9\n"
            "[Directories]\n"
            "databasedir=/second\n");
  LauncherStore store;
  store.Start();
  EXPECT_EQ(store.record.wPollDelay, 5);
  EXPECT_STREQ(ConfGetDatabaseDir(), "/first");
  const std::vector<Found> found = Check(store.handle);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].kind, CONF_FINDING_REPEATED_NAME);
  EXPECT_EQ(found[0].line, 6);
  EXPECT_EQ(found[0].countingLine, 2);
  EXPECT_EQ(found[0].text, "settings file " + settingsFile.string() +
                               ":6: WPOLLDELAY stands twice in [agents]; the one on line 2 counts");
  EXPECT_EQ(found[1].line, 8);
  EXPECT_EQ(found[1].countingLine, 4);
}

// A clean file and a missing one give nothing; a store that cannot read a file refuses
// the check without calling back.
TEST_F(ConfTest, ACleanStoreGivesNoFindingAndABrokenFileRefusesTheCheck) {
  WriteFile(settingsFile, "[Agents]\nwPollDelay=5\nmaxserveragents=3\n[Directories]\nDatabaseDir=/d\n");
  LauncherStore store;
  store.Start();
  EXPECT_TRUE(Check(store.handle).empty());
  WriteFile(settingsFile, "[Agents]\nwPollDelay\n");
  int calls = 0;
  EXPECT_EQ(ConfCheckStore(
                store.handle, nullptr, [](const ConfFinding*, void* c) { ++*static_cast<int*>(c); }, &calls),
            CONF_FAILURE);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(ConfCheckStore(99, nullptr, [](const ConfFinding*, void*) {}, nullptr), CONF_FAILURE);
}

// The place of each value that counts: the environment variable, or the file and line
// of the source that won; none for a value no source gave.
TEST_F(ConfTest, TheOriginOfEachValueNamesItsFileAndLine) {
  WriteFile(settingsFile, "[Agents]\n\nwPollDelay=5\n[Directories]\nDatabaseDir=\nLocalDataDir=/l\n");
  WriteFile(machineFile, std::string("[") + kKeyPath + "]\n; a comment\nLocalDataDir=/m\n[" + kKeyPath +
                             "\\Agents]\nTERMINATE=1\n");
  setenv("TELVARO_DISTRIBUTION_SITEKEY", "ENV1", 1);
  LauncherStore store;
  store.Start();
  struct Case {
    const char* section;
    const char* name;
    std::string origin;  // "" for none
    int32_t line;
  };
  const Case cases[] = {
      {"Agents", "wPollDelay", "settings file " + settingsFile.string() + ":3", 3},
      {"Agents", "TERMINATE", "machine settings file " + machineFile.string() + ":5", 5},
      {"Agents", "AllowRoaming", "", 0},
      {"Directories", "DatabaseDir", "settings file " + settingsFile.string() + ":5", 5},
      {"Directories", "LocalDataDir", "machine settings file " + machineFile.string() + ":3", 3},
      {"Distribution", "SiteKey", "environment variable TELVARO_DISTRIBUTION_SITEKEY", 0},
      {"Distribution", "AgentsDir", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "." + c.name);
    char buffer[300] = "untouched";
    int32_t line = -1;
    const int32_t status = ConfGetOrigin(store.handle, c.section, c.name, buffer, sizeof buffer, &line);
    if (c.origin.empty()) {
      EXPECT_EQ(status, CONF_FAILURE);
      continue;
    }
    ASSERT_EQ(status, 0);
    EXPECT_EQ(std::string(buffer), c.origin);
    EXPECT_EQ(line, c.line);
  }
  // A small buffer is cut and terminated.
  char small[8];
  ASSERT_EQ(ConfGetOrigin(store.handle, "Agents", "wPollDelay", small, sizeof small, nullptr), 0);
  EXPECT_EQ(std::string(small), "setting");
}

}  // namespace
}  // namespace conf_test

// launch_test.cpp: LaunchServerAgent: the agent's argv for every kind of server name,
// from this program's directory and from one with blanks; the 520-byte command line at
// its edge; an agent program that is missing; an install directory too long for a path.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "dispatch_fixture.h"
#include "sitedb.h"

namespace {

using dispatch_test::AgentRecord;
using dispatch_test::DispatchFixture;
using dispatch_test::Hex;
using dispatch_test::ReadAgentRecords;
using test_support::TempDir;
namespace fs = std::filesystem;

const char* const kCannotLaunch = "Unable to launch server agent to process jobs on server: ";

struct NameRow {
  const char* label;
  std::string name;
};

// Names that reach the agent whole, as one argument. Those with '"', control characters
// or no characters at all are refused by the site database library and written with SQL.
const std::vector<NameRow>& NameRows() {
  static const std::vector<NameRow> rows = {
      {"plain", "SRV01"},
      {"spaces inside", "SERVER ONE"},
      {"spaces around", "  EDGE  "},
      {"empty", ""},
      {"one trailing backslash", "SRV\\"},
      {"three trailing backslashes", "SRV\\\\\\"},
      {"backslashes in the middle", "A\\B\\\\C"},
      {"quotation mark inside", "SRV\"X"},
      {"backslash before a quotation mark", "Q\\\"Q"},
      {"only a quotation mark", "\""},
      {"a name that tries to add switches", "X\" /TERMINATE /SERVERNAME:\"Y"},
      {"tab inside", "TAB\tNAME"},
      {"UTF-8", "S\xC3\xA4RV\xE3\x83\xA6"},
  };
  return rows;
}

// Each row's argv must be among the records, exactly once, and nothing else.
void ExpectEveryName(const std::vector<AgentRecord>& records, const std::string& agentPath,
                     const std::vector<NameRow>& rows) {
  std::multimap<std::vector<std::string>, int> seen;
  for (const AgentRecord& r : records) seen.insert({r.argv, 0});
  for (const NameRow& row : rows) {
    const std::vector<std::string> expected = {agentPath, "/SERVERAGENT", "/SERVERNAME:" + row.name,
                                               "/TERMINATE"};
    EXPECT_EQ(seen.count(expected), 1u) << row.label << ": [" << row.name << "]";
  }
  EXPECT_EQ(records.size(), rows.size());
  if (::testing::Test::HasFailure())
    for (const AgentRecord& r : records) {
      std::string line;
      for (const std::string& a : r.argv) line += "[" + a + "] ";
      ADD_FAILURE() << "an agent got: " << line;
    }
}

class DispatchLaunchTest : public DispatchFixture {};

TEST_F(DispatchLaunchTest, EveryServerNameReachesTheAgentAsOneArgument) {
  for (const NameRow& row : NameRows()) {
    ASSERT_TRUE(launcher::agentSlotTable->FindFree());
    LaunchServerAgent(row.name.c_str());
  }
  EXPECT_EQ(launcher::agentSlotTable->Occupied(), NameRows().size());
  launcher::agentSlotTable->WaitAll();
  EXPECT_EQ(messages.texts(), std::vector<std::string>{});
  ExpectEveryName(ReadAgentRecords(records.path()), AgentPathBesideUs(), NameRows());
}

// The site database passes over the names it refuses (a '"', a control character, no
// characters); every name it delivers reaches the agent whole.
TEST_F(DispatchLaunchTest, TheWalkLaunchesEveryNameTheSiteDatabaseDelivers) {
  std::vector<NameRow> delivered;
  for (size_t i = 0; i < NameRows().size(); ++i) {
    env.AddRawSite(dispatch_test::kSiteKey, NameRows()[i].name, static_cast<int64_t>(i));
    if (SiteDbValidServerName(NameRows()[i].name.c_str())) delivered.push_back(NameRows()[i]);
  }
  ASSERT_GE(delivered.size(), 7u) << "spaces, backslashes, UTF-8 and a plain name at least";
  RunDispatchCycle();
  EXPECT_EQ(messages.texts(), std::vector<std::string>{});
  EXPECT_EQ(launcher::lastCycle.sites, delivered.size());
  ExpectEveryName(ReadAgentRecords(records.path()), AgentPathBesideUs(), delivered);
}

TEST_F(DispatchLaunchTest, TheSameArgumentsWhenTheLauncherLiesUnderDirectoriesWithBlanks) {
  TempDir install;
  const std::string dir = fs::canonical(install.path()).string() + "/with blank/bin\tdir";
  const std::string launcher = dispatch_test::InstallTestLauncher(dir, true);
  std::vector<std::string> argv = {launcher, "launch", "20"};
  for (const NameRow& row : NameRows()) argv.push_back(Hex(row.name));
  const auto result = test_support::RunProgram(
      argv, test_support::CurrentEnvironment({{"DISPATCH_AGENT_RECORD", records.path()}}));
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_EQ(result.out.find("box "), std::string::npos) << result.out;
  ExpectEveryName(ReadAgentRecords(records.path()), dir + "/JBAGENT32.EXE", NameRows());
}

TEST_F(DispatchLaunchTest, TheCommandLineFits520BytesCountedAfterEscapingOrNoAgentStarts) {
  const std::string agentPath = AgentPathBesideUs();
  ASSERT_EQ(agentPath.find_first_of("\"\\"), std::string::npos) << "the sums below assume none";
  const size_t programPart = agentPath.size() + (agentPath.find_first_of(" \t") != std::string::npos ? 2 : 0);
  const size_t fixed =
      programPart + std::strlen(" /SERVERAGENT /SERVERNAME:\"") + std::strlen("\" /TERMINATE");
  ASSERT_LT(fixed + 10, 519u);
  const size_t largest = 519 - fixed;  // 519 characters and the terminator

  struct Row {
    const char* label;
    std::string name;
    bool launched;
  };
  const std::vector<Row> rows = {
      {"the largest name that fits", std::string(largest, 'N'), true},
      {"one byte more", std::string(largest + 1, 'M'), false},
      {"a trailing backslash counts twice", std::string(largest - 1, 'B') + "\\", false},
      {"a trailing backslash that fits", std::string(largest - 2, 'C') + "\\", true},
      {"a quotation mark counts twice", std::string(largest - 1, 'Q') + "\"", false},
  };
  for (const Row& row : rows) {
    const uint16_t before = launcher::agentSlotTable->Occupied();
    const size_t boxesBefore = messages.boxes().size();
    ASSERT_TRUE(launcher::agentSlotTable->FindFree());
    LaunchServerAgent(row.name.c_str());
    EXPECT_EQ(launcher::agentSlotTable->Occupied(), before + (row.launched ? 1 : 0)) << row.label;
    if (row.launched) {
      EXPECT_EQ(messages.boxes().size(), boxesBefore) << row.label;
    } else {
      ASSERT_EQ(messages.boxes().size(), boxesBefore + 1) << row.label;
      EXPECT_EQ(messages.boxes().back().text, kCannotLaunch + row.name) << row.label;
      EXPECT_EQ(messages.boxes().back().caption, dispatch_test::kCaption);
      EXPECT_EQ(messages.boxes().back().type, static_cast<UINT>(MB_OK | MB_ICONSTOP));
    }
  }
  launcher::agentSlotTable->WaitAll();
  const auto agents = ReadAgentRecords(records.path());
  std::vector<std::string> names;
  for (const AgentRecord& r : agents) names.push_back(r.argv.size() == 4 ? r.argv[2] : "?");
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = {"/SERVERNAME:" + rows[0].name, "/SERVERNAME:" + rows[3].name};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_EQ(launcher::lastCycle.agentsStarted, 2u);
  EXPECT_EQ(launcher::lastCycle.launchFailures, 3u);
}

// The report lines of the test launcher, with the queue handle (which varies) left out.
std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    if (line.rfind("log PrimaryCache::Open(", 0) == 0) line = "log PrimaryCache::Open(h)";
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

TEST_F(DispatchLaunchTest, AMissingAgentProgramIsToldOncePerSiteAndTheCycleGoesOn) {
  for (const char* server : {"S1", "S2", "S3"}) env.AddSite(dispatch_test::kSiteKey, server);
  TempDir install;
  const std::string launcher = dispatch_test::InstallTestLauncher(install / "bin", false);
  const auto result =
      test_support::RunProgram({launcher, "cycle", env.databasePath(), dispatch_test::kSiteKey, "2"},
                               test_support::CurrentEnvironment({{"DISPATCH_AGENT_RECORD", records.path()}}));
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  const std::vector<std::string> expected = {
      "merge occupied=0",  // before the walk
      std::string("box ") + kCannotLaunch + "S1",
      "merge occupied=0",
      std::string("box ") + kCannotLaunch + "S2",
      "merge occupied=0",
      std::string("box ") + kCannotLaunch + "S3",
      "merge occupied=0",
      "log PrimaryCache::Open(h)",
      "log PrimaryCache::MergeSecondaries(1)",
      "log PrimaryCache::MergeSecondaries(1)",
      "log PrimaryCache::MergeSecondaries(1)",
      "log PrimaryCache::MergeSecondaries(1)",
      "log PrimaryCache::Close",
      "occupied 0",
      "report 3 0 3",
  };
  EXPECT_EQ(Lines(result.out), expected) << result.err;
  EXPECT_TRUE(ReadAgentRecords(records.path()).empty());
}

// A directory of exactly `length` bytes under base, made of components of at most 200.
std::string MakeDirectoryOfLength(const std::string& base, size_t length) {
  std::string path = base;
  while (path.size() < length) {
    const size_t left = length - path.size();  // at least 2 for "/x"
    size_t component = std::min<size_t>(200, left - 1);
    if (left - 1 - component == 1) --component;  // never leave a lone "/" to add
    path += "/" + std::string(component, 'd');
  }
  fs::create_directories(path);
  return path;
}

TEST_F(DispatchLaunchTest, TheLaunchersDirectoryMustFitAPathBuffer) {
  TempDir install;
  const std::string base = fs::canonical(install.path()).string();
  ASSERT_LT(base.size(), 200u);
  struct Row {
    size_t length;
    bool launched;
  };
  for (const Row row : {Row{260, true}, Row{261, false}}) {
    const std::string dir = MakeDirectoryOfLength(base + "/" + std::to_string(row.length), row.length);
    ASSERT_EQ(dir.size(), row.length);
    const std::string launcher = dispatch_test::InstallTestLauncher(dir, true);
    const std::string rec = records / std::to_string(row.length);
    fs::create_directories(rec);
    const auto result =
        test_support::RunProgram({launcher, "launch", "1", Hex("S1")},
                                 test_support::CurrentEnvironment({{"DISPATCH_AGENT_RECORD", rec}}));
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    const auto agents = ReadAgentRecords(rec);
    if (row.launched) {
      EXPECT_EQ(Lines(result.out), (std::vector<std::string>{"occupied 1"})) << row.length;
      ASSERT_EQ(agents.size(), 1u) << row.length;
      EXPECT_EQ(agents[0].argv, ExpectedArgv(dir + "/JBAGENT32.EXE", "S1"));
    } else {
      EXPECT_EQ(Lines(result.out),
                (std::vector<std::string>{std::string("box ") + kCannotLaunch + "S1", "occupied 0"}))
          << row.length;
      EXPECT_TRUE(agents.empty()) << row.length;
    }
  }
}

}  // namespace

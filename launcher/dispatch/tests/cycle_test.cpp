// cycle_test.cpp: RunDispatchCycle and RunFinalCachePass on the real queue and site
// databases with real agents: every exit of the cycle, the capacity held during the
// walk, the merge flags, the report, the site query failing mid-walk, what waits during
// the wait for a slot, and the final pass's silence.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "dispatch_fixture.h"
#include "failing_new.h"
#include "jbq.h"
#include "win32_linux.h"
#include "sitedb.h"

namespace {

using dispatch_test::DispatchFixture;
using dispatch_test::ProbeWindow;
using dispatch_test::ReadAgentRecords;
using dispatch_test::StartAgent;
using test_support::TempDir;

using Calls = std::vector<std::string>;
using Texts = std::vector<std::string>;

// What the fake cache's merge hook sees, for the tests that look inside the walk.
struct MergeWatch {
  int merges = 0;
  JBQHANDLE queueHandle = 0;
  bool queueOpen = true;
  int32_t cycleActive = -1;
  void (*extra)(int merge) = nullptr;
};
MergeWatch* mergeWatch = nullptr;

void OnMerge(uint32_t) {
  if (mergeWatch == nullptr) return;
  ++mergeWatch->merges;
  mergeWatch->queueHandle = launcher::queueHandle;
  mergeWatch->queueOpen = mergeWatch->queueOpen && JBQStateFromHandle(launcher::queueHandle) != nullptr;
  mergeWatch->cycleActive = launcher::cycleActive;
  if (mergeWatch->extra != nullptr) mergeWatch->extra(mergeWatch->merges);
}

class DispatchCycleTest : public DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    fake_cache::script().onMerge = &OnMerge;
    mergeWatch = &watch;
  }
  void TearDown() override {
    mergeWatch = nullptr;
    DispatchFixture::TearDown();
  }

  std::vector<std::string> Watched() const { return {env.databasePath(), env.sitesPath()}; }

  MergeWatch watch;
};

// --- The exits of the cycle -----------------------------------------------------------

struct ExitRow {
  const char* name;
  void (*arrange)(dispatch_test::SiteEnvironment& env);
  Texts boxes;  // "<db>" and "<dir>" stand for the database path and its directory
  Calls cacheCalls;
  bool waitAll;  // also: cycleActive was set, then cleared
  size_t agents;
};

std::string Fill(std::string text, const dispatch_test::SiteEnvironment& env) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"<db>", env.databasePath()},
                            std::pair<std::string, std::string>{"<dir>", env.dir()}}) {
    const size_t at = text.find(key);
    if (at != std::string::npos) text.replace(at, key.size(), value);
  }
  return text;
}

// A row prints as its name (test names and failure messages stay short).
void PrintTo(const ExitRow& row, std::ostream* os) { *os << row.name; }

class DispatchCycleExitTest : public DispatchCycleTest, public ::testing::WithParamInterface<ExitRow> {
 protected:
  TempDir watchRecords;  // outlives the agent: TearDown waits for it
};

TEST_P(DispatchCycleExitTest, Row) {
  const ExitRow& row = GetParam();
  // An agent already in the table shows whether the cycle waited for all agents: only
  // WaitAll reaps it, since it outlives every Reap of a walk.
  ASSERT_TRUE(launcher::agentSlotTable->FindFree());
  launcher::agentSlotTable->Store(StartAgent({"--sleep", "300", "--record", watchRecords.path()}));
  ProbeWindow probe;
  probe.WatchFiles(Watched());
  ASSERT_TRUE(PostMessageA(probe.hwnd(), dispatch_test::WM_PROBE, 0, 0));

  row.arrange(env);
  RunDispatchCycle();
  const long long returned = dispatch_test::NowNs();

  EXPECT_FALSE(failing_new::Armed());
  Texts expectedBoxes;
  for (const std::string& text : row.boxes) expectedBoxes.push_back(Fill(text, env));
  EXPECT_EQ(messages.texts(), expectedBoxes);
  for (const auto& box : messages.boxes()) {
    EXPECT_EQ(box.caption, dispatch_test::kCaption);
    EXPECT_EQ(box.type, static_cast<UINT>(MB_OK | MB_ICONSTOP));
    EXPECT_EQ(box.cycleActive, row.waitAll ? 1 : 0) << box.text;
  }
  EXPECT_EQ(dispatch_test::CacheCalls(), row.cacheCalls);
  EXPECT_EQ(fake_cache::liveObjects(), 1);
  EXPECT_EQ(launcher::cycleActive, 0);
  EXPECT_EQ(launcher::queueHandle, 0u);
  EXPECT_EQ(dispatch_test::OpenDescriptors(Watched()), 0) << "queue or site list left open";
  EXPECT_EQ(ReadAgentRecords(records.path()).size(), row.agents);
  EXPECT_EQ(launcher::lastCycle.agentsStarted, row.agents);

  const auto events = probe.Events();
  if (row.waitAll) {
    EXPECT_EQ(launcher::agentSlotTable->Occupied(), 0);
    const auto watchAgent = ReadAgentRecords(watchRecords.path());
    ASSERT_EQ(watchAgent.size(), 1u);
    EXPECT_NE(watchAgent[0].end, 0);
    EXPECT_LT(watchAgent[0].end, returned);
    // Dispatched inside WaitAll: the cycle still active, the queue and site list closed.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].cycleActive, 1);
    EXPECT_EQ(events[0].databaseDescriptors, 0);
  } else {
    EXPECT_EQ(launcher::agentSlotTable->Occupied(), 1);
    EXPECT_TRUE(events.empty());
  }
}

const ExitRow kExitRows[] = {
    {"QueueDoesNotOpen",
     [](dispatch_test::SiteEnvironment& env) {
       env.AddSite(dispatch_test::kSiteKey, "S1");
       std::filesystem::remove(env.databasePath());
     },
     {"Unable to access Distribution database: <db>."},
     {},
     false,
     0},
    {"SiteListCannotBeCreated",
     [](dispatch_test::SiteEnvironment& env) {
       env.AddSite(dispatch_test::kSiteKey, "S1");
       failing_new::FailNextNothrow(sizeof(SiteList));
     },
     {},
     {},
     true,
     0},
    {"SiteListDoesNotOpen",
     [](dispatch_test::SiteEnvironment& env) { env.RemoveSiteDatabase(); },
     {"Unable to access Site Database in <dir>"},
     {},
     true,
     0},
    {"NoSiteForTheKey",
     [](dispatch_test::SiteEnvironment& env) { env.AddSite("OTHER", "S1"); },
     {},
     {},
     true,
     0},
    {"PrimaryCacheDoesNotOpen",
     [](dispatch_test::SiteEnvironment& env) {
       env.AddSite(dispatch_test::kSiteKey, "S1");
       fake_cache::script().openStatus = 0xFFFF;
     },
     {"Unable to open the primary cache file."},
     {"Open"},
     true,
     0},
    {"WalkFinished",
     [](dispatch_test::SiteEnvironment& env) {
       env.AddSite(dispatch_test::kSiteKey, "S1");
       env.AddSite(dispatch_test::kSiteKey, "S2");
       // The first merge's failure is not told; the merge after the second launch is.
       fake_cache::script().mergeStatuses = {5, 0, 7};
     },
     {"Unable to merge cache files."},
     {"Open", "Merge(1)", "Merge(1)", "Merge(1)", "Close"},
     true,
     2},
};

INSTANTIATE_TEST_SUITE_P(DispatchExits, DispatchCycleExitTest, ::testing::ValuesIn(kExitRows),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The walk -------------------------------------------------------------------------

// A failed merge after a launch: message 1010 every time, then its cause once while it
// stays; a merge that works makes it go, so the next failure is told again.
TEST_F(DispatchCycleTest, AFailedMergeIsFollowedByItsCauseOnceWhileItStays) {
  MakeTable(2);
  for (const char* server : {"S1", "S2", "S3", "S4"}) env.AddSite(dispatch_test::kSiteKey, server);
  // The first merge (before the launches) is not looked at; then S1 fails, S2 fails,
  // S3 works, S4 fails.
  fake_cache::script().mergeStatuses = {0, 7, 7, 0, 7};
  testing::internal::CaptureStderr();
  RunDispatchCycle();
  const std::string told = testing::internal::GetCapturedStderr();
  EXPECT_EQ(messages.texts(), (std::vector<std::string>(3, "Unable to merge cache files.")));
  const std::string line =
      "launcher: the merge of DISTDATA.X into DISTDATA.DAT: fake; the secondary stays for the next merge\n";
  EXPECT_EQ(test_support::Count(told, line), 2u) << told;
}

TEST_F(DispatchCycleTest, TwoSlotsForFiveSitesAndAWaitForTheLast) {
  MakeTable(2);
  for (const char* server : {"S1", "S2", "S3", "S4", "S5"}) env.AddSite(dispatch_test::kSiteKey, server);
  setenv("DISPATCH_AGENT_SLEEP_MS", "200", 1);
  const size_t handlesBefore = W32_TestLiveHandleCount();
  RunDispatchCycle();
  // Every handle of every agent (its process and its thread) is closed again.
  EXPECT_EQ(W32_TestLiveHandleCount(), handlesBefore);
  const long long returned = dispatch_test::NowNs();

  const auto agents = ReadAgentRecords(records.path());
  ASSERT_EQ(agents.size(), 5u);
  EXPECT_EQ(dispatch_test::MostAtOnce(agents), 2);
  std::vector<std::string> servers;
  for (const auto& agent : agents) {
    ASSERT_NE(agent.end, 0);
    EXPECT_LT(agent.end, returned);
    servers.push_back(agent.argv.at(2));
  }
  std::sort(servers.begin(), servers.end());
  EXPECT_EQ(servers, (std::vector<std::string>{"/SERVERNAME:S1", "/SERVERNAME:S2", "/SERVERNAME:S3",
                                               "/SERVERNAME:S4", "/SERVERNAME:S5"}));
  EXPECT_EQ(launcher::agentSlotTable->Occupied(), 0);
  EXPECT_EQ(dispatch_test::CacheCalls(),
            (Calls{"Open", "Merge(1)", "Merge(1)", "Merge(1)", "Merge(1)", "Merge(1)", "Merge(1)", "Close"}));
  EXPECT_TRUE(messages.texts().empty());
}

TEST_F(DispatchCycleTest, TheQueueStaysOpenThroughTheWalkAndThePrimaryCacheGetsItsHandle) {
  env.AddSite(dispatch_test::kSiteKey, "S1");
  RunDispatchCycle();
  EXPECT_EQ(watch.merges, 2);
  EXPECT_TRUE(watch.queueOpen);
  EXPECT_EQ(watch.cycleActive, 1);
  ASSERT_NE(watch.queueHandle, 0u);
  EXPECT_EQ(test_support::CallsStartingWith("PrimaryCache::Open"),
            (std::vector<std::string>{"PrimaryCache::Open(" + std::to_string(watch.queueHandle) + ")"}));
  EXPECT_EQ(JBQStateFromHandle(watch.queueHandle), nullptr) << "closed by the end of the cycle";
}

TEST_F(DispatchCycleTest, TheReportCountsSitesAgentsAndTheCachesGrowthFromZero) {
  for (const char* server : {"S1", "S2", "S3"}) env.AddSite(dispatch_test::kSiteKey, server);
  launcher::primaryCache->itemsMerged = 50;
  launcher::primaryCache->itemsPruned = 100;
  launcher::lastCycle = {9, 9, 9, 9, 9};
  watch.extra = [](int) {
    launcher::primaryCache->itemsMerged += 2;
    launcher::primaryCache->itemsPruned += 1;
  };
  RunDispatchCycle();
  EXPECT_EQ(launcher::lastCycle.sites, 3u);
  EXPECT_EQ(launcher::lastCycle.agentsStarted, 3u);
  EXPECT_EQ(launcher::lastCycle.launchFailures, 0u);
  EXPECT_EQ(launcher::lastCycle.itemsMerged, 8u);  // four merges
  EXPECT_EQ(launcher::lastCycle.itemsPruned, 4u);

  // A cycle that ends at once reports nothing of the one before.
  std::filesystem::remove(env.databasePath());
  RunDispatchCycle();
  EXPECT_EQ(launcher::lastCycle.sites, 0u);
  EXPECT_EQ(launcher::lastCycle.agentsStarted, 0u);
  EXPECT_EQ(launcher::lastCycle.itemsMerged, 0u);
  EXPECT_EQ(launcher::lastCycle.itemsPruned, 0u);
}

TEST_F(DispatchCycleTest, ASiteQueryThatFailsMidWalkEndsTheWalkWithEverythingClosed) {
  for (const char* server : {"S1", "S2", "S3"}) env.AddSite(dispatch_test::kSiteKey, server);
  static std::string sites;
  sites = env.sitesPath();
  // After the first launch the sites table goes, so the walk's next query fails.
  watch.extra = [](int merge) {
    if (merge != 2) return;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(sites.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "DROP TABLE sites;", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  testing::internal::CaptureStderr();
  RunDispatchCycle();
  const std::string told = testing::internal::GetCapturedStderr();

  EXPECT_EQ(ReadAgentRecords(records.path()).size(), 1u);
  EXPECT_EQ(dispatch_test::CacheCalls(), (Calls{"Open", "Merge(1)", "Merge(1)", "Close"}));
  EXPECT_TRUE(messages.texts().empty());
  EXPECT_EQ(launcher::cycleActive, 0);
  EXPECT_EQ(dispatch_test::OpenDescriptors(Watched()), 0);
  EXPECT_NE(told.find("launcher: the site database could not be read (FindNext: "), std::string::npos)
      << told;
}

// While every slot is taken the walk handles no message: a close request posted then
// reaches the window only in the final wait, after the agent that held the slot ended
// and the next one started.
TEST_F(DispatchCycleTest, ACloseRequestWaitsThroughTheWaitForAFreeSlot) {
  MakeTable(1);
  env.AddSite(dispatch_test::kSiteKey, "S1");
  env.AddSite(dispatch_test::kSiteKey, "S2");
  TempDir control;
  static std::string release;
  release = control / "release";
  setenv("DISPATCH_AGENT_RELEASE", release.c_str(), 1);
  // The second agent, started after the release, must still run when the final wait
  // begins: a wait that finds every agent ended takes no message.
  setenv("DISPATCH_AGENT_SLEEP_MS", "300", 1);
  ProbeWindow probe;
  static HWND window;
  window = probe.hwnd();
  static std::thread releaser;
  static std::atomic<long long> releasedAt{0};
  static long long secondLaunchMergedAt;
  releasedAt = 0;
  secondLaunchMergedAt = 0;
  // After the first launch: the close request, and the agent released a while later so
  // that the walk spends that while waiting for the slot.
  watch.extra = [](int merge) {
    if (merge == 3) secondLaunchMergedAt = dispatch_test::NowNs();
    if (merge != 2) return;
    EXPECT_TRUE(PostMessageA(window, WM_CLOSE, 0, 0));
    releaser = std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      releasedAt = dispatch_test::NowNs();
      test_support::WriteFile(release, "");
    });
  };
  RunDispatchCycle();
  releaser.join();

  const auto agents = ReadAgentRecords(records.path());
  ASSERT_EQ(agents.size(), 2u);
  const auto events = probe.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, static_cast<UINT>(WM_CLOSE));
  EXPECT_EQ(events[0].cycleActive, 1);
  EXPECT_GT(events[0].at, releasedAt.load());
  EXPECT_GT(events[0].at, agents[0].end) << "handled only after the first agent ended";
  EXPECT_EQ(watch.merges, 3);
  EXPECT_GT(events[0].at, secondLaunchMergedAt) << "and after the second one was launched";
  EXPECT_GT(agents[1].start, agents[0].end) << "one slot: one agent at a time";
}

// --- The status file's changes --------------------------------------------------------

// What the status file's writer is handed, with the agents running when it is.
struct StatusWrite {
  std::string change;
  int running;
  bool operator==(const StatusWrite&) const = default;
};
std::ostream& operator<<(std::ostream& out, const StatusWrite& w) {
  return out << "{" << w.change << ", " << w.running << "}";
}
std::vector<StatusWrite> statusWrites;
std::string statusRelease;  // made at the first write, so that the agents end then

void RecordStatusWrite(const char* change) {
  statusWrites.push_back({change, launcher::agentSlotTable->Occupied()});
  if (statusWrites.size() == 1 && !statusRelease.empty()) test_support::WriteFile(statusRelease, "");
}

// Noted changes are written once, at the next flush or with the next change told; a
// flush with nothing noted writes nothing.
TEST_F(DispatchCycleTest, NotedStatusChangesWaitForTheFlushOrTheNextChangeTold) {
  statusWrites.clear();
  statusRelease.clear();
  launcher::statusWriter = &RecordStatusWrite;
  launcher::NoteStatusChange("agent started");
  launcher::NoteStatusChange("agent ended");
  EXPECT_TRUE(statusWrites.empty());
  launcher::FlushStatusChange();
  launcher::FlushStatusChange();
  EXPECT_EQ(statusWrites, (std::vector<StatusWrite>{{"agent ended", 0}}));
  launcher::NoteStatusChange("agent started");
  launcher::TellStatusChanged("cycle ended");
  launcher::FlushStatusChange();
  EXPECT_EQ(statusWrites, (std::vector<StatusWrite>{{"agent ended", 0}, {"cycle ended", 0}}));
  // Without a writer nothing is kept for a later one.
  launcher::statusWriter = nullptr;
  launcher::NoteStatusChange("agent started");
  launcher::statusWriter = &RecordStatusWrite;
  launcher::FlushStatusChange();
  EXPECT_EQ(statusWrites.size(), 2u);
  launcher::statusWriter = nullptr;
}

// The launches that fill the free slots are written once, at the walk's first pause,
// with every agent then running; every later write comes at a pause, while agents run;
// the last end, found by the final wait, is pending when the cycle returns (the shell's
// "cycle ended" takes it with it).
TEST_F(DispatchCycleTest, TheStatusFileIsWrittenAtThePausesWithTheAgentsThenRunning) {
  MakeTable(3);
  for (const char* server : {"S1", "S2", "S3", "S4"}) env.AddSite(dispatch_test::kSiteKey, server);
  TempDir control;
  statusRelease = control / "release";
  setenv("DISPATCH_AGENT_RELEASE", statusRelease.c_str(), 1);
  statusWrites.clear();
  launcher::statusWriter = &RecordStatusWrite;
  RunDispatchCycle();
  ASSERT_EQ(ReadAgentRecords(records.path()).size(), 4u);
  ASSERT_FALSE(statusWrites.empty());
  EXPECT_EQ(statusWrites[0], (StatusWrite{"agent started", 3}));
  int startsWritten = 0;
  for (const StatusWrite& w : statusWrites) {
    EXPECT_GE(w.running, 1) << w;
    EXPECT_LE(w.running, 3) << w;
    if (w.change == "agent started") ++startsWritten;
  }
  // The burst of three, then at most the fourth launch.
  EXPECT_LE(startsWritten, 2);
  const size_t inCycle = statusWrites.size();
  launcher::FlushStatusChange();
  launcher::statusWriter = nullptr;
  ASSERT_EQ(statusWrites.size(), inCycle + 1);
  EXPECT_EQ(statusWrites.back(), (StatusWrite{"agent ended", 0}));
  statusRelease.clear();
}

// --- The merge flags ------------------------------------------------------------------

struct RoamingRow {
  int32_t allowRoaming;
  const char* flags;
};

void PrintTo(const RoamingRow& row, std::ostream* os) { *os << "AllowRoaming=" << row.allowRoaming; }

class DispatchRoamingTest : public DispatchCycleTest, public ::testing::WithParamInterface<RoamingRow> {};

TEST_P(DispatchRoamingTest, EveryMergeGetsTheFlag) {
  launcher::settings.AllowRoaming = GetParam().allowRoaming;
  env.AddSite(dispatch_test::kSiteKey, "S1");
  env.AddSite(dispatch_test::kSiteKey, "S2");
  RunDispatchCycle();
  RunFinalCachePass();
  const std::string merge = std::string("Merge(") + GetParam().flags + ")";
  EXPECT_EQ(dispatch_test::CacheCalls(),
            (Calls{"Open", merge, merge, merge, "Close", "Open", merge, "Close"}));
}

INSTANTIATE_TEST_SUITE_P(DispatchFlags, DispatchRoamingTest,
                         ::testing::Values(RoamingRow{0, "0"}, RoamingRow{1, "1"}, RoamingRow{2, "1"},
                                           RoamingRow{256, "1"}, RoamingRow{-1, "1"}),
                         [](const auto& info) {
                           const int32_t v = info.param.allowRoaming;
                           return v < 0 ? std::string("Minus") + std::to_string(-v) : std::to_string(v);
                         });

// --- The final pass -------------------------------------------------------------------

struct FinalPassRow {
  const char* name;
  void (*arrange)(dispatch_test::SiteEnvironment& env);
  Calls cacheCalls;
};

void PrintTo(const FinalPassRow& row, std::ostream* os) { *os << row.name; }

class DispatchFinalPassTest : public DispatchCycleTest, public ::testing::WithParamInterface<FinalPassRow> {};

TEST_P(DispatchFinalPassTest, IsSilentAndLeavesTableAndCycleFlagAlone) {
  GetParam().arrange(env);
  // An agent in the table must stay there, running, with its handle.
  TempDir control;
  ASSERT_TRUE(launcher::agentSlotTable->FindFree());
  HANDLE agent = StartAgent({"--release", control / "release"});
  launcher::agentSlotTable->Store(agent);

  RunFinalCachePass();

  EXPECT_TRUE(messages.texts().empty());
  EXPECT_EQ(dispatch_test::CacheCalls(), GetParam().cacheCalls);
  EXPECT_EQ(launcher::queueHandle, 0u);
  EXPECT_EQ(dispatch_test::OpenDescriptors(Watched()), 0);
  EXPECT_EQ(launcher::cycleActive, 0);
  if (watch.merges > 0) {
    EXPECT_EQ(watch.cycleActive, 0);
    EXPECT_TRUE(watch.queueOpen);
  }
  EXPECT_EQ(launcher::agentSlotTable->Occupied(), 1);
  EXPECT_EQ(launcher::agentSlotTable->Slot(0), agent);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(agent, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  test_support::WriteFile(control / "release", "");
  launcher::agentSlotTable->WaitAll();  // before the release file goes
}

const FinalPassRow kFinalPassRows[] = {
    {"QueueDoesNotOpen",
     [](dispatch_test::SiteEnvironment& env) { std::filesystem::remove(env.databasePath()); },
     {}},
    {"PrimaryCacheDoesNotOpen",
     [](dispatch_test::SiteEnvironment&) { fake_cache::script().openStatus = 0xFFFF; },
     {"Open"}},
    {"MergeFails",
     [](dispatch_test::SiteEnvironment&) { fake_cache::script().defaultMergeStatus = 9; },
     {"Open", "Merge(1)", "Close"}},
    {"EverythingWorks", [](dispatch_test::SiteEnvironment&) {}, {"Open", "Merge(1)", "Close"}},
};

INSTANTIATE_TEST_SUITE_P(DispatchFinalPass, DispatchFinalPassTest, ::testing::ValuesIn(kFinalPassRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

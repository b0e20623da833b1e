// slot_table_test.cpp: the AgentSlotTable on real agent processes: which slot is
// chosen, what Store and Reap do to each kind of slot, the capacity at its edges, no
// memory for the array, and what WaitAll does with the thread's messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "agent_slot_table.h"
#include "dispatch_test_support.h"
#include "failing_new.h"
#include "launcher_state.h"

namespace {

using dispatch_test::ProbeWindow;
using dispatch_test::StartAgent;
using test_support::TempDir;

// What a slot holds before the case acts.
enum class Slot {
  kEmpty,       // an agent was stored there, ended and was reaped
  kRunning,     // an agent that runs until the test releases it
  kEnded,       // an agent that has ended, not yet reaped
  kEnded259,    // an agent that ended with exit code 259 (TerminateProcess)
  kUnreadable,  // a handle whose exit code cannot be read (not a process)
};

enum class Act { kFindFree, kStoreNew, kReap };
struct Step {
  Act act;
  bool found = false;     // kFindFree: the expected result
  uint16_t nextFree = 0;  // after the step
};

struct SlotCase {
  const char* name;
  std::vector<Slot> slots;
  std::vector<Step> steps;
  const char* after;  // 'H' a slot holding a handle, '.' an empty one
};

// Agents that run until released, each by a file of its own.
class Agents {
 public:
  // Returns the agent's handle; its release index is the number of agents before it.
  HANDLE Start() {
    const std::string release = dir_ / ("release-" + std::to_string(releases_.size()));
    HANDLE h = StartAgent({"--release", release});
    EXPECT_NE(h, nullptr);
    releases_.push_back(release);
    return h;
  }
  size_t Count() const { return releases_.size(); }
  void Release(size_t index) { test_support::WriteFile(releases_[index], ""); }
  void ReleaseAll() {
    for (size_t i = 0; i < releases_.size(); ++i) Release(i);
  }

 private:
  TempDir dir_;
  std::vector<std::string> releases_;
};

bool HasEnded(HANDLE h) { return WaitForSingleObject(h, 30000) == WAIT_OBJECT_0; }

bool IsOpenProcess(HANDLE h) {
  DWORD code = 0;
  return GetExitCodeProcess(h, &code) != FALSE;
}

void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.name; }

class DispatchSlotTableTest : public ::testing::TestWithParam<SlotCase> {
 protected:
  void SetUp() override { launcher::ResetLauncherState(); }
};

TEST_P(DispatchSlotTableTest, Case) {
  const SlotCase& c = GetParam();
  const uint16_t capacity = static_cast<uint16_t>(c.slots.size());
  AgentSlotTable table(capacity);
  ASSERT_EQ(table.GetStatus(), 0);
  Agents agents;
  std::vector<HANDLE> original(capacity, nullptr);
  std::vector<size_t> agentOf(capacity, 0);  // release index of each slot's agent
  std::vector<HANDLE> strays;                // handles the case made that the table may not keep

  // Fill every slot in order, then bring each into its state.
  for (uint16_t i = 0; i < capacity; ++i) {
    ASSERT_TRUE(table.FindFree());
    ASSERT_EQ(table.NextFree(), i);
    if (c.slots[i] == Slot::kUnreadable) {
      original[i] = CreateMutexA(nullptr, FALSE, nullptr);
    } else {
      agentOf[i] = agents.Count();
      original[i] = agents.Start();
    }
    table.Store(original[i]);
  }
  for (uint16_t i = 0; i < capacity; ++i)
    if (c.slots[i] == Slot::kEmpty) {
      agents.Release(agentOf[i]);
      ASSERT_TRUE(HasEnded(original[i]));
    }
  table.Reap();
  for (uint16_t i = 0; i < capacity; ++i) {
    if (c.slots[i] == Slot::kEmpty) {
      ASSERT_EQ(table.Slot(i), nullptr);
      original[i] = nullptr;
    } else if (c.slots[i] == Slot::kEnded) {
      agents.Release(agentOf[i]);
      ASSERT_TRUE(HasEnded(original[i]));
    } else if (c.slots[i] == Slot::kEnded259) {
      ASSERT_TRUE(TerminateProcess(original[i], 259));
      ASSERT_TRUE(HasEnded(original[i]));
      DWORD code = 0;
      ASSERT_TRUE(GetExitCodeProcess(original[i], &code));
      ASSERT_EQ(code, static_cast<DWORD>(STILL_ACTIVE)) << "the case needs an end that reads as 259";
    }
  }

  for (const Step& step : c.steps) {
    switch (step.act) {
      case Act::kFindFree:
        EXPECT_EQ(table.FindFree(), step.found);
        break;
      case Act::kStoreNew: {
        HANDLE h = agents.Start();
        table.Store(h);
        bool kept = false;
        for (uint16_t i = 0; i < capacity; ++i) kept = kept || table.Slot(i) == h;
        if (!kept) strays.push_back(h);
        break;
      }
      case Act::kReap:
        table.Reap();
        break;
    }
    EXPECT_EQ(table.NextFree(), step.nextFree);
  }

  std::string after;
  for (uint16_t i = 0; i < capacity; ++i) after += table.Slot(i) != nullptr ? 'H' : '.';
  EXPECT_EQ(after, c.after);
  for (uint16_t i = 0; i < capacity; ++i) {
    if (original[i] == nullptr) continue;
    if (table.Slot(i) == original[i]) {
      // Still held: a process handle stays open.
      if (c.slots[i] != Slot::kUnreadable) {
        EXPECT_TRUE(IsOpenProcess(original[i])) << "slot " << i;
      }
    } else {
      // Emptied by Reap: closed, exactly once.
      EXPECT_FALSE(IsOpenProcess(original[i])) << "slot " << i << " was emptied but not closed";
    }
  }

  // Clean up: every agent ends; the table's own handles go with WaitAll, the rest here.
  agents.ReleaseAll();
  for (HANDLE h : strays) {
    EXPECT_TRUE(HasEnded(h));
    CloseHandle(h);
  }
  HANDLE unreadable = nullptr;
  for (uint16_t i = 0; i < capacity; ++i)
    if (c.slots[i] == Slot::kUnreadable) unreadable = original[i];
  if (unreadable == nullptr) {
    table.WaitAll();
    EXPECT_EQ(table.Occupied(), 0);
  } else {
    CloseHandle(unreadable);  // a table holding it would wait for ever: left to the case
    for (uint16_t i = 0; i < capacity; ++i) {
      if (table.Slot(i) != nullptr && table.Slot(i) != unreadable) {
        EXPECT_TRUE(HasEnded(table.Slot(i)));
      }
    }
    table.Reap();
  }
}

using S = Slot;
const SlotCase kSlotCases[] = {
    {"LowestEmptySlotIsChosenThenTableIsFull",
     {S::kRunning, S::kEmpty, S::kRunning},
     {{Act::kFindFree, true, 1}, {Act::kStoreNew, false, 1}, {Act::kFindFree, false, 3}},
     "HHH"},
    {"EndedAgentsAreReapedAndSlotZeroIsChosenNext",
     {S::kEnded, S::kRunning, S::kEnded},
     {{Act::kFindFree, false, 3}, {Act::kReap, false, 3}, {Act::kFindFree, true, 0}},
     ".H."},
    {"RunningAgentStaysAndItsHandleOpen", {S::kRunning}, {{Act::kReap, false, 0}}, "H"},
    {"AgentThatEndedWith259IsReaped",
     {S::kEnded259, S::kRunning},
     {{Act::kReap, false, 1}, {Act::kFindFree, true, 0}},
     ".H"},
    {"UnreadableExitCodeKeepsTheSlot",
     {S::kUnreadable, S::kEnded},
     {{Act::kReap, false, 1}, {Act::kFindFree, true, 1}},
     "H."},
    {"StoreWithoutAFreshFindFreeLeavesATakenSlot",
     {S::kRunning, S::kEmpty},
     {{Act::kFindFree, true, 1}, {Act::kStoreNew, false, 1}, {Act::kStoreNew, false, 1}},
     "HH"},
    {"StoreAfterFindFreeFoundNoneChangesNothing",
     {S::kRunning, S::kRunning},
     {{Act::kFindFree, false, 2}, {Act::kStoreNew, false, 2}},
     "HH"},
    {"ReapLeavesNextFreeAlone",
     {S::kRunning, S::kEmpty, S::kEnded},
     {{Act::kFindFree, true, 1}, {Act::kReap, false, 1}},
     "H.."},
};

INSTANTIATE_TEST_SUITE_P(DispatchSlots, DispatchSlotTableTest, ::testing::ValuesIn(kSlotCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DispatchSlotTableCapacity, ZeroIsTakenAsOneSlotToldOncePerRun) {
  launcher::ResetLauncherState();
  testing::internal::CaptureStderr();
  AgentSlotTable first(0);
  AgentSlotTable second(0);
  const std::string told = testing::internal::GetCapturedStderr();
  EXPECT_EQ(first.Capacity(), 1);
  EXPECT_EQ(first.GetStatus(), 0);
  EXPECT_TRUE(first.FindFree());
  EXPECT_EQ(first.NextFree(), 0);
  EXPECT_EQ(second.Capacity(), 1);
  EXPECT_EQ(told, "launcher: MAXSERVERAGENTS is 0; one server agent runs at a time\n");
}

TEST(DispatchSlotTableCapacity, OneAndTheLargestAreTakenAsGiven) {
  launcher::ResetLauncherState();
  testing::internal::CaptureStderr();
  AgentSlotTable one(1);
  AgentSlotTable largest(65535);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(one.Capacity(), 1);
  EXPECT_EQ(largest.Capacity(), 65535);
  EXPECT_EQ(largest.GetStatus(), 0);
  for (uint16_t i = 0; i < 65535; ++i) ASSERT_EQ(largest.Slot(i), nullptr) << "slot " << i;
  EXPECT_TRUE(largest.FindFree());
  EXPECT_EQ(largest.NextFree(), 0);
}

TEST(DispatchSlotTableCapacity, NoMemoryForTheArrayIsStatusFFFFAndATableThatNeverStores) {
  failing_new::FailNextNothrow(5 * sizeof(HANDLE));
  AgentSlotTable table(5);
  EXPECT_FALSE(failing_new::Armed());
  EXPECT_EQ(table.GetStatus(), 0xFFFF);
  EXPECT_EQ(table.Capacity(), 5);
  EXPECT_EQ(table.NextFree(), 0);
  EXPECT_FALSE(table.FindFree());
  EXPECT_EQ(table.NextFree(), 5);
  table.Store(reinterpret_cast<HANDLE>(0x1234));
  table.Reap();
  table.WaitAll();
  EXPECT_EQ(table.Occupied(), 0);
}

TEST(DispatchSlotTableWaitAll, OnAnEmptyTableNeitherSleepsNorTakesAMessage) {
  ProbeWindow probe;
  AgentSlotTable table(20);
  ASSERT_TRUE(PostMessageA(probe.hwnd(), dispatch_test::WM_PROBE, 1, 0));
  // A sleep of 10 ms would show in every try; the best of five is free of scheduling noise.
  long long best = INT64_MAX;
  for (int i = 0; i < 5; ++i) {
    const long long start = dispatch_test::NowNs();
    table.WaitAll();
    best = std::min(best, dispatch_test::NowNs() - start);
  }
  EXPECT_LT(best, 5'000'000) << "ns";
  EXPECT_EQ(probe.Count(), 0u);
  MSG message;
  ASSERT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(message.message, dispatch_test::WM_PROBE);
}

TEST(DispatchSlotTableWaitAll, DispatchesWhileAnAgentRunsAndReturnsWhenItHasEnded) {
  ProbeWindow probe;
  TempDir records;
  AgentSlotTable table(2);
  ASSERT_TRUE(table.FindFree());
  table.Store(StartAgent({"--sleep", "300", "--record", records.path()}));
  ASSERT_TRUE(PostMessageA(probe.hwnd(), dispatch_test::WM_PROBE, 7, 0));
  launcher::agentSlotTable = &table;
  table.WaitAll();
  launcher::agentSlotTable = nullptr;
  const long long returned = dispatch_test::NowNs();

  EXPECT_EQ(table.Occupied(), 0);
  const auto events = probe.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].wParam, 7u);
  EXPECT_EQ(events[0].slotsOccupied, 1) << "dispatched while the agent still ran";
  const auto agents = dispatch_test::ReadAgentRecords(records.path());
  ASSERT_EQ(agents.size(), 1u);
  ASSERT_NE(agents[0].end, 0);
  EXPECT_LT(agents[0].end, returned);
}

TEST(DispatchSlotTableWaitAll, AQuitMessageIsKeptForTheMessageLoop) {
  ProbeWindow probe;
  AgentSlotTable table(1);
  ASSERT_TRUE(table.FindFree());
  table.Store(StartAgent({"--sleep", "100"}));
  PostQuitMessage(3);
  table.WaitAll();
  MSG message;
  ASSERT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(message.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(message.wParam, 3u);
}

}  // namespace

// timing_test.cpp: how soon the window hears of a close request while the cycle waits
// for its agents. Runs alone (RUN_SERIAL), and judges the median of several requests,
// with a generous bound, so that one late wake-up on a busy machine decides nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "dispatch_fixture.h"

namespace {

using dispatch_test::DispatchFixture;
using dispatch_test::ProbeWindow;

constexpr int kRequests = 7;

struct Timing {
  HWND window = nullptr;
  ProbeWindow* probe = nullptr;
  std::string release;
  std::thread poster;
  std::vector<long long> postedAt;
  bool started = false;
};
Timing* timing = nullptr;

// Posts the close requests one by one from another thread, each once the one before
// was handled, then lets the agent end.
void PostCloseRequests() {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the cycle goes on into WaitAll
  for (int i = 0; i < kRequests; ++i) {
    timing->postedAt.push_back(dispatch_test::NowNs());
    PostMessageA(timing->window, WM_CLOSE, static_cast<WPARAM>(i), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (timing->probe->Count() < static_cast<size_t>(i + 1) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Vary where in the 10 ms pause the next request falls.
    std::this_thread::sleep_for(std::chrono::microseconds(1300 * (i + 1)));
  }
  test_support::WriteFile(timing->release, "");
}

class DispatchTimingTest : public DispatchFixture {};

TEST_F(DispatchTimingTest, ACloseRequestReachesTheWindowWithinAboutTenMillisecondsDuringWaitAll) {
  MakeTable(1);
  env.AddSite(dispatch_test::kSiteKey, "S1");
  test_support::TempDir control;
  ProbeWindow probe;
  Timing t;
  t.window = probe.hwnd();
  t.probe = &probe;
  t.release = control / "release";
  timing = &t;
  setenv("DISPATCH_AGENT_RELEASE", t.release.c_str(), 1);
  // The merge after the launch starts the poster; the cycle then closes up and waits.
  fake_cache::script().onMerge = [](uint32_t) {
    if (timing->started || launcher::agentSlotTable->Occupied() == 0) return;
    timing->started = true;
    timing->poster = std::thread(PostCloseRequests);
  };
  RunDispatchCycle();
  t.poster.join();
  timing = nullptr;

  const auto events = probe.Events();
  ASSERT_EQ(events.size(), static_cast<size_t>(kRequests));
  std::vector<double> latencies;
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(events[i].message, static_cast<UINT>(WM_CLOSE));
    EXPECT_EQ(events[i].wParam, static_cast<WPARAM>(i));
    EXPECT_EQ(events[i].cycleActive, 1);
    latencies.push_back((events[i].at - t.postedAt[i]) / 1e6);
  }
  std::vector<double> sorted = latencies;
  std::sort(sorted.begin(), sorted.end());
  std::string all;
  for (double ms : latencies) all += std::to_string(ms) + " ";
  EXPECT_LT(sorted[kRequests / 2], 30.0) << "median, ms; all: " << all;
  EXPECT_LT(sorted.back(), 500.0) << "ms; all: " << all;
  std::printf("close request latency during WaitAll (ms): %s\n", all.c_str());
}

}  // namespace

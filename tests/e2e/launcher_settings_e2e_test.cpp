// launcher_settings_e2e_test.cpp: what the built launcher tells of careless settings:
// sections and settings it does not know, with the nearest known name, and settings
// written twice, once at the start; and the cause line after each message box that
// refuses a start or fails a cycle.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "e2e_support.h"

namespace {

namespace fs = std::filesystem;
using e2e::LauncherProcess;
using std::chrono::seconds;
using test_support::ReadFile;
using test_support::WriteFile;

using LauncherSettingsE2E = e2e::E2ETest;

// The settings file made by distctl env create has [Agents] on line 1 with four values,
// then [Directories] (lines 6-8) and [Distribution] (lines 9-11). Unknown names and a
// name written twice are told once each at the start, before the first cycle, and not
// again at later cycles' refreshes; the setting that counts is the first.
TEST_F(LauncherSettingsE2E, UnknownNamesAndRepeatedSettingsAreToldOnceAtTheStart) {
  AddSite("ALPHA");
  ASSERT_TRUE(WriteFile(settings_, ReadFile(settings_) +
                                       "[Agents]\n"          // 12
                                       "wPolDelay=1\n"       // 13
                                       "wPollDelay=1\n"      // 14
                                       "JobTimeLimit=600\n"  // 15: the agents' own, known
                                       "[Agent]\n"           // 16
                                       "TERMINATE=1\n"));
  LauncherProcess launcher(LauncherEnvironment(dir_ / "rt"), {.errFile = dir_ / "err"});
  auto cycles = [&] {
    const std::string err = launcher.Errors();
    size_t n = 0;
    for (size_t at = err.find("launcher: cycle at"); at != std::string::npos; at = err.find("launcher: cycle at", at + 1))
      ++n;
    return n;
  };
  ASSERT_TRUE(e2e::WaitUntil([&] { return cycles() == 1; }, seconds(60))) << launcher.Errors();
  ASSERT_EQ(kill(launcher.pid(), SIGUSR1), 0);
  ASSERT_TRUE(e2e::WaitUntil([&] { return cycles() == 2; }, seconds(60))) << launcher.Errors();
  kill(launcher.pid(), SIGTERM);
  ASSERT_EQ(launcher.WaitFor(seconds(60)), std::optional<int>(0));
  const std::string file = "launcher: settings file " + settings_;
  EXPECT_EQ(launcher.Messages(),
            file + ":13: unknown setting wPolDelay in [Agents], not read; did you mean wPollDelay?\n" +
                file + ":14: wPollDelay stands twice in [Agents]; the one on line 2 counts\n" +
                file + ":16: unknown section [Agent], not read; did you mean [Agents]?\n"
                       "launcher: a cycle was asked for; starting one now\n" +
                e2e::kShutdownNotice);
  EXPECT_LT(launcher.Errors().find("did you mean [Agents]?"), launcher.Errors().find("launcher: cycle at"));
}

}  // namespace

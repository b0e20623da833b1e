// launcher_status_e2e_test.cpp: the launcher's status file and `distctl status` on it:
// during a cycle whose job sleeps, after the cycle, as another user of the file's group,
// and after the run, when the file is left but no launcher holds the lock.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

namespace fs = std::filesystem;
using e2e::LauncherProcess;
using Json = nlohmann::json;
using std::chrono::seconds;
using test_support::WriteFile;

constexpr const char* kSetpriv = "/usr/bin/setpriv";

using LauncherStatusE2E = e2e::E2ETest;

// `distctl status --json` parsed; a null object when it did not give JSON.
Json StatusJson(const test_support::ProgramResult& r) { return Json::parse(r.out, nullptr, false); }

// The status file follows the run: the running cycle with its agent (server and pid as
// the process table has them), then the ended cycle with its facts and the next cycle's
// time, as the cycle line says; the file's mode is 0640; and after the run the file is
// left but distctl, judging by the lock, says that no launcher runs.
TEST_F(LauncherStatusE2E, TheStatusFileShowsTheCycleWhileItRunsAndAfterIt) {
  AddSite("ALPHA");
  const std::string release = dir_ / "release";
  AddJob("ALPHA", e2e::JobCommand("--wait-for " + release + " --rc 0"));
  const std::string statusFile = LocalDir() + "/LAUNCHER.STATUS";

  // No launcher yet: exit 3.
  auto none = Distctl({"status"});
  EXPECT_EQ(none.exitCode, 3) << none.err;
  EXPECT_EQ(none.out, "no launcher running on this environment (" + LocalDir() + ")\n");

  LauncherProcess launcher(LauncherEnvironment(dir_ / "rt"), {.errFile = dir_ / "err"});
  ASSERT_TRUE(e2e::WaitUntil([&] { return launcher.LiveAgents().size() == 1; }, seconds(60)));
  const pid_t agent = launcher.LiveAgents()[0];
  Json status;
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        status = StatusJson(Distctl({"status", "--json"}));
        return status.is_object() && status["status"].is_object() && status["status"]["cycle"].is_object() &&
               status["status"]["cycle"]["agents"].size() == 1;
      },
      seconds(60)))
      << status.dump();
  EXPECT_EQ(status["running"], true);
  const Json& during = status["status"];
  EXPECT_EQ(during["pid"], launcher.pid());
  EXPECT_EQ(during["change"], "agent started");
  EXPECT_EQ(during["settings"]["local_data_dir"], LocalDir());
  EXPECT_EQ(during["settings"]["site_key"], "SITE01");
  EXPECT_EQ(during["settings"]["wPollDelay"], 15);
  EXPECT_EQ(during["cycle"]["agents"][0]["server"], "ALPHA");
  EXPECT_EQ(during["cycle"]["agents"][0]["pid"], agent);
  EXPECT_TRUE(during["next_cycle_at"].is_null());
  EXPECT_TRUE(during["last_cycles"].empty());
  struct stat st {};
  ASSERT_EQ(stat(statusFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Each write is swapped into place: nothing of an earlier one is left beside it.
  EXPECT_FALSE(fs::exists(statusFile + ".new"));
  const auto text = Distctl({"status"});
  EXPECT_EQ(text.exitCode, 0) << text.err;
  EXPECT_TRUE(std::regex_search(text.out, std::regex("cycle running since [0-9-]+ [0-9:]+, 1 agent running\n"
                                                     "  SERVER +PID +SINCE\n  ALPHA +" +
                                                     std::to_string(agent) + "  [0-9-]+ [0-9:]+\n")))
      << text.out;

  // Another user of the file's group reads it; a user of no group of the file may not.
  if (geteuid() == 0 && access(kSetpriv, X_OK) == 0) {
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    auto as = [&](gid_t group) {
      std::vector<std::string> argv = {kSetpriv, "--reuid=65534", "--regid=" + std::to_string(group), "--clear-groups",
                                       e2e::kDistctl, "status", "--json"};
      test_support::Environment env = BaseEnvironment(dir_ / "rt-other", settings_);
      return test_support::RunProgram(argv, env);
    };
    const auto probe = as(st.st_gid);
    if (probe.exitCode == 126 || probe.exitCode == 127 || probe.err.find("Permission denied") == 0) {
      GTEST_LOG_(INFO) << "uid 65534 cannot run distctl here: " << probe.err;
    } else {
      EXPECT_EQ(probe.exitCode, 0) << probe.err;
      EXPECT_EQ(StatusJson(probe)["status"]["pid"], launcher.pid()) << probe.out;
      const gid_t other = st.st_gid == 65534 ? 65533 : 65534;
      const auto refused = as(other);
      EXPECT_EQ(refused.exitCode, 1) << refused.out;
      EXPECT_NE(refused.err.find("its status file " + statusFile + " cannot be read: Permission denied"),
                std::string::npos)
          << refused.err;
    }
  } else {
    GTEST_LOG_(INFO) << "not root or no setpriv: the reading by another user is not tried";
  }

  // The job ends: the cycle ends, and the file says when the next one comes.
  ASSERT_TRUE(WriteFile(release, ""));
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        status = StatusJson(Distctl({"status", "--json"}));
        return status.is_object() && status["status"].is_object() && status["status"]["change"] == "cycle ended";
      },
      seconds(60)))
      << status.dump();
  const Json& after = status["status"];
  EXPECT_TRUE(after["cycle"].is_null());
  ASSERT_EQ(after["last_cycles"].size(), 1u);
  const Json& cycle = after["last_cycles"][0];
  EXPECT_EQ(cycle["database_opened"], true);
  EXPECT_EQ(cycle["sites"], 1);
  EXPECT_EQ(cycle["agents_started"], 1);
  EXPECT_EQ(cycle["launch_failures"], 0);
  EXPECT_TRUE(cycle["failed_message"].is_null());
  std::smatch m;
  const std::string err = launcher.Errors();
  ASSERT_TRUE(std::regex_search(err, m, std::regex("next cycle at ([0-9-]+ [0-9:]+)\n"))) << err;
  ASSERT_TRUE(after["next_cycle_at"].is_string());
  // The same reckoning, made a moment apart: at most a second between them.
  const std::string next = after["next_cycle_at"];
  EXPECT_EQ(next.substr(0, 17), m[1].str().substr(0, 17)) << next << " / " << m[1];

  kill(launcher.pid(), SIGTERM);
  ASSERT_EQ(launcher.WaitFor(seconds(60)), std::optional<int>(0));
  // The file is left, with the stop as its last change; no launcher holds the lock.
  EXPECT_NE(test_support::ReadFile(statusFile).find("\"change\": \"stopping\""), std::string::npos);
  auto gone = Distctl({"status", "--json"});
  EXPECT_EQ(gone.exitCode, 3) << gone.err;
  EXPECT_EQ(gone.out, "{\"running\": false, \"status\": null}\n");
}

}  // namespace

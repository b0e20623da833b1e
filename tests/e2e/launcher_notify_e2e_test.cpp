// launcher_notify_e2e_test.cpp: the built launcher under a service manager, played by a
// datagram socket the test listens on (NOTIFY_SOCKET): READY once the first cycle is
// requested, a status line after every cycle saying what it did, STOPPING when the
// orderly stop begins; and nothing sent outside a service manager.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

using e2e::LauncherProcess;

// The service manager's end of the notification socket.
class ManagerSocket {
 public:
  explicit ManagerSocket(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bound_ = fd_ >= 0 && path.size() < sizeof addr.sun_path &&
             bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~ManagerSocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  // Every message that arrives until `last` has come or the deadline passes.
  std::vector<std::string> ReceiveUntil(const std::string& last, int timeoutMs) {
    std::vector<std::string> got;
    const auto deadline = e2e::Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (e2e::Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      char buffer[4096];
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      got.emplace_back(buffer, static_cast<size_t>(n));
      if (got.back() == last) break;
    }
    return got;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class LauncherNotifyE2E : public e2e::E2ETest {
 protected:
  void TearDown() override {
    if (!socketPath_.empty()) unlink(socketPath_.c_str());
  }
  // The service manager's socket (a short path: a socket address holds about 100
  // bytes), and the launcher's environment that names it.
  e2e::Environment ManagedEnvironment() {
    socketPath_ = "/tmp/e2e-notify-" + std::to_string(getpid());
    unlink(socketPath_.c_str());
    manager_ = std::make_unique<ManagerSocket>(socketPath_);
    EXPECT_TRUE(manager_->bound());
    e2e::Environment env = LauncherEnvironment(dir_ / "rt");
    env.push_back("NOTIFY_SOCKET=" + socketPath_);
    return env;
  }
  ManagerSocket& manager() { return *manager_; }

 private:
  std::string socketPath_;
  std::unique_ptr<ManagerSocket> manager_;
};

TEST_F(LauncherNotifyE2E, AOneShotRunSaysReadyWhatItsCycleDidAndThatItStops) {
  AddSite("SRV1");
  AddSite("SRV2");
  AddJob("SRV1", e2e::JobCommand("--rc 0"));
  AddJob("SRV2", e2e::JobCommand("--rc 0"));
  SetSetting("Agents", "TERMINATE", "1");
  LauncherProcess launcher(ManagedEnvironment(), {.errFile = dir_ / "err"});
  const std::vector<std::string> messages = manager().ReceiveUntil("STOPPING=1", 30000);
  EXPECT_EQ(launcher.WaitFor(std::chrono::seconds(30)), 0) << launcher.Errors();

  // The agents' items reach the primary during the walk (when an agent ends before a
  // later launch's merge) or in the final pass after the status line: 0 to 2 of them.
  ASSERT_EQ(messages.size(), 3u) << testing::PrintToString(messages);
  EXPECT_EQ(messages[0], "READY=1");
  EXPECT_TRUE(std::regex_match(messages[1],
                               std::regex("STATUS=last cycle \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d: 2 sites, "
                                          "2 agents started, 0 launch failures, [0-2] items merged, 0 pruned")))
      << messages[1];
  EXPECT_EQ(messages[2], "STOPPING=1");
}

TEST_F(LauncherNotifyE2E, ACycleWithoutItsDatabaseSaysSoAndAStopRequestSaysStoppingOnce) {
  SetSetting("Directories", "DatabaseDir", dir_ / "nowhere");
  ASSERT_EQ(mkdir((dir_ / "nowhere").c_str(), 0755), 0);
  LauncherProcess launcher(ManagedEnvironment(), {.errFile = dir_ / "err"});
  // Until the status line has come (no message is "-"): the launcher then waits idle.
  const std::vector<std::string> first = manager().ReceiveUntil("-", 3000);
  ASSERT_GE(first.size(), 2u) << testing::PrintToString(first) << launcher.Errors();
  EXPECT_EQ(first[0], "READY=1");
  EXPECT_TRUE(std::regex_match(first[1], std::regex("STATUS=last cycle .*: the distribution database did not open")))
      << first[1];
  kill(launcher.pid(), SIGTERM);
  const std::vector<std::string> rest = manager().ReceiveUntil("STOPPING=1", 10000);
  EXPECT_EQ(launcher.WaitFor(std::chrono::seconds(10)), 0);
  ASSERT_EQ(rest.size(), 1u) << testing::PrintToString(rest);
  EXPECT_EQ(rest[0], "STOPPING=1");
}

TEST_F(LauncherNotifyE2E, OutsideAServiceManagerNothingIsSentAndTheRunIsTheSame) {
  AddSite("SRV1");
  const uint32_t job = AddJob("SRV1", e2e::JobCommand("--rc 4"));
  SetSetting("Agents", "TERMINATE", "1");
  LauncherProcess launcher(LauncherEnvironment(dir_ / "rt"), {.errFile = dir_ / "err"});
  EXPECT_EQ(launcher.WaitFor(std::chrono::seconds(30)), 0);
  EXPECT_EQ(launcher.Messages(), "");
  ASSERT_TRUE(FindJob(job).has_value());
  EXPECT_EQ(FindJob(job)->state, "done");
  EXPECT_EQ(FindJob(job)->returnCode, 4);
}

}  // namespace

// The liveness of an agent as another user sees it: a probe of a live process of
// another user fails with EPERM, not ESRCH, and must be taken for a live agent (running
// as root would hide this: root may signal every process). Run as root, the probe is
// made from a child that became uid 65534; as any other user, the live process of
// another user is pid 1.
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "jbq.h"

namespace {

constexpr uid_t kNobody = 65534;

// The start time of a process as /proc gives it (field 22 of its stat line).
bool StartTimeOf(pid_t pid, uint64_t* startTime) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i)
    if (!(fields >> field)) return false;
  *startTime = std::stoull(field);
  return true;
}

// JBQAgentState of `claim` asked by a process that cannot signal it: a child switched to
// uid 65534 when this process is root, else this process itself.
uint16_t StateAskedByAnotherUser(const JBQAgentIdentity& claim) {
  if (geteuid() != 0) {
    JBQAgentIdentity self{};
    if (JBQMakeAgentIdentity(&self) != JBQ_OK) return 0xFFFF;
    return JBQAgentState(&claim, &self, nullptr);
  }
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0)
      _exit(100);
    JBQAgentIdentity self{};
    if (JBQMakeAgentIdentity(&self) != JBQ_OK) _exit(101);
    _exit(JBQAgentState(&claim, &self, nullptr));
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 0xFFFF;
  return uint16_t(WEXITSTATUS(status));
}

TEST(AgentLiveness, AnotherUsersLiveProcessIsAliveAndAnEndedOneIsGone) {
  JBQAgentIdentity live{};
  ASSERT_EQ(JBQMakeAgentIdentity(&live), JBQ_OK);
  if (geteuid() != 0) {
    // The claim of a live process of another user: pid 1 with its own start time.
    uint64_t start = 0;
    if (getuid() == 0 || !StartTimeOf(1, &start)) GTEST_SKIP() << "pid 1 cannot be read here";
    live.pid = 1;
    live.startTime = start;
  }
  EXPECT_EQ(StateAskedByAnotherUser(live), JBQ_AGENT_ALIVE);

  // A process that has ended and been reaped: gone, for every user.
  JBQAgentIdentity ended = live;
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  uint64_t start = 0;
  const bool read = StartTimeOf(gone, &start);
  int status = 0;
  waitpid(gone, &status, 0);
  ASSERT_TRUE(read);
  ended.pid = uint32_t(gone);
  ended.startTime = start;
  EXPECT_EQ(StateAskedByAnotherUser(ended), JBQ_AGENT_GONE);
}

}  // namespace

// w32_support.h: what the Win32 layer's tests share beyond test_support.h: a private
// runtime directory for the whole test program, and starting the child helper with
// pipes for its input and output (with posix_spawn, independent of the CreateProcessA
// under test).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

extern char** environ;

namespace w32test {

inline uint64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Polls `condition` every few milliseconds until it holds or `ms` have passed.
template <typename Condition>
bool WaitFor(Condition condition, int ms = 10000) {
  uint64_t deadline = NowMs() + static_cast<uint64_t>(ms);
  for (;;) {
    if (condition()) return true;
    if (NowMs() >= deadline) return false;
    struct timespec ts = {0, 2 * 1000000L};
    nanosleep(&ts, nullptr);
  }
}

using test_support::TempDir;

// Every test program registers its windows and mutexes in a runtime directory of its
// own, set before the layer first asks (children inherit it).
inline const std::string& RuntimeDir() {
  static TempDir dir;
  static const bool set = setenv("W32_RUNTIME_DIR", (dir.path() + "/run").c_str(), 1) == 0;
  (void)set;
  return dir.path();
}
inline const bool runtimeDirReady = !RuntimeDir().empty();

// A child started with its standard input and output on pipes.
struct Child {
  pid_t pid = -1;
  int in = -1;   // the child's standard input
  int out = -1;  // the child's standard output
  int status = -1;

  // With newGroup the child leads a process group of its own, so that a signal to its
  // group does not reach the test.
  explicit Child(const std::vector<std::string>& args, bool newGroup = false) {
    Child& child = *this;
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (newGroup) {
      posix_spawnattr_setpgroup(&attributes, 0);
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    }
    if (posix_spawn(&child.pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) child.pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    child.in = toChild[1];
    child.out = fromChild[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads one line of the child's output (without the newline), waiting up to ms.
  std::string ReadLine(int ms = 10000) {
    std::string line;
    uint64_t deadline = NowMs() + static_cast<uint64_t>(ms);
    for (;;) {
      uint64_t now = NowMs();
      if (now >= deadline) return line;
      struct pollfd fd = {out, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(deadline - now)) <= 0) return line;
      char c;
      if (read(out, &c, 1) != 1) return line;
      if (c == '\n') return line;
      line += c;
    }
  }

  // Waits for the end (up to ms); true when it ended.
  bool Wait(int ms = 10000) {
    return WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, ms);
  }

  ~Child() {
    if (pid > 0 && status == -1) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
  }
};

inline std::string ChildPath() { return std::string(W32_FIXTURE_DIR) + "/w32_child"; }

}  // namespace w32test

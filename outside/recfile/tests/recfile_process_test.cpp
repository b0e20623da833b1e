// The record-file library across processes: a file that another process holds does
// not open, and items whose append returned 0 survive the writer being killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "recfile.h"
#include "recfile_support.h"

extern char** environ;

namespace {

// A child process with its stdin and stdout on pipes.
class Child {
 public:
  Child(const std::string& program, const std::string& arg) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(arg.c_str()),
                            nullptr};
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  ~Child() {
    CloseInput();
    if (fromChild_ >= 0) close(fromChild_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  bool Started() const { return pid_ > 0; }
  // Reads exactly n bytes (blocking; the child writes them or exits). False at EOF.
  bool Read(void* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      const ssize_t r = read(fromChild_, static_cast<char*>(buf) + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += size_t(r);
    }
    return true;
  }
  std::string ReadLine() {
    std::string line;
    char c;
    while (Read(&c, 1) && c != '\n') line += c;
    return line;
  }
  void CloseInput() {
    if (toChild_ >= 0) close(toChild_);
    toChild_ = -1;
  }
  void Kill() { kill(pid_, SIGKILL); }
  int Wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
};

TEST(RecFileProcessTest, AFileHeldByAnotherProcessDoesNotOpenUntilItLetsGo) {
  rftest::TempDir dir;
  const std::string path = dir / "DISTDATA.DAT";
  rftest::MakeFile(path, {{0x0101, 0, 0, rftest::Payload(1, 422)}});
  const std::vector<uint8_t> before = rftest::ReadBytes(path);

  Child holder(DIST_TEST_DIR "/recfile_holder", path);
  ASSERT_TRUE(holder.Started());
  ASSERT_EQ(holder.ReadLine(), "ready");

  RECFILE h = 0;
  EXPECT_EQ(RecFileOpen(&h, path.c_str(), "DLC"), RECFILE_E_HELD);
  EXPECT_EQ(RecFileCreateEx(&h, 0, path.c_str(), "DLC", 0, 0, 0), RECFILE_E_HELD);
  EXPECT_EQ(rftest::ReadBytes(path), before) << "a held file is never replaced";
  ASSERT_EQ(RecFileOpenReadOnly(&h, path.c_str(), "DLC"), RECFILE_OK);
  EXPECT_EQ(RecFileReadCmdID(h, nullptr, nullptr, nullptr), RECFILE_OK);
  RecFileClose(h);

  holder.CloseInput();
  const int status = holder.Wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(RecFileOpen(&h, path.c_str(), "DLC"), RECFILE_OK);
  RecFileClose(h);
}

// The items as the appender writes them (see recfile_appender.cpp).
bool IsItem(const rftest::Rec& r, uint32_t n) {
  if (r.kind != 0x0101 || r.attr2 != n || r.data.size() != 422) return false;
  uint32_t stored;
  std::memcpy(&stored, r.data.data(), 4);
  if (stored != n) return false;
  for (size_t i = 4; i < 422; ++i)
    if (r.data[i] != uint8_t(n * 13 + i)) return false;
  return true;
}

TEST(RecFileProcessTest, ItemsReportedWrittenSurviveTheWriterBeingKilled) {
  rftest::TempDir dir;
  const std::string path = dir / "DISTDATA.DAT";
  std::mt19937 rng(20240611);
  uint32_t reported = 0;  // items 0 .. reported-1 were reported written
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE(round);
    Child writer(DIST_TEST_DIR "/recfile_appender", path);
    ASSERT_TRUE(writer.Started());
    // Kill it at a random moment: after a random number of appends, while it is busy
    // with the next one.
    const uint32_t wait = std::uniform_int_distribution<uint32_t>(1, 25)(rng);
    uint32_t n = 0;
    for (uint32_t i = 0; i < wait; ++i) {
      ASSERT_TRUE(writer.Read(&n, 4));
      ASSERT_EQ(n, reported);
      ++reported;
    }
    writer.Kill();
    // Reports already in the pipe were also made after a successful append.
    while (writer.Read(&n, 4)) {
      ASSERT_EQ(n, reported);
      ++reported;
    }
    const int status = writer.Wait();
    ASSERT_TRUE(WIFSIGNALED(status));

    RECFILE h = 0;
    ASSERT_EQ(RecFileOpen(&h, path.c_str(), "DLC"), RECFILE_OK);
    uint16_t st = 0;
    const std::vector<rftest::Rec> items = rftest::ReadLive(h, &st);
    RecFileClose(h);
    EXPECT_EQ(st, RECFILE_END);
    // Every reported item is there, intact and in order; at most the one append in
    // flight when the kill came may have made it too, unreported.
    ASSERT_GE(items.size(), reported);
    ASSERT_LE(items.size(), reported + 1);
    for (uint32_t i = 0; i < items.size(); ++i) ASSERT_TRUE(IsItem(items[i], i)) << i;
    reported = uint32_t(items.size());
  }
}

}  // namespace

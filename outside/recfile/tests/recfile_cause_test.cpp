// The record-file library names the system's cause of a failure: a permission problem
// and a full device have statuses of their own (never an I/O error or damage), the
// errno behind them is kept for the caller's notice, and room for an append can be
// reserved before the caller commits to anything.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "recfile.h"
#include "recfile_support.h"

namespace {

using rftest::Rec;
using rftest::TempDir;

constexpr uid_t kNobody = 65534;

// Opens `path` for writing in a child process that cannot pass the file's permissions:
// as root the child first becomes uid 65534 with no groups (root passes every mode
// check, so it would prove nothing). The child reports status and errno through its
// exit code and a pipe.
struct ChildOpen {
  uint16_t status = 0;
  int err = 0;
  std::string cause;
  bool ran = false;
};

ChildOpen OpenAsOtherUser(const std::string& path) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
                           setresuid(kNobody, kNobody, kNobody) != 0))
      _exit(99);
    RECFILE h = 0;
    const uint16_t st = RecFileOpen(&h, path.c_str(), "DLC");
    const int err = RecFileLastSystemError();
    char line[160];
    const int n = snprintf(line, sizeof line, "%u %d %s", st, err, RecFileLastCauseText());
    if (write(fds[1], line, size_t(n)) != n) _exit(98);
    _exit(0);
  }
  close(fds[1]);
  ChildOpen out;
  char buf[160] = {};
  ssize_t got = 0, r;
  while ((r = read(fds[0], buf + got, sizeof buf - 1 - size_t(got))) > 0) got += r;
  close(fds[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) return out;
  unsigned st = 0;
  int consumed = 0;
  if (sscanf(buf, "%u %d %n", &st, &out.err, &consumed) < 2) return out;
  out.status = uint16_t(st);
  out.cause = buf + consumed;
  out.ran = true;
  return out;
}

TEST(RecFileCause, APermissionProblemIsAccessNeverIoOrDamage) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir / "DISTDATA.DAT";
  rftest::MakeFile(path, {Rec{0x0101, 0, 0, rftest::Payload(1, 422)}});
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
  }
  const ChildOpen got = OpenAsOtherUser(path);
  ASSERT_TRUE(got.ran) << "the child could not run as another user";
  EXPECT_EQ(got.status, RECFILE_E_ACCESS);
  EXPECT_EQ(got.err, EACCES);
  EXPECT_EQ(got.cause, "permission denied");
  EXPECT_STREQ(RecFileStatusText(RECFILE_E_ACCESS), "permission denied");
  // Nothing was changed: the owner still opens it whole.
  RECFILE h = 0;
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(RecFileOpen(&h, path.c_str(), "DLC"), RECFILE_OK);
  uint16_t status = 0;
  EXPECT_EQ(rftest::ReadLive(h, &status).size(), 1u);
  EXPECT_EQ(status, RECFILE_END);
  RecFileClose(h);
}

TEST(RecFileCause, AMissingFileIsNotFoundWithItsCause) {
  TempDir dir;
  RECFILE h = 0;
  EXPECT_EQ(RecFileOpen(&h, (dir / "absent/DISTDATA.DAT").c_str(), "DLC"), RECFILE_E_NOTFOUND);
  EXPECT_EQ(RecFileLastSystemError(), ENOENT);
  EXPECT_STREQ(RecFileLastCauseText(), "no such file or directory");
}

// An injected fault carries the cause that a real failure of its status would.
TEST(RecFileCause, InjectedFaultsCarryTheirCause) {
  struct Case {
    uint16_t status;
    int err;
    const char* text;
  };
  const Case cases[] = {{RECFILE_E_NOSPACE, ENOSPC, "no space left on device"},
                        {RECFILE_E_IO, EIO, "input/output error"},
                        {RECFILE_E_ACCESS, EACCES, "permission denied"}};
  TempDir dir;
  const std::string path = dir / "f";
  RECFILE h = 0;
  ASSERT_EQ(RecFileCreateEx(&h, 0, path.c_str(), "DLC", 0, 0, 0), RECFILE_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RecFileTestInjectFault(RECFILE_FAULT_WRITE, 0, c.status);
    EXPECT_EQ(RecFileAddItem(h, 0x0101, 0, 0, 3, "abc"), c.status);
    EXPECT_EQ(RecFileLastSystemError(), c.err);
    EXPECT_STREQ(RecFileLastCauseText(), c.text);
  }
  RecFileTestClearFaults();
  RecFileClose(h);
  EXPECT_EQ(rftest::FileSize(path), kRecFileFirstPosition);
}

TEST(RecFileCause, ReserveKeepsTheFileAsItIsAndRefusesPastTheLimit) {
  TempDir dir;
  const std::string path = dir / "f";
  RECFILE h = 0;
  ASSERT_EQ(RecFileCreateEx(&h, 0, path.c_str(), "DLC", 0, 0, 0), RECFILE_OK);
  ASSERT_EQ(RecFileAddItem(h, 0x0101, 0, 0, 3, "abc"), RECFILE_OK);
  const uintmax_t size = rftest::FileSize(path);
  EXPECT_EQ(RecFileReserve(h, 0), RECFILE_OK);
  EXPECT_EQ(RecFileReserve(h, 64 * 1024), RECFILE_OK);
  EXPECT_EQ(rftest::FileSize(path), size);
  // The room would reach past what a 32-bit position addresses.
  EXPECT_EQ(RecFileReserve(h, uint32_t(UINT32_MAX - size + 1)), RECFILE_E_FULL);
  ASSERT_EQ(RecFileAddItem(h, 0x0101, 0, 0, 3, "def"), RECFILE_OK);
  RecFileClose(h);

  ASSERT_EQ(RecFileOpenReadOnly(&h, path.c_str(), "DLC"), RECFILE_OK);
  EXPECT_EQ(RecFileReserve(h, 16), RECFILE_E_READONLY);
  uint16_t status = 0;
  EXPECT_EQ(rftest::ReadLive(h, &status).size(), 2u);
  EXPECT_EQ(status, RECFILE_END);
  uint32_t tornPos = 1, tornBytes = 1;
  RecFileGetTornTail(h, &tornPos, &tornBytes);
  EXPECT_EQ(tornBytes, 0u);
  RecFileClose(h);
}

}  // namespace

// Tests of the queue's open for reading only (mode 2): it reads a database that nobody
// has open without making a file beside it (also for a user who may not write the
// directory), reads what a writer that has the database open committed, follows writers
// that come and go while the handle stays open, reads what a crashed writer left in its
// log, and refuses every write.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "jbq.h"
#include "jbq_tests.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

using jbq_tests::ProbeStatus;
using jbq_tests::UnprivilegedRunner;
using test_support::ProgramResult;
using test_support::ReadFile;
using test_support::RunProgram;
using test_support::TempDir;

// Every file of a directory with its bytes.
std::map<std::string, std::string> FilesOf(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir))
    files[e.path().filename().string()] = ReadFile(e.path().string());
  return files;
}

std::set<std::string> NamesOf(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The ids JBQListJobs delivers; `status` receives its status.
std::vector<uint32_t> ListIds(JBQHANDLE handle, uint16_t* status) {
  std::vector<uint32_t> ids;
  *status = JBQListJobs(
      handle, nullptr,
      [](const JBQJobInfo* job, void* c) {
        static_cast<std::vector<uint32_t>*>(c)->push_back(job->id);
        return 0;
      },
      &ids);
  return ids;
}

// A new JBDB.DST with `jobs` jobs for server S, every connection closed again (so that
// no -wal or -shm is left beside it).
std::string MakeQueue(const std::string& dir, int jobs) {
  const std::string path = dir + "/JBDB.DST";
  EXPECT_EQ(JBQCreateDatabase(path.c_str(), "Main", 14), JBQ_OK);
  JBQHANDLE handle = 0;
  EXPECT_EQ(JBQOpenQueueEx(path.c_str(), &handle, JBQ_OPEN_MODE), JBQ_OK);
  for (int i = 0; i < jobs; ++i) {
    uint32_t id = 0;
    EXPECT_EQ(JBQAddJob(handle, "S", "cmd", &id), JBQ_OK);
  }
  JBQCloseQueue(handle);
  EXPECT_EQ(NamesOf(dir), (std::set<std::string>{"JBDB.DST"}));
  return path;
}

// jbq_child_writer: another program with the queue open for writing, told what to do
// through a pipe on its standard input, answering on one from its output.
class Writer {
 public:
  explicit Writer(const std::string& path) {
    int in[2], out[2];
    if (pipe(in) != 0) return;
    if (pipe(out) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    const std::string program = std::string(DIST_TEST_DIR) + "/jbq_child_writer";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
      execl(program.c_str(), program.c_str(), path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    commands_ = in[1];
    answers_ = out[0];
    open_ = ReadLine() == "open";
  }
  ~Writer() { Close(); }
  bool open() const { return open_; }
  // Adds a job (committed when the id comes back); 0 when the writer did not answer.
  uint32_t Add() {
    if (!Send("add\n")) return 0;
    return static_cast<uint32_t>(std::strtoul(ReadLine().c_str(), nullptr, 10));
  }
  // Ends the writer without closing the database.
  void Crash() {
    Send("crash\n");
    Close();
  }
  // Closes the queue (the writer's last connection folds its log back into the file).
  void Close() {
    if (commands_ >= 0) close(commands_);
    commands_ = -1;
    if (answers_ >= 0) close(answers_);
    answers_ = -1;
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
    }
    pid_ = -1;
  }

 private:
  bool Send(const char* command) {
    const ssize_t length = static_cast<ssize_t>(std::strlen(command));
    return commands_ >= 0 && write(commands_, command, static_cast<size_t>(length)) == length;
  }
  // One line of the writer's output, without its newline; empty when none came within
  // the deadline.
  std::string ReadLine() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (answers_ >= 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{answers_, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      char c = 0;
      if (read(answers_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    ADD_FAILURE() << "the writer did not answer (got \"" << line << "\")";
    return "";
  }

  pid_t pid_ = -1;
  int commands_ = -1;
  int answers_ = -1;
  bool open_ = false;
};

struct Job {
  uint32_t id;
  uint16_t state;
  bool hasReturnCode;
  uint32_t returnCode;
  std::string server, command;
  bool operator==(const Job&) const = default;
};

int KeepJob(const JBQJobInfo* info, void* context) {
  static_cast<std::vector<Job>*>(context)->push_back({info->id, info->state,
                                                      info->hasReturnCode != 0, info->returnCode,
                                                      info->server, info->command});
  return 0;
}

int KeepText(const JBQLogEntry* e, void* context) {
  static_cast<std::vector<std::string>*>(context)->push_back(
      std::to_string(e->sequence) + ":" + std::to_string(e->kind) + ":" +
      std::string(reinterpret_cast<const char*>(e->text), e->textLength));
  return 0;
}

// Nobody has the database open: every read call answers as on a read-write handle, and
// no file appears or changes beside it, although this process may write the directory
// (SQLite's own read-only open would leave a -wal and a -shm behind).
TEST(QueueReadOnly, AQuietDatabaseIsReadWithoutAnyFileMadeOrChanged) {
  TempDir dir;
  const std::string path = MakeQueue(dir.path(), 0);
  JBQHANDLE writer = 0;
  ASSERT_EQ(JBQOpenQueueEx(path.c_str(), &writer, JBQ_OPEN_MODE), JBQ_OK);
  uint32_t first = 0, second = 0;
  ASSERT_EQ(JBQAddJob(writer, "S1", "cmd one", &first), JBQ_OK);
  ASSERT_EQ(JBQAddJob(writer, "S2", "cmd two", &second), JBQ_OK);
  ASSERT_EQ(JBQSetJobReturnCode(writer, second, 7), JBQ_OK);
  ASSERT_EQ(JBQAddLogEntry(writer, first, 1, "started"), JBQ_OK);
  ASSERT_EQ(JBQAddLogEntry(writer, first, 2, "ended"), JBQ_OK);
  JBQCloseQueue(writer);
  const std::map<std::string, std::string> before = FilesOf(dir.path());
  ASSERT_EQ(before.size(), 1u);

  JBQHANDLE handle = 0;
  ASSERT_EQ(JBQOpenQueueEx(path.c_str(), &handle, JBQ_OPEN_MODE_READ), JBQ_OK);
  const QueueState* state = JBQStateFromHandle(handle);
  ASSERT_NE(state, nullptr);
  EXPECT_STREQ(state->queueName, "Main");
  const uint16_t retention = state->cacheRetention;
  EXPECT_EQ(retention, 14);

  const Job one{first, JBQ_STATE_PENDING, false, 0, "S1", "cmd one"};
  const Job two{second, JBQ_STATE_PENDING, true, 7, "S2", "cmd two"};
  std::vector<Job> all, ofS2, got;
  EXPECT_EQ(JBQListJobs(handle, nullptr, KeepJob, &all), JBQ_OK);
  EXPECT_EQ(all, (std::vector<Job>{one, two}));
  EXPECT_EQ(JBQListJobs(handle, "s2", KeepJob, &ofS2), JBQ_OK);
  EXPECT_EQ(ofS2, (std::vector<Job>{two}));
  EXPECT_EQ(JBQGetJob(handle, second, KeepJob, &got), JBQ_OK);
  EXPECT_EQ(got, (std::vector<Job>{two}));
  EXPECT_EQ(JBQGetJob(handle, second + 1, KeepJob, &got), JBQ_E_NOJOB);
  std::vector<std::string> log;
  EXPECT_EQ(JBQReadLog(handle, first, KeepText, &log), JBQ_OK);
  EXPECT_EQ(log, (std::vector<std::string>{"1:1:started", "2:2:ended"}));
  EXPECT_EQ(JBQReadLog(handle, second + 1, KeepText, &log), JBQ_E_NOJOB);
  for (const auto& [id, expected] : std::vector<std::pair<uint32_t, uint32_t>>{
           {first, 1}, {second, 1}, {second + 1, 0}}) {
    uint32_t found = 7;
    EXPECT_EQ(JBQLookupJob(handle, id, &found), JBQ_OK) << id;
    EXPECT_EQ(found, expected) << id;
    EXPECT_EQ(JBQFindJob(handle, id, 0), expected) << id;
  }
  // A visitor that stops gets no further row.
  size_t visited = 0;
  EXPECT_EQ(JBQListJobs(
                handle, nullptr,
                [](const JBQJobInfo*, void* c) { return ++*static_cast<size_t*>(c), 1; }, &visited),
            JBQ_OK);
  EXPECT_EQ(visited, 1u);
  EXPECT_EQ(FilesOf(dir.path()), before);
  JBQCloseQueue(handle);
  EXPECT_EQ(FilesOf(dir.path()), before);
}

TEST(QueueReadOnly, EveryWriteOnAReadingHandleIsRefusedAndNothingChanges) {
  TempDir dir;
  const std::string path = MakeQueue(dir.path(), 2);
  JBQHANDLE writer = 0;
  ASSERT_EQ(JBQOpenQueueEx(path.c_str(), &writer, JBQ_OPEN_MODE), JBQ_OK);
  ASSERT_EQ(JBQSetJobState(writer, 2, JBQ_STATE_RUNNING), JBQ_OK);  // running, no claim
  JBQCloseQueue(writer);
  JBQAgentIdentity self{};
  ASSERT_EQ(JBQMakeAgentIdentity(&self), JBQ_OK);
  const std::map<std::string, std::string> before = FilesOf(dir.path());

  JBQHANDLE handle = 0;
  ASSERT_EQ(JBQOpenQueueEx(path.c_str(), &handle, JBQ_OPEN_MODE_READ), JBQ_OK);
  uint32_t id = 0, count = 0;
  const std::vector<std::pair<const char*, std::function<uint16_t()>>> writes = {
      {"add", [&] { return JBQAddJob(handle, "S", "cmd", &id); }},
      {"remove", [&] { return JBQRemoveJob(handle, 1); }},
      {"state", [&] { return JBQSetJobState(handle, 1, JBQ_STATE_DONE); }},
      {"return code", [&] { return JBQSetJobReturnCode(handle, 1, 3); }},
      {"log", [&] { return JBQAddLogEntry(handle, 1, 1, "x"); }},
      {"claim", [&] { return JBQClaimNextJob(handle, "S", &self, &id); }},
      {"orphans", [&] { return JBQFailOrphanedJobs(handle, "S", &self, &count); }},
  };
  for (const auto& [what, write] : writes) EXPECT_EQ(write(), JBQ_E_ACCESS) << what;
  uint16_t status = 0;
  EXPECT_EQ(ListIds(handle, &status), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(status, JBQ_OK);
  JBQCloseQueue(handle);
  EXPECT_EQ(FilesOf(dir.path()), before);
}

// One handle stays open while writers come and go: each read gives what was committed
// before it began, whether the writer came, wrote and folded its log back into the file
// between two reads, or has its log open beside the file.
TEST(QueueReadOnly, AReadingHandleFollowsWritersThatComeAndGo) {
  TempDir dir;
  const std::string path = MakeQueue(dir.path(), 1);
  JBQHANDLE handle = 0;
  ASSERT_EQ(JBQOpenQueueEx(path.c_str(), &handle, JBQ_OPEN_MODE_READ), JBQ_OK);
  uint16_t status = 0;
  EXPECT_EQ(ListIds(handle, &status), (std::vector<uint32_t>{1}));

  // Between two reads a writer comes, writes and goes: its last close takes -wal and
  // -shm away again, and only the database file shows the change.
  {
    Writer writer(path);
    ASSERT_TRUE(writer.open());
    ASSERT_EQ(writer.Add(), 2u);
  }
  ASSERT_EQ(NamesOf(dir.path()), (std::set<std::string>{"JBDB.DST"}));
  EXPECT_EQ(ListIds(handle, &status), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(status, JBQ_OK);
  std::vector<Job> got;
  EXPECT_EQ(JBQGetJob(handle, 2, KeepJob, &got), JBQ_OK);
  EXPECT_EQ(got, (std::vector<Job>{{2, JBQ_STATE_PENDING, false, 0, "W", "writer job"}}));
  EXPECT_EQ(NamesOf(dir.path()), (std::set<std::string>{"JBDB.DST"})) << "the read made files";

  // A writer that stays: what it commits is in its log, not yet in the file.
  Writer writer(path);
  ASSERT_TRUE(writer.open());
  ASSERT_EQ(writer.Add(), 3u);
  EXPECT_EQ(ListIds(handle, &status), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(status, JBQ_OK);
  ASSERT_EQ(writer.Add(), 4u);
  EXPECT_EQ(JBQFindJob(handle, 4, 0), 1u);
  EXPECT_EQ(ListIds(handle, &status), (std::vector<uint32_t>{1, 2, 3, 4}));

  // A second reader opened while the writer is there reads through its log too, and
  // both go on reading once it has closed.
  JBQHANDLE second = 0;
  ASSERT_EQ(JBQOpenQueueEx(path.c_str(), &second, JBQ_OPEN_MODE_READ), JBQ_OK);
  EXPECT_EQ(ListIds(second, &status), (std::vector<uint32_t>{1, 2, 3, 4}));
  writer.Close();
  EXPECT_EQ(ListIds(handle, &status), (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(status, JBQ_OK);
  EXPECT_EQ(ListIds(second, &status), (std::vector<uint32_t>{1, 2, 3, 4}));
  JBQCloseQueue(second);
  JBQCloseQueue(handle);
}

// A writer that ended without closing leaves committed jobs in its log: they are read,
// whether its index is still beside the log or was removed (SQLite then rebuilds it).
TEST(QueueReadOnly, JobsLeftInTheLogByAWriterThatCrashedAreRead) {
  for (const bool removeIndex : {false, true}) {
    SCOPED_TRACE(removeIndex ? "index removed" : "index kept");
    TempDir dir;
    const std::string path = MakeQueue(dir.path(), 1);
    {
      Writer writer(path);
      ASSERT_TRUE(writer.open());
      ASSERT_EQ(writer.Add(), 2u);
      writer.Crash();
    }
    ASSERT_GT(fs::file_size(path + "-wal"), 0u);
    if (removeIndex) {
      ASSERT_TRUE(fs::remove(path + "-shm"));
    }
    JBQHANDLE handle = 0;
    ASSERT_EQ(JBQOpenQueueEx(path.c_str(), &handle, JBQ_OPEN_MODE_READ), JBQ_OK);
    uint16_t status = 0;
    EXPECT_EQ(ListIds(handle, &status), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(status, JBQ_OK);
    JBQCloseQueue(handle);
  }
}

// As a user who may not write the directory (uid 65534 when the tests run as root): the
// reading open works where SQLite's own would refuse, and a permission problem that no
// way of reading gets past is told as one.
TEST(QueueReadOnly, AUserWhoMayNotWriteTheDirectoryReads) {
  std::string whyNot;
  const std::vector<std::string> runner = UnprivilegedRunner(&whyNot);
  if (!whyNot.empty()) GTEST_SKIP() << whyNot;
  TempDir root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);

  enum class Setup { kQuiet, kWriterOpen, kCrashedWithoutIndex };
  struct Case {
    const char* what;
    Setup setup;
    mode_t fileMode;
    int status;
    const char* jobs;
  } cases[] = {
      {"nobody has it open", Setup::kQuiet, 0644, JBQ_OK, "1"},
      {"nobody has it open, the file write-protected too", Setup::kQuiet, 0444, JBQ_OK, "1"},
      {"a writer has it open", Setup::kWriterOpen, 0644, JBQ_OK, "1,2"},
      {"the file unreadable", Setup::kQuiet, 0000, JBQ_E_ACCESS, ""},
      {"a crashed writer's log without its index", Setup::kCrashedWithoutIndex, 0644,
       JBQ_E_ACCESS, ""},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sub = root / ("case" + std::to_string(index++));
    ASSERT_TRUE(fs::create_directory(sub));
    const std::string path = MakeQueue(sub, 1);
    std::unique_ptr<Writer> writer;
    if (c.setup != Setup::kQuiet) {
      writer = std::make_unique<Writer>(path);
      ASSERT_TRUE(writer->open());
      ASSERT_EQ(writer->Add(), 2u);
      if (c.setup == Setup::kCrashedWithoutIndex) {
        writer->Crash();
        ASSERT_TRUE(fs::remove(path + "-shm"));
      }
    }
    ASSERT_EQ(::chmod(path.c_str(), c.fileMode), 0);
    ASSERT_EQ(::chmod(sub.c_str(), 0555), 0);
    const std::set<std::string> names = NamesOf(sub);

    std::vector<std::string> argv = runner;
    argv.insert(argv.end(), {DIST_TEST_DIR "/jbq_probe", path, "read"});
    const ProgramResult r = RunProgram(argv, test_support::CurrentEnvironment());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ProbeStatus(r), c.status) << r.out << r.err;
    if (c.status == JBQ_OK) {
      EXPECT_NE(r.out.find(std::string("jobs=") + c.jobs + " "), std::string::npos) << r.out;
    }
    EXPECT_EQ(NamesOf(sub), names);
    ASSERT_EQ(::chmod(sub.c_str(), 0755), 0);
    writer.reset();
  }
}

}  // namespace

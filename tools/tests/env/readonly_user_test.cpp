// A user who may read the environment but not write it: the commands that only read
// work, the others fail with a permission message (never one of damage), and nothing
// changes. Run as root (as CI is), the commands run as the unprivileged uid 65534
// through setpriv, since root's writes are not stopped by permission bits; run as
// another user, the test takes the write bits away from that user instead.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "distctl_env.h"
#include "test_support.h"

namespace {

using namespace distctl_test;

constexpr const char* kSetpriv = "/usr/bin/setpriv";

class ReadOnlyUserTest : public EnvironmentTest {
 protected:
  void SetUp() override {
    EnvironmentTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Run({"site", "add", "SRV1"}).exitCode, 0);
    ASSERT_EQ(Run({"job", "add", "SRV1", "setup.exe"}).exitCode, 0);
    asRoot_ = ::geteuid() == 0;
    if (asRoot_) {
      if (::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "needs " << kSetpriv << " to run as uid 65534";
      // The way down to the environment must be open to the other user: the temporary
      // directory is made private.
      fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec |
                                       fs::perms::others_exec | fs::perms::group_read |
                                       fs::perms::others_read);
      Output probe = AsReader({"--version"});
      if (probe.exitCode != 0)
        GTEST_SKIP() << "uid 65534 cannot run " << kDistctl << " (exit " << probe.exitCode
                     << "): the build directory is not open to other users";
    } else {
      // Our own files, made read-only for us: directories r-x, files r--.
      for (const auto& e : fs::recursive_directory_iterator(env_))
        fs::permissions(e.path(), fs::perms::owner_write | fs::perms::group_write |
                                      fs::perms::others_write,
                        fs::perm_options::remove);
      fs::permissions(env_, fs::perms::owner_write, fs::perm_options::remove);
    }
  }
  void TearDown() override {
    // Give the write bits back so that the temporary directory can be removed.
    if (!asRoot_ && fs::exists(env_)) {
      fs::permissions(env_, fs::perms::owner_all, fs::perm_options::add);
      for (const auto& e : fs::recursive_directory_iterator(env_))
        fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::add);
    }
  }
  // distctl run by the reading user, with the fixture's settings.
  Output AsReader(std::vector<std::string> args) {
    std::vector<std::string> argv;
    if (asRoot_) argv = {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.push_back(kDistctl);
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::RunProgram(
        argv, PinnedEnvironment(pin_, {"TELVARO_SETTINGS=" + settings_}));
  }
  // site list, job list, job show and env show, as the reading user.
  void ExpectReadingCommandsWork() {
    const std::string before = Snapshot(env_);
    Output sites = AsReader({"site", "list", "--no-header"});
    EXPECT_EQ(sites.exitCode, 0) << sites.err;
    EXPECT_EQ(sites.out, "EAST  0  SRV1\n");
    Output jobs = AsReader({"job", "list", "--no-header"});
    EXPECT_EQ(jobs.exitCode, 0) << jobs.err;
    EXPECT_EQ(jobs.out, "1  pending  -  SRV1  setup.exe\n");
    Output job = AsReader({"job", "show", "1"});
    EXPECT_EQ(job.exitCode, 0) << job.err;
    EXPECT_NE(job.out.find("  command:     setup.exe\n"), std::string::npos) << job.out;
    Output shown = AsReader({"env", "show"});
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_EQ(Row(shown.out, "queue"),
              (std::vector<std::string>{"queue", "Main", "database " + db_}));
    EXPECT_EQ(Snapshot(env_), before);
  }

  bool asRoot_ = false;
};

// No other program has the databases open: there is no write-ahead log or shared-memory
// file beside them, and the reading user may not make them, so SQLite's own read-only
// open refuses to read. The reading commands read the database files alone, and leave
// nothing behind.
TEST_F(ReadOnlyUserTest, ReadingCommandsWorkOnAQuietEnvironment) {
  for (const std::string& file : {db_, sites_}) {
    ASSERT_FALSE(fs::exists(file + "-shm")) << file;
    ASSERT_FALSE(fs::exists(file + "-wal")) << file;
  }
  ExpectReadingCommandsWork();
  for (const std::string& file : {db_, sites_}) {
    EXPECT_FALSE(fs::exists(file + "-shm")) << file;
    EXPECT_FALSE(fs::exists(file + "-wal")) << file;
  }
}

// The launcher (here: this test) has both databases open while the operator looks.
TEST_F(ReadOnlyUserTest, ReadingCommandsWorkWhileAnotherProgramHasTheDatabasesOpen) {
  sqlite3* held[2] = {};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(sqlite3_open((i == 0 ? db_ : sites_).c_str(), &held[i]), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(held[i], "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  ASSERT_TRUE(fs::exists(db_ + "-shm"));
  ExpectReadingCommandsWork();
  for (sqlite3* db : held) sqlite3_close(db);
}

TEST_F(ReadOnlyUserTest, WritingCommandsSayPermissionDeniedAndChangeNothing) {
  const std::string before = Snapshot(env_);
  struct Case {
    std::vector<std::string> args;
    std::string file;
  };
  for (const Case& c : std::vector<Case>{{{"site", "add", "SRV2"}, sites_},
                                         {{"site", "remove", "SRV1"}, sites_},
                                         {{"job", "add", "SRV1", "cmd"}, db_},
                                         {{"job", "remove", "1"}, db_}}) {
    SCOPED_TRACE(Joined(c.args));
    Output r = AsReader(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("cannot write " + c.file + ": permission denied"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("damaged"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("not a "), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(env_), before);
  }
}

// A writer that ended without closing left changes in its write-ahead log, and the log's
// index was removed: only SQLite's recovery, which makes a new index, reads that, and the
// reading user may not make it. The refusal says so, and nothing is made.
TEST_F(ReadOnlyUserTest, ALogWithoutItsIndexIsAPermissionProblemWithItsCauseNamed) {
  const std::string dbDir = env_ + "/db";
  if (!asRoot_) {
    fs::permissions(dbDir, fs::perms::owner_write, fs::perm_options::add);
    fs::permissions(db_, fs::perms::owner_write, fs::perm_options::add);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    sqlite3* db = nullptr;
    const bool written =
        sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, "INSERT INTO jobs (server, command, state) VALUES ('SRV1', 'later', 0)",
                     nullptr, nullptr, nullptr) == SQLITE_OK;
    ::_exit(written ? 0 : 1);  // without closing, as a crash would
  }
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_GT(fs::file_size(db_ + "-wal"), 0u);
  ASSERT_TRUE(fs::remove(db_ + "-shm"));
  if (!asRoot_) {
    fs::permissions(dbDir, fs::perms::owner_write, fs::perm_options::remove);
    fs::permissions(db_, fs::perms::owner_write, fs::perm_options::remove);
  }
  Output r = AsReader({"job", "list"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("cannot read " + db_ +
                       ": permission denied (its write-ahead log JBDB.DST-wal holds changes, "
                       "its index JBDB.DST-shm is missing, and " + dbDir + " is not writable"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("damaged"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(db_ + "-shm"));
}

TEST_F(ReadOnlyUserTest, AFileTheUserMayNotReadIsSaidToBeSo) {
  if (!asRoot_) {
    fs::permissions(db_, fs::perms::owner_read, fs::perm_options::remove);
  } else {
    fs::permissions(db_, fs::perms::group_read | fs::perms::others_read, fs::perm_options::remove);
  }
  Output r = AsReader({"job", "list"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("cannot read " + db_ + ": permission denied"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("not a distribution database"), std::string::npos) << r.err;
}

}  // namespace

// Tests of what the site database reports when something is wrong with SITES.DST or its
// directory: a damaged page, permissions (run as an unprivileged user when the tests run
// as root, since write bits do not stop root), a full disk (a file size limit stands in
// for it), a lock held by another program beyond the busy timeout. None of them may read
// as "no site" or as "not a site database". And the listing for reading only: by a user
// who may not write the directory, beside another program that writes, and without a
// file made.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sitedb.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

constexpr uid_t kNobody = 65534;

std::vector<std::string> WalkServers(SiteList& list, const char* key) {
  std::vector<std::string> servers;
  SiteRecord record;
  for (uint16_t found = list.FindFirst(key, &record); found != 0 && servers.size() < 1000;
       found = list.FindNext(key, &record))
    servers.push_back(record.serverName);
  return servers;
}

// A site database in `directory` with `count` sites of key K, written in one
// transaction, every connection closed again (so the WAL is folded into the file).
void MakeSites(const std::string& directory, int count, int nameLength = 8) {
  ASSERT_EQ(SiteDbCreate(directory.c_str()), SITEDB_OK);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((directory + "/" + SITEDB_FILE_NAME).c_str(), &db), SQLITE_OK);
  const std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
      std::to_string(count) +
      ") INSERT INTO sites (site_key, server_name, position) SELECT 'K', printf('%0" +
      std::to_string(nameLength) + "d', i), i FROM n;";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  ASSERT_FALSE(fs::exists(directory + "/SITES.DST-wal"));
}

// ---- damage -----------------------------------------------------------------------------

// Each page but the header page overwritten in turn: the walk either still delivers
// every site (the page is one the walk does not read) or ends with SITEDB_E_DAMAGED;
// it never ends early with "no (further) site". The listing behaves the same.
TEST(SiteDbDamage, AnOverwrittenPageIsDamageNeverFewerSites) {
  TempDir dir;
  constexpr int kSites = 400;
  MakeSites(dir.path(), kSites, 60);
  const std::string file = dir / SITEDB_FILE_NAME;
  const std::string pristine = ReadFile(file);
  constexpr size_t kPage = 4096;
  ASSERT_EQ(pristine.size() % kPage, 0u);
  const size_t pages = pristine.size() / kPage;
  ASSERT_GT(pages, 8u);
  int damagedWalks = 0;
  for (size_t page = 1; page < pages; ++page) {  // page 0 is the header page
    SCOPED_TRACE("page " + std::to_string(page + 1));
    std::string bytes = pristine;
    std::memset(bytes.data() + page * kPage, 0xA5, kPage);
    ASSERT_TRUE(WriteFile(file, bytes));
    fs::remove(dir / "SITES.DST-shm");
    SiteList list;
    ASSERT_EQ(list.Open(dir.path().c_str()), SITEDB_OK);
    const std::vector<std::string> walked = WalkServers(list, "K");
    if (list.LastStatus() == SITEDB_E_DAMAGED) {
      ++damagedWalks;
    } else {
      EXPECT_EQ(list.LastStatus(), SITEDB_OK);
      EXPECT_EQ(walked.size(), static_cast<size_t>(kSites));
    }
    size_t listed = 0;
    const uint16_t listStatus = SiteDbList(
        dir.path().c_str(), "K", [](const SiteInfo*, void* n) { return ++*static_cast<size_t*>(n), 0; },
        &listed);
    if (listStatus != SITEDB_E_DAMAGED) {
      EXPECT_EQ(listStatus, SITEDB_OK);
      EXPECT_EQ(listed, static_cast<size_t>(kSites));
    }
  }
  EXPECT_GT(damagedWalks, 0) << "no page of the walk's index was hit";
}

// ---- permissions ------------------------------------------------------------------------

// Runs `body` in a child process and gives back the statuses it recorded. With an
// `unprivilegedProbe` directory the child first becomes an unprivileged user (when the
// tests run as root; else it stays the tests' own user) and checks that the directory's
// missing write bit stops it; a child that cannot shed root's powers reports so, and the
// test is skipped with the reason. `limits` runs in the child before the body.
struct ChildResult {
  bool ran = false;
  std::string skipReason;
  std::vector<uint16_t> statuses;
};

ChildResult RunChild(const std::string& unprivilegedProbe,
                     const std::function<void(std::vector<uint16_t>&)>& body,
                     const std::function<void()>& limits = {}) {
  ChildResult result;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return result;
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    uint16_t reason = 0;
    if (!unprivilegedProbe.empty()) {
      if (geteuid() == 0 &&
          (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
        reason = 1;
      // Write bits must stop this process, or the permission cases prove nothing.
      if (reason == 0 && access(unprivilegedProbe.c_str(), W_OK) == 0) reason = 2;
    }
    std::vector<uint16_t> statuses;
    if (reason == 0) {
      if (limits) limits();
      body(statuses);
    }
    const uint16_t header[2] = {reason, static_cast<uint16_t>(statuses.size())};
    bool written = write(pipeFds[1], header, sizeof header) == sizeof header;
    if (written && !statuses.empty())
      written = write(pipeFds[1], statuses.data(), statuses.size() * 2) ==
                static_cast<ssize_t>(statuses.size() * 2);
    _exit(written ? 0 : 3);
  }
  close(pipeFds[1]);
  uint16_t header[2] = {0, 0};
  const bool gotHeader = pid > 0 && read(pipeFds[0], header, sizeof header) == sizeof header;
  if (gotHeader) {
    result.statuses.resize(header[1]);
    size_t got = 0;
    while (got < result.statuses.size() * 2) {
      const ssize_t n = read(pipeFds[0], reinterpret_cast<char*>(result.statuses.data()) + got,
                             result.statuses.size() * 2 - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  close(pipeFds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  if (!gotHeader || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return result;
  result.ran = header[0] == 0;
  if (header[0] == 1) result.skipReason = "cannot switch to the unprivileged uid 65534";
  if (header[0] == 2) result.skipReason = "write permission bits do not stop this process";
  return result;
}

struct Sample {
  std::string directory;
  std::string file;
};

// A directory holding a site database with sites A and B, its modes set afterwards.
Sample MakeSample(const TempDir& root, const std::string& name, mode_t fileMode,
                  mode_t directoryMode) {
  Sample s{root / name, root / (name + "/" + SITEDB_FILE_NAME)};
  fs::create_directory(s.directory);
  EXPECT_EQ(SiteDbCreate(s.directory.c_str()), SITEDB_OK);
  EXPECT_EQ(SiteDbAdd(s.directory.c_str(), "K", "A", 0), SITEDB_OK);
  EXPECT_EQ(SiteDbAdd(s.directory.c_str(), "K", "B", 1), SITEDB_OK);
  chmod(s.file.c_str(), fileMode);
  chmod(s.directory.c_str(), directoryMode);
  return s;
}

TEST(SiteDbAccess, PermissionProblemsAreToldAsSuch) {
  TempDir root;
  chmod(root.path().c_str(), 0755);  // the unprivileged child must reach inside
  const Sample readOnlyDirectory = MakeSample(root, "rodir", 0666, 0555);
  const Sample unreadable = MakeSample(root, "unreadable", 0000, 0777);
  const Sample readOnlyFile = MakeSample(root, "rofile", 0444, 0777);
  const Sample unsearchable = MakeSample(root, "closed", 0666, 0000);
  const std::string emptyReadOnly = root / "emptyro";
  fs::create_directory(emptyReadOnly);
  chmod(emptyReadOnly.c_str(), 0555);

  const ChildResult child = RunChild(readOnlyDirectory.directory, [&](std::vector<uint16_t>& out) {
    for (const Sample* s : {&readOnlyDirectory, &unreadable, &readOnlyFile, &unsearchable}) {
      SiteList list;
      out.push_back(list.Open(s->directory.c_str()));
      out.push_back(static_cast<uint16_t>(WalkServers(list, "K").size()));
      out.push_back(list.LastStatus());
      out.push_back(SiteDbAdd(s->directory.c_str(), "K", "C", -1));
      out.push_back(SiteDbRemove(s->directory.c_str(), "K", "A"));
      size_t listed = 0;
      out.push_back(SiteDbListReadOnly(
          s->directory.c_str(), "K",
          [](const SiteInfo*, void* n) { return ++*static_cast<size_t*>(n), 0; }, &listed));
      out.push_back(static_cast<uint16_t>(listed));
    }
    out.push_back(SiteDbCreate(emptyReadOnly.c_str()));
  });
  for (const std::string& d : {readOnlyDirectory.directory, unreadable.directory,
                               readOnlyFile.directory, unsearchable.directory, emptyReadOnly})
    chmod(d.c_str(), 0755);
  if (!child.ran) GTEST_SKIP() << child.skipReason;

  // Per directory: Open, sites walked, the walk's last status, add, remove, the listing
  // for reading only and the sites it listed. The walk opens read-write and cannot read
  // a database in a write-protected directory that nobody has open; the listing can.
  constexpr uint16_t kAccess = SITEDB_E_ACCESS, kNotOpen = SITEDB_E_NOTOPEN, kOk = SITEDB_OK;
  const std::vector<uint16_t> expected = {
      kAccess, 0, kNotOpen, kAccess, kAccess, kOk,     2,  // rodir
      kAccess, 0, kNotOpen, kAccess, kAccess, kAccess, 0,  // unreadable
      kOk,     2, kOk,      kAccess, kAccess, kOk,     2,  // rofile
      kAccess, 0, kNotOpen, kAccess, kAccess, kAccess, 0,  // closed
      kAccess,                                             // create
  };
  EXPECT_EQ(child.statuses, expected);
  // Nothing changed anywhere.
  for (const Sample* s : {&readOnlyDirectory, &unreadable, &readOnlyFile, &unsearchable}) {
    SiteList list;
    ASSERT_EQ(list.Open(s->directory.c_str()), SITEDB_OK) << s->directory;
    EXPECT_EQ(WalkServers(list, "K"), (std::vector<std::string>{"A", "B"})) << s->directory;
  }
  EXPECT_FALSE(fs::exists(emptyReadOnly + "/" + SITEDB_FILE_NAME));
}

// ---- a full disk ------------------------------------------------------------------------

// A file size limit makes every write that would grow a file beyond it fail as a full
// disk would (EFBIG for ENOSPC). With the database idle, even the shared-memory file a
// reader needs cannot be made; with another program reading, the write-ahead log cannot
// grow.
TEST(SiteDbAccess, AFullDiskIsToldAsSuch) {
  TempDir root;
  chmod(root.path().c_str(), 0755);
  const Sample idle = MakeSample(root, "idle", 0666, 0777);
  const Sample busy = MakeSample(root, "inuse", 0666, 0777);
  const std::string empty = root / "empty";
  fs::create_directory(empty);
  chmod(empty.c_str(), 0777);
  SiteList reader;  // keeps inuse's shared-memory file in place, at its full size
  ASSERT_EQ(reader.Open(busy.directory.c_str()), SITEDB_OK);
  ASSERT_EQ(WalkServers(reader, "K").size(), 2u);

  const auto limit = [] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit r{};
    getrlimit(RLIMIT_FSIZE, &r);
    r.rlim_cur = 1024;
    setrlimit(RLIMIT_FSIZE, &r);
  };
  const ChildResult child = RunChild(
      "",
      [&](std::vector<uint16_t>& out) {
        SiteList list;
        out.push_back(list.Open(idle.directory.c_str()));
        out.push_back(SiteDbAdd(idle.directory.c_str(), "K", "C", -1));
        out.push_back(SiteDbAdd(busy.directory.c_str(), "K", "C", -1));
        out.push_back(SiteDbCreate(empty.c_str()));
      },
      limit);
  if (!child.ran) GTEST_SKIP() << child.skipReason;
  EXPECT_EQ(child.statuses,
            (std::vector<uint16_t>{SITEDB_E_FULL, SITEDB_E_FULL, SITEDB_E_FULL, SITEDB_E_FULL}));
  EXPECT_EQ(WalkServers(reader, "K"), (std::vector<std::string>{"A", "B"}));
  reader.Close();
  SiteList list;
  ASSERT_EQ(list.Open(idle.directory.c_str()), SITEDB_OK);
  EXPECT_EQ(WalkServers(list, "K"), (std::vector<std::string>{"A", "B"}));
  EXPECT_FALSE(fs::exists(empty + "/" + SITEDB_FILE_NAME)) << "nothing half made is left";
}

// ---- a lock held too long ---------------------------------------------------------------

// sitedb_lock_holder, started with a pipe on its standard input (closing it releases
// the lock) and one on its output (it says "held").
class LockHolder {
 public:
  LockHolder(const std::string& file, const char* mode) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    const std::string program = std::string(DIST_TEST_DIR) + "/sitedb_lock_holder";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
      execl(program.c_str(), program.c_str(), file.c_str(), mode, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    release_ = in[1];
    char said[8] = {};
    size_t got = 0;
    while (got < 5) {
      const ssize_t n = read(out[0], said + got, 5 - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(out[0]);
    held_ = std::string(said, got) == "held\n";
  }
  ~LockHolder() { Release(); }
  bool held() const { return held_; }
  void Release() {
    if (release_ >= 0) close(release_);
    release_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

TEST(SiteDbAccess, ALockHeldLongerThanTheBusyTimeoutIsBusy) {
  TempDir root;
  const Sample s = MakeSample(root, "db", 0644, 0755);
  {
    // Another program keeps every connection out.
    LockHolder holder(s.file, "exclusive");
    ASSERT_TRUE(holder.held());
    SiteList list;
    EXPECT_EQ(list.Open(s.directory.c_str()), SITEDB_E_BUSY);
    EXPECT_EQ(list.LastStatus(), SITEDB_E_BUSY);
  }
  // An open list whose next read meets a writer keeps walking (writers do not stop
  // readers of a WAL database); the tool's write waits for its turn and then says busy.
  SiteList list;
  ASSERT_EQ(list.Open(s.directory.c_str()), SITEDB_OK);
  LockHolder writer(s.file, "write");
  ASSERT_TRUE(writer.held());
  EXPECT_EQ(WalkServers(list, "K"), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(list.LastStatus(), SITEDB_OK);
  EXPECT_EQ(SiteDbAdd(s.directory.c_str(), "K", "C", -1), SITEDB_E_BUSY);
  writer.Release();
  EXPECT_EQ(SiteDbAdd(s.directory.c_str(), "K", "C", -1), SITEDB_OK);
  EXPECT_EQ(WalkServers(list, "K"), (std::vector<std::string>{"A", "B", "C"}));
}

// ---- reading only -----------------------------------------------------------------------

std::vector<std::string> ListReadOnly(const std::string& directory, const char* key,
                                      uint16_t* status) {
  std::vector<std::string> sites;
  *status = SiteDbListReadOnly(
      directory.c_str(), key,
      [](const SiteInfo* site, void* c) {
        static_cast<std::vector<std::string>*>(c)->push_back(std::string(site->siteKey) + "/" +
                                                             site->serverName);
        return 0;
      },
      &sites);
  return sites;
}

std::map<std::string, std::string> FilesOf(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir))
    files[e.path().filename().string()] = ReadFile(e.path().string());
  return files;
}

// Nobody has the database open and this process may write the directory: the listing
// leaves no file behind (SQLite's own read-only open would leave a -wal and a -shm) and
// changes none.
TEST(SiteDbReadOnly, AQuietDatabaseIsListedWithoutAnyFileMadeOrChanged) {
  TempDir root;
  const Sample s = MakeSample(root, "db", 0644, 0755);
  ASSERT_EQ(SiteDbAdd(s.directory.c_str(), "OTHER", "X", 0), SITEDB_OK);
  const std::map<std::string, std::string> before = FilesOf(s.directory);
  ASSERT_EQ(before.size(), 1u);
  struct Case {
    const char* key;
    uint16_t status;
    std::vector<std::string> sites;
  } cases[] = {
      {"K", SITEDB_OK, {"K/A", "K/B"}},
      {nullptr, SITEDB_OK, {"K/A", "K/B", "OTHER/X"}},
      {"NONE", SITEDB_OK, {}},
      {"ABCDEFG", SITEDB_OK, {}},      // the longest key: taken, no site
      {"ABCDEFGH", SITEDB_E_ARG, {}},  // one character more: refused
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key ? c.key : "(all keys)");
    uint16_t status = 0;
    EXPECT_EQ(ListReadOnly(s.directory, c.key, &status), c.sites);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(FilesOf(s.directory), before);
  }
  uint16_t status = 0;
  EXPECT_TRUE(ListReadOnly(root / "nothing", "K", &status).empty());
  EXPECT_EQ(status, SITEDB_E_NOFILE);
}

// Another program has the database open: what it committed is in its write-ahead log
// only, and is listed; what it has not committed yet is not, and does not hold the
// listing up. Also for a user who may not write the directory or the program's files.
TEST(SiteDbReadOnly, WhatAnotherProgramCommittedIsListedAndNothingElse) {
  struct Case {
    const char* mode;
    std::vector<std::string> sites;
  } cases[] = {
      {"commit", {"HOLDER/HOLDER", "K/A", "K/B"}},
      {"write", {"K/A", "K/B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir root;
    chmod(root.path().c_str(), 0755);
    const Sample s = MakeSample(root, "db", 0644, 0755);
    LockHolder holder(s.file, c.mode);
    ASSERT_TRUE(holder.held());
    uint16_t status = 0;
    EXPECT_EQ(ListReadOnly(s.directory, nullptr, &status), c.sites);
    EXPECT_EQ(status, SITEDB_OK);

    chmod(s.directory.c_str(), 0555);
    const ChildResult child = RunChild(s.directory, [&](std::vector<uint16_t>& out) {
      uint16_t childStatus = 0;
      const std::vector<std::string> sites = ListReadOnly(s.directory, nullptr, &childStatus);
      out.push_back(childStatus);
      out.push_back(static_cast<uint16_t>(sites.size()));
      out.push_back(sites == c.sites ? 1 : 0);
    });
    chmod(s.directory.c_str(), 0755);
    if (!child.ran) GTEST_SKIP() << child.skipReason;
    EXPECT_EQ(child.statuses,
              (std::vector<uint16_t>{SITEDB_OK, static_cast<uint16_t>(c.sites.size()), 1}));
  }
}

// ---- texts ------------------------------------------------------------------------------

TEST(SiteDbStatus, EachStatusHasATextOfItsOwn) {
  const uint16_t statuses[] = {SITEDB_OK,       SITEDB_E_NOFILE, SITEDB_E_NOTDB,
                               SITEDB_E_NOSITE, SITEDB_E_ARG,    SITEDB_E_EXISTS,
                               SITEDB_E_NOTOPEN, SITEDB_E_ACCESS, SITEDB_E_BUSY,
                               SITEDB_E_IO,     SITEDB_E_FULL,   SITEDB_E_DAMAGED,
                               SITEDB_E_FAILED};
  const std::string unknown = SiteDbStatusText(6);
  std::set<std::string> texts;
  for (uint16_t status : statuses) {
    const std::string text = SiteDbStatusText(status);
    EXPECT_NE(text, unknown) << status;
    EXPECT_FALSE(text.empty()) << status;
    texts.insert(text);
  }
  EXPECT_EQ(texts.size(), std::size(statuses)) << "two statuses share a text";
  EXPECT_EQ(unknown, "unknown status");
  EXPECT_STREQ(SiteDbStatusText(14), "unknown status");
  EXPECT_STREQ(SiteDbStatusText(SITEDB_E_ACCESS), "permission denied");
}

}  // namespace

// cache_test_support.h: what the tests of the job cache share: an environment of their
// own (a real JBDB.DST with its queue and jobs, a local data directory), cache items and
// the records that hold them, cache files written and read back, and damage made on
// purpose.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cacheitem.h"
#include "jbq.h"
#include "launcher_state.h"
#include "net.h"
#include "primary_cache.h"
#include "recfile.h"
#include "recfile_support.h"

namespace cachetest {

namespace fs = std::filesystem;
using rftest::Rec;

inline constexpr const char kQueue[] = "QUEUE1";
inline constexpr uint32_t kItemRecordSize = kRecFileRecordHeaderSize + kCacheItemSize;

// The local date and time, as the prune reads them.
inline void Now(DateRec* date, TimeRec* time) {
  uint8_t now[6] = {};
  EXPECT_EQ(NetGetDateTime(0, now), NET_OK);
  *date = {now[1], now[2], now[0]};
  *time = {now[3], now[4], now[5]};
}

// An item stamped `daysAgo` whole days before now (at midnight plus the current time,
// so its age in days is exactly that).
inline CacheItem Item(const char* name, uint32_t job, uint8_t idByte, uint32_t daysAgo = 0) {
  CacheItem item;
  std::memset(&item, 0, sizeof item);
  std::strncpy(item.name, name, sizeof item.name - 1);
  item.jobId = job;
  for (int i = 0; i < 16; ++i) item.identifier[i] = uint8_t(idByte + i);
  for (size_t i = 0; i < sizeof item.reserved1; ++i) item.reserved1[i] = uint8_t(idByte ^ i);
  DateRec date;
  TimeRec time;
  Now(&date, &time);
  if (daysAgo != 0) {
    // Step back whole days through the utility library's own calendar.
    std::tm tm{};
    tm.tm_year = (date.year < 80 ? 100 + date.year : date.year);
    tm.tm_mon = date.month - 1;
    tm.tm_mday = date.day - int(daysAgo);
    tm.tm_hour = 12;
    std::mktime(&tm);
    date = {uint8_t(tm.tm_mon + 1), uint8_t(tm.tm_mday), uint8_t(tm.tm_year)};
  }
  item.date = date;
  item.time = time;
  return item;
}

inline Rec ItemRec(const CacheItem& item, size_t length = kCacheItemSize, uint16_t attr1 = 0,
                   uint32_t attr2 = 0) {
  Rec r{kCacheItemKind, attr1, attr2, std::vector<uint8_t>(length, 0xEE)};
  std::memcpy(r.data.data(), &item, std::min(length, sizeof item));
  return r;
}
inline Rec Mark() { return {kItemMarkKind, 0, 0, {}}; }
inline Rec Stop() { return {kStopMarkKind, 0, 0, {}}; }
inline Rec Other() { return {0x1234, 5, 6, {1, 2, 3}}; }

inline CacheItem ItemOf(const Rec& r) {
  CacheItem item;
  std::memset(&item, 0, sizeof item);
  std::memcpy(&item, r.data.data(), std::min(r.data.size(), sizeof item));
  return item;
}

inline bool SameItem(const CacheItem& a, const CacheItem& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Runs `act` with standard error captured and gives back what it wrote there.
template <class Act>
std::string Told(Act&& act) {
  testing::internal::CaptureStderr();
  act();
  return testing::internal::GetCapturedStderr();
}

// Every live record of a cache file, read without a lock; fails the test on damage.
inline std::vector<Rec> Records(const std::string& path) {
  RECFILE h = 0;
  const uint16_t opened = RecFileOpenReadOnly(&h, path.c_str(), kCacheTypeTag);
  EXPECT_EQ(opened, RECFILE_OK) << path;
  if (opened != RECFILE_OK) return {};
  uint16_t status = 0;
  std::vector<Rec> records = rftest::ReadLive(h, &status);
  EXPECT_EQ(status, RECFILE_END) << path;
  RecFileClose(h);
  return records;
}

inline std::vector<CacheItem> Items(const std::string& path) {
  std::vector<CacheItem> items;
  for (const Rec& r : Records(path))
    if (r.kind == kCacheItemKind) items.push_back(ItemOf(r));
  return items;
}

inline std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

inline ino_t Inode(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Changes one byte of the record at `position` (its data from byte 16 on), so that its
// checksum no longer holds: a damaged record for the library, as long as an intact one
// follows it (damage at the very end cannot be told from a torn append).
inline void DamageRecordAt(const std::string& path, uint32_t position, uint32_t byte = 100) {
  std::vector<uint8_t> bytes = rftest::ReadBytes(path);
  ASSERT_LT(position + byte, bytes.size());
  bytes[position + byte] ^= 0x5A;
  rftest::WriteBytes(path, bytes);
}

inline constexpr uid_t kNobody = 65534;

// Runs `act` in a child process as uid and gid 65534 with no supplementary groups (when
// the tests run as root, who passes every permission check and would prove nothing) and
// gives back the text that `act` returned: "" when everything went as it should,
// otherwise what went wrong. Every directory on the way to the files must let 65534
// pass (mode 0755). The child uses nothing that the parent had open: it opens its own
// queue, its own files.
template <class Act>
std::string AsOtherUser(Act&& act) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
         ::setresuid(kNobody, kNobody, kNobody) != 0))
      ::_exit(99);
    const std::string result = act();
    const ssize_t n = ::write(fds[1], result.data(), result.size());
    ::_exit(n == ssize_t(result.size()) ? 0 : 98);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[512];
  ssize_t got = 0;
  while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, size_t(got));
  ::close(fds[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0)
    return "the child did not finish (status " + std::to_string(wstatus) + "): " + out;
  return out;
}

// Hands the whole tree to uid 65534 (directories 0755), so that a child of AsOtherUser
// can work in it.
inline void GiveTreeToOtherUser(const std::string& root) {
  ::chmod(root.c_str(), 0755);
  ::chown(root.c_str(), kNobody, kNobody);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ::chown(entry.path().c_str(), kNobody, kNobody);
    if (entry.is_directory()) ::chmod(entry.path().c_str(), 0755);
  }
}

// A test's own environment: JBDB.DST with queue kQueue, jobs, and the local data
// directory with the paths of the cache files in it. The queue is open while the
// object lives (reopen with Reopen after damaging the database).
class Env {
 public:
  explicit Env(uint32_t retentionDays = 30, const std::string& localSubdir = "local") {
    database_ = dir_ / "JBDB.DST";
    local_ = dir_ / localSubdir;
    fs::create_directories(local_);
    EXPECT_EQ(JBQCreateDatabase(database_.c_str(), kQueue, retentionDays), JBQ_OK);
    Reopen();
    launcher::ResetLauncherState();
  }
  ~Env() { JBQCloseQueue(queue_); }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  void Reopen() {
    JBQCloseQueue(queue_);
    queue_ = 0;
    EXPECT_EQ(JBQOpenQueueEx(database_.c_str(), &queue_, JBQ_OPEN_MODE), JBQ_OK);
  }
  void Close() {
    JBQCloseQueue(queue_);
    queue_ = 0;
  }

  uint32_t AddJob() {
    uint32_t id = 0;
    EXPECT_EQ(JBQAddJob(queue_, "SERVER1", "job.exe", &id), JBQ_OK);
    return id;
  }
  // A job id that the queue held once and holds no longer.
  uint32_t GoneJob() {
    const uint32_t id = AddJob();
    EXPECT_EQ(JBQRemoveJob(queue_, id), JBQ_OK);
    return id;
  }

  // Overwrites the root page of the jobs table, so that every query for a job fails
  // while the queue itself still opens (its name and retention lie elsewhere).
  void DamageJobsTable() {
    Close();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    int root = 0, pageSize = 0;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_schema WHERE name = 'jobs'",
                                 -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    root = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    pageSize = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    ASSERT_EQ(sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                        nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    ASSERT_GT(root, 1);
    std::vector<uint8_t> bytes = rftest::ReadBytes(database_);
    ASSERT_GE(bytes.size(), size_t(root) * size_t(pageSize));
    std::memset(bytes.data() + size_t(root - 1) * size_t(pageSize), 0xFF, size_t(pageSize));
    rftest::WriteBytes(database_, bytes);
    Reopen();
  }

  JBQHANDLE queue() const { return queue_; }
  QueueState* state() const { return JBQStateFromHandle(queue_); }
  const std::string& local() const { return local_; }
  std::string primary() const { return local_ + "/" + kPrimaryCacheName; }
  std::string file(const std::string& name) const { return local_ + "/" + name; }
  const std::string& database() const { return database_; }
  const std::string& root() const { return dir_.path(); }

 private:
  rftest::TempDir dir_;
  std::string database_;
  std::string local_;
  JBQHANDLE queue_ = 0;
};

}  // namespace cachetest

// Job cache benchmarks: the launcher's prune of a primary of 1,000, 10,000 and 100,000
// items, and the merge of 100 and 1,000 new secondary items into each (the merge walks
// the primary once for its match index; no item matches, so each is appended with its
// mark, and one sync puts them all on disk before the secondary goes). Each is timed
// beside one plain read of the primary's bytes in the same run, and beside the parts it
// is made of - the scan alone, the queue lookups alone, the same appends synced one by
// one - so that the report can say where the time goes.
//
// The prune's database holds as many jobs as the primary has items, one item per job,
// and beside the jobs, in a table of their own, the output of every hundredth job (ids
// 100, 200, ...), 64 KiB each (64 MB at 100,000 jobs), as job outputs would be kept: the
// check covers the job table and its indexes and must not pay for them. Each prune runs
// twice: with every job still in the queue (.../0: nothing is deleted, so no check is
// made), and with every hundredth job (50, 150, ...) gone (.../1: 1% of the items are
// deleted as "job gone", after the check). Three prunes run on fresh copies of the same
// primary in every iteration: today's (BM_Prune/classic: one lookup per item, no check),
// the set of present ids without the check (BM_Prune/unchecked) and the launcher's own,
// with the check (BM_Prune/checked); the check alone (BM_Prune/check, against the
// unchecked prune) and a check of the whole database are timed beside them.
//
// Files live beside the build (the disk real cache files are on), built once on a tmpfs
// where the library's syncs cost nothing and copied over.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cacheitem.h"
#include "jbq.h"
#include "net.h"
#include "primary_cache.h"
#include "recfile.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char kQueue[] = "BENCH";

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

std::string MakeTempDir(const fs::path& base, const char* name) {
  std::string tmpl = (base / (std::string(name) + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

struct Dirs {
  std::string work;   // beside the build
  std::string build;  // on a tmpfs
};

const Dirs& BenchDirs() {
  static const Dirs dirs = [] {
    Dirs d{MakeTempDir(fs::current_path(), "bench-cache"),
           MakeTempDir(fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path(),
                       "bench-cache-build")};
    static Dirs made = d;
    std::atexit([] {
      fs::remove_all(made.work);
      fs::remove_all(made.build);
    });
    return d;
  }();
  return dirs;
}

CacheItem MakeItem(uint32_t job, uint32_t serial) {
  CacheItem item;
  std::memset(&item, 0, sizeof item);
  std::strcpy(item.name, kQueue);
  item.jobId = job;
  std::memcpy(item.identifier, &serial, sizeof serial);
  uint8_t now[6] = {};
  NetGetDateTime(0, now);
  item.date = {now[1], now[2], now[0]};
  item.time = {now[3], now[4], now[5]};
  return item;
}

// JBDB.DST with `jobs` jobs, ids 1..jobs, and the 64 KiB output of every hundredth (100,
// 200, ...) in a table of its own; with `gone`, every hundredth job (50, 150, ...) has
// been removed again (one transaction: the queue library would commit each one).
constexpr uint32_t kGoneEvery = 100;
bool IsGone(uint32_t job, bool gone) { return gone && job % kGoneEvery == 50; }
uint32_t GoneCount(uint32_t jobs, bool gone) { return gone ? (jobs + 50) / kGoneEvery : 0; }

std::string MakeDatabase(uint32_t jobs, bool gone = false) {
  const std::string path =
      BenchDirs().work + "/JBDB-" + std::to_string(jobs) + (gone ? "-gone" : "") + ".DST";
  if (fs::exists(path)) return path;
  if (JBQCreateDatabase(path.c_str(), kQueue, 30) != JBQ_OK) std::abort();
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  auto exec = [db](const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  };
  exec("BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO jobs (server, command, state) VALUES ('S', 'c', 2)", -1,
                     &insert, nullptr);
  sqlite3_stmt* output = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO job_output (job_id, stream, data, written) VALUES (?1, 1, randomblob(65536), 65536)",
                     -1, &output, nullptr);
  for (uint32_t i = 1; i <= jobs; ++i) {
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
    if (i % kGoneEvery == 0) {
      sqlite3_bind_int64(output, 1, i);
      if (sqlite3_step(output) != SQLITE_DONE) std::abort();
      sqlite3_reset(output);
    }
  }
  sqlite3_finalize(insert);
  sqlite3_finalize(output);
  if (gone) exec("DELETE FROM jobs WHERE id % 100 = 50;");
  exec("COMMIT");
  sqlite3_close(db);
  return path;
}

// A pristine primary of `items` items, each followed by its mark, as merges leave it.
std::string PristinePrimary(uint32_t items) {
  const std::string path = BenchDirs().work + "/PRIMARY-" + std::to_string(items);
  if (fs::exists(path)) return path;
  const std::string built = BenchDirs().build + "/primary";
  RECFILE h = 0;
  if (RecFileCreateEx(&h, 0, built.c_str(), kCacheTypeTag, 0, 0, 0) != RECFILE_OK) std::abort();
  for (uint32_t i = 1; i <= items; ++i) {
    const CacheItem item = MakeItem(i, i);
    if (RecFileAddItem(h, kCacheItemKind, 0, 0, kCacheItemSize, &item) != RECFILE_OK ||
        RecFileAddItem(h, kItemMarkKind, 0, 0, 0, nullptr) != RECFILE_OK)
      std::abort();
  }
  RecFileClose(h);
  fs::copy_file(built, path);
  fs::remove(built);
  return path;
}

// The peer: open, read(2) in 64 KiB chunks, close.
double PlainRead(const std::string& path) {
  static std::vector<char> buffer(64 * 1024);
  const Clock::time_point t = Clock::now();
  const int fd = open(path.c_str(), O_RDONLY);
  for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;) benchmark::DoNotOptimize(n);
  close(fd);
  return Seconds(t);
}

// Puts a fresh copy of the primary in place as DISTDATA.DAT, in the page cache.
std::string FreshPrimary(const std::string& pristine) {
  const std::string local = BenchDirs().work + "/local";
  fs::create_directories(local);
  const std::string primary = local + "/" + kPrimaryCacheName;
  fs::copy_file(pristine, primary, fs::copy_options::overwrite_existing);
  // On disk, as a primary that a cycle finds is: otherwise the prune's one sync at its
  // close would write the whole copy.
  const int fd = open(primary.c_str(), O_RDONLY);
  if (fd < 0 || fsync(fd) != 0) std::abort();
  close(fd);
  PlainRead(primary);
  return primary;
}

// The scan of the prune without its decisions: kind, then the item, for every record;
// with its opening (as the prune has it) or without (as the merge's walk has it).
double ScanOnly(const std::string& path, bool timeOpening = true) {
  Clock::time_point t = Clock::now();
  RECFILE h = 0;
  if (RecFileOpen(&h, path.c_str(), kCacheTypeTag) != RECFILE_OK) std::abort();
  if (!timeOpening) t = Clock::now();
  uint16_t kind = 0;
  CacheItem item;
  while (RecFileReadCmdID(h, &kind, nullptr, nullptr) == RECFILE_OK) {
    if (kind == kCacheItemKind) {
      uint16_t room = kCacheItemSize;
      std::memset(&item, 0, sizeof item);
      RecFileReadItem(h, &kind, nullptr, nullptr, &room, &item);
      benchmark::DoNotOptimize(item);
    } else {
      RecFileSkipNext(h);
    }
  }
  RecFileClose(h);
  return Seconds(t);
}

double LookupsOnly(JBQHANDLE queue, uint32_t items, bool gone) {
  const Clock::time_point t = Clock::now();
  for (uint32_t i = 1; i <= items; ++i) {
    uint32_t found = 0;
    if (JBQLookupJob(queue, i, &found) != JBQ_OK || (found == 0) != IsGone(i, gone))
      std::abort();
  }
  return Seconds(t);
}

double SetOnly(JBQHANDLE queue) {
  const Clock::time_point t = Clock::now();
  JBQJobIds* ids = nullptr;
  if (JBQReadJobIds(queue, 0, &ids) != JBQ_OK) std::abort();
  JBQFreeJobIds(ids);
  return Seconds(t);
}

double CheckOnly(JBQHANDLE queue) {
  const Clock::time_point t = Clock::now();
  if (JBQCheckJobTable(queue, nullptr, 0) != JBQ_OK) std::abort();
  return Seconds(t);
}

// PRAGMA quick_check of the whole database, outputs and all, on its own connection.
double WholeDatabaseCheck(const std::string& database) {
  sqlite3* db = nullptr;
  if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) std::abort();
  const Clock::time_point t = Clock::now();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA quick_check;", -1, &st, nullptr) != SQLITE_OK ||
      sqlite3_step(st) != SQLITE_ROW ||
      std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok") != 0)
    std::abort();
  sqlite3_finalize(st);
  const double s = Seconds(t);
  sqlite3_close(db);
  return s;
}

double AgesOnly(JBQHANDLE queue, uint32_t items) {
  PrimaryCache cache("/nonexistent/DISTDATA.DAT");
  CacheItem item = MakeItem(1, 1);
  const Clock::time_point t = Clock::now();
  for (uint32_t i = 0; i < items; ++i) benchmark::DoNotOptimize(cache.IsItemExpired(queue, item));
  return Seconds(t);
}

// One prune of a fresh copy of the primary, the given way; aborts unless it deleted
// exactly the items of the jobs gone.
double TimedPrune(const std::string& pristine, JBQHANDLE queue, uint32_t expectPruned,
                  PrimaryCache::PruneWayForTests way, uint32_t* checks) {
  const std::string primary = FreshPrimary(pristine);
  PrimaryCache cache(primary.c_str());
  cache.UsePruneWayForTests(way);
  const Clock::time_point t = Clock::now();
  if (cache.Open(queue) != 0 || cache.itemsPruned != expectPruned) std::abort();
  cache.Close();
  const double s = Seconds(t);
  *checks += cache.jobTableChecks;
  return s;
}

enum class Shown { kClassic, kUnchecked, kChecked, kCheckAlone };

// range(0): items (and jobs); range(1): 1 when every hundredth job has left the queue,
// so that the prune deletes 1% of the items as "job gone" and makes its check.
void BM_Prune(benchmark::State& state, Shown shown) {
  using Way = PrimaryCache::PruneWayForTests;
  const uint32_t items = uint32_t(state.range(0));
  const bool gone = state.range(1) != 0;
  const uint32_t pruned = GoneCount(items, gone);
  const std::string pristine = PristinePrimary(items);
  const std::string database = MakeDatabase(items, gone);
  JBQHANDLE queue = 0;
  if (JBQOpenQueueEx(database.c_str(), &queue, JBQ_OPEN_MODE) != JBQ_OK) std::abort();
  double classic = 0, unchecked = 0, checked = 0, plain = 0, scan = 0, lookups = 0, ages = 0,
         set = 0, check = 0, whole = 0;
  uint32_t checks = 0, classicChecks = 0;
  for (auto _ : state) {
    const std::string primary = FreshPrimary(pristine);
    plain += PlainRead(primary);
    scan += ScanOnly(primary);
    lookups += LookupsOnly(queue, items, gone);
    ages += AgesOnly(queue, items);
    set += SetOnly(queue);
    const double checkTime = CheckOnly(queue);
    check += checkTime;
    whole += WholeDatabaseCheck(database);
    // The three prunes in turn, each on its own fresh copy; the iteration's time is that
    // of the one this benchmark shows.
    const double c = TimedPrune(pristine, queue, pruned, Way::kClassic, &classicChecks);
    const double u = TimedPrune(pristine, queue, pruned, Way::kUncheckedSet, &classicChecks);
    const double k = TimedPrune(pristine, queue, pruned, Way::kNormal, &checks);
    classic += c;
    unchecked += u;
    checked += k;
    state.SetIterationTime(shown == Shown::kClassic     ? c
                           : shown == Shown::kUnchecked ? u
                           : shown == Shown::kChecked   ? k
                                                        : checkTime);
  }
  JBQCloseQueue(queue);
  // Only the launcher's prune checks, once per prune that deletes an item as job gone.
  if (classicChecks != 0 || checks != (gone ? uint32_t(state.iterations()) : 0)) std::abort();
  const double n = double(state.iterations());
  const double shownTime = shown == Shown::kClassic     ? classic
                           : shown == Shown::kUnchecked ? unchecked
                           : shown == Shown::kChecked   ? checked
                                                        : check;
  state.SetItemsProcessed(state.iterations() * items);
  // The table's ratio (the one counter named "_vs_"): a prune against the plain read,
  // the check against the prune it is added to.
  if (shown == Shown::kCheckAlone) {
    state.counters["check_vs_unchecked_prune"] = check / unchecked;
  } else {
    state.counters["prune_ms"] = shownTime * 1e3 / n;
    state.counters["prune_vs_plain_read"] = shownTime / plain;
  }
  state.counters["plain_read_ms"] = plain * 1e3 / n;
  state.counters["classic_ms"] = classic * 1e3 / n;
  state.counters["unchecked_ms"] = unchecked * 1e3 / n;
  state.counters["checked_ms"] = checked * 1e3 / n;
  state.counters["check_ms"] = check * 1e3 / n;
  state.counters["whole_db_check_ms"] = whole * 1e3 / n;
  // What the check adds to the prune that reads the set, measured side by side.
  state.counters["check_on_top"] = checked / unchecked - 1;
  state.counters["scan_share"] = scan / shownTime;
  state.counters["set_share"] = set / shownTime;
  state.counters["lookup_share"] = lookups / shownTime;
  state.counters["age_share"] = ages / shownTime;
}
BENCHMARK_CAPTURE(BM_Prune, classic, Shown::kClassic)
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Prune, unchecked, Shown::kUnchecked)
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Prune, checked, Shown::kChecked)
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Prune, check, Shown::kCheckAlone)
    ->ArgsProduct({{1000, 10000, 100000}, {1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Two synced appends per new item: what the merge's writes cost on their own.
double AppendsOnly(uint32_t incoming) {
  const std::string path = BenchDirs().work + "/appends";
  RECFILE h = 0;
  if (RecFileCreateEx(&h, 0, path.c_str(), kCacheTypeTag, 0, 0, 0) != RECFILE_OK) std::abort();
  const CacheItem item = MakeItem(1, 1);
  const Clock::time_point t = Clock::now();
  for (uint32_t i = 0; i < incoming; ++i)
    if (RecFileAddItem(h, kCacheItemKind, 0, 0, kCacheItemSize, &item) != RECFILE_OK ||
        RecFileAddItem(h, kItemMarkKind, 0, 0, 0, nullptr) != RECFILE_OK)
      std::abort();
  const double s = Seconds(t);
  RecFileClose(h);
  fs::remove(path);
  return s;
}

void BM_Merge(benchmark::State& state) {
  const uint32_t items = uint32_t(state.range(0));
  const uint32_t incoming = uint32_t(state.range(1));
  const std::string pristine = PristinePrimary(items);
  JBQHANDLE queue = 0;
  if (JBQOpenQueueEx(MakeDatabase(items).c_str(), &queue, JBQ_OPEN_MODE) != JBQ_OK) std::abort();
  // Items of jobs the primary does not hold: none matches, every one is appended.
  std::vector<CacheItem> secondary;
  for (uint32_t i = 0; i < incoming; ++i)
    secondary.push_back(MakeItem(items + 1 + i, 1u << 31 | i));
  double merge = 0, plain = 0, appends = 0, scan = 0;
  uint32_t scans = 0;
  for (auto _ : state) {
    const std::string primary = FreshPrimary(pristine);
    const std::string secondaryPath = BenchDirs().work + "/local/DISTDATA.B01";
    {
      RECFILE h = 0;
      if (RecFileCreateEx(&h, 0, secondaryPath.c_str(), kCacheTypeTag, 0, 0, 0) != RECFILE_OK)
        std::abort();
      for (const CacheItem& item : secondary)
        if (RecFileAddItem(h, kCacheItemKind, 0, 0, kCacheItemSize, &item) != RECFILE_OK)
          std::abort();
      RecFileClose(h);
    }
    plain += PlainRead(primary);
    appends += AppendsOnly(incoming);
    scan += ScanOnly(primary, false);
    PrimaryCache cache(primary.c_str());
    // The primary is opened (and pruned: nothing goes) outside the timing.
    if (cache.Open(queue) != 0) std::abort();
    const Clock::time_point t = Clock::now();
    if (cache.MergeSecondaries(0) != 0 || cache.itemsMerged != incoming) std::abort();
    const double s = Seconds(t);
    scans += cache.matchScans;
    cache.Close();
    merge += s;
    state.SetIterationTime(s);
  }
  JBQCloseQueue(queue);
  const double n = double(state.iterations());
  state.SetItemsProcessed(state.iterations() * incoming);
  state.counters["merge_ms"] = merge * 1e3 / n;
  state.counters["merge_vs_plain_read"] = merge / plain;
  // What the same appends would cost synced one by one, in merges' times.
  state.counters["appends_synced_each_x"] = appends / merge;
  state.counters["scan_share"] = scan / merge;
  state.counters["match_scans"] = double(scans) / n;
}
BENCHMARK(BM_Merge)
    ->ArgsProduct({{1000, 10000, 100000}, {100, 1000}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Job cache benchmarks: the launcher's prune of a primary of 1,000, 10,000 and 100,000
// items (every job still in the queue, so every item is looked up and stays), and the
// merge of 100 and 1,000 new secondary items into each (the merge walks the primary once
// for its match index; no item matches, so each is appended with its mark, two synced
// appends). Each is timed beside one plain read of the primary's bytes in the same run,
// and beside the parts it is made of - the scan alone, the queue lookups alone, the
// durable appends alone - so that the report can say where the time goes.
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

// JBDB.DST with `jobs` jobs, ids 1..jobs (one transaction: the queue library would
// commit each one).
std::string MakeDatabase(uint32_t jobs) {
  const std::string path = BenchDirs().work + "/JBDB-" + std::to_string(jobs) + ".DST";
  if (fs::exists(path)) return path;
  if (JBQCreateDatabase(path.c_str(), kQueue, 30) != JBQ_OK) std::abort();
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO jobs (server, command, state) VALUES ('S', 'c', 2)", -1,
                     &insert, nullptr);
  for (uint32_t i = 0; i < jobs; ++i) {
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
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

double LookupsOnly(JBQHANDLE queue, uint32_t items) {
  const Clock::time_point t = Clock::now();
  for (uint32_t i = 1; i <= items; ++i) {
    uint32_t found = 0;
    if (JBQLookupJob(queue, i, &found) != JBQ_OK || found == 0) std::abort();
  }
  return Seconds(t);
}

double AgesOnly(JBQHANDLE queue, uint32_t items) {
  PrimaryCache cache("/nonexistent/DISTDATA.DAT");
  CacheItem item = MakeItem(1, 1);
  const Clock::time_point t = Clock::now();
  for (uint32_t i = 0; i < items; ++i) benchmark::DoNotOptimize(cache.IsItemExpired(queue, item));
  return Seconds(t);
}

void BM_Prune(benchmark::State& state) {
  const uint32_t items = uint32_t(state.range(0));
  const std::string pristine = PristinePrimary(items);
  JBQHANDLE queue = 0;
  if (JBQOpenQueueEx(MakeDatabase(items).c_str(), &queue, JBQ_OPEN_MODE) != JBQ_OK) std::abort();
  double prune = 0, plain = 0, scan = 0, lookups = 0, ages = 0;
  for (auto _ : state) {
    const std::string primary = FreshPrimary(pristine);
    plain += PlainRead(primary);
    scan += ScanOnly(primary);
    lookups += LookupsOnly(queue, items);
    ages += AgesOnly(queue, items);
    PrimaryCache cache(primary.c_str());
    const Clock::time_point t = Clock::now();
    if (cache.Open(queue) != 0 || cache.itemsPruned != 0) std::abort();
    cache.Close();
    const double s = Seconds(t);
    prune += s;
    state.SetIterationTime(s);
  }
  JBQCloseQueue(queue);
  const double n = double(state.iterations());
  state.SetItemsProcessed(state.iterations() * items);
  state.counters["prune_ms"] = prune * 1e3 / n;
  state.counters["prune_vs_plain_read"] = prune / plain;
  state.counters["scan_share"] = scan / prune;
  state.counters["lookup_share"] = lookups / prune;
  state.counters["age_share"] = ages / prune;
}
BENCHMARK(BM_Prune)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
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
  state.counters["append_share"] = appends / merge;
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

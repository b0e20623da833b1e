// Compaction benchmark: the rewrite of a primary that merges and prunes have grown to
// 102,000 records of which 100,990 are deleted (101,000 items, 10 of them live, and 1,000
// marks), through the cache's atomic rebuild without keeping the original, as the
// launcher does after a prune and `distctl cache compact` does by hand. Timed beside one
// plain read of the file's bytes in the same run; the counters give the sizes before and
// after. The file is built once on a tmpfs (where syncs cost nothing) and copied beside
// the build, on the disk real cache files are on, before every rewrite.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cacheitem.h"
#include "primary_cache.h"
#include "recfile.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kItems = 101000;
constexpr uint32_t kLiveEvery = 10100;  // so ten items stay live
constexpr uint32_t kMarkEvery = 101;    // 1,000 marks

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

std::string MakeTempDir(const fs::path& base, const char* name) {
  std::string tmpl = (base / (std::string(name) + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// The grown primary, built once: every item written, then all but every kLiveEvery-th
// deleted, as prunes leave them.
const std::string& GrownPrimary() {
  static const std::string path = [] {
    static const std::string work = MakeTempDir(fs::current_path(), "bench-compact");
    static const std::string build =
        MakeTempDir(fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path(),
                    "bench-compact-build");
    std::atexit([] {
      fs::remove_all(work);
      fs::remove_all(build);
    });
    const std::string built = build + "/primary";
    RECFILE h = 0;
    if (RecFileCreateEx(&h, 0, built.c_str(), kCacheTypeTag, 0, 0, 0) != RECFILE_OK) std::abort();
    CacheItem item;
    std::memset(&item, 0, sizeof item);
    std::strcpy(item.name, "BENCH");
    for (uint32_t i = 0; i < kItems; ++i) {
      item.jobId = i + 1;
      if (RecFileAddItem(h, kCacheItemKind, 0, 0, kCacheItemSize, &item) != RECFILE_OK) std::abort();
      if (i % kMarkEvery == 0 && RecFileAddItem(h, kItemMarkKind, 0, 0, 0, nullptr) != RECFILE_OK)
        std::abort();
    }
    if (RecFileSetPosition(h, kCacheFirstRecord) != RECFILE_OK) std::abort();
    uint16_t kind = 0;
    uint32_t n = 0;
    while (RecFileReadCmdID(h, &kind, nullptr, nullptr) == RECFILE_OK) {
      if (kind != kCacheItemKind) {
        RecFileSkipNext(h);
        continue;
      }
      uint16_t room = kCacheItemSize;
      if (RecFileReadItem(h, nullptr, nullptr, nullptr, &room, &item) != RECFILE_OK) std::abort();
      if (n++ % kLiveEvery != 0) RecFileDeleteItem(h);
    }
    RecFileClose(h);
    const std::string local = work + "/local";
    fs::create_directories(local);
    fs::copy_file(built, work + "/GROWN");
    fs::remove(built);
    return work + "/GROWN";
  }();
  return path;
}

double PlainRead(const std::string& path) {
  static std::vector<char> buffer(64 * 1024);
  const Clock::time_point t = Clock::now();
  const int fd = open(path.c_str(), O_RDONLY);
  for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;) benchmark::DoNotOptimize(n);
  close(fd);
  return Seconds(t);
}

void BM_Compact(benchmark::State& state) {
  const std::string& grown = GrownPrimary();
  const std::string primary = fs::path(grown).parent_path() / "local" / kPrimaryCacheName;
  double compact = 0, read = 0;
  uint64_t before = 0, after = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(grown, primary, fs::copy_options::overwrite_existing);
    read += PlainRead(primary);  // also puts the file in the page cache
    before = fs::file_size(primary);
    state.ResumeTiming();
    const Clock::time_point t = Clock::now();
    RECFILE h = 0;
    if (RecFileOpen(&h, primary.c_str(), kCacheTypeTag) != RECFILE_OK) std::abort();
    CacheFileSurvey survey;
    char kept[BASE_PATH_BUFFER];
    if (RebuildCacheFile(primary.c_str(), &h, &survey, kept, RebuildKeeping::kReplaceOriginal) !=
        RECFILE_OK)
      std::abort();
    RecFileClose(h);
    compact += Seconds(t);
    after = fs::file_size(primary);
  }
  const double n = double(state.iterations());
  state.counters["compact_ms"] = compact / n * 1e3;
  state.counters["plain_read_ms"] = read / n * 1e3;
  state.counters["compact_vs_plain_read"] = compact / read;
  state.counters["bytes_before"] = double(before);
  state.counters["bytes_after"] = double(after);
}
BENCHMARK(BM_Compact)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Record-file benchmarks: scanning a cache file of 10,000 items against a plain
// sequential read(2) of the same bytes, appending items (each synced) against a raw
// pwrite + fdatasync and a raw pwrite of the same bytes, and opening 16 MiB of crafted
// garbage (the damage search) against reading it. Peers are timed in the same loop, so
// the ratios compare like with like on this machine and this disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "recfile.h"

namespace {

constexpr int kItems = 10000;
constexpr uint16_t kItemSize = 422;
constexpr uint32_t kRecordSize = kRecFileRecordHeaderSize + kItemSize;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// A directory beside the build (the same disk as real cache files would be on, not a
// tmpfs), removed at exit.
const std::string& WorkDir() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::current_path() / "bench-recfile-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    static std::string made = tmpl;
    std::atexit([] { std::filesystem::remove_all(made); });
    return made;
  }();
  return dir;
}

const std::string& ScanFile() {
  static const std::string path = [] {
    const std::string p = WorkDir() + "/DISTDATA.DAT";
    RECFILE h = 0;
    if (RecFileCreateEx(&h, 0, p.c_str(), "DLC", 0, 0, 0) != RECFILE_OK) std::abort();
    std::vector<uint8_t> item(kItemSize);
    for (int i = 0; i < kItems; ++i) {
      for (size_t b = 0; b < item.size(); ++b) item[b] = uint8_t(i + b);
      if (RecFileAddItem(h, 0x0101, 0, 0, kItemSize, item.data()) != RECFILE_OK) std::abort();
    }
    RecFileClose(h);
    return p;
  }();
  return path;
}

// The plain peer: read(2) the whole file in 64 KiB chunks from an open descriptor.
size_t PlainRead(int fd) {
  static std::vector<char> buf(64 * 1024);
  size_t total = 0;
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) total += size_t(n);
  benchmark::DoNotOptimize(buf.data());
  return total;
}

// The launcher's loop: ReadCmdID, then ReadItem into a zeroed 422-byte buffer.
int Scan(RECFILE h) {
  uint8_t item[kItemSize];
  int n = 0;
  uint16_t kind = 0;
  while (RecFileReadCmdID(h, &kind, nullptr, nullptr) == RECFILE_OK) {
    uint16_t room = kItemSize;
    std::fill(item, item + kItemSize, 0);
    if (RecFileReadItem(h, &kind, nullptr, nullptr, &room, item) != RECFILE_OK) std::abort();
    benchmark::DoNotOptimize(item);
    ++n;
  }
  return n;
}

void BM_ScanVsPlainRead(benchmark::State& state) {
  const std::string& path = ScanFile();
  RECFILE h = 0;
  if (RecFileOpen(&h, path.c_str(), "DLC") != RECFILE_OK) std::abort();
  const int fd = open(path.c_str(), O_RDONLY);
  PlainRead(fd);  // into the page cache
  double scan = 0, plain = 0;
  for (auto _ : state) {
    Clock::time_point t = Clock::now();
    PlainRead(fd);
    plain += Seconds(t);
    t = Clock::now();
    RecFileSetPosition(h, kRecFileFirstPosition);
    if (Scan(h) != kItems) std::abort();
    const double s = Seconds(t);
    scan += s;
    state.SetIterationTime(s);
  }
  close(fd);
  RecFileClose(h);
  state.SetItemsProcessed(state.iterations() * kItems);
  state.counters["scan_vs_plain_read"] = scan / plain;
  state.counters["plain_read_ms"] = plain * 1e3 / double(state.iterations());
}
BENCHMARK(BM_ScanVsPlainRead)->UseManualTime()->Unit(benchmark::kMillisecond);

// As the launcher's prune does it: open (which walks and checks every record), scan,
// close; the peer opens, reads and closes the file.
void BM_OpenScanVsPlainRead(benchmark::State& state) {
  const std::string& path = ScanFile();
  double scan = 0, plain = 0;
  for (auto _ : state) {
    Clock::time_point t = Clock::now();
    const int fd = open(path.c_str(), O_RDONLY);
    PlainRead(fd);
    close(fd);
    plain += Seconds(t);
    t = Clock::now();
    RECFILE h = 0;
    if (RecFileOpen(&h, path.c_str(), "DLC") != RECFILE_OK) std::abort();
    if (Scan(h) != kItems) std::abort();
    RecFileClose(h);
    const double s = Seconds(t);
    scan += s;
    state.SetIterationTime(s);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
  state.counters["open_scan_vs_plain_read"] = scan / plain;
}
BENCHMARK(BM_OpenScanVsPlainRead)->UseManualTime()->Unit(benchmark::kMillisecond);

// One iteration is one synced RecFileAddItem, with a raw pwrite + fdatasync and a raw
// pwrite of the same 438 bytes to files of their own in the same iteration.
void BM_DurableAppendVsRawWrite(benchmark::State& state) {
  const std::string lib = WorkDir() + "/append.dat", rawSync = WorkDir() + "/raw-sync",
                    raw = WorkDir() + "/raw";
  RECFILE h = 0;
  if (RecFileCreateEx(&h, 0, lib.c_str(), "DLC", 0, 0, 0) != RECFILE_OK) std::abort();
  const int fdSync = open(rawSync.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  const int fdRaw = open(raw.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  std::vector<uint8_t> item(kRecordSize, 0x5A);
  double tLib = 0, tSync = 0, tRaw = 0;
  off_t end = 0;
  for (auto _ : state) {
    Clock::time_point t = Clock::now();
    if (RecFileAddItem(h, 0x0101, 0, 0, kItemSize, item.data()) != RECFILE_OK) std::abort();
    const double s = Seconds(t);
    tLib += s;
    state.SetIterationTime(s);
    t = Clock::now();
    if (pwrite(fdSync, item.data(), item.size(), end) != ssize_t(item.size()) ||
        fdatasync(fdSync) != 0)
      std::abort();
    tSync += Seconds(t);
    t = Clock::now();
    if (pwrite(fdRaw, item.data(), item.size(), end) != ssize_t(item.size())) std::abort();
    tRaw += Seconds(t);
    end += off_t(item.size());
  }
  RecFileClose(h);
  close(fdSync);
  close(fdRaw);
  const double n = double(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["us_per_append"] = tLib * 1e6 / n;
  state.counters["us_raw_write_sync"] = tSync * 1e6 / n;
  state.counters["us_raw_write"] = tRaw * 1e6 / n;
  state.counters["append_vs_raw_sync"] = tLib / tSync;
}
BENCHMARK(BM_DurableAppendVsRawWrite)
    ->Iterations(kItems)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The damage search: a valid header, then 16 MiB of garbage crafted so that the search
// meets as many record headers as there can be, each claiming a length that fits.
// Argument 0: a header every 4 bytes claiming 65535 bytes each; 1: a header every 2
// bytes (the densest), claiming 82 or 338. The whole of it is one damaged region. The
// peer opens, reads and closes the file.
void BM_OpenCraftedGarbageVsPlainRead(benchmark::State& state) {
  const std::vector<uint8_t> pattern = state.range(0) == 0
                                           ? std::vector<uint8_t>{'R', 0, 0xFF, 0xFF}
                                           : std::vector<uint8_t>{'R', 0};
  const std::string path = WorkDir() + "/DISTDATA.GRB";
  RECFILE h = 0;
  if (RecFileCreateEx(&h, 0, path.c_str(), "DLC", 0, 0, 0) != RECFILE_OK) std::abort();
  RecFileClose(h);
  constexpr size_t kGarbage = 16u << 20;
  std::vector<uint8_t> garbage(kGarbage);
  for (size_t i = 0; i < kGarbage; ++i) garbage[i] = pattern[i % pattern.size()];
  const int out = open(path.c_str(), O_WRONLY | O_APPEND);
  if (out < 0 || write(out, garbage.data(), kGarbage) != ssize_t(kGarbage)) std::abort();
  close(out);
  double search = 0, plain = 0;
  for (auto _ : state) {
    Clock::time_point t = Clock::now();
    const int fd = open(path.c_str(), O_RDONLY);
    PlainRead(fd);
    close(fd);
    plain += Seconds(t);
    t = Clock::now();
    if (RecFileOpenReadOnly(&h, path.c_str(), "DLC") != RECFILE_OK) std::abort();
    uint32_t regions = 0;
    if (RecFileGetDamageCount(h, &regions) != RECFILE_OK || regions != 1) std::abort();
    RecFileClose(h);
    const double s = Seconds(t);
    search += s;
    state.SetIterationTime(s);
  }
  const double n = double(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(kGarbage));
  state.counters["ms_per_open"] = search * 1e3 / n;
  state.counters["plain_read_ms"] = plain * 1e3 / n;
  state.counters["open_vs_plain_read"] = search / plain;
}
BENCHMARK(BM_OpenCraftedGarbageVsPlainRead)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

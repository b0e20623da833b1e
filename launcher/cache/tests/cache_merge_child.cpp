// cache_merge_child: one pass of the launcher's cache work in a process of its own, for
// the crash test: opens the queue and the primary (with its prune), writes "M" on
// standard output once the merge is about to start, merges the secondaries, and closes
// everything. On success it writes the merge's duration in microseconds and exits 0.
// With "open" after the flags it writes "O" just before the opening (with its prune, and
// the compaction that may follow it), then that opening's duration, and merges nothing.
//
//   cache_merge_child <JBDB.DST> <primary path> <merge flags> [open]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jbq.h"
#include "primary_cache.h"

int main(int argc, char** argv) {
  const bool openOnly = argc == 5 && std::strcmp(argv[4], "open") == 0;
  if (argc != 4 && !openOnly) {
    std::fprintf(stderr, "usage: cache_merge_child <JBDB.DST> <primary> <flags> [open]\n");
    return 2;
  }
  JBQHANDLE queue = 0;
  if (JBQOpenQueueEx(argv[1], &queue, JBQ_OPEN_MODE) != JBQ_OK) return 3;
  PrimaryCache cache(argv[2]);
  if (openOnly) {
    std::fputs("O\n", stdout);
    std::fflush(stdout);
  }
  const auto opening = std::chrono::steady_clock::now();
  const uint16_t opened = cache.Open(queue);
  const auto openTook = std::chrono::steady_clock::now() - opening;
  if (opened != 0) {
    std::fprintf(stderr, "cache_merge_child: open: status %u\n", unsigned(opened));
    JBQCloseQueue(queue);
    return 4;
  }
  if (openOnly) {
    cache.Close();
    JBQCloseQueue(queue);
    std::printf("%lld\n", static_cast<long long>(
                              std::chrono::duration_cast<std::chrono::microseconds>(openTook)
                                  .count()));
    return 0;
  }
  std::fputs("M\n", stdout);
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  const uint16_t merged = cache.MergeSecondaries(uint32_t(std::strtoul(argv[3], nullptr, 10)));
  const auto took = std::chrono::steady_clock::now() - start;
  cache.Close();
  JBQCloseQueue(queue);
  if (merged != 0) {
    std::fprintf(stderr, "cache_merge_child: merge: status %u\n", unsigned(merged));
    return 5;
  }
  std::printf("%lld\n", static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
  return 0;
}

// fake_primary_cache.h: the recording fake of PrimaryCache, linked in place of the real
// one by the tests of the dispatch cycle and of the shell. Every operation writes one
// entry into the call log (call_log.h) and answers what the script says.
//
// Entries: "PrimaryCache(<path>)", "~PrimaryCache", "PrimaryCache::Open(<handle>)",
// "PrimaryCache::Close", "PrimaryCache::MergeSecondaries(<flags>)",
// "PrimaryCache::Create", "PrimaryCache::Clear".
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace fake_cache {

struct Script {
  uint16_t openStatus = 0;
  uint16_t createStatus = 0;
  // Statuses of the next merges, in order; once used up, defaultMergeStatus.
  std::deque<uint16_t> mergeStatuses;
  uint16_t defaultMergeStatus = 0;
  // Called inside every MergeSecondaries, before it answers (for tests that look at
  // what runs while a merge happens). May be empty.
  void (*onMerge)(uint32_t flags) = nullptr;
};

// The script of the fake; reset by Reset().
Script& script();
// PrimaryCache objects alive now.
int& liveObjects();
void Reset();

}  // namespace fake_cache

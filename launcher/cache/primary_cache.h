// primary_cache.h: the launcher's one object for its primary cache file "DISTDATA.DAT":
// creation, opening with pruning, merging the secondary cache files "DISTDATA.*" that
// agents publish beside it, and closing.
//
// The real implementation is the `primary_cache` library (this folder); tests of the
// dispatch cycle and the shell link the recording fake of fake/ in its place.
#pragma once

#include <cstdint>

#include "base.h"
#include "cacheitem.h"
#include "jbq.h"
#include "recfile.h"
#include "util.h"

class PrimaryCache {
 public:
  // Copies the full path of the primary; opens nothing.
  explicit PrimaryCache(const char* path);
  // Clear: closes whatever is open and wipes the path.
  ~PrimaryCache();
  PrimaryCache(const PrimaryCache&) = delete;
  PrimaryCache& operator=(const PrimaryCache&) = delete;

  // Closes the primary (RecFileClose also with handle 0); recordFile becomes 0.
  void Close();
  // Close, then wipe cachePath and zero recordFile; queueHandle stays.
  void Clear();
  // Makes the directory chain of cachePath, then creates an empty primary, open.
  uint16_t Create();

  // Opens (or creates) the primary and prunes it; stores the queue handle. 0 = open.
  uint16_t Open(JBQHANDLE queueHandle);
  // The scan's work on the item it stands on; may set allRemoved to false.
  uint16_t CheckItem(JBQHANDLE queueHandle, bool& allRemoved);
  // True when the item is at least cacheRetention old.
  bool IsItemExpired(JBQHANDLE queueHandle, CacheItem& item);
  // Folds the year bytes (100-179 to 0-79) of the caller's copies, then the duration.
  static void ItemAge(DateRec& startDate, TimeRec& startTime, DateRec& endDate,
                      TimeRec& endTime, DurationRec& duration);

  // Takes the items of every secondary into the primary and deletes each secondary
  // that was merged whole. flags bit 0: match items across queues (AllowRoaming).
  uint16_t MergeSecondaries(uint32_t mergeFlags);
  // Replaces the matching item of the primary, or appends the item and a 0xFF01 mark.
  uint16_t AddOrUpdateItem(const CacheItem& item);
  // True when a matching item was found; the primary then stands on it.
  bool FindMatchingItem(const CacheItem& item, QueueState* state);

  const char* path() const { return cachePath; }
  RECFILE handle() const { return recordFile; }

  // Counts since construction, for the cycle's report: items removed by prunes, and
  // items taken in from secondaries (appended or replaced).
  uint32_t itemsPruned = 0;
  uint32_t itemsMerged = 0;

 private:
  char cachePath[BASE_PATH_BUFFER];
  RECFILE recordFile = 0;
  JBQHANDLE queueHandle = 0;
};

// primary_cache_merge.cpp: merging the secondary cache files "DISTDATA.*" into the
// primary: the walk over the directory, the reading of one secondary, and the writing
// of one item into the primary over its match or after the last record. How the match
// is found is in primary_cache_match.cpp.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "cache_files.h"
#include "launcher_state.h"
#include "primary_cache.h"
#include "primary_cache_internal.h"
#include "win32.h"

// Merges every secondary "DISTDATA.*" beside the primary into it: the temporaries of
// agents that are gone are published first; the roaming flag is handed to the matching;
// then each file of the pattern but the primary itself is merged in turn, until one
// merge fails.
uint16_t PrimaryCache::MergeSecondaries(uint32_t mergeFlags) {
  mergeFailure[0] = '\0';
  // What agents that are gone left half-way becomes secondaries of its own first.
  PublishTemporariesBeforeMerge();
  RecFileSetCompression(recordFile, 0);
  // The matching reads bit 0 back from cacheFlags.
  QueueState* state = JBQStateFromHandle(queueHandle);
  if (state == nullptr) {
    std::snprintf(mergeFailure, sizeof mergeFailure, "no distribution database is open for it");
    return kStatusFailed;
  }
  state->cacheFlags = mergeFlags;
  FindRecord* found = static_cast<FindRecord*>(
      MemBlockAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(FindRecord)));
  if (found == nullptr) {
    std::snprintf(mergeFailure, sizeof mergeFailure, "no memory for the directory search");
    return kStatusFailed;
  }
  // The index of the primary that finds each incoming item's match, built at the first
  // item of the opening's first merge and kept for its later merges.
  if (!classicMatchScan) {
    if (openingIndex == nullptr) openingIndex = new (std::nothrow) cache_internal::MatchIndex;
    matchIndex = openingIndex;
  }
  uint16_t mergeStatus = kStatusOk;
  char path[BASE_PATH_BUFFER];
  std::memset(path, 0, sizeof path);
  PathDirectory(path, cachePath);
  PathAppend(path, kCacheFilePattern);
  // The secondaries' items are written into the primary without a sync each: one sync
  // puts those of every secondary read so far on disk (at the end, or once
  // kMergedBeforeSync of them wait), and only then are those secondaries deleted. Until
  // then each still holds its items, so a crash loses none.
  RecFileDeferSyncs(recordFile, 1);
  const int32_t search = DirFindFirst(path, found);
  if (search != -1) {
    do {
      // A name too long for a path buffer would leave a cut path that names some
      // other file: such a file is passed over.
      PathDirectory(path, cachePath);
      const bool whole = PathAppend(path, found->name) == BASE_OK;
      // The primary itself, in whatever letter case the search spells it, is passed
      // over; so is a path that could not be formed.
      if (whole && lstrcmpiA(path, cachePath) != 0) mergeStatus = MergeOneSecondary(path);
      if (mergeStatus == kStatusOk && mergedCount == kMergedBeforeSync) mergeStatus = DisposeOfMerged();
    } while (mergeStatus == kStatusOk && DirFindNext(search, found) != 0);
    DirFindClose(search);
  }
  // The secondaries merged before a failure still go, once the sync has put their items
  // on disk; the one that failed stays for the next merge.
  const uint16_t disposed = DisposeOfMerged();
  if (mergeStatus == kStatusOk) mergeStatus = disposed;
  RecFileDeferSyncs(recordFile, 0);
  matchIndex = nullptr;
  MemBlockFree(found);
  return mergeStatus;
}

// One sync of the primary for the secondaries merged since the last one; once it holds,
// each of them is deleted (or kept aside, as its merge found). A failed sync keeps them
// all, items written but not known to be on disk: the next merge takes them in again
// over their copies. Its status is the merge status.
uint16_t PrimaryCache::DisposeOfMerged() {
  const size_t count = mergedCount;
  mergedCount = 0;
  // With no secondary waiting, what is pending (a prune's delete marks, the written part
  // of a secondary that failed and stays) reaches the disk at the next sync or the close.
  if (count == 0) return kStatusOk;
  const uint16_t synced = recordFile != 0 ? RecFileSync(recordFile) : RECFILE_OK;
  if (synced != RECFILE_OK) {
    if (mergeFailure[0] == '\0') {
      std::string which = merged[0].path;
      if (count > 1) which += " (and " + std::to_string(count - 1) + " more)";
      TellMergeFailure(which.c_str(), synced);
    }
    return synced;
  }
  // Every item taken from them is on disk in the primary by now.
  for (size_t i = 0; i < count; ++i) {
    const MergedSecondary& m = merged[i];
    switch (m.disposal) {
      case Disposal::kDelete: DeleteFileA(m.path); break;
      case Disposal::kKeepAside: KeepSecondaryAside(m.path, m.unreadable); break;
      case Disposal::kKeepWithDamagedHeader: KeepSecondaryWithDamagedHeader(m.path, m.unreadable); break;
    }
  }
  return kStatusOk;
}

// The merge's failure for the launcher's line: what failed to go into the primary, the
// status and, for a failed write or sync, the system's cause; cut to fit.
void PrimaryCache::TellMergeFailure(const char* what, uint16_t status) {
  const char* text = RecFileStatusText(status);
  const char* cause = RecFileLastCauseText();
  const bool systemCause = (status == RECFILE_E_IO || status == RECFILE_E_NOSPACE || status == RECFILE_E_ACCESS) &&
                           *cause != '\0' && std::strcmp(cause, text) != 0;
  std::string said = std::string(what) + " into " + cachePath + ": " + text;
  if (systemCause) said += std::string(" (") + cause + ")";
  const size_t length = std::min(said.size(), sizeof mergeFailure - 1);
  std::memcpy(mergeFailure, said.data(), length);
  mergeFailure[length] = '\0';
}

// One secondary of the merge: opened (passed over when it does not open), read from its
// first record up to a stop mark with every job item added to the primary or put over
// its match there, then deleted - or kept aside when some of its records could not be
// read or its header was damaged. Its status is the merge status.
uint16_t PrimaryCache::MergeOneSecondary(const char* secondaryPath) {
  // A secondary that does not open stays where it is, and the merge goes on.
  RECFILE secondary = 0;
  uint16_t opened = RecFileOpen(&secondary, secondaryPath, kCacheTypeTag);
  // A damaged header costs no item: a file that is a cache file all the same is read
  // through a salvage handle, and kept aside whole once its items are in.
  const bool damagedHeader = opened == RECFILE_E_BADHEADER &&
                             OpenCacheFileWithDamagedHeader(secondaryPath, &secondary) ==
                                 RECFILE_OK;
  if (damagedHeader) opened = RECFILE_OK;
  if (opened != RECFILE_OK) {
    if (opened == RECFILE_E_BADHEADER || opened == RECFILE_E_TYPETAG)
      KeepNotACacheFile(secondaryPath, opened);
    return kStatusOk;
  }
  // A torn last record is kept aside before anything of the file goes; one that cannot
  // be kept leaves the secondary where it is, unread, for a later merge. (A file with a
  // damaged header is kept whole, its tail with it.)
  if (!damagedHeader && !KeepTornTail("secondary", secondaryPath, secondary)) {
    RecFileClose(secondary);
    return kStatusOk;
  }
  RecFileSetCompression(secondary, 0);
  // A secondary that cannot be positioned at its first record counts as one without
  // records.
  uint16_t mergeStatus = kStatusOk;
  Unreadable unreadable;
  if (RecFileSetPosition(secondary, kCacheFirstRecord) == RECFILE_OK) {
    uint16_t kind = 0;
    do {
      kind = 0;
      uint16_t attr1 = 0;
      uint32_t attr2 = 0;
      mergeStatus = RecFileReadCmdID(secondary, &kind, &attr1, &attr2);
      if (mergeStatus == RECFILE_OK && kind == kCacheItemKind) {
        CacheItem item;
        std::memset(&item, 0, sizeof item);
        uint16_t room = kCacheItemSize;
        mergeStatus = RecFileReadItem(secondary, &kind, &attr1, &attr2, &room, &item);
        if (mergeStatus == RECFILE_OK)
          mergeStatus = AddOrUpdateItem(item);
        else if (IsUnreadable(mergeStatus))
          mergeStatus = PassOverUnreadable(secondary, mergeStatus, unreadable);
      } else if (mergeStatus == RECFILE_OK) {
        mergeStatus = RecFileSkipNext(secondary);
      } else if (IsUnreadable(mergeStatus)) {
        // A damaged record would stop this secondary and every file after it at every
        // merge: it is passed over, and the secondary kept aside once it is through.
        mergeStatus = PassOverUnreadable(secondary, mergeStatus, unreadable);
      }
    } while (mergeStatus == RECFILE_OK && kind != kStopMarkKind);
  }
  if (mergeStatus == RECFILE_END) mergeStatus = kStatusOk;
  // Said now, while the system's cause of the failed write is the last one noted.
  if (mergeStatus != kStatusOk) TellMergeFailure(secondaryPath, mergeStatus);
  RecFileClose(secondary);
  // It goes (or is kept aside) once the sync of the merge has put its items on disk.
  if (mergeStatus == kStatusOk) {
    MergedSecondary& m = merged[mergedCount++];
    const size_t length = strnlen(secondaryPath, sizeof m.path - 1);
    std::memcpy(m.path, secondaryPath, length);
    m.path[length] = '\0';
    m.disposal = damagedHeader             ? Disposal::kKeepWithDamagedHeader
                 : unreadable.count == 0 ? Disposal::kDelete
                                         : Disposal::kKeepAside;
    m.unreadable = unreadable;
  }
  return mergeStatus;
}

// A secondary with a damaged header whose intact items are all in the primary: kept
// aside whole, told once. If it cannot be renamed it stays for the next merge.
void PrimaryCache::KeepSecondaryWithDamagedHeader(const char* secondaryPath,
                                                  const Unreadable& seen) {
  char kept[BASE_PATH_BUFFER];
  if (KeepFileAside(secondaryPath, KeepMode::kMove, kept) != kCacheFileOk) {
    cache_internal::TellKeepFailed(secondaryPath, "its header is damaged");
    return;
  }
  ++filesKept;
  cache_internal::TellKept(kept,
                           "the secondary cache file %s had a damaged header; its intact items "
                           "were merged (%u record(s) that cannot be read left out) and the file "
                           "was kept as %s",
                           secondaryPath, unsigned(seen.count), kept);
}

// A file of the secondaries' pattern that is no cache file at all (no valid header and
// no intact cache record at the first position): kept aside, so that it is told once
// and never met again. One shorter than a header may be a file that its writer is still
// creating, and a sound record file of another type belongs to some other program: they
// stay where they are, told once per run.
void PrimaryCache::KeepNotACacheFile(const char* secondaryPath, uint16_t openStatus) {
  uint64_t size = 0;
  char kept[BASE_PATH_BUFFER];
  if (openStatus == RECFILE_E_BADHEADER && CacheFileSize(secondaryPath, &size) &&
      size >= kRecFileFirstPosition &&
      KeepFileAside(secondaryPath, KeepMode::kMove, kept) == kCacheFileOk) {
    ++filesKept;
    cache_internal::TellKept(kept, "%s is not a cache file (%s); it was kept as %s",
                             secondaryPath, RecFileStatusText(openStatus), kept);
    return;
  }
  char cause[BASE_PATH_BUFFER + 16];
  std::memset(cause, 0, sizeof cause);
  std::memcpy(cause, "not-a-cache:", 12);
  std::strncat(cause, secondaryPath, sizeof cause - 13);
  launcher::LauncherNotice(cause, "%s is not a cache file (%s); it is left in place",
                           secondaryPath, RecFileStatusText(openStatus));
}

// A secondary whose intact items are all in the primary, with records that can never
// be read: renamed to its kept name instead of being deleted. If it cannot be renamed
// it stays for the next merge, which takes its items in again over their copies.
void PrimaryCache::KeepSecondaryAside(const char* secondaryPath, const Unreadable& seen) {
  char kept[BASE_PATH_BUFFER];
  if (KeepFileAside(secondaryPath, KeepMode::kMove, kept) != kCacheFileOk) {
    cache_internal::TellKeepFailed(secondaryPath, "it holds records that cannot be read");
    return;
  }
  ++filesKept;
  char outcome[BASE_PATH_BUFFER + 64];
  std::snprintf(outcome, sizeof outcome, "its other items were merged and the file was kept as %s",
                kept);
  TellUnreadableKept("secondary", secondaryPath, seen.count, seen, kept, outcome);
}

uint16_t PrimaryCache::AddOrUpdateItem(const CacheItem& item) {
  QueueState* state = queueHandle != 0 ? JBQStateFromHandle(queueHandle) : nullptr;
  if (state == nullptr) return kStatusFailed;
  RecFileSetCompression(recordFile, 0);
  uint16_t status = kStatusOk;
  if (FindMatchingItem(item, state)) {
    status = RecFileUpdateItem(recordFile, kCacheItemKind, 0, 0, kCacheItemSize, &item);
    if (matchIndex != nullptr) matchIndex->Replaced(recordFile, item, status);
  } else {
    // The mark follows whether or not the item's append succeeded; only the index
    // looks at its status.
    status = RecFileAddItem(recordFile, kCacheItemKind, 0, 0, kCacheItemSize, &item);
    const uint16_t markStatus = RecFileAddItem(recordFile, kItemMarkKind, 0, 0, 0, nullptr);
    if (matchIndex != nullptr) matchIndex->Appended(item, status, markStatus);
  }
  if (status == RECFILE_OK) ++itemsMerged;
  return status;
}

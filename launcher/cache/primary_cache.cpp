// primary_cache.cpp: the PrimaryCache object and its primary cache file: construction,
// closing, clearing and creation; opening with the prune (expired items, items whose
// jobs have left the queue) and the age of an item. The merge is in
// primary_cache_merge.cpp, the rebuilding of a damaged file in cache_rebuild.cpp.
#include <cstdio>
#include <cstring>

#include "cache_files.h"
#include "launcher_state.h"
#include "net.h"
#include "primary_cache.h"
#include "primary_cache_internal.h"
#include "win32.h"

// --- Construction, closing, clearing, creation -----------------------------------------

PrimaryCache::PrimaryCache(const char* path) {
  // The caller built the path in a path buffer, so it fits; the copy stays bounded
  // all the same.
  std::memset(cachePath, 0, sizeof cachePath);
  if (path != nullptr) std::strncpy(cachePath, path, sizeof cachePath - 1);
  recordFile = 0;
  queueHandle = 0;
}

PrimaryCache::~PrimaryCache() { Clear(); }

void PrimaryCache::Close() {
  // Also with handle 0, which closes nothing.
  RecFileClose(recordFile);
  recordFile = 0;
  DropMatchIndex();
}

void PrimaryCache::Clear() {
  Close();
  // queueHandle stays: it belongs to the caller.
  std::memset(cachePath, 0, sizeof cachePath);
  recordFile = 0;
}

uint16_t PrimaryCache::Create() {
  char directory[BASE_PATH_BUFFER] = {};
  PathDirectory(directory, cachePath);
  // A directory that cannot be made shows in the creation's status.
  MakeDirectoryPath(directory);
  const uint16_t status = RecFileCreateEx(&recordFile, 0, cachePath, kCacheTypeTag, 0, 0, 0);
  if (status != RECFILE_OK) recordFile = 0;
  return status;
}

// --- Opening and pruning ---------------------------------------------------------------

// Opens the primary and prunes it, in this order: a primary already open is used as it
// stands; otherwise the file is opened (rebuilt from its records when its header is
// damaged, or made anew in the place of one that does not open); a torn tail is kept
// aside and cut; every record up to a stop mark is read, each job item checked
// (CheckItem) and every other record passed over; then the file is replaced when no
// item stayed, rebuilt when records could not be read, or rewritten when it has grown
// sparse. The queue handle is kept for the merges on every path.
uint16_t PrimaryCache::Open(JBQHANDLE queue) {
  // A primary left open by an earlier Open that failed after opening is used as it
  // stands: nothing is read.
  uint16_t status = kStatusOk;
  if (recordFile != 0) {
    queueHandle = queue;
    return status;
  }
  // A newly created file is not scanned.
  status = RecFileOpen(&recordFile, cachePath, kCacheTypeTag);
  // A damaged header costs no record: the file is rebuilt from its intact records (the
  // original kept aside), and the rebuilt file is pruned like any other.
  if (status == RECFILE_E_BADHEADER && RebuildFromDamagedHeader()) status = RECFILE_OK;
  if (status != RECFILE_OK) {
    recordFile = 0;
    status = CreateInPlaceOf(status);
    queueHandle = queue;
    return status;
  }
  // A torn last record is kept aside and cut before anything is appended; if it cannot
  // be kept, the file is used as it stands (appends to it are refused until it can).
  KeepTornTail("primary", cachePath, recordFile);
  RecFileSetCompression(recordFile, 0);
  RecFileResetAging(recordFile);
  // The scan starts at the first record; the queue's set of present jobs and the
  // check of its job table are made afresh for this prune, when first needed.
  shortItemsSeen = 0;
  pruning = true;
  bool allRemoved = true;
  bool nothingRead = true;
  Unreadable unreadable;
  uint16_t kind = 0;
  do {
    kind = 0;
    uint16_t attr1 = 0;
    uint32_t attr2 = 0;
    status = RecFileReadCmdID(recordFile, &kind, &attr1, &attr2);
    if (status == RECFILE_OK) {
      nothingRead = false;
      status = kind == kCacheItemKind ? CheckItem(queue, allRemoved) : RecFileSkipNext(recordFile);
    }
    // A record that can never be read would end every prune from now on: it is passed
    // over, and the file is put right once the scan is through.
    if (IsUnreadable(status)) {
      nothingRead = false;
      status = PassOverUnreadable(recordFile, status, unreadable);
    }
  } while (status == RECFILE_OK && kind != kStopMarkKind);
  EndPruneView();
  // No item stayed although records were read: a new empty file takes the place of
  // this one, whatever status the scan ended with. A scan that failed may have left
  // items unread, and bad records are kept for the operator: then the old file is
  // kept aside instead of removed.
  const bool scanFailed = status != RECFILE_OK && status != RECFILE_END;
  if (allRemoved && !nothingRead) {
    status = ReplaceLeavingNothingBehind(scanFailed || unreadable.count != 0, unreadable,
                                         status);
  } else if (unreadable.count != 0 && !scanFailed) {
    RebuildAfterPrune(unreadable);
  } else if (!scanFailed) {
    RewriteAfterPrune();
  }
  if (status == RECFILE_END) status = kStatusOk;
  queueHandle = queue;
  return status;
}

// One job item of the prune: read it, then delete it when it has expired, or when it is
// of the open queue and its job is gone; any other item stays (allRemoved false).
uint16_t PrimaryCache::CheckItem(JBQHANDLE queue, bool& allRemoved) {
  CacheItem item;
  std::memset(&item, 0, sizeof item);
  uint16_t room = kCacheItemSize;
  QueueState* state = queue != 0 ? JBQStateFromHandle(queue) : nullptr;
  if (state == nullptr) return kStatusFailed;
  uint16_t kind = 0;
  uint16_t attr1 = 0;
  uint32_t attr2 = 0;
  const uint16_t status = RecFileReadItem(recordFile, &kind, &attr1, &attr2, &room, &item);
  if (status != RECFILE_OK) return status;
  const bool stays = !IsItemExpired(queue, item);
  // Expiry first: an expired item goes even when its job is still in the queue.
  if (!stays) {
    if (RecFileDeleteItem(recordFile) == RECFILE_OK) ++itemsPruned;
  } else if (cache_internal::SameName(item.name, state->queueName)) {
    // Only the queue's own answer "not there", from a job table that passed its
    // check, makes a job gone; anything else says nothing about the job, and the
    // item stays.
    if (AskForJob(queue, item.jobId) == JobAnswer::kGone) {
      if (RecFileDeleteItem(recordFile) == RECFILE_OK) ++itemsPruned;
    } else {
      allRemoved = false;
      if (room < kCacheItemSize) ++shortItemsSeen;
    }
  } else {
    // An item of another queue that has not expired.
    allRemoved = false;
    if (room < kCacheItemSize) ++shortItemsSeen;
  }
  return status;
}

// The fewest bytes an item takes in a cache file: its record header and its 422 bytes.
constexpr uint64_t kItemRecordBytes = kRecFileRecordHeaderSize + kCacheItemSize;

// Whether the job of an item of the open queue is still there. Within a prune the set of
// present jobs answers "present" without a query; every other answer comes from a lookup
// of its own, and "gone" only from a job table that the queue library has checked.
PrimaryCache::JobAnswer PrimaryCache::AskForJob(JBQHANDLE queue, uint32_t jobId) {
  const bool classic = pruneWay == PruneWayForTests::kClassic;
  if (pruning && !presentJobsRead && !classic) {
    presentJobsRead = true;
    // The primary holds at most this many items to ask about: against a queue of many
    // more jobs the library answers with no set, and every item is asked about. So is
    // every item where the set cannot be read.
    uint64_t size = 0;
    const uint64_t most = CacheFileSize(cachePath, &size) ? size / kItemRecordBytes + 1 : 0;
    const uint32_t asks = most > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(most);
    if (JBQReadJobIds(queue, asks, &presentJobs) != JBQ_OK) presentJobs = nullptr;
  }
  if (pruning && JBQHasJobId(presentJobs, jobId)) return JobAnswer::kPresent;
  uint32_t found = 0;
  const uint16_t asked = JBQLookupJob(queue, jobId, &found);
  if (asked == JBQ_OK) {
    if (found != 0) return JobAnswer::kPresent;
    if (pruneWay != PruneWayForTests::kNormal) return JobAnswer::kGone;
    return CheckJobTable(queue) == JobTableTrust::kSound ? JobAnswer::kGone : JobAnswer::kUnknown;
  }
  // A lookup that failed on a damaged job table is told as the damage (once), not as a
  // failed query of its own.
  if (pruneWay != PruneWayForTests::kNormal || asked != JBQ_E_FAILED ||
      CheckJobTable(queue) != JobTableTrust::kDamaged)
    launcher::LauncherNotice("jbq-lookup",
                             "the queue could not tell whether job %u is still there (%s); "
                             "its cache items are kept",
                             unsigned(jobId), JBQStatusText(asked));
  return JobAnswer::kUnknown;
}

// The check of the job table, once per prune (outside a prune, at every call). Only a
// sound table lets an item go as "job gone"; damage is told once per run and finding,
// so that a database repaired and damaged again is told anew.
PrimaryCache::JobTableTrust PrimaryCache::CheckJobTable(JBQHANDLE queue) {
  if (pruning && jobTableTrust != JobTableTrust::kUnchecked) return jobTableTrust;
  ++jobTableChecks;
  char finding[400];
  const uint16_t checked = JBQCheckJobTable(queue, finding, sizeof finding);
  JobTableTrust trust = JobTableTrust::kSound;
  if (checked == JBQ_E_DAMAGED) {
    trust = JobTableTrust::kDamaged;
    char cause[sizeof finding + 16];
    std::snprintf(cause, sizeof cause, "jbq-damaged:%s", finding);
    launcher::LauncherNotice(cause,
                             "%s is damaged: %s; no cache item is deleted as job gone until it "
                             "is repaired",
                             JBQ_FILE_NAME, finding);
  } else if (checked != JBQ_OK) {
    trust = JobTableTrust::kUncheckable;
    launcher::LauncherNotice("jbq-check",
                             "the job table of %s could not be checked (%s); no cache item is "
                             "deleted as job gone while it cannot be",
                             JBQ_FILE_NAME, JBQStatusText(checked));
  }
  if (pruning) jobTableTrust = trust;
  return trust;
}

// The prune's view of the queue ends with its scan.
void PrimaryCache::EndPruneView() {
  JBQFreeJobIds(presentJobs);
  presentJobs = nullptr;
  presentJobsRead = false;
  jobTableTrust = JobTableTrust::kUnchecked;
  pruning = false;
}

bool PrimaryCache::IsItemExpired(JBQHANDLE queue, CacheItem& item) {
  QueueState* state = queue != 0 ? JBQStateFromHandle(queue) : nullptr;
  if (state == nullptr) return false;
  // Fetched anew for every item; a failure leaves the zeros.
  uint8_t now[6] = {};
  NetGetDateTime(0, now);
  DateRec currentDate{now[1], now[2], now[0]};
  TimeRec currentTime{now[3], now[4], now[5]};
  DurationRec duration;
  std::memset(&duration, 0, sizeof duration);
  ItemAge(item.date, item.time, currentDate, currentTime, duration);
  // cacheRetention sits at an odd offset: read by value.
  const uint16_t retention = state->cacheRetention;
  return uint16_t(duration.days) >= retention;
}

void PrimaryCache::ItemAge(DateRec& startDate, TimeRec& startTime, DateRec& endDate,
                           TimeRec& endTime, DurationRec& duration) {
  // Only the caller's copies change; no folded year is ever written to a file.
  if (startDate.year >= 100 && startDate.year <= 179) startDate.year -= 100;
  if (endDate.year >= 100 && endDate.year <= 179) endDate.year -= 100;
  const uint32_t startDateValue = DateValue(&startDate);
  const uint32_t startTimeValue = TimeValue(&startTime);
  const uint32_t endDateValue = DateValue(&endDate);
  const uint32_t endTimeValue = TimeValue(&endTime);
  DateTimeDuration(startDateValue, startTimeValue, endDateValue, endTimeValue, &duration);
}

// --- Records that cannot be read, and files that cannot stay ------------------------------

bool PrimaryCache::IsUnreadable(uint16_t status) {
  return status == RECFILE_E_DAMAGED || status == RECFILE_E_ROOM;
}

uint16_t PrimaryCache::PassOverUnreadable(RECFILE file, uint16_t status, Unreadable& seen) {
  uint32_t position = 0;
  uint32_t bytes = 0;
  uint16_t reason = RECFILE_DAMAGE_NONE;
  if (status == RECFILE_E_DAMAGED) {
    RecFileGetDamage(file, &position, &reason);
    RecFileGetDamageExtent(file, &position, &bytes);
  } else {
    RecFileGetPosition(file, &position);  // an over-long item: the read left it current
  }
  if (seen.count++ == 0) {
    seen.firstPosition = position;
    seen.firstBytes = bytes;
    seen.firstStatus = status;
    seen.firstReason = reason;
  }
  return RecFileSkipNext(file);
}

// The primary's header is damaged. If it is a cache file all the same, it is rebuilt
// from its intact records into a file with a sound header, the original kept aside, and
// the rebuilt file is open in recordFile; false when it is no cache file or the rebuild
// cannot be done now (the classic replacement then follows, with its own keeping).
bool PrimaryCache::RebuildFromDamagedHeader() {
  RECFILE damaged = 0;
  if (OpenCacheFileWithDamagedHeader(cachePath, &damaged) != RECFILE_OK) return false;
  CacheFileSurvey survey;
  char kept[BASE_PATH_BUFFER];
  if (RebuildCacheFile(cachePath, &damaged, &survey, kept) != kStatusOk) {
    RecFileClose(damaged);
    return false;
  }
  recordFile = damaged;
  ++filesKept;
  cache_internal::TellKept(kept,
                           "the primary cache file %s had a damaged header; it was kept as %s "
                           "and rebuilt from its %u intact records (%u damaged left out)",
                           cachePath, kept, unsigned(survey.intactRecords),
                           unsigned(survey.damagedRecords + survey.overlongItems));
  return true;
}

// The primary did not open. Whatever is at its path may hold items, so it is kept aside
// before a new primary takes its place, unless it is plainly absent or too short to
// hold a record; a status that says nothing about the file is only passed on.
uint16_t PrimaryCache::CreateInPlaceOf(uint16_t openStatus) {
  switch (openStatus) {
    case RECFILE_E_NOTFOUND:
      return Create();
    case RECFILE_E_BADHEADER:
    case RECFILE_E_TYPETAG:
    case RECFILE_E_DAMAGED:
      break;
    case RECFILE_E_IO:
    case RECFILE_E_NOSPACE: {
      // The system refused to read or write it: that says nothing about what the file
      // holds, so it is neither kept aside nor replaced (its items would leave the live
      // cache); the next cycle tries again. Told once per run and cause.
      const char* cause = RecFileLastCauseText();
      if (cause[0] == '\0') cause = RecFileStatusText(openStatus);
      char key[BASE_PATH_BUFFER + 64];
      std::snprintf(key, sizeof key, "open-failed:%s:%s", cause, cachePath);
      launcher::LauncherNotice(key, "the primary cache file %s could not be opened (%s); the cache is left as it is",
                               cachePath, cause);
      return openStatus;
    }
    case RECFILE_E_FULL:
      // Grown (by something else) past what positions address: every item in it is
      // still there, and replacing it would take them all out of the live cache.
      launcher::LauncherNotice("too-large", "the primary cache file %s is larger than its "
                                            "positions address (4 GiB); the cache is left as it is",
                               cachePath);
      return openStatus;
    case RECFILE_E_ACCESS:
      // A permission problem is never damage: the file stays as it is, items and all.
      TellAccessRefused();
      return openStatus;
    default:  // held by another program, no handle slot left, ...
      return openStatus;
  }
  uint64_t size = 0;
  FileOwner owner;
  const bool owned = GetFileOwner(cachePath, &owner);
  if (CacheFileSize(cachePath, &size) && size >= kRecFileFirstPosition) {
    char kept[BASE_PATH_BUFFER];
    if (KeepFileAside(cachePath, KeepMode::kMove, kept) != kCacheFileOk) {
      cache_internal::TellKeepFailed(cachePath, "it did not open");
      return openStatus;
    }
    ++filesKept;
    cache_internal::TellKept(kept, "the primary cache file %s did not open (%s); it was kept "
                                   "as %s and a new primary cache file was created",
                             cachePath, RecFileStatusText(openStatus), kept);
  }
  return CreateOwnedAs(owned ? &owner : nullptr);
}

// Creates the primary anew in the place of one that was there, with that one's owner,
// group and mode where they are known and this process may give them.
uint16_t PrimaryCache::CreateOwnedAs(const FileOwner* owner) {
  const uint16_t status = Create();
  if (status == RECFILE_OK && owner != nullptr) SetFileOwner(cachePath, *owner);
  return status;
}

// The primary may not be opened for lack of permission (another owner, a read-only file
// or file system): told once per run and cause, with the file's owner and mode.
void PrimaryCache::TellAccessRefused() {
  const char* cause = RecFileLastCauseText();
  if (cause[0] == '\0') cause = RecFileStatusText(RECFILE_E_ACCESS);
  char key[BASE_PATH_BUFFER + 64];
  std::snprintf(key, sizeof key, "access:%s:%s", cause, cachePath);
  FileOwner owner;
  char who[64] = "unknown";
  char mode[16] = "unknown";
  if (GetFileOwner(cachePath, &owner)) {
    FileOwnerName(owner.user, who, sizeof who);
    std::snprintf(mode, sizeof mode, "%04o", unsigned(owner.mode));
  }
  launcher::LauncherNotice(key, "%s: %s (owner %s, mode %s); the cache is left as it is",
                           cachePath + PathNameOffset(cachePath), cause, who, mode);
}

// Step 8 of the prune: no item stayed. Without anything to keep the file is removed,
// as ever; otherwise it is kept aside first, and if that cannot be done it stays as it
// is (open) and the scan's outcome stands.
uint16_t PrimaryCache::ReplaceLeavingNothingBehind(bool keepFirst, const Unreadable& seen,
                                                   uint16_t scanStatus) {
  FileOwner owner;
  const bool owned = GetFileOwner(cachePath, &owner);
  if (!keepFirst) {
    Close();
    FileRemove(cachePath);
    return CreateOwnedAs(owned ? &owner : nullptr);
  }
  char kept[BASE_PATH_BUFFER];
  if (KeepFileAside(cachePath, KeepMode::kMove, kept) != kCacheFileOk) {
    cache_internal::TellKeepFailed(cachePath, "no item of it could stay");
    return scanStatus;
  }
  ++filesKept;
  if (seen.count != 0) {
    char first[160];
    cache_internal::DescribeUnreadable(seen.firstStatus, seen.firstReason, seen.firstBytes, first,
                                    sizeof first);
    cache_internal::TellKept(kept,
                             "the primary cache file %s held %u record(s) that cannot be read "
                             "(first at position %u: %s) and no other item; it was kept as %s "
                             "and a new primary cache file was created",
                             cachePath, unsigned(seen.count), unsigned(seen.firstPosition),
                             first, kept);
  } else {
    cache_internal::TellKept(kept,
                             "the primary cache file %s could not be read to its end (%s) "
                             "before any item of it stayed; it was kept as %s and a new "
                             "primary cache file was created",
                             cachePath, RecFileStatusText(scanStatus), kept);
  }
  Close();
  return CreateOwnedAs(owned ? &owner : nullptr);
}

// Items stayed, and the scan passed over records that can never be read: the primary
// is rebuilt from its intact records so that no later prune or merge meets them again.
// If that cannot be done now the primary is used as it is; the next prune tries again.
void PrimaryCache::RebuildAfterPrune(const Unreadable& seen) {
  CacheFileSurvey survey;
  char kept[BASE_PATH_BUFFER];
  if (RebuildCacheFile(cachePath, &recordFile, &survey, kept) != kStatusOk) {
    cache_internal::TellKeepFailed(cachePath, "it holds records that cannot be read");
    return;
  }
  ++filesKept;
  char outcome[BASE_PATH_BUFFER + 80];
  std::snprintf(outcome, sizeof outcome, "it was kept as %s and rebuilt from its %u intact records",
                kept, unsigned(survey.intactRecords));
  TellUnreadableKept("primary", cachePath, survey.damagedRecords + survey.overlongItems, seen, kept,
                     outcome);
}

bool PrimaryCache::KeepTornTail(const char* kind, const char* path, RECFILE file) {
  CacheTornTail torn;
  const uint16_t status = KeepTornTailAside(path, file, &torn);
  if (torn.bytes == 0 && status == RECFILE_OK) return true;
  if (status != RECFILE_OK) {
    char why[96];
    std::snprintf(why, sizeof why, "it ends in a torn record of %u bytes", unsigned(torn.bytes));
    cache_internal::TellKeepFailed(path, why);
    return false;
  }
  ++filesKept;
  cache_internal::TellKept(torn.keptPath,
                           "the %s cache file %s ended in a torn record of %u bytes at position "
                           "%u (an append cut short, or a last record damaged later); its bytes "
                           "were kept as %s and cut from the file",
                           kind, path, unsigned(torn.bytes), unsigned(torn.position),
                           torn.keptPath);
  return true;
}

// Items stayed and nothing had to be left out, but the file may still want a rewrite
// through the same atomic rebuild, without keeping the original (nothing of it is lost):
// - items stored shorter than 422 bytes (a primary made elsewhere) are padded to 422,
//   since an update of such an item appends it at the end, behind any 0xFF02 mark, where
//   the prune no longer reads it;
// - deleted records that take more than half of the file (and at least 1 MiB), or a file
//   near what positions address, are dropped, so that the primary stops growing for
//   ever and never reaches the limit.
// Same items, same order, the marks as they stand. If it cannot be done now the file is
// used as it is, and the next prune tries again.
void PrimaryCache::RewriteAfterPrune() {
  // A torn tail that could not be kept aside stays where it is: a rewrite without
  // keeping the original would drop it unseen.
  uint32_t tornAt = 0;
  uint32_t tornBytes = 0;
  if (RecFileGetTornTail(recordFile, &tornAt, &tornBytes) != RECFILE_OK || tornBytes != 0) return;
  uint32_t recordBytes = 0;
  uint32_t deletedBytes = 0;
  if (RecFileGetSpace(recordFile, &recordBytes, &deletedBytes) != RECFILE_OK) return;
  const uint64_t before = uint64_t(kCacheFirstRecord) + recordBytes;
  const bool compact = CacheFileWantsCompaction(before, deletedBytes);
  if (!compact && shortItemsSeen == 0) return;
  CacheFileSurvey survey;
  char kept[BASE_PATH_BUFFER];
  if (RebuildCacheFile(cachePath, &recordFile, &survey, kept, RebuildKeeping::kReplaceOriginal) !=
      kStatusOk) {
    char cause[BASE_PATH_BUFFER + 16];
    std::snprintf(cause, sizeof cause, "rewrite-failed:%s", cachePath);
    launcher::LauncherNotice(cause, "the primary cache file %s should be rewritten (%s) but "
                                    "could not be; it is used as it stands",
                             cachePath, compact ? "to drop its deleted records"
                                                : "to pad its short items");
    return;
  }
  uint32_t after = 0;
  RecFileGetSpace(recordFile, &recordBytes, &deletedBytes);
  after = kCacheFirstRecord + recordBytes;
  char cause[BASE_PATH_BUFFER + 48];
  std::snprintf(cause, sizeof cause, "rewritten:%s:%llu", cachePath,
                static_cast<unsigned long long>(before));
  if (compact)
    launcher::LauncherNotice(cause,
                             "the primary cache file %s was compacted: %llu bytes before, %u "
                             "after (%u records kept, %u short items padded)",
                             cachePath, static_cast<unsigned long long>(before), unsigned(after),
                             unsigned(survey.intactRecords), unsigned(survey.shortItems));
  else
    launcher::LauncherNotice(cause,
                             "the primary cache file %s was rewritten with its %u items stored "
                             "shorter than 422 bytes padded to 422 (%llu bytes before, %u after)",
                             cachePath, unsigned(survey.shortItems),
                             static_cast<unsigned long long>(before), unsigned(after));
}

// One notice for a cache file kept aside because of records that can never be read.
void PrimaryCache::TellUnreadableKept(const char* kind, const char* path, uint32_t count,
                                      const Unreadable& seen, const char* kept,
                                      const char* outcome) {
  char first[160];
  cache_internal::DescribeUnreadable(seen.firstStatus, seen.firstReason, seen.firstBytes, first,
                                    sizeof first);
  cache_internal::TellKept(kept,
                           "the %s cache file %s held %u record(s) that cannot be read "
                           "(first at position %u: %s); %s",
                           kind, path, unsigned(count), unsigned(seen.firstPosition), first,
                           outcome);
}

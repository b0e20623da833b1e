// primary_cache.h: the launcher's one object for its primary cache file "DISTDATA.DAT":
// creation, opening with pruning, merging the secondary cache files "DISTDATA.*" that
// agents publish beside it, and closing; and the rebuilding of a damaged cache file from
// its intact records, which the launcher and the operator tool share.
//
// The real implementation is the `primary_cache` library (this folder); tests of the
// dispatch cycle and the shell link the recording fake of fake/ in its place.
//
// For sound files every outcome is the classic one: the prune deletes expired items and
// items of the open queue whose jobs are gone, replaces a primary left without items by
// a new empty one, and stops at a 0xFF02 record; the merge replaces the first matching
// item in file order or appends the item and a 0xFF01 mark, deletes each secondary it
// took in whole, and stops at the first secondary that fails.
//
// The merge does not scan the primary from its first record for every incoming item,
// which made its cost the number of incoming items times the number of records (20 s
// for 1,000 items into 100,000). Each MergeSecondaries call walks the primary once, at
// its first incoming item, with the scan's own walk (so it passes over the same
// unreadable records and stops after the same 0xFF02 mark), and keeps an index of what
// the scan would meet: by job id and identifier, the position, stored length and name
// of every item in file order. The index lives for that call only and follows each of
// its writes: an update in place keeps the position; an update of an item stored
// shorter than 422 bytes moves the record to the end of the file (the record-file
// library appends the new record and deletes the old one); an append adds the item at
// the end; and an item that lands beyond a 0xFF02 mark leaves the index, since no scan
// would meet it. The first entry whose name passes (any name with roaming) is the
// scan's answer, so the outcome is byte for byte the scan's, and a merge costs one walk
// plus its writes: 1,000 items into 100,000 take about 0.5 s, nearly all of it the
// synced writes; a single item into 100,000 costs about 40 ms, where the scan took 20.
// Where the index cannot be sure of the file (the walk failed, a write failed, the new
// record is not where it was foreseen, no memory), the call goes on with the scan for
// each item. FindMatchingItem keeps its contract: outside a merge it is the scan.
//
// Where the classic rules would lose items or stop the cache for good, it does this
// instead:
//
// - A failed query deletes nothing. An item of the open queue is deleted as "job gone"
//   only when the queue library answered that the job is not there (JBQLookupJob: JBQ_OK
//   with found 0). When the query itself fails (a damaged page of JBDB.DST, a lock held
//   past the busy timeout) the item stays, and the launcher says so once per run
//   ("launcher: ..." on standard error, LauncherNotice cause "jbq-lookup").
//
// - A damaged job table deletes nothing as "job gone". A lookup on a damaged b-tree of
//   JBDB.DST can answer "no such job" without any error, so the queue's "not there" is
//   taken only from a job table that the queue library has checked (JBQCheckJobTable:
//   the job table and its indexes, nothing else of the database). The check is made
//   once per prune, at the first item that would go as "job gone", and only then: a
//   prune that deletes nothing that way costs no check. A table that fails it keeps
//   every item of the open queue for that prune (expired items still go), and the
//   launcher says so once per run and finding ("launcher: JBDB.DST is damaged: <what
//   the check said>; no cache item is deleted as job gone until it is repaired"); the
//   cycle goes on. A lookup that fails on such a table is told by that same notice. A
//   check that could not be made (a lock held past the busy timeout) deletes nothing
//   either and is told once per run (cause "jbq-check").
//
// - One query for the whole prune, not one per item. The prune reads the ids of the
//   present jobs once (JBQReadJobIds), at its first item of the open queue that has not
//   expired; an item whose job is in that set stays without a query, and every other
//   is asked about with JBQLookupJob, so that each "absent" is the queue's own answer
//   (then checked as above). Where the set cannot be read, every item is asked about,
//   as before. The answers are those of a lookup per item (see jbq.h).
//
// - A record that can never be read does not stop the cache. Such a record is one that
//   the record-file library reports as damaged (RECFILE_E_DAMAGED), or an item longer
//   than the 422 bytes of a CacheItem (its read fails with RECFILE_E_ROOM every time).
//   Every reader passes over it (RecFileSkipNext) and reads on, so every intact item
//   around it stays usable. Its bytes are kept for the operator, and the file is put
//   right, so that no later prune or merge meets the record again:
//     primary   — once the prune has gone through, the primary is rebuilt from its
//                 intact live records (RebuildCacheFile below): the original file is
//                 kept as "KEPT-DISTDATA.DAT.<n>" and the rebuilt one takes its name in
//                 one atomic rename. When the prune left no item at all, the primary is
//                 kept aside the same way and replaced by a new empty one.
//     secondary — its intact items are merged as usual; then, instead of being deleted,
//                 the file is renamed to "KEPT-<its name>.<n>".
//   Kept names lie outside "DISTDATA.*", so no merge ever takes a kept file for a
//   secondary; n is the smallest free number, and nothing kept is ever overwritten
//   (cache_files.h). Keeping the whole file, not the damaged bytes alone, leaves the
//   operator a record file that `distctl dump` shows with every damaged record's
//   position and reason. Each kept file is told once ("launcher: ...", cause
//   "kept:<kept path>"). A file that cannot be kept aside (the directory refuses) is
//   left as it is: a secondary stays in place and is merged again, a primary is used as
//   it is (the merge's match scan passes over its bad records too) and tried again at
//   the next prune.
//   Failures that may pass - an I/O error (RECFILE_E_IO), a failed write - keep the
//   classic behaviour: the scan or the secondary's merge ends with that status.
//
// - A damaged header costs no record. Records start at position 174 and carry their own
//   checks, so a file whose header fails its checks but whose first record is an intact
//   record of the cache's kinds is still a cache file: a primary is rebuilt from its
//   intact records (the original kept aside whole, told once) and then pruned as ever; a
//   secondary has its intact items merged and is then kept aside, told once. A file of
//   the pattern that is no cache file at all (no such first record) is kept aside and
//   told once; one shorter than a header stays (its writer may still be making it).
//
// - A torn last record is kept, not cut silently. The record-file library reports it
//   and cuts it only when asked; it cannot tell an append cut short (nothing
//   acknowledged is lost with it) from a complete record damaged later (which may not
//   go unseen). Whenever the primary or a secondary is opened for writing, the torn
//   bytes are kept first ("KEPT-<name>.<n>": the file's header and the torn bytes,
//   KeepTornTailAside) and told once with the file and the number of bytes; then the
//   tail is cut. If they cannot be kept nothing is cut: a secondary stays unread, and the
//   primary's appends stay refused (RECFILE_E_TORNTAIL), so the merge waits.
//
// - The primary is not thrown away with its items. Where the classic rules replace a
//   primary that may still hold items, it is kept aside first ("KEPT-DISTDATA.DAT.<n>",
//   told once) and only then created anew: a file that exists but does not open (a
//   header that is damaged with no cache record behind it, another type tag, an I/O
//   error at opening), and a prune that failed
//   before any item stayed (its very first item could not be read: whatever followed is
//   unknown). If keeping it aside fails, nothing is replaced and Open returns the
//   failing status. An absent primary (RECFILE_E_NOTFOUND), and one shorter than a
//   record file's header (nothing could be in it), are simply created.
//
// - A permission problem is never damage. A primary that may not be opened for lack of
//   permission (RECFILE_E_ACCESS: left owned by another user, a read-only file, a
//   read-only file system) is neither kept aside nor created anew: Open returns
//   RECFILE_E_ACCESS (the cycle shows message 1009) and the launcher says, once per run
//   and cause, "DISTDATA.DAT: permission denied (owner root, mode 0600); the cache is
//   left as it is". Wherever the cache replaces a file (a rebuild, a compaction, a new
//   empty primary in the place of one that held no item), the new file takes the old
//   one's owner, group and mode, where this process may give them.
//
// - Held is not damaged. A primary that another program holds (RECFILE_E_HELD, for
//   instance the operator tool's salvage) is neither kept aside nor created anew: Open
//   returns RECFILE_E_HELD (the cycle shows message 1009) and a later cycle goes on. The
//   same goes for failures that say nothing about the file (RECFILE_E_TOOMANY, ...).
//
// - No item is ever lost. The record-file library syncs every append and update before
//   it returns 0, so a secondary is deleted (or kept aside) only after the items taken
//   from it are on disk in the primary; a crash at any point leaves a primary that opens,
//   and a secondary that was not finished is merged again, its items replacing their
//   earlier copies. A rebuild writes the new file completely (synced) under
//   "REBUILDING-<name>" before the rename puts it in place.
//
// - No agent's items are left behind. Before the first merge after each Open, the
//   temporaries that server agents which are gone left in the directory are published
//   (renamed into "DISTDATA.*", secondary.h), so that the merge takes in the items of
//   the jobs they ran; each publication is told once ("launcher: published ...").
//
// A secondary that does not open is passed over, as always; a record file of another
// type tag, and a file shorter than a header, are also told once per run (cause
// "not-a-cache:<path>") and left in place.
#pragma once

#include <cstdint>

#include "base.h"
#include "cacheitem.h"
#include "jbq.h"
#include "recfile.h"
#include "util.h"

namespace cache_internal {
class MatchIndex;
}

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

  // Test-only: with true, MergeSecondaries keeps no match index and scans the primary
  // from its first record for every incoming item, so that a test can compare both ways
  // on the same files. Never set by the launcher.
  void UseClassicMatchScanForTests(bool on) { classicMatchScan = on; }

  // Test-only, for benchmarks that compare ways of pruning on the same files: kClassic
  // asks the queue once per item and takes its "not there" without any check (the prune
  // before the set and the check); kUncheckedSet reads the set but makes no check.
  // Never set by the launcher.
  enum class PruneWayForTests { kNormal, kClassic, kUncheckedSet };
  void UsePruneWayForTests(PruneWayForTests way) { pruneWay = way; }

  const char* path() const { return cachePath; }
  RECFILE handle() const { return recordFile; }
  JBQHANDLE queue() const { return queueHandle; }

  // Counts since construction, for the cycle's report: items removed by prunes, and
  // items taken in from secondaries (appended or replaced).
  uint32_t itemsPruned = 0;
  uint32_t itemsMerged = 0;
  // What the last MergeSecondaries that failed says of it: the file and the reason, with
  // the system's cause where there is one ("...: no space left on device"); empty after
  // a merge that succeeded.
  char mergeFailure[BASE_PATH_BUFFER + 192] = {};
  // Files kept aside since construction (primaries and secondaries).
  uint32_t filesKept = 0;
  // Checks of the job table made by prunes since construction: at most one per prune,
  // made only by a prune that would delete an item as "job gone".
  uint32_t jobTableChecks = 0;
  // Scans of the primary made to find matches since construction: one per merge that
  // took an item in (the one that builds its index), plus one per item wherever a merge
  // has to do without the index.
  uint32_t matchScans = 0;

 private:
  // Records of one file that could not be read, met by the scan or the merge.
  struct Unreadable {
    uint32_t count = 0;
    uint32_t firstPosition = 0;
    uint32_t firstBytes = 0;   // the size of the first damaged region (0 for an item)
    uint16_t firstStatus = 0;  // RECFILE_E_DAMAGED or RECFILE_E_ROOM
    uint16_t firstReason = 0;  // RECFILE_DAMAGE_* for damage
  };

  // Keeps a torn tail of the file just opened aside and cuts it, told once; false when
  // that could not be done (the file is then left as it is).
  bool KeepTornTail(const char* kind, const char* path, RECFILE file);
  // What the prune's queue says of an item's job (primary_cache.cpp).
  enum class JobAnswer { kPresent, kGone, kUnknown };
  enum class JobTableTrust { kUnchecked, kSound, kDamaged, kUncheckable };
  JobAnswer AskForJob(JBQHANDLE queue, uint32_t jobId);
  JobTableTrust CheckJobTable(JBQHANDLE queue);
  void EndPruneView();

  static bool IsUnreadable(uint16_t status);
  static uint16_t PassOverUnreadable(RECFILE file, uint16_t status, Unreadable& seen);
  uint16_t CreateInPlaceOf(uint16_t openStatus);
  uint16_t CreateOwnedAs(const struct FileOwner* owner);
  void TellAccessRefused();
  uint16_t ReplaceLeavingNothingBehind(bool keepFirst, const Unreadable& seen,
                                       uint16_t scanStatus);
  void RebuildAfterPrune(const Unreadable& seen);
  void RewriteAfterPrune();
  bool RebuildFromDamagedHeader();
  // A secondary whose items are written into the primary but not yet known to be on
  // disk there, and what becomes of it once they are.
  enum class Disposal { kDelete, kKeepAside, kKeepWithDamagedHeader };
  struct MergedSecondary {
    char path[BASE_PATH_BUFFER];
    Disposal disposal;
    Unreadable unreadable;
  };
  // The most secondaries whose items wait for the one sync of a merge: past it, the
  // merge syncs and disposes of them before it reads the next one.
  static constexpr size_t kMergedBeforeSync = 32;
  uint16_t MergeOneSecondary(const char* secondaryPath);
  uint16_t DisposeOfMerged();
  void TellMergeFailure(const char* what, uint16_t status);
  void PublishTemporariesBeforeMerge();
  void KeepSecondaryAside(const char* secondaryPath, const Unreadable& seen);
  void KeepSecondaryWithDamagedHeader(const char* secondaryPath, const Unreadable& seen);
  void KeepNotACacheFile(const char* secondaryPath, uint16_t openStatus);
  void TellUnreadableKept(const char* kind, const char* path, uint32_t count,
                          const Unreadable& seen, const char* kept, const char* outcome);

  // The match scan's walk over the primary's items (primary_cache_match.cpp): from the
  // first record, passing over what cannot be read, until the visitor takes an item,
  // the records end, a stop mark has been passed, or a read fails.
  enum class WalkEnd { kTaken, kEnd, kStopMark, kFailed };
  template <class Visit>
  WalkEnd WalkItems(Visit&& visit);
  // True when the merge's match index is there to answer (built at its first use).
  bool UseMatchIndex();
  void BuildMatchIndex();

  MergedSecondary merged[kMergedBeforeSync];
  size_t mergedCount = 0;

  char cachePath[BASE_PATH_BUFFER];
  RECFILE recordFile = 0;
  JBQHANDLE queueHandle = 0;
  // The match index of the MergeSecondaries call that is running; null outside one.
  cache_internal::MatchIndex* matchIndex = nullptr;
  // The index of this opening of the primary, owned here: built at the first merge that
  // needs it and kept exact by every item written through this object, so that the
  // merges of one cycle walk the primary once between them. Dropped when the primary is
  // closed (the next opening prunes, and may rebuild, the file).
  cache_internal::MatchIndex* openingIndex = nullptr;
  void DropMatchIndex();
  bool classicMatchScan = false;
  // Items of the current prune that stayed although stored shorter than 422 bytes.
  uint32_t shortItemsSeen = 0;
  // The queue as one prune sees it, while Open scans: the ids of the present jobs (read
  // at the first item that needs them; null where they could not be read) and whether
  // the job table has been checked. Outside a prune, CheckItem asks and checks afresh.
  PruneWayForTests pruneWay = PruneWayForTests::kNormal;
  bool pruning = false;
  bool presentJobsRead = false;
  JBQJobIds* presentJobs = nullptr;
  JobTableTrust jobTableTrust = JobTableTrust::kUnchecked;
  // The opening of the primary whose first merge published the gone agents' temporaries.
  RECFILE temporariesPublishedFor = 0;
};

// --- Rebuilding a cache file ------------------------------------------------------------

// What a survey or a rebuild found in a cache file.
struct CacheFileSurvey {
  uint32_t intactRecords = 0;    // live records that pass every check (kept by a rebuild)
  uint32_t damagedRecords = 0;   // records the library reports as damaged
  uint32_t overlongItems = 0;    // items longer than 422 bytes, which no reader can take
  uint32_t firstBadPosition = 0; // where the first damaged record or over-long item lies
  uint32_t shortItems = 0;       // live items stored shorter than 422 bytes (padded by a rebuild)
  bool NeedsRebuild() const { return damagedRecords != 0 || overlongItems != 0; }
};

// Walks every record of the open file from its first one (any handle).
uint16_t SurveyCacheFile(RECFILE file, CacheFileSurvey* survey);

// Whether a rebuild keeps the original aside: yes where it leaves damage out; no where
// it only drops deleted records or pads short items (nothing of the original is lost).
enum class RebuildKeeping { kKeepOriginal, kReplaceOriginal };

// Rebuilds the cache file at `path`, which *file holds open with the writer's lock
// (RecFileOpen, or RecFileOpenForSalvage): every intact live record (the bad ones of the
// survey left out, deleted ones dropped) is copied, in file order and with its kind and
// attributes, into "REBUILDING-<name>" - the 0xFF01 and 0xFF02 marks as they stand, each
// item stored shorter than 422 bytes padded to 422 with zeros (what every reader reads
// of it); the rebuilt file takes the original's owner, group and mode where the caller
// may give them. Then, with kKeepOriginal, the original is kept aside as
// "KEPT-<name>.<n>" (a second name of the same file, into keptPath; "" otherwise), and
// the rebuilt file takes the path in one rename. On 0, *file is the rebuilt file's
// handle, open for writing, and the original's handle is closed. On any failure nothing
// has changed: *file is still the original, open, and no kept name stays. The survey
// describes the original.
uint16_t RebuildCacheFile(const char* path, RECFILE* file, CacheFileSurvey* survey,
                          char keptPath[BASE_PATH_BUFFER],
                          RebuildKeeping keeping = RebuildKeeping::kKeepOriginal);

// When the launcher rewrites its primary after a prune only to drop deleted records:
// they take more than half of the file and at least kCompactLeastBytes; or the file has
// come near what 32-bit positions address (kCompactNearLimitBytes) with anything
// deleted at all, since an append past the limit is refused.
inline constexpr uint64_t kCompactLeastBytes = 1024 * 1024;
inline constexpr uint64_t kCompactNearLimitBytes = 3ull * 1024 * 1024 * 1024;
bool CacheFileWantsCompaction(uint64_t fileBytes, uint64_t deletedBytes);

// Opens a cache file whose header is damaged for its rebuild (RecFileOpenForSalvage:
// the writer's lock, reading only) when it is a cache file all the same: its first
// record, at the fixed position 174, is intact and of one of the cache's kinds (0x0101,
// 0xFF01, 0xFF02). Records carry their own checks, so a damaged header costs none of
// them. RECFILE_E_BADHEADER (and *file 0) for a file that is no cache file at all; the
// library's status when the file does not open even so (held by another program, ...).
uint16_t OpenCacheFileWithDamagedHeader(const char* path, RECFILE* file);

// --- A torn last record ------------------------------------------------------------------

// A torn last record found when a cache file was opened, and where its bytes were kept.
struct CacheTornTail {
  uint32_t position = 0;
  uint32_t bytes = 0;  // 0: the file had none
  char keptPath[BASE_PATH_BUFFER] = {};
};

// The record-file library reports a torn last record and cuts it only when asked: it
// may be an append that a crash interrupted (nothing acknowledged is lost with it), or a
// complete record damaged later, which may not go unseen. So its bytes are kept first,
// as "KEPT-<name>.<n>" beside the file: a record file of the original's header followed
// by the torn bytes (`distctl dump` shows them as its torn tail), synced; only then is
// the tail cut from the file that `file` holds open for writing. 0 also when there was
// no torn tail (torn->bytes 0). On any failure the tail is not cut (appends through the
// handle stay refused) and no kept file stays.
uint16_t KeepTornTailAside(const char* path, RECFILE file, CacheTornTail* torn);

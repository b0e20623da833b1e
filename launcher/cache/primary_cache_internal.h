// primary_cache_internal.h: what the files of the job cache share and nobody else uses:
// the name comparison of items, the operator's notices about kept files, and the match
// index of one merge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "cacheitem.h"
#include "recfile.h"

namespace cache_internal {

// Compares two item or queue names as lstrcmpA does (case matters), each read from a
// field of 51 bytes: a name that lacks its terminator ends with its field.
bool SameName(const char* a, const char* b);

// "a damaged region of N bytes, <reason>" or "an item longer than 422 bytes".
void DescribeUnreadable(uint16_t status, uint16_t reason, uint32_t bytes, char* out,
                        size_t size);

// Tells once per kept file (cause "kept:<kept path>") what was kept and why.
void TellKept(const char* keptPath, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Tells once per file that it should have been kept aside but could not be.
void TellKeepFailed(const char* path, const char* why);

// The items of the primary that the match scan would meet, for the length of one
// MergeSecondaries call: by job id and identifier, the position, stored length and name
// of each, in file order. It holds exactly the readable live items before the first
// 0xFF02 mark, and follows every write of the merge (an update in place, an update that
// moves the record to the end, an append), so that the first entry whose name passes is
// the item that the scan from position 174 would stop on. Whatever it cannot follow for
// certain (a failed write, a position other than the one foreseen, no memory) makes it
// unusable, and the merge goes on with the scan.
//
// Made to cost little beside the walk itself, in time and in memory (under 100 bytes
// per item, 7 MB for 100,000): the entries lie in one array in the order they were met,
// those of one key chained in file order; an open-addressing table of the keys points
// at each chain's first and last entry; and each distinct name is kept once (a primary
// holds the items of few queues). Nothing is allocated per item.
class MatchIndex {
 public:
  enum class State { kUnbuilt, kLive, kUnusable };

  State state() const { return state_; }

  // Building, during the one walk of the primary: each readable item in file order
  // (storedLength as the read reported it), then how the walk ended: at the end of the
  // records, where the next append goes, or on a stop mark (nothing after it counts).
  // Add puts the item at the end of its key's chain; it returns false when there is no
  // memory (the index is then unusable).
  bool Add(uint32_t position, uint16_t storedLength, const CacheItem& stored);
  void Finish(bool stopMarkSeen, uint32_t end);
  // Frees everything; the index stays unusable.
  void Drop();

  // The first item in file order with the item's job id and identifier whose name is
  // the item's (any name when roaming). Remembered for the write that follows.
  bool Find(const CacheItem& item, bool roaming, uint32_t* position);
  // The remembered item was replaced by `item` through `file` with `status`.
  void Replaced(RECFILE file, const CacheItem& item, uint16_t status);
  // `item` was appended with `itemStatus`, then its mark with `markStatus`.
  void Appended(const CacheItem& item, uint16_t itemStatus, uint16_t markStatus);

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  struct Key {
    uint32_t jobId;
    uint8_t identifier[16];
    bool operator==(const Key&) const = default;
  };
  struct Entry {
    Key key;
    uint32_t position;
    uint32_t next;  // the next entry of the same key in file order, or kNone
    uint32_t name;  // in names_
    uint16_t length;
    bool moved;     // replaced by a record at the end: no longer in the file
  };
  // A name as its field holds it: only the text up to the first zero byte counts.
  struct Name {
    char field[sizeof(CacheItem::name)];
  };
  struct Chain {
    uint32_t first = kNone;  // kNone: a free slot of the table
    uint32_t last = kNone;
  };
  static Key KeyOf(const CacheItem& item);
  static size_t Hash(const Key& key);
  // The slot of the key's chain in the table, or the free slot where it would go.
  size_t SlotOf(const Key& key) const;
  // The index of the item's name in names_, added if it is new.
  uint32_t NameOf(const CacheItem& item);
  // Puts a record written at the end of the file into the index and moves the end on.
  bool AddAtEnd(const CacheItem& item);

  State state_ = State::kUnbuilt;
  std::vector<Entry> entries_;
  std::vector<Chain> table_;  // a power of two in size, at most half full
  size_t keys_ = 0;
  std::vector<Name> names_;
  std::unordered_map<std::string, uint32_t> nameIndex_;
  uint32_t lastName_ = kNone;  // most items follow one of the same name
  bool stopMarkSeen_ = false;
  uint32_t end_ = 0;
  uint32_t found_ = kNone;  // the entry of the last Find
};

}  // namespace cache_internal

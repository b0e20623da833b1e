// primary_cache_match.cpp: finding the item of the primary that an incoming item
// replaces: the scan from the first record, and the index that a merge keeps of the
// primary so that it scans it once instead of once per incoming item.
#include <cstring>
#include <new>

#include "primary_cache.h"
#include "primary_cache_internal.h"
#include "win32.h"

// --- The scan --------------------------------------------------------------------------

// The match scan's walk: from the first record, every record in turn up to and
// including a stop mark; each job item is read with its position and handed to `visit`
// (position, stored length, item; true takes the item and ends the walk), every other
// record is passed over. Whether an item matches is left to `visit`. The index is built
// by this same walk, so that it sees exactly what the scan would see.
template <class Visit>
PrimaryCache::WalkEnd PrimaryCache::WalkItems(Visit&& visit) {
  ++matchScans;
  if (RecFileSetPosition(recordFile, kCacheFirstRecord) != RECFILE_OK) return WalkEnd::kFailed;
  uint16_t kind = 0;
  do {
    // A record that can never be read is passed over rather than ending the scan:
    //    ending it would append a second copy of every item that lies beyond it.
    kind = 0;
    uint16_t attr1 = 0;
    uint32_t attr2 = 0;
    uint16_t status = RecFileReadCmdID(recordFile, &kind, &attr1, &attr2);
    if (status == RECFILE_E_DAMAGED) {
      if (RecFileSkipNext(recordFile) != RECFILE_OK) return WalkEnd::kFailed;
      continue;
    }
    if (status == RECFILE_END) return WalkEnd::kEnd;
    if (status != RECFILE_OK) return WalkEnd::kFailed;
    if (kind == kCacheItemKind) {
      uint32_t position = 0;
      if (RecFileGetPosition(recordFile, &position) != RECFILE_OK) return WalkEnd::kFailed;
      CacheItem stored;
      std::memset(&stored, 0, sizeof stored);
      uint16_t room = kCacheItemSize;
      status = RecFileReadItem(recordFile, &kind, &attr1, &attr2, &room, &stored);
      if (IsUnreadable(status)) {
        if (RecFileSkipNext(recordFile) != RECFILE_OK) return WalkEnd::kFailed;
        continue;
      }
      if (status != RECFILE_OK) return WalkEnd::kFailed;
      if (visit(position, room, stored)) return WalkEnd::kTaken;
    } else {
      if (RecFileSkipNext(recordFile) != RECFILE_OK) return WalkEnd::kFailed;
    }
  } while (kind != kStopMarkKind);
  return WalkEnd::kStopMark;
}

bool PrimaryCache::FindMatchingItem(const CacheItem& item, QueueState* state) {
  const bool roaming = (state->cacheFlags & 1u) != 0;
  // In a merge the index answers what the scan below would answer.
  if (UseMatchIndex()) {
    uint32_t position = 0;
    if (!matchIndex->Find(item, roaming, &position)) return false;
    RecFileSetPosition(recordFile, position);
    return true;
  }
  // The scan. Every failure of it counts as no match.
  uint32_t matched = 0;
  const WalkEnd end = WalkItems([&](uint32_t position, uint16_t, const CacheItem& stored) {
    // The same job and identifier, in the same queue unless items roam.
    const uint32_t storedJob = stored.jobId;
    const uint32_t itemJob = item.jobId;
    const bool matches =
        (roaming || cache_internal::SameName(stored.name, item.name)) && storedJob == itemJob &&
        std::memcmp(stored.identifier, item.identifier, sizeof item.identifier) == 0;
    if (matches) matched = position;
    return matches;
  });
  if (end != WalkEnd::kTaken) return false;
  // The match is left as the current record, for the update that follows.
  RecFileSetPosition(recordFile, matched);
  return true;
}

// --- The index of one merge --------------------------------------------------------------

bool PrimaryCache::UseMatchIndex() {
  if (matchIndex == nullptr) return false;
  if (matchIndex->state() == cache_internal::MatchIndex::State::kUnbuilt) BuildMatchIndex();
  return matchIndex->state() == cache_internal::MatchIndex::State::kLive;
}

void PrimaryCache::DropMatchIndex() {
  delete openingIndex;
  openingIndex = nullptr;
  matchIndex = nullptr;
}

// One walk over the whole primary. A walk that fails leaves no index: the merge then
// scans for every item, as the scan itself decides what such a failure means.
void PrimaryCache::BuildMatchIndex() {
  bool added = true;
  const WalkEnd end = WalkItems([&](uint32_t position, uint16_t length, const CacheItem& stored) {
    added = matchIndex->Add(position, length, stored);
    return !added;
  });
  uint32_t endPosition = 0;
  if (end == WalkEnd::kStopMark)
    matchIndex->Finish(true, 0);
  else if (end == WalkEnd::kEnd && RecFileGetPosition(recordFile, &endPosition) == RECFILE_OK)
    matchIndex->Finish(false, endPosition);
  else
    matchIndex->Drop();
}

namespace cache_internal {

MatchIndex::Key MatchIndex::KeyOf(const CacheItem& item) {
  Key key;
  key.jobId = item.jobId;
  std::memcpy(key.identifier, item.identifier, sizeof key.identifier);
  return key;
}

size_t MatchIndex::Hash(const Key& key) {
  uint64_t low = 0, high = 0;
  std::memcpy(&low, key.identifier, 8);
  std::memcpy(&high, key.identifier + 8, 8);
  uint64_t hash = (low ^ (uint64_t(key.jobId) << 32 | key.jobId)) * 0x9E3779B97F4A7C15ull;
  hash = (hash ^ (hash >> 29) ^ high) * 0xBF58476D1CE4E5B9ull;
  return size_t(hash ^ (hash >> 32));
}

size_t MatchIndex::SlotOf(const Key& key) const {
  const size_t mask = table_.size() - 1;
  for (size_t slot = Hash(key) & mask;; slot = (slot + 1) & mask) {
    const Chain& chain = table_[slot];
    if (chain.first == kNone || entries_[chain.first].key == key) return slot;
  }
}

uint32_t MatchIndex::NameOf(const CacheItem& item) {
  if (lastName_ != kNone && std::strncmp(names_[lastName_].field, item.name, sizeof item.name) == 0)
    return lastName_;
  const void* zero = std::memchr(item.name, 0, sizeof item.name);
  const size_t length =
      zero != nullptr ? size_t(static_cast<const char*>(zero) - item.name) : sizeof item.name;
  const std::string text(item.name, length);
  const auto [it, added] = nameIndex_.try_emplace(text, uint32_t(names_.size()));
  if (added) {
    Name name;
    std::memcpy(name.field, item.name, sizeof name.field);
    names_.push_back(name);
  }
  lastName_ = it->second;
  return lastName_;
}

bool MatchIndex::Add(uint32_t position, uint16_t length, const CacheItem& item) {
  if (entries_.size() >= kNone) {
    Drop();
    return false;
  }
  try {
    // Keep the table at most half full: then every probe ends on a free slot soon.
    if (2 * (keys_ + 1) > table_.size()) {
      std::vector<Chain> old(table_.empty() ? 1024 : 2 * table_.size());
      old.swap(table_);
      for (const Chain& chain : old)
        if (chain.first != kNone) table_[SlotOf(entries_[chain.first].key)] = chain;
    }
    Entry entry;
    entry.key = KeyOf(item);
    entry.position = position;
    entry.next = kNone;
    entry.name = NameOf(item);
    entry.length = length;
    entry.moved = false;
    const uint32_t index = uint32_t(entries_.size());
    entries_.push_back(entry);
    Chain& chain = table_[SlotOf(entry.key)];
    if (chain.first == kNone) {
      chain.first = index;
      ++keys_;
    } else {
      entries_[chain.last].next = index;
    }
    chain.last = index;
  } catch (const std::bad_alloc&) {
    Drop();
    return false;
  }
  return true;
}

void MatchIndex::Finish(bool stopMarkSeen, uint32_t end) {
  stopMarkSeen_ = stopMarkSeen;
  end_ = end;
  state_ = State::kLive;
}

void MatchIndex::Drop() {
  state_ = State::kUnusable;
  found_ = kNone;
  std::vector<Entry>().swap(entries_);
  std::vector<Chain>().swap(table_);
  keys_ = 0;
  std::vector<Name>().swap(names_);
  std::unordered_map<std::string, uint32_t>().swap(nameIndex_);
  lastName_ = kNone;
}

bool MatchIndex::Find(const CacheItem& item, bool roaming, uint32_t* position) {
  found_ = kNone;
  if (table_.empty()) return false;
  for (uint32_t index = table_[SlotOf(KeyOf(item))].first; index != kNone;
       index = entries_[index].next) {
    const Entry& entry = entries_[index];
    if (!entry.moved && (roaming || SameName(names_[entry.name].field, item.name))) {
      found_ = index;
      *position = entry.position;
      return true;
    }
  }
  return false;
}

void MatchIndex::Replaced(RECFILE file, const CacheItem& item, uint16_t status) {
  if (state_ != State::kLive) return;
  if (found_ == kNone || status != RECFILE_OK) {
    Drop();
    return;
  }
  Entry& entry = entries_[found_];
  found_ = kNone;
  // The stored length was the one written: the record was rewritten where it is. Its
  // job id and identifier are the same; with roaming its name may not be.
  if (entry.length == kCacheItemSize) {
    try {
      entry.name = NameOf(item);
    } catch (const std::bad_alloc&) {
      Drop();
    }
    return;
  }
  // Another length: the library deleted the record and wrote the new one after the last
  // record, where the position now stands. Past a stop mark no scan meets it again.
  entry.moved = true;
  if (stopMarkSeen_) return;
  uint32_t position = 0;
  if (RecFileGetPosition(file, &position) != RECFILE_OK || position != end_) {
    Drop();
    return;
  }
  AddAtEnd(item);
}

void MatchIndex::Appended(const CacheItem& item, uint16_t itemStatus, uint16_t markStatus) {
  if (state_ != State::kLive) return;
  found_ = kNone;
  // After a failed write what the file holds is not known for certain.
  if (itemStatus != RECFILE_OK || markStatus != RECFILE_OK) {
    Drop();
    return;
  }
  if (stopMarkSeen_) return;
  if (AddAtEnd(item)) end_ += kRecFileRecordHeaderSize;  // the mark, without data
}

bool MatchIndex::AddAtEnd(const CacheItem& item) {
  if (!Add(end_, kCacheItemSize, item)) return false;
  end_ += kRecFileRecordHeaderSize + kCacheItemSize;
  return true;
}

}  // namespace cache_internal

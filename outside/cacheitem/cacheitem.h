// cacheitem.h: the job item of the cache files ("DISTDATA.*"), shared by the launcher,
// the server agent and the operator tool: the 422-byte CacheItem stored byte for byte as
// a record of kind 0x0101, the record kinds, the type tag, the first record position
// and the file names of the cache. Nothing here reads or writes a file.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "recfile.h"
#include "util.h"

inline constexpr uint16_t kCacheItemKind = 0x0101;  // one CacheItem, 422 bytes
inline constexpr uint16_t kItemMarkKind = 0xFF01;   // no data; follows every appended item
inline constexpr uint16_t kStopMarkKind = 0xFF02;   // readers pass over it, then stop
inline constexpr uint32_t kCacheFirstRecord = kRecFileFirstPosition;  // where every reader starts again
inline constexpr const char kCacheTypeTag[] = "DLC";

// The primary cache file of the local data directory, and the pattern that every
// cache file there matches (the primary and the secondaries that agents publish).
inline constexpr const char kPrimaryCacheName[] = "DISTDATA.DAT";
inline constexpr const char kCacheFilePattern[] = "DISTDATA.*";

#pragma pack(push, 1)
struct CacheItem {
  char name[51];            // queue name, at most 50 characters and a zero byte
  uint32_t jobId;           // little-endian on disk, as on every supported machine
  uint8_t reserved1[282];   // copied unchanged
  ::DateRec date;           // the time stamp, in the utility library's convention
  ::TimeRec time;
  uint8_t reserved2[55];    // copied unchanged
  uint8_t identifier[16];   // compared byte for byte when items are matched
  uint8_t reserved3[8];     // copied unchanged
};
#pragma pack(pop)

inline constexpr uint16_t kCacheItemSize = 422;

static_assert(offsetof(CacheItem, name) == 0);
static_assert(offsetof(CacheItem, jobId) == 51);
static_assert(offsetof(CacheItem, reserved1) == 55);
static_assert(offsetof(CacheItem, date) == 337);
static_assert(offsetof(CacheItem, time) == 340);
static_assert(offsetof(CacheItem, reserved2) == 343);
static_assert(offsetof(CacheItem, identifier) == 398);
static_assert(offsetof(CacheItem, reserved3) == 414);
static_assert(sizeof(CacheItem) == kCacheItemSize);
static_assert(alignof(CacheItem) == 1);
// The item is stored as it lies in memory; its numbers are little-endian.
static_assert(std::endian::native == std::endian::little);

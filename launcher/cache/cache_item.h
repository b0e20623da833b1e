// The job item of the cache files ("DISTDATA.*"): the 422-byte CacheItem stored byte for
// byte as a record of kind 0x0101, the record kinds, the type tag and the first record
// position. Nothing here reads or writes a file.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

inline constexpr uint16_t kCacheItemKind = 0x0101;  // one CacheItem, 422 bytes
inline constexpr uint16_t kItemMarkKind = 0xFF01;   // no data; follows every appended item
inline constexpr uint16_t kStopMarkKind = 0xFF02;   // readers pass over it, then stop
inline constexpr uint32_t kCacheFirstRecord = 174;  // where every reader starts again
inline constexpr const char kCacheTypeTag[] = "DLC";

#pragma pack(push, 1)
struct CacheItem {
  // The item's time stamp, in the convention of the utility library's DateValue and
  // TimeValue: month, day, year byte (years since 1900); hour, minute, second.
  struct DateRec {
    uint8_t month;
    uint8_t day;
    uint8_t year;
  };
  struct TimeRec {
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
  };

  char name[51];            // queue name, at most 50 characters and a zero byte
  uint32_t jobId;           // little-endian on disk, as on every supported machine
  uint8_t reserved1[282];   // copied unchanged
  DateRec date;
  TimeRec time;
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
static_assert(sizeof(CacheItem::DateRec) == 3 && sizeof(CacheItem::TimeRec) == 3);
static_assert(alignof(CacheItem) == 1);
// The item is stored as it lies in memory; its numbers are little-endian.
static_assert(std::endian::native == std::endian::little);

// The record layout at the byte level, shared by the storage engine (record_file.cpp)
// and the damage search (resync.cpp): field offsets, little-endian access, the sanity
// test of a record header and the full read of a stretch of the file. Private to the
// library; the format itself is described in recfile.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "file_layer.h"
#include "recfile.h"

namespace recfile {

inline constexpr uint8_t kRecordMark = 'R';
inline constexpr uint8_t kDeletedFlag = 0x01;
inline constexpr uint32_t kRecHdr = kRecFileRecordHeaderSize;
inline constexpr uint32_t kRecLengthOffset = 10;
inline constexpr uint32_t kRecCrcOffset = 12;
inline constexpr uint32_t kLongestRecord = kRecHdr + 0xFFFF;

[[gnu::always_inline]] inline uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
[[gnu::always_inline]] inline uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Record mark and flags possible: what the rest of a header can be read by. (The
// small helpers are inlined even in unoptimised builds: the damage search calls them
// for every record header it meets.)
[[gnu::always_inline]] inline bool SaneHeader(const uint8_t* b) {
  return b[0] == kRecordMark && (b[1] & ~kDeletedFlag) == 0;
}

// Reads up to n bytes at offset, retrying interrupted and partial reads; *got is less
// than n only at the end of the file. False when a read fails.
bool ReadAll(FileHandle fd, uint8_t* buf, size_t n, uint64_t offset, size_t* got);

}  // namespace recfile

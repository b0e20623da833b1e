// CRC-32C (Castagnoli) of the record-file library: the checksum of the file header and
// of every record. Private to the library; not part of recfile.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace recfile {

// Extends `crc` (0 for a fresh sum) over `n` bytes. Uses the SSE4.2 instruction when
// the processor has it, else a slicing-by-8 table; both give the same values.
uint32_t Crc32cExtend(uint32_t crc, const void* data, size_t n);

// The table version alone, so that tests can hold the two against each other.
uint32_t Crc32cExtendPortable(uint32_t crc, const void* data, size_t n);

inline uint32_t Crc32c(const void* data, size_t n) { return Crc32cExtend(0, data, n); }

}  // namespace recfile

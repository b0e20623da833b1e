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

// --- Checksums of any stretch of a buffer in constant time ----------------------------
// The checksum register (the sum before its final inversion, and without the initial
// one) is linear over GF(2): feeding bytes B after bytes A gives
// Crc32cZeros(reg(A), |B|) ^ reg(B), where reg(B) starts from 0. So from the registers
// of every prefix of a buffer, the register of any stretch [a, b) of it is
// prefix[b] ^ Crc32cZeros(prefix[a], b - a): the damage search checks the checksum of
// every record it meets in constant time, however long the record claims to be.

// The register `reg` followed by n zero bytes (reg times x^(8n) modulo the
// polynomial), for n up to kCrc32cMaxZeros, with the table of powers and the multiply
// chosen once, since a search does this for every record it meets.
inline constexpr uint32_t kCrc32cMaxZeros = 65535 + 16;
class Crc32cShifter {
 public:
  Crc32cShifter();
  [[gnu::always_inline]] uint32_t Zeros(uint32_t reg, uint32_t n) const {
    return multiply_(reg, powers_[n]);
  }

 private:
  const uint32_t* powers_;
  uint32_t (*multiply_)(uint32_t, uint32_t);
};

// The register after feeding n bytes to `reg`: Crc32cExtend without the inversions and
// without the set-up that pays off only for long inputs (a record header, say).
uint32_t Crc32cRegister(uint32_t reg, const void* data, size_t n);

// out[i] = the register after feeding data[0..i] to `reg`, for i < n.
void Crc32cRegisters(uint32_t reg, const void* data, size_t n, uint32_t* out);

// The product of two registers modulo the polynomial (the carry-less multiply
// instruction where the processor has it), and the portable version alone, so that tests
// can hold the two against each other and against feeding zero bytes.
uint32_t Crc32cMultiply(uint32_t a, uint32_t b);
uint32_t Crc32cMultiplyPortable(uint32_t a, uint32_t b);

}  // namespace recfile

// CRC-32C (polynomial 0x1EDC6F41, reflected 0x82F63B78), as used by iSCSI and ext4:
// a portable slicing-by-8 version and, on x86-64, the SSE4.2 crc32 instruction.
#include "crc32c.h"

#include <array>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace recfile {
namespace {

constexpr uint32_t kPoly = 0x82F63B78u;
constexpr uint32_t kOne = 0x80000000u;  // the polynomial 1: bit 31 is the coefficient of x^0

using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables MakeTables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i)
    for (size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  return t;
}

constexpr Tables kTables = MakeTables();

[[gnu::always_inline]] inline uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

#if defined(__x86_64__)
// The crc32 instruction takes three cycles but can start one every cycle, so long inputs
// run as three interleaved streams of kStripe bytes, joined by shifting the first two
// sums over the bytes that follow them (the register is linear over GF(2): a table per
// byte of the 32-bit sum gives the shift over a fixed number of zero bytes).
constexpr size_t kStripe = 128;

using ShiftTable = std::array<std::array<uint32_t, 256>, 4>;

uint32_t ZeroBytes(uint32_t c, size_t n) {
  while (n--) c = (c >> 8) ^ kTables[0][c & 0xFF];
  return c;
}

ShiftTable MakeShift(size_t n) {
  ShiftTable t{};
  for (int k = 0; k < 4; ++k)
    for (uint32_t b = 0; b < 256; ++b) t[size_t(k)][b] = ZeroBytes(b << (8 * k), n);
  return t;
}

uint32_t Shift(const ShiftTable& t, uint32_t c) {
  return t[0][c & 0xFF] ^ t[1][(c >> 8) & 0xFF] ^ t[2][(c >> 16) & 0xFF] ^ t[3][c >> 24];
}

__attribute__((target("sse4.2"))) uint32_t ExtendHardware(uint32_t crc, const uint8_t* p,
                                                           size_t n) {
  static const ShiftTable shiftOne = MakeShift(kStripe);
  static const ShiftTable shiftTwo = MakeShift(2 * kStripe);
  uint64_t c = ~crc;
  while (n >= 3 * kStripe) {
    uint64_t c1 = 0, c2 = 0;
    for (size_t i = 0; i < kStripe; i += 8) {
      uint64_t w0, w1, w2;
      std::memcpy(&w0, p + i, 8);
      std::memcpy(&w1, p + kStripe + i, 8);
      std::memcpy(&w2, p + 2 * kStripe + i, 8);
      c = __builtin_ia32_crc32di(c, w0);
      c1 = __builtin_ia32_crc32di(c1, w1);
      c2 = __builtin_ia32_crc32di(c2, w2);
    }
    c = Shift(shiftTwo, uint32_t(c)) ^ Shift(shiftOne, uint32_t(c1)) ^ uint32_t(c2);
    p += 3 * kStripe;
    n -= 3 * kStripe;
  }
  while (n >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    c = __builtin_ia32_crc32di(c, word);
    p += 8;
    n -= 8;
  }
  // At most seven bytes are left: one step each of four, two and one byte.
  uint32_t c32 = static_cast<uint32_t>(c);
  if (n & 4) {
    uint32_t word;
    std::memcpy(&word, p, 4);
    c32 = __builtin_ia32_crc32si(c32, word);
    p += 4;
  }
  if (n & 2) {
    uint16_t half;
    std::memcpy(&half, p, 2);
    c32 = __builtin_ia32_crc32hi(c32, half);
    p += 2;
  }
  if (n & 1) c32 = __builtin_ia32_crc32qi(c32, *p);
  return ~c32;
}

bool HaveHardware() {
  static const bool have = __builtin_cpu_supports("sse4.2");
  return have;
}

__attribute__((target("sse4.2"))) uint32_t RegisterHardware(uint32_t c, const uint8_t* p,
                                                            size_t n) {
  for (; n >= 4; p += 4, n -= 4) c = __builtin_ia32_crc32si(c, LoadLe32(p));
  for (; n > 0; ++p, --n) c = __builtin_ia32_crc32qi(c, *p);
  return c;
}

__attribute__((target("sse4.2"))) void RegistersHardware(uint32_t c, const uint8_t* p,
                                                         size_t n, uint32_t* out) {
  for (size_t i = 0; i < n; ++i) out[i] = c = __builtin_ia32_crc32qi(c, p[i]);
}

// The 63-bit carry-less product, shifted up by one, holds x^63 .. x^0 from bit 0 to bit
// 63: its upper half is already reduced, and its lower half is x^32 times a register,
// which is what the crc32 instruction computes from a register of 0.
__attribute__((target("pclmul,sse4.2"))) uint32_t MultiplyHardware(uint32_t a, uint32_t b) {
  const __m128i product = _mm_clmulepi64_si128(_mm_cvtsi32_si128(int(a)),
                                               _mm_cvtsi32_si128(int(b)), 0x00);
  const uint64_t shifted = uint64_t(_mm_cvtsi128_si64(product)) << 1;
  return uint32_t(shifted >> 32) ^ _mm_crc32_u32(0, uint32_t(shifted));
}

bool HaveMultiplyHardware() {
  static const bool have = __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("pclmul");
  return have;
}
#endif

// x^(8n) for every n up to kCrc32cMaxZeros: built at the first damage search of the
// process (256 KiB), since the search multiplies by one of them per record it meets.
const uint32_t* ZeroPowers() {
  static const std::vector<uint32_t> powers = [] {
    std::vector<uint32_t> t(size_t(kCrc32cMaxZeros) + 1);
    uint32_t c = kOne;
    for (uint32_t& e : t) {
      e = c;
      c = (c >> 8) ^ kTables[0][c & 0xFF];
    }
    return t;
  }();
  return powers.data();
}

}  // namespace

uint32_t Crc32cExtendPortable(uint32_t crc, const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t c = ~crc;
  while (n >= 8) {
    const uint32_t lo = LoadLe32(p) ^ c;
    const uint32_t hi = LoadLe32(p + 4);
    c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
        kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
        kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n--) c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xFF];
  return ~c;
}

uint32_t Crc32cMultiplyPortable(uint32_t a, uint32_t b) {
  // Bit 31 - i of a is the coefficient of x^i; b steps through b * x^i.
  uint32_t product = 0;
  for (int i = 0; i < 32; ++i) {
    product ^= b & (0u - ((a >> (31 - i)) & 1u));
    b = (b >> 1) ^ (kPoly & (0u - (b & 1u)));
  }
  return product;
}

uint32_t Crc32cMultiply(uint32_t a, uint32_t b) {
#if defined(__x86_64__)
  if (HaveMultiplyHardware()) return MultiplyHardware(a, b);
#endif
  return Crc32cMultiplyPortable(a, b);
}

Crc32cShifter::Crc32cShifter() : powers_(ZeroPowers()), multiply_(Crc32cMultiplyPortable) {
#if defined(__x86_64__)
  if (HaveMultiplyHardware()) multiply_ = MultiplyHardware;
#endif
}

uint32_t Crc32cRegister(uint32_t reg, const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
#if defined(__x86_64__)
  if (HaveHardware()) return RegisterHardware(reg, p, n);
#endif
  for (; n > 0; ++p, --n) reg = (reg >> 8) ^ kTables[0][(reg ^ *p) & 0xFF];
  return reg;
}

void Crc32cRegisters(uint32_t reg, const void* data, size_t n, uint32_t* out) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
#if defined(__x86_64__)
  if (HaveHardware()) return RegistersHardware(reg, p, n, out);
#endif
  for (size_t i = 0; i < n; ++i) out[i] = reg = (reg >> 8) ^ kTables[0][(reg ^ p[i]) & 0xFF];
}

uint32_t Crc32cExtend(uint32_t crc, const void* data, size_t n) {
#if defined(__x86_64__)
  if (HaveHardware()) return ExtendHardware(crc, static_cast<const uint8_t*>(data), n);
#endif
  return Crc32cExtendPortable(crc, data, n);
}

}  // namespace recfile

// fnv128.h: FNV-1a with 128 bits, which names a job's cache item (MakeItemIdentifier),
// on a 128-bit number kept in two 64-bit halves: the 32-bit build has no 128-bit
// integer type, and both builds compute the same value this way.
#pragma once

#include <cstddef>
#include <cstdint>

namespace jbagent {

// A 128-bit number; Multiply is modulo 2^128.
struct Uint128 {
  uint64_t high, low;
};

// The upper 64 bits of the 128-bit product of a and b, from four 32-bit products.
constexpr uint64_t MultiplyHigh(uint64_t a, uint64_t b) {
  const uint64_t aLow = a & 0xFFFFFFFFu, aHigh = a >> 32, bLow = b & 0xFFFFFFFFu, bHigh = b >> 32;
  const uint64_t lowLow = aLow * bLow, highLow = aHigh * bLow, lowHigh = aLow * bHigh;
  // At most 2^64 - 1: (2^32 - 1)^2 plus two numbers below 2^32.
  const uint64_t middle = (lowLow >> 32) + (highLow & 0xFFFFFFFFu) + lowHigh;
  return aHigh * bHigh + (highLow >> 32) + (middle >> 32);
}

constexpr Uint128 Multiply(Uint128 a, Uint128 b) {
  return {MultiplyHigh(a.low, b.low) + a.high * b.low + a.low * b.high, a.low * b.low};
}

constexpr Uint128 kFnvOffset = {0x6c62272e07bb0142ull, 0x62b821756295c58dull};
constexpr Uint128 kFnvPrime = {0x0000000001000000ull, 0x000000000000013Bull};

inline Uint128 Fnv1a(Uint128 hash, const void* data, size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < length; ++i) {
    hash.low ^= bytes[i];
    hash = Multiply(hash, kFnvPrime);
  }
  return hash;
}

}  // namespace jbagent

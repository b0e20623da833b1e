// primary_cache_internal.h: what the files of the job cache share and nobody else uses:
// the name comparison of items and the operator's notices about kept files.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace cache_internal

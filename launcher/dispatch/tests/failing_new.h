// failing_new.h: a seam for the allocations the launcher makes with new (std::nothrow):
// the test program replaces the global operator new and delete, and a test can make
// the next nothrow allocation of one size fail.
#pragma once

#include <cstddef>

namespace failing_new {

// The next nothrow allocation (single object or array) of exactly `size` bytes gives
// null; every other allocation goes on as usual. Cleared once it has struck.
void FailNextNothrow(size_t size);
// True while an armed failure has not struck yet.
bool Armed();

}  // namespace failing_new

// dispatch_internal.h: what the files of the dispatch share and nobody else needs.
#pragma once

#include <cstdint>

// ShowResourceMessage's flag for an error box; every message of the dispatch is one.
inline constexpr uint16_t kErrorMessageFlag = 1;

// How long the shell's 30-second poll tick really is: what SetTimer makes of it (on
// Linux a test's timer divisor shortens it).
uint32_t PollTickMilliseconds();

// dispatch_internal.h: what the files of the dispatch share and nobody else needs.
#pragma once

#include <cstdint>

// ShowResourceMessage's flag for an error box; every message of the dispatch is one.
inline constexpr uint16_t kErrorMessageFlag = 1;

// secondary_internal.h: the platform call of the secondary files' code
// (secondary_linux.cpp, secondary_win32.cpp). Not part of the library's interface.
#pragma once

#include <stdint.h>

#include <string>

namespace secondary_platform {

// The size of the file path names; false when it cannot be asked.
bool FileSize(const std::string& path, uint64_t* size);

}  // namespace secondary_platform

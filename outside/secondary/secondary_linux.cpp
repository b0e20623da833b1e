// secondary_linux.cpp: the size of a file on POSIX.
#include <sys/stat.h>

#include "secondary_internal.h"

namespace secondary_platform {

bool FileSize(const std::string& path, uint64_t* size) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

}  // namespace secondary_platform

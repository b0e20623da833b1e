// files_linux.cpp: the directory and file calls of files.cpp on POSIX.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files_internal.h"

namespace base_files {

bool IsDirectory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeOne(const std::string& path) {
  if (mkdir(path.c_str(), 0777) == 0) return true;
  return errno == EEXIST && IsDirectory(path.c_str());
}

bool RemoveFile(const char* path) { return unlink(path) == 0; }

}  // namespace base_files

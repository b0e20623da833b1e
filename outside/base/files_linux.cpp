// files.cpp: directory creation (MakeDirectoryPath) and file removal (FileRemove).
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base.h"

namespace {

bool IsDirectory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes one directory; an existing directory (also one that another process has just
// made) counts as made.
bool MakeOne(const std::string& path) {
  if (mkdir(path.c_str(), 0777) == 0) return true;
  return errno == EEXIST && IsDirectory(path.c_str());
}

}  // namespace

extern "C" uint16_t MakeDirectoryPath(const char* path) {
  if (path == nullptr) return BASE_FAILED;
  if (*path == '\0') return BASE_OK;  // the current directory
  if (IsDirectory(path)) return BASE_OK;
  std::string whole(path);
  // Each prefix that ends before a separator is a directory of the chain, parents
  // first; the separator never occurs as a trail byte, so a byte search is exact.
  for (size_t i = 1; i < whole.size(); ++i) {
    if (whole[i] != BASE_PATH_SEPARATOR || whole[i - 1] == BASE_PATH_SEPARATOR) continue;
    if (!MakeOne(whole.substr(0, i))) return BASE_FAILED;
  }
  return MakeOne(whole) ? BASE_OK : BASE_FAILED;
}

extern "C" uint16_t FileRemove(const char* path) {
  if (path == nullptr || *path == '\0') return BASE_FAILED;
  return unlink(path) == 0 ? BASE_OK : BASE_FAILED;
}

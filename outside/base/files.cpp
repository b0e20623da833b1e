// files.cpp: directory creation (MakeDirectoryPath) and file removal (FileRemove); the
// calls to the platform are in files_linux.cpp and files_win32.cpp.
#include <string>

#include "base.h"
#include "files_internal.h"

using base_files::IsDirectory;
using base_files::MakeOne;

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
  return base_files::RemoveFile(path) ? BASE_OK : BASE_FAILED;
}

// files_win32.cpp: the directory and file calls of files.cpp on Windows.
#include "files_internal.h"
#include "win32.h"

namespace base_files {

namespace {

bool IsSlash(char c) { return c == '\\' || c == '/'; }

// "\\server" or "\\server\share": the root of a share, which cannot be made; whether it
// is there shows with the first directory below it.
bool IsShareRoot(const std::string& path) {
  if (path.size() < 3 || !IsSlash(path[0]) || !IsSlash(path[1])) return false;
  size_t separators = 0;
  for (size_t i = 2; i < path.size(); ++i) separators += IsSlash(path[i]) ? 1 : 0;
  return separators <= 1 && !IsSlash(path.back());
}

}  // namespace

bool IsDirectory(const char* path) {
  const DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool MakeOne(const std::string& path) {
  if (IsShareRoot(path)) return true;
  if (CreateDirectoryA(path.c_str(), nullptr)) return true;
  // A drive ("C:") or an existing directory is refused with one of these.
  const DWORD error = GetLastError();
  return (error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) && IsDirectory(path.c_str());
}

// DeleteFileA refuses a directory, as unlink does.
bool RemoveFile(const char* path) { return DeleteFileA(path) != 0; }

}  // namespace base_files

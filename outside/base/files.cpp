// files.cpp: directory creation (MakeDirectoryPath) and file removal (FileRemove); the
// calls to the platform are in files_linux.cpp and files_win32.cpp.
#include <string>

#include "base.h"
#include "files_internal.h"
#include "text_internal.h"

using base_files::IsDirectory;
using base_files::MakeOne;

extern "C" uint16_t MakeDirectoryPath(const char* path) {
  if (path == nullptr) return BASE_FAILED;
  if (*path == '\0') return BASE_OK;  // the current directory
  if (IsDirectory(path)) return BASE_OK;
  std::string whole(path);
  // Each prefix that ends before a separator (the platform's, or '/', which Windows
  // reads as one too) is a directory of the chain, parents first. The path is read
  // character by character: under a double-byte code page a trail byte can have the
  // value of '\\', and is no separator then.
  const base_text::CodePage cp = base_text::CurrentCodePage();
  const auto* bytes = reinterpret_cast<const unsigned char*>(whole.c_str());
  bool afterSeparator = false;
  for (size_t i = 0; i < whole.size();) {
    const base_text::Char c = base_text::CharAt(cp, bytes + i, whole.size() - i);
    const bool separator = c.length == 1 && (bytes[i] == BASE_PATH_SEPARATOR || bytes[i] == '/');
    if (separator && i > 0 && !afterSeparator && !MakeOne(whole.substr(0, i))) return BASE_FAILED;
    afterSeparator = separator;
    i += c.length;
  }
  return MakeOne(whole) ? BASE_OK : BASE_FAILED;
}

extern "C" uint16_t FileRemove(const char* path) {
  if (path == nullptr || *path == '\0') return BASE_FAILED;
  return base_files::RemoveFile(path) ? BASE_OK : BASE_FAILED;
}

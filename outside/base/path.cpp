// path.cpp: the path operations on 261-byte path buffers (PathDirectory, PathAppend,
// PathStripFile): directory parts, appending a name, and the cut at 260 bytes on a
// character boundary.
#include <string.h>

#include <string>

#include "base.h"
#include "text_internal.h"

namespace {

constexpr size_t kMaxPathBytes = BASE_PATH_BUFFER - 1;  // 260
constexpr char kSep = BASE_PATH_SEPARATOR;

// Writes text[0..length) into a path buffer, cut at a character boundary so that byte
// 260 is the furthest written. dest may overlap text.
uint16_t StoreBounded(char* dest, const char* text, size_t length) {
  uint16_t status = BASE_OK;
  if (length > kMaxPathBytes) {
    length = base_text::BoundaryPrefix(base_text::CurrentCodePage(), text, length, kMaxPathBytes);
    status = BASE_TRUNCATED;
  }
  memmove(dest, text, length);
  dest[length] = '\0';
  return status;
}

// Length of the directory part of text[0..length): before the last separator, with
// trailing separators dropped, but the root kept as "/". 0 when there is no separator.
size_t DirectoryLength(const char* text, size_t length) {
  ptrdiff_t sep = base_text::LastSeparator(base_text::CurrentCodePage(), text, length, kSep);
  if (sep < 0) return 0;
  size_t end = static_cast<size_t>(sep);
  while (end > 0 && text[end - 1] == kSep) --end;  // a separator is never a trail byte
  return end == 0 ? 1 : end;                       // only separators before: the root
}

// Length of text without its trailing separators.
size_t WithoutTrailingSeparators(const char* text, size_t length) {
  while (length > 0 && text[length - 1] == kSep) --length;
  return length;
}

}  // namespace

extern "C" uint16_t PathDirectory(char* dest, const char* path) {
  if (dest == nullptr) return BASE_FAILED;
  if (path == nullptr) {
    dest[0] = '\0';
    return BASE_FAILED;
  }
  size_t length = strlen(path);
  return StoreBounded(dest, path, DirectoryLength(path, length));
}

extern "C" uint16_t PathStripFile(char* path) { return PathDirectory(path, path); }

extern "C" uint16_t PathAppend(char* path, const char* name) {
  if (path == nullptr) return BASE_FAILED;
  if (name == nullptr) return BASE_FAILED;  // the path is left as it was
  // The buffer is a path buffer: read no further than it reaches.
  size_t length = strnlen(path, BASE_PATH_BUFFER);
  std::string joined(path, length);
  if (joined.empty()) {
    joined = name;
  } else {
    size_t kept = WithoutTrailingSeparators(joined.data(), joined.size());
    joined.resize(kept);
    while (*name == kSep) ++name;
    joined += kSep;
    joined += name;
  }
  return StoreBounded(path, joined.data(), joined.size());
}

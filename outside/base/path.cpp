// path.cpp: the path operations on 261-byte path buffers (PathDirectory, PathAppend,
// PathStripFile, PathNameOffset): directory parts, appending a name, and the cut at 260
// bytes on a character boundary, under the path rules of path_internal.h.
#include <string.h>

#include <string>

#include "base.h"
#include "path_internal.h"
#include "text_internal.h"

namespace base_path {
namespace {

constexpr size_t kMaxPathBytes = BASE_PATH_BUFFER - 1;  // 260

bool IsSeparator(PathStyle style, unsigned char c) {
  return c == '/' || (style == PathStyle::kWindows && c == '\\');
}

bool IsAsciiLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "C:" at the start: 2, else 0.
size_t DriveLength(PathStyle style, const char* text, size_t length) {
  if (style != PathStyle::kWindows || length < 2) return 0;
  return IsAsciiLetter(static_cast<unsigned char>(text[0])) && text[1] == ':' ? 2 : 0;
}

// Where a path's character walk stands: the byte offsets of its separators are those
// of characters of one byte, never trail bytes.
struct Walk {
  ptrdiff_t lastSeparator = -1;  // offset of the last separator before `limit`
  size_t endOfLastName = 0;      // end of the last character before it that is no separator
};

// Walks text[0..length) character by character up to `limit` (a character boundary).
Walk WalkTo(PathStyle style, const base_text::CodePage& cp, const char* text, size_t length, size_t limit) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  Walk walk;
  size_t endOfName = 0;  // end of the last non-separator character seen so far
  size_t i = 0;
  while (i < limit && i < length && bytes[i] != 0) {
    base_text::Char c = base_text::CharAt(cp, bytes + i, length - i);
    if (c.length == 1 && IsSeparator(style, bytes[i])) {
      walk.lastSeparator = static_cast<ptrdiff_t>(i);
      walk.endOfLastName = endOfName;
    } else {
      endOfName = i + c.length;
    }
    i += c.length;
  }
  return walk;
}

// The end of the first run of non-separator characters from `from` on.
size_t EndOfComponent(PathStyle style, const base_text::CodePage& cp, const char* text, size_t length,
                      size_t from) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t i = from;
  while (i < length && bytes[i] != 0) {
    base_text::Char c = base_text::CharAt(cp, bytes + i, length - i);
    if (c.length == 1 && IsSeparator(style, bytes[i])) break;
    i += c.length;
  }
  return i;
}

// The root a path begins with, which its directory part never goes below: "/" (or "\"),
// "C:\", "C:", "\\server\share"; 0 for a relative path.
size_t RootLength(PathStyle style, const base_text::CodePage& cp, const char* text, size_t length) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  if (length == 0) return 0;
  const size_t drive = DriveLength(style, text, length);
  if (drive > 0) return length > drive && IsSeparator(style, bytes[drive]) ? drive + 1 : drive;
  if (!IsSeparator(style, bytes[0])) return 0;
  if (style == PathStyle::kWindows && length > 1 && IsSeparator(style, bytes[1])) {
    // A UNC name: the server, then the share.
    const size_t server = EndOfComponent(style, cp, text, length, 2);
    if (server >= length || bytes[server] == 0) return server;
    return EndOfComponent(style, cp, text, length, server + 1);
  }
  return 1;
}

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

}  // namespace

size_t NameOffset(PathStyle style, const base_text::CodePage& cp, const char* text, size_t length) {
  const Walk walk = WalkTo(style, cp, text, length, length);
  if (walk.lastSeparator < 0) return DriveLength(style, text, length);
  return static_cast<size_t>(walk.lastSeparator) + 1;
}

size_t DirectoryLength(PathStyle style, const base_text::CodePage& cp, const char* text, size_t length) {
  const Walk walk = WalkTo(style, cp, text, length, length);
  const size_t root = RootLength(style, cp, text, length);
  if (walk.lastSeparator < 0) return DriveLength(style, text, length);
  return walk.endOfLastName < root ? root : walk.endOfLastName;
}

uint16_t Directory(PathStyle style, char* dest, const char* path) {
  if (dest == nullptr) return BASE_FAILED;
  if (path == nullptr) {
    dest[0] = '\0';
    return BASE_FAILED;
  }
  const size_t length = strlen(path);
  return StoreBounded(dest, path, DirectoryLength(style, base_text::CurrentCodePage(), path, length));
}

uint16_t Append(PathStyle style, char* path, const char* name) {
  if (path == nullptr) return BASE_FAILED;
  if (name == nullptr) return BASE_FAILED;  // the path is left as it was
  // The buffer is a path buffer: read no further than it reaches.
  const size_t length = strnlen(path, BASE_PATH_BUFFER);
  std::string joined(path, length);
  if (joined.empty()) {
    joined = name;
  } else {
    // Trailing separators go (a trail byte of the value of one stays).
    const Walk walk = WalkTo(style, base_text::CurrentCodePage(), joined.data(), joined.size(), joined.size());
    if (walk.lastSeparator >= 0 && static_cast<size_t>(walk.lastSeparator) + 1 == joined.size()) {
      joined.resize(walk.endOfLastName);
    }
    while (IsSeparator(style, static_cast<unsigned char>(*name))) ++name;
    joined += style == PathStyle::kWindows ? '\\' : '/';
    joined += name;
  }
  return StoreBounded(path, joined.data(), joined.size());
}

}  // namespace base_path

extern "C" uint16_t PathDirectory(char* dest, const char* path) {
  return base_path::Directory(base_path::kPlatformStyle, dest, path);
}

extern "C" uint16_t PathStripFile(char* path) { return PathDirectory(path, path); }

extern "C" uint16_t PathAppend(char* path, const char* name) {
  return base_path::Append(base_path::kPlatformStyle, path, name);
}

extern "C" size_t PathNameOffset(const char* path) {
  if (path == nullptr) return 0;
  return base_path::NameOffset(base_path::kPlatformStyle, base_text::CurrentCodePage(), path, strlen(path));
}

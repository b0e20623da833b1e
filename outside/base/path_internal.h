// path_internal.h: the path rules of both platforms, for the path operations of base.h
// (which follow the platform they are built for) and for tests, which check the rules
// of either platform on any build. Not part of the library's interface.
//
// Posix: '/' is the one separator; a path starting with it is rooted at "/".
// Windows: '\' and '/' are both separators; a path may begin with a drive ("C:", then
// "C:\" is its root) or a UNC server and share ("\\server\share", which is its own root:
// the directory of "\\server\share\file" is "\\server\share"). A drive without a
// separator ("C:name") names the drive's current directory, which is the name's
// directory part ("C:"). Under the double-byte code pages (932, ...) the byte 0x5C can
// be the trail byte of a character ("\x95\x5C" is one character in 932): only a byte
// that begins a character is a separator, so paths are read character by character.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "text_internal.h"

namespace base_path {

enum class PathStyle { kPosix, kWindows };

#if defined(_WIN32)
constexpr PathStyle kPlatformStyle = PathStyle::kWindows;
#else
constexpr PathStyle kPlatformStyle = PathStyle::kPosix;
#endif

// Offset of the last name of text[0..length): after its last separator, or after a
// drive ("C:name" -> 2); 0 when there is neither. Equal to length when the path ends
// in a separator (or is a drive alone).
size_t NameOffset(PathStyle style, const base_text::CodePage& cp, const char* text, size_t length);

// Length of the directory part of text[0..length): before the last separator, without
// trailing separators, the root kept whole ("/", "C:\", "\\server\share"); 0 when
// there is no directory part.
size_t DirectoryLength(PathStyle style, const base_text::CodePage& cp, const char* text, size_t length);

// PathDirectory and PathAppend under the given rules (base.h describes them).
uint16_t Directory(PathStyle style, char* dest, const char* path);
uint16_t Append(PathStyle style, char* path, const char* name);

}  // namespace base_path

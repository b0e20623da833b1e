// text_internal.h: character scanning under the ANSI code page, shared by the path
// operations, the lead-byte test and the directory search. Not part of the library's
// interface.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace base_text {

// How the ANSI code page groups bytes into characters.
enum class Encoding { kSingleByte, kDoubleByte, kUtf8 };

struct CodePage {
  unsigned id;
  Encoding encoding;
};

// The layer's ANSI code page, asked afresh (tests switch it).
CodePage CurrentCodePage();

// One character of a NUL-terminated string.
struct Char {
  size_t length;   // bytes it takes (never past the terminator)
  bool multibyte;  // it begins with a lead byte (complete or cut short)
  bool complete;   // every byte it needs is there
};

// The character that starts at text[0], looking at no more than `avail` bytes (the end
// of those counts as a terminator); text[0] must be there and not the terminator.
Char CharAt(const CodePage& cp, const unsigned char* text, size_t avail);

// The longest prefix of at most maxBytes bytes of the first `length` bytes of text
// that ends on a boundary and whose last character is complete.
size_t BoundaryPrefix(const CodePage& cp, const char* text, size_t length, size_t maxBytes);

// Byte offset of the last separator of text[0..length), or -1 when there is none.
ptrdiff_t LastSeparator(const CodePage& cp, const char* text, size_t length, char separator);

}  // namespace base_text

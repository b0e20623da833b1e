// text.cpp: characters of multibyte text under the ANSI code page: the lead-byte test,
// whole-character prefixes and the scanning that the path operations build on.
#include <string.h>

#include "base.h"
#include "text_internal.h"
#include "win32.h"

namespace base_text {

namespace {

constexpr unsigned char kMinTrailByte = 0x40;

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length that a UTF-8 lead byte announces; 1 for bytes that cannot begin a sequence
// (ASCII, continuation bytes, 0xC0/0xC1 and 0xF5-0xFF), so that they stand alone.
size_t Utf8DeclaredLength(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 1;
}

Char Utf8CharAt(const unsigned char* text, size_t avail) {
  size_t declared = Utf8DeclaredLength(text[0]);
  if (declared == 1) return {1, false, true};
  for (size_t i = 1; i < declared; ++i) {
    if (i >= avail || text[i] == 0) return {i, true, false};  // cut short by the end
    if (!IsContinuation(text[i])) return {1, false, true};    // malformed: the byte stands alone
  }
  return {declared, true, true};
}

}  // namespace

CodePage CurrentCodePage() {
  unsigned id = GetACP();
  switch (id) {
    case 932:
    case 936:
    case 949:
    case 950:
      return {id, Encoding::kDoubleByte};
    case CP_UTF8:
      return {id, Encoding::kUtf8};
    default:
      return {id, Encoding::kSingleByte};
  }
}

Char CharAt(const CodePage& cp, const unsigned char* text, size_t avail) {
  switch (cp.encoding) {
    case Encoding::kDoubleByte:
      if (!IsDBCSLeadByteEx(cp.id, text[0])) return {1, false, true};
      if (avail < 2 || text[1] == 0) return {1, true, false};  // a lone lead byte
      // No trail byte of these code pages lies below 0x40; a lead byte before a
      // separator or a digit is damage and stands alone, so the separator stays one.
      if (text[1] < kMinTrailByte) return {1, false, true};
      return {2, true, true};
    case Encoding::kUtf8:
      return Utf8CharAt(text, avail);
    case Encoding::kSingleByte:
      break;
  }
  return {1, false, true};
}

size_t BoundaryPrefix(const CodePage& cp, const char* text, size_t length, size_t maxBytes) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t end = 0;
  while (end < length && bytes[end] != 0) {
    Char c = CharAt(cp, bytes + end, length - end);
    if (!c.complete || end + c.length > maxBytes) break;
    end += c.length;
  }
  return end;
}

ptrdiff_t LastSeparator(const CodePage& cp, const char* text, size_t length, char separator) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  ptrdiff_t last = -1;
  size_t i = 0;
  while (i < length && bytes[i] != 0) {
    Char c = CharAt(cp, bytes + i, length - i);
    if (c.length == 1 && text[i] == separator) last = static_cast<ptrdiff_t>(i);
    i += c.length;
  }
  return last;
}

}  // namespace base_text

using base_text::CharAt;
using base_text::CurrentCodePage;

extern "C" int IsLeadByteAt(const char* start, const char* position) {
  if (start == nullptr || position == nullptr || position < start) return 0;
  base_text::CodePage cp = CurrentCodePage();
  const auto* bytes = reinterpret_cast<const unsigned char*>(start);
  const size_t target = static_cast<size_t>(position - start);
  size_t i = 0;
  while (bytes[i] != 0) {
    base_text::Char c = CharAt(cp, bytes + i, SIZE_MAX);
    if (i == target) return c.multibyte ? 1 : 0;
    i += c.length;
    if (i > target) return 0;  // position is a trail byte
  }
  return 0;  // at or beyond the terminator
}

extern "C" size_t CharBoundaryPrefix(const char* text, size_t maxBytes) {
  if (text == nullptr) return 0;
  size_t length = maxBytes == SIZE_MAX ? strlen(text) : strnlen(text, maxBytes + 1);
  return base_text::BoundaryPrefix(CurrentCodePage(), text, length, maxBytes);
}

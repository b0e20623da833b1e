// win32_string.cpp: strings and code pages: the ANSI/OEM code page settings, the
// lead-byte table, character stepping, the string comparisons, OEM <-> ANSI conversion
// with iconv, and the program's string table (W32_RegisterStrings, LoadStringA).
#include <iconv.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "win32_internal.h"

namespace w32 {
namespace {

// ---------------------------------------------------------------------------------
// Code page settings.

std::once_flag codePagesOnce;
std::atomic<UINT> ansiCodePage{CP_UTF8};
std::atomic<UINT> oemCodePage{CP_UTF8};
std::atomic<bool> codePagesSet{false};

UINT CodePageFromEnvironment(const char* name) {
  std::string setting;
  if (!LookupEnvironment(name, &setting) || setting.empty()) return CP_UTF8;
  const char* text = setting.c_str();
  char* end = nullptr;
  unsigned long value = strtoul(text, &end, 10);
  if (*end != '\0' || value == 0 || value > 65535) return CP_UTF8;
  return static_cast<UINT>(value);
}

void InitCodePages() {
  std::call_once(codePagesOnce, [] {
    if (codePagesSet.load()) return;
    ansiCodePage = CodePageFromEnvironment("WIN32_ACP");
    oemCodePage = CodePageFromEnvironment("WIN32_OEMCP");
  });
}

UINT ResolveCodePage(UINT codePage) {
  if (codePage == CP_ACP) return GetACP();
  if (codePage == CP_OEMCP) return GetOEMCP();
  return codePage;
}

bool IsLeadByte(UINT codePage, unsigned char c) {
  switch (codePage) {
    case 932:
      return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
    case 936:
    case 949:
    case 950:
      return c >= 0x81 && c <= 0xFE;
    default:
      return false;
  }
}

// Length in bytes of a well-formed UTF-8 sequence at p, or 0 when p does not start one.
size_t Utf8SequenceLength(const unsigned char* p, uint32_t* codePoint) {
  unsigned char c = p[0];
  size_t length;
  uint32_t value;
  if (c < 0x80) {
    if (codePoint) *codePoint = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    value = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    value = c & 0x07;
  } else {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;  // also stops at the terminator
    value = (value << 6) | (p[i] & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10FFFF)) ||
      (value >= 0xD800 && value <= 0xDFFF))
    return 0;
  if (codePoint) *codePoint = value;
  return length;
}

// Bytes of the character at p under the code page (1 at an invalid byte; a lead byte
// before the terminator counts alone).
size_t CharacterLength(UINT codePage, const unsigned char* p) {
  if (*p == 0) return 0;
  if (codePage == CP_UTF8) {
    size_t n = Utf8SequenceLength(p, nullptr);
    return n == 0 ? 1 : n;
  }
  if (IsLeadByte(codePage, *p) && p[1] != 0) return 2;
  return 1;
}

// ---------------------------------------------------------------------------------
// Case folding for the comparisons: one character unit at a time, folded to lower case.

uint32_t FoldAscii(uint32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Latin-1 upper-case letters (also the letters of 1252 at those positions).
uint32_t FoldLatin1(uint32_t c) {
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  return FoldAscii(c);
}

uint32_t FoldCodePoint(uint32_t c) {
  if (c < 0x100) return FoldLatin1(c);
  if (c == 0x178) return 0xFF;
  // Latin Extended-A: pairs upper/lower, even or odd first depending on the block.
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c | 1;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;  // Greek
  if (c >= 0x410 && c <= 0x42F) return c + 32;                 // Cyrillic
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

uint32_t Fold1252(uint32_t c) {
  switch (c) {
    case 0x8A: return 0x9A;  // S caron
    case 0x8C: return 0x9C;  // OE
    case 0x8E: return 0x9E;  // Z caron
    case 0x9F: return 0xFF;  // Y diaeresis
    default: return FoldLatin1(c);
  }
}

// Reads one character unit at *p and advances; the unit's value keeps the byte order
// of the text (a double-byte unit is lead * 256 + trail; UTF-8 is its code point, an
// invalid byte ranks after every character).
uint32_t NextFoldedUnit(UINT codePage, const unsigned char*& p) {
  unsigned char c = *p;
  if (codePage == CP_UTF8) {
    uint32_t cp;
    size_t n = Utf8SequenceLength(p, &cp);
    if (n == 0) {
      ++p;
      return 0x110000u + c;
    }
    p += n;
    return FoldCodePoint(cp);
  }
  if (IsLeadByte(codePage, c) && p[1] != 0) {
    uint32_t unit = (static_cast<uint32_t>(c) << 8) | p[1];
    p += 2;
    return unit;
  }
  ++p;
  if (codePage == 1252) return Fold1252(c);
  if (codePage == 28591) return FoldLatin1(c);
  return FoldAscii(c);
}

int CompareNoCase(UINT codePage, const unsigned char* a, const unsigned char* b) {
  for (;;) {
    if (*a == 0 || *b == 0) return (*a == *b) ? 0 : (*a == 0 ? -1 : 1);
    uint32_t ua = NextFoldedUnit(codePage, a);
    uint32_t ub = NextFoldedUnit(codePage, b);
    if (ua != ub) return ua < ub ? -1 : 1;
  }
}

// ---------------------------------------------------------------------------------
// Conversion between code pages.

std::string IconvName(UINT codePage) {
  switch (codePage) {
    case CP_UTF8: return "UTF-8";
    case 28591: return "ISO-8859-1";
    case 20127: return "ASCII";
    case 936: return "GBK";
    case 949: return "UHC";
    case 950: return "BIG5";
    default: return "CP" + std::to_string(codePage);
  }
}

// Converts src (from one code page to another) into dst, which may be src itself,
// writing at most strlen(src) bytes and the terminator. A character the target code
// page lacks becomes '?'. False when the text had to be cut or no converter exists.
BOOL ConvertInPlaceSafe(UINT from, UINT to, const char* src, char* dst) {
  if (src == nullptr || dst == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  size_t capacity = strlen(src);
  if (from == to) {
    if (dst != src) memmove(dst, src, capacity + 1);
    return TRUE;
  }
  std::string input(src, capacity);
  iconv_t cd = iconv_open(IconvName(to).c_str(), IconvName(from).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    if (dst != src) memmove(dst, src, capacity + 1);
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string output;
  bool complete = true;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(input.c_str());
  while (*p != 0) {
    size_t length = CharacterLength(from, p);
    char in[4];
    memcpy(in, p, length);
    char out[16];
    char* inPtr = in;
    size_t inLeft = length;
    char* outPtr = out;
    size_t outLeft = sizeof(out);
    size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    std::string piece;
    if (rc == static_cast<size_t>(-1) || inLeft != 0) {
      piece = "?";
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    } else {
      piece.assign(out, static_cast<size_t>(outPtr - out));
    }
    if (output.size() + piece.size() > capacity) {
      complete = false;
      break;
    }
    output += piece;
    p += length;
  }
  iconv_close(cd);
  memcpy(dst, output.data(), output.size());
  dst[output.size()] = '\0';
  if (!complete) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  return TRUE;
}

// ---------------------------------------------------------------------------------
// String table.

std::mutex stringMutex;
std::map<uintptr_t, std::map<UINT, std::string>>& StringTables() {
  static auto* tables = new std::map<uintptr_t, std::map<UINT, std::string>>;
  return *tables;
}

}  // namespace

int CopyTruncated(const std::string& text, char* buffer, int capacity) {
  if (buffer == nullptr || capacity <= 0) return 0;
  UINT codePage = GetACP();
  const unsigned char* start = reinterpret_cast<const unsigned char*>(text.c_str());
  size_t limit = static_cast<size_t>(capacity) - 1;
  size_t used = 0;
  while (used < text.size()) {
    size_t length = CharacterLength(codePage, start + used);
    if (length == 0 || used + length > limit) break;
    used += length;
  }
  memcpy(buffer, text.data(), used);
  buffer[used] = '\0';
  return static_cast<int>(used);
}

}  // namespace w32

using namespace w32;

extern "C" {

void W32_SetCodePages(UINT ansi, UINT oem) {
  codePagesSet = true;
  InitCodePages();
  ansiCodePage = ansi;
  oemCodePage = oem;
}

UINT WINAPI GetACP(void) {
  InitCodePages();
  return ansiCodePage.load();
}

UINT WINAPI GetOEMCP(void) {
  InitCodePages();
  return oemCodePage.load();
}

BOOL WINAPI IsDBCSLeadByteEx(UINT CodePage, BYTE TestChar) {
  return IsLeadByte(ResolveCodePage(CodePage), TestChar) ? TRUE : FALSE;
}

BOOL WINAPI IsDBCSLeadByte(BYTE TestChar) { return IsDBCSLeadByteEx(CP_ACP, TestChar); }

LPSTR WINAPI CharNextA(LPCSTR lpsz) {
  if (lpsz == nullptr) return nullptr;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(lpsz);
  return const_cast<LPSTR>(lpsz + CharacterLength(GetACP(), p));
}

LPSTR WINAPI CharPrevA(LPCSTR lpszStart, LPCSTR lpszCurrent) {
  if (lpszStart == nullptr || lpszCurrent == nullptr || lpszCurrent <= lpszStart)
    return const_cast<LPSTR>(lpszStart);
  // Walk from the start: only that finds the character boundaries of a DBCS text.
  const char* p = lpszStart;
  for (;;) {
    const char* next = CharNextA(p);
    if (next == p || next >= lpszCurrent) return const_cast<LPSTR>(p);
    p = next;
  }
}

int WINAPI lstrcmpA(LPCSTR lpString1, LPCSTR lpString2) {
  const char* a = lpString1 ? lpString1 : "";
  const char* b = lpString2 ? lpString2 : "";
  int r = strcmp(a, b);
  return (r > 0) - (r < 0);
}

int WINAPI lstrcmpiA(LPCSTR lpString1, LPCSTR lpString2) {
  const char* a = lpString1 ? lpString1 : "";
  const char* b = lpString2 ? lpString2 : "";
  return CompareNoCase(GetACP(), reinterpret_cast<const unsigned char*>(a),
                       reinterpret_cast<const unsigned char*>(b));
}

int _mbsicmp(const unsigned char* string1, const unsigned char* string2) {
  if (string1 == nullptr || string2 == nullptr) return 0x7FFFFFFF;  // _NLSCMPERROR
  return CompareNoCase(GetACP(), string1, string2);
}

int WINAPI lstrlenA(LPCSTR lpString) {
  return lpString ? static_cast<int>(strlen(lpString)) : 0;
}

BOOL WINAPI OemToCharA(LPCSTR pSrc, LPSTR pDst) {
  return ConvertInPlaceSafe(GetOEMCP(), GetACP(), pSrc, pDst);
}

BOOL WINAPI CharToOemA(LPCSTR pSrc, LPSTR pDst) {
  return ConvertInPlaceSafe(GetACP(), GetOEMCP(), pSrc, pDst);
}

void W32_RegisterStrings(HINSTANCE module, const W32StringResource* table, size_t count) {
  if (table == nullptr) return;
  std::lock_guard<std::mutex> lock(stringMutex);
  auto& strings = StringTables()[ResourceKey(module)];
  for (size_t i = 0; i < count; ++i) {
    if (table[i].text != nullptr) strings[table[i].id] = table[i].text;
  }
}

int WINAPI LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax) {
  if (lpBuffer == nullptr || cchBufferMax <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string text;
  {
    std::lock_guard<std::mutex> lock(stringMutex);
    auto& tables = StringTables();
    auto module = tables.find(ResourceKey(hInstance));
    if (module != tables.end()) {
      auto it = module->second.find(uID);
      if (it != module->second.end()) text = it->second;
    }
  }
  if (text.empty()) {
    lpBuffer[0] = '\0';
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  return CopyTruncated(text, lpBuffer, cchBufferMax);
}

}  // extern "C"

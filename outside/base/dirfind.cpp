// dirfind.cpp: the directory search (DirFindFirst, DirFindNext, DirFindClose): the
// table of open searches and the case-blind wildcard match. Reading the directory and
// filling a FindRecord are the platform's (dirfind_linux.cpp, dirfind_win32.cpp).
#include <string.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base.h"
#include "dirfind_internal.h"
#include "text_internal.h"

namespace {

// ---------------------------------------------------------------------------------
// Matching. Both the pattern and the name become sequences of folded characters, so
// that a double-byte character is one unit and its trail byte is never folded.

constexpr uint32_t kStar = 0xFFFFFFFFu;
constexpr uint32_t kAnyOne = 0xFFFFFFFEu;
constexpr uint32_t kDoubleByteMark = 0x01000000u;
constexpr uint32_t kRawByteMark = 0x02000000u;  // a byte that is no whole character

uint32_t FoldAscii(unsigned char b) { return (b >= 'A' && b <= 'Z') ? b + ('a' - 'A') : b; }

uint32_t DecodeUtf8(const unsigned char* s, size_t length) {
  if (length == 2) return ((s[0] & 0x1Fu) << 6) | (s[1] & 0x3Fu);
  if (length == 3) return ((s[0] & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
  return ((s[0] & 0x07u) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) | (s[3] & 0x3Fu);
}

uint32_t FoldUtf8(const unsigned char* s, size_t length) { return base_dir::LowerCase(DecodeUtf8(s, length)); }

uint32_t FoldedUnit(const base_text::CodePage& cp, const unsigned char* s, const base_text::Char& c) {
  if (c.length == 1 && !c.multibyte) return FoldAscii(s[0]);
  if (!c.complete) return kRawByteMark | s[0];
  if (cp.encoding == base_text::Encoding::kUtf8) return FoldUtf8(s, c.length);
  return kDoubleByteMark | (uint32_t{s[0]} << 8) | s[1];
}

std::vector<uint32_t> Units(const char* text, bool wildcards) {
  base_text::CodePage cp = base_text::CurrentCodePage();
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  std::vector<uint32_t> units;
  size_t i = 0;
  while (s[i] != 0) {
    base_text::Char c = base_text::CharAt(cp, s + i, SIZE_MAX);
    uint32_t unit = FoldedUnit(cp, s + i, c);
    if (wildcards && c.length == 1 && s[i] == '*') unit = kStar;
    if (wildcards && c.length == 1 && s[i] == '?') unit = kAnyOne;
    units.push_back(unit);
    i += c.length;
  }
  return units;
}

// The classic wildcard match, backtracking only to the last star seen.
bool Match(const std::vector<uint32_t>& pattern, size_t patternEnd, const std::vector<uint32_t>& name) {
  size_t p = 0, n = 0;
  size_t starP = SIZE_MAX, starN = 0;
  while (n < name.size()) {
    if (p < patternEnd && pattern[p] == kStar) {
      starP = p++;
      starN = n;
    } else if (p < patternEnd && (pattern[p] == kAnyOne || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (starP != SIZE_MAX) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < patternEnd && pattern[p] == kStar) ++p;
  return p == patternEnd;
}

bool UnitsMatch(const std::vector<uint32_t>& pattern, const std::vector<uint32_t>& name) {
  if (Match(pattern, pattern.size(), name)) return true;
  // "NAME.*" also stands for "NAME" without any extension, as on the platform.
  size_t size = pattern.size();
  return size >= 2 && pattern[size - 2] == '.' && pattern[size - 1] == kStar &&
         Match(pattern, size - 2, name);
}

// ---------------------------------------------------------------------------------
// The table of open searches. A handle is (use count << kSlotBits) | slot.

constexpr int kSlotBits = 6;
static_assert((1 << kSlotBits) == DIR_FIND_MAX_SEARCHES, "one slot per search");
constexpr uint32_t kGenerationLimit = 1u << 24;  // keeps every handle positive

struct Search {
  base_dir::Stream* dir = nullptr;
  std::vector<uint32_t> pattern;
  uint32_t generation = 0;
};

std::mutex tableMutex;
Search table[DIR_FIND_MAX_SEARCHES];

int32_t MakeHandle(size_t slot) { return static_cast<int32_t>((table[slot].generation << kSlotBits) | slot); }

// The open search a handle names, or null; the table lock must be held.
Search* Lookup(int32_t handle) {
  if (handle < 0) return nullptr;
  auto value = static_cast<uint32_t>(handle);
  size_t slot = value & (DIR_FIND_MAX_SEARCHES - 1);
  Search& search = table[slot];
  if (search.dir == nullptr || search.generation != (value >> kSlotBits)) return nullptr;
  return &search;
}

void Release(Search& search) {
  base_dir::Close(search.dir);
  search.dir = nullptr;
  search.pattern.clear();
}

// Advances the search to its next matching regular file; the table lock is held.
bool FindNextMatch(Search& search, FindRecord* record) {
  while (const char* name = base_dir::NextName(search.dir)) {
    if (!UnitsMatch(search.pattern, Units(name, false))) continue;
    if (base_dir::Describe(search.dir, name, record)) return true;
  }
  return false;
}

}  // namespace

extern "C" int DirNameMatches(const char* pattern, const char* name) {
  if (pattern == nullptr || name == nullptr) return 0;
  return UnitsMatch(Units(pattern, true), Units(name, false)) ? 1 : 0;
}

extern "C" int32_t DirFindFirst(const char* pattern, FindRecord* record) {
  if (pattern == nullptr || record == nullptr) return -1;
  size_t length = strlen(pattern);
  // The platform's separator, and '/', which Windows reads as one too.
  const base_text::CodePage cp = base_text::CurrentCodePage();
  ptrdiff_t sep = std::max(base_text::LastSeparator(cp, pattern, length, BASE_PATH_SEPARATOR),
                           base_text::LastSeparator(cp, pattern, length, '/'));
  std::string directory = sep < 0 ? "." : sep == 0 ? "/" : std::string(pattern, static_cast<size_t>(sep));
  const char* wildcard = pattern + (sep + 1);
  if (*wildcard == '\0') return -1;

  std::lock_guard<std::mutex> lock(tableMutex);
  size_t slot = 0;
  while (slot < DIR_FIND_MAX_SEARCHES && table[slot].dir != nullptr) ++slot;
  if (slot == DIR_FIND_MAX_SEARCHES) return -1;
  Search& search = table[slot];
  search.dir = base_dir::Open(directory);
  if (search.dir == nullptr) return -1;
  search.pattern = Units(wildcard, true);
  search.generation = (search.generation + 1) % kGenerationLimit;
  if (!FindNextMatch(search, record)) {
    Release(search);
    return -1;
  }
  return MakeHandle(slot);
}

extern "C" uint32_t DirFindNext(int32_t handle, FindRecord* record) {
  if (record == nullptr) return 0;
  std::lock_guard<std::mutex> lock(tableMutex);
  Search* search = Lookup(handle);
  if (search == nullptr) return 0;
  return FindNextMatch(*search, record) ? 1 : 0;
}

extern "C" uint16_t DirFindClose(int32_t handle) {
  std::lock_guard<std::mutex> lock(tableMutex);
  Search* search = Lookup(handle);
  if (search == nullptr) return BASE_FAILED;
  Release(*search);
  return BASE_OK;
}

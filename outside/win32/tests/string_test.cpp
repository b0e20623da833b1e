// Strings, code pages, the string table and the environment of the Win32 layer.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win32.h"
#include "win32_linux.h"

namespace {

// A buffer with guard bytes on both sides, to catch any write past its ends.
struct Guarded {
  static constexpr size_t kGuard = 16;
  std::vector<unsigned char> bytes;
  size_t size;
  explicit Guarded(size_t n) : bytes(n + 2 * kGuard, 0xAB), size(n) {}
  char* data() { return reinterpret_cast<char*>(bytes.data() + kGuard); }
  bool GuardsIntact() const {
    for (size_t i = 0; i < kGuard; ++i) {
      if (bytes[i] != 0xAB || bytes[kGuard + size + i] != 0xAB) return false;
    }
    return true;
  }
};

struct CodePages {
  CodePages(UINT ansi, UINT oem) { W32_SetCodePages(ansi, oem); }
  ~CodePages() { W32_SetCodePages(CP_UTF8, CP_UTF8); }
};

TEST(CodePages, DefaultToUtf8AndFollowTheSetting) {
  unsetenv("WIN32_ACP");
  unsetenv("WIN32_OEMCP");
  EXPECT_EQ(GetACP(), 65001u);
  EXPECT_EQ(GetOEMCP(), 65001u);
  W32_SetCodePages(1252, 437);
  EXPECT_EQ(GetACP(), 1252u);
  EXPECT_EQ(GetOEMCP(), 437u);
  W32_SetCodePages(CP_UTF8, CP_UTF8);
}

struct LeadByteCase {
  UINT codePage;
  BYTE byte;
  bool lead;
};

TEST(CodePages, LeadBytesFollowThePlatformTables) {
  const LeadByteCase cases[] = {
      {932, 0x80, false}, {932, 0x81, true},  {932, 0x9F, true},  {932, 0xA0, false}, {932, 0xDF, false},
      {932, 0xE0, true},  {932, 0xFC, true},  {932, 0xFD, false}, {932, 'A', false},  {936, 0x81, true},
      {936, 0xFE, true},  {936, 0xFF, false}, {949, 0xA1, true},  {950, 0x80, false}, {950, 0xFE, true},
      {1252, 0x81, false}, {437, 0xE0, false}, {65001, 0xE3, false}, {65001, 0xC3, false},
  };
  for (const LeadByteCase& c : cases) {
    EXPECT_EQ(IsDBCSLeadByteEx(c.codePage, c.byte) != FALSE, c.lead)
        << "code page " << c.codePage << " byte 0x" << std::hex << int(c.byte);
  }
  CodePages pages(932, 932);
  EXPECT_TRUE(IsDBCSLeadByte(0x82));
  EXPECT_TRUE(IsDBCSLeadByteEx(CP_ACP, 0x82));
  EXPECT_FALSE(IsDBCSLeadByte(0xA5));  // half-width katakana: single byte
}

struct ConversionCase {
  UINT oem, ansi;
  std::string oemText, ansiText;
};

TEST(CodePages, OemToCharConvertsBetweenThePages) {
  const ConversionCase cases[] = {
      {437, 1252, "\x81", "\xFC"},                // u diaeresis
      {437, 1252, "Gr\x81\xE1" "e", "Gr\xFC\xDF" "e"}, // sharp s
      {850, 1252, "\x90t\x82", "\xC9t\xE9"},        // E acute, e acute
      {65001, 932, "\xE3\x81\x82", "\x82\xA0"},     // hiragana a, from UTF-8 to 932
      {1252, 1252, "same \xFC", "same \xFC"},
  };
  for (const ConversionCase& c : cases) {
    CodePages pages(c.ansi, c.oem);
    // Each direction where the text does not grow (growing is checked apart, below).
    if (c.ansiText.size() <= c.oemText.size()) {
      std::vector<char> out(c.oemText.size() + 1, 'x');
      EXPECT_TRUE(OemToCharA(c.oemText.c_str(), out.data())) << c.oem << "->" << c.ansi;
      EXPECT_EQ(std::string(out.data()), c.ansiText) << c.oem << "->" << c.ansi;
    }
    if (c.oemText.size() <= c.ansiText.size()) {
      std::vector<char> back(c.ansiText.size() + 1, 'x');
      EXPECT_TRUE(CharToOemA(c.ansiText.c_str(), back.data())) << c.ansi << "->" << c.oem;
      EXPECT_EQ(std::string(back.data()), c.oemText) << c.ansi << "->" << c.oem;
    }
  }
}

TEST(CodePages, OemToCharWorksInPlace) {
  CodePages pages(1252, 437);
  char text[] = "M\x81nchen \x84";
  EXPECT_TRUE(OemToCharA(text, text));
  EXPECT_STREQ(text, "M\xFCnchen \xE4");
}

TEST(CodePages, AGrowingConversionIsCutOnACharacterBoundary) {
  CodePages pages(65001, 437);
  // Three single bytes of 437 become two bytes each in UTF-8; only the source's room
  // (three bytes and the terminator) may be written.
  Guarded out(4);
  EXPECT_FALSE(OemToCharA("\x81\x84X", out.data()));
  EXPECT_STREQ(out.data(), "\xC3\xBC");  // the second character would not fit whole
  EXPECT_TRUE(out.GuardsIntact());
  char inPlace[] = "a\x81";
  EXPECT_FALSE(OemToCharA(inPlace, inPlace));
  EXPECT_STREQ(inPlace, "a");
}

TEST(CodePages, CharacterStepsFollowTheAnsiPage) {
  {
    CodePages pages(932, 932);
    const char text[] = "a\x82\xA0" "b";
    EXPECT_EQ(CharNextA(text), text + 1);
    EXPECT_EQ(CharNextA(text + 1), text + 3);
    EXPECT_EQ(CharPrevA(text, text + 3), text + 1);
    EXPECT_EQ(CharPrevA(text, text + 4), text + 3);
    EXPECT_EQ(CharPrevA(text, text), text);
    // A trail byte that looks like a lead byte is still a trail byte.
    const char tricky[] = "\x81\x81\x81";
    EXPECT_EQ(CharPrevA(tricky, tricky + 3), tricky + 2);
    EXPECT_EQ(CharNextA(tricky + 2), tricky + 3);  // a lead byte before the end stands alone
  }
  {
    CodePages pages(CP_UTF8, CP_UTF8);
    const char text[] = "\xC3\xBC\xE3\x81\x82z";
    EXPECT_EQ(CharNextA(text), text + 2);
    EXPECT_EQ(CharNextA(text + 2), text + 5);
    EXPECT_EQ(CharPrevA(text, text + 5), text + 2);
    EXPECT_EQ(CharNextA(text + 6), text + 6);  // at the terminator
  }
}

TEST(Strings, LstrcmpComparesBytes) {
  EXPECT_EQ(lstrcmpA("abc", "abc"), 0);
  EXPECT_LT(lstrcmpA("ABC", "abc"), 0);
  EXPECT_GT(lstrcmpA("ab\xFC", "abz"), 0);  // bytes are unsigned
  EXPECT_LT(lstrcmpA("ab", "abc"), 0);
  EXPECT_EQ(lstrlenA("four"), 4);
  EXPECT_EQ(lstrlenA(nullptr), 0);
}

struct CaseBlindCase {
  UINT codePage;
  const char* a;
  const char* b;
  int sign;
};

TEST(Strings, CaseBlindComparisonFollowsTheAnsiPage) {
  const CaseBlindCase cases[] = {
      {1252, "C:\\Program Files\\X", "c:\\PROGRAM FILES\\x", 0},
      {1252, "M\xDCNCHEN", "m\xFCnchen", 0},          // U diaeresis folds under 1252
      {1252, "\x8A" "a", "\x9A" "A", 0},              // S caron
      {1252, "abc", "abd", -1},
      {1252, "abc", "ab", 1},
      {437, "M\x9ANCHEN", "m\x81nchen", 1},           // not a 1252 pair: only ASCII folds
      {932, "\x82\x60" "A", "\x82\x60" "a", 0},      // double-byte unit then ASCII
      {932, "\x83\x41", "\x83\x61", -1},              // trail bytes are not letters
      {932, "\x81\x5A", "\x81\x7A", -1},
      {65001, "STRA\xC3\x9F" "E \xC3\x84", "stra\xC3\x9F" "e \xC3\xA4", 0},  // A diaeresis
      {65001, "\xD0\x90\xD0\x91", "\xD0\xB0\xD0\xB1", 0},                    // Cyrillic
      {65001, "\xC3\xA4", "\xC3\xA5", -1},
  };
  for (const CaseBlindCase& c : cases) {
    CodePages pages(c.codePage, 437);
    int r1 = lstrcmpiA(c.a, c.b);
    int r2 = _mbsicmp(reinterpret_cast<const unsigned char*>(c.a), reinterpret_cast<const unsigned char*>(c.b));
    EXPECT_EQ((r1 > 0) - (r1 < 0), c.sign) << c.codePage << " " << c.a << " / " << c.b;
    EXPECT_EQ((r2 > 0) - (r2 < 0), c.sign) << c.codePage << " " << c.a << " / " << c.b;
  }
}

const W32StringResource kStrings[] = {
    {1001, "Software Distribution Server Agent Launcher"},
    {1002, "E&xit"},
    {1200, "\xE3\x81\x82\xE3\x81\x84"},  // two three-byte characters
};

TEST(StringTable, LoadStringCopiesAndTruncatesWithATerminator) {
  W32_RegisterStrings(nullptr, kStrings, 3);
  char buffer[256];
  EXPECT_EQ(LoadStringA(nullptr, 1002, buffer, sizeof(buffer)), 5);
  EXPECT_STREQ(buffer, "E&xit");
  // The program's own module handle means the program too.
  EXPECT_EQ(LoadStringA(GetModuleHandleA(nullptr), 1001, buffer, sizeof(buffer)), 43);
  EXPECT_EQ(LoadStringA(nullptr, 4242, buffer, sizeof(buffer)), 0);

  Guarded small(9);
  EXPECT_EQ(LoadStringA(nullptr, 1001, small.data(), 9), 8);
  EXPECT_STREQ(small.data(), "Software");
  EXPECT_TRUE(small.GuardsIntact());

  Guarded one(1);
  EXPECT_EQ(LoadStringA(nullptr, 1001, one.data(), 1), 0);
  EXPECT_STREQ(one.data(), "");
  EXPECT_TRUE(one.GuardsIntact());

  // A zero-sized buffer is refused and left alone.
  Guarded none(0);
  EXPECT_EQ(LoadStringA(nullptr, 1001, none.data(), 0), 0);
  EXPECT_TRUE(none.GuardsIntact());
}

TEST(StringTable, TruncationKeepsWholeCharacters) {
  W32_RegisterStrings(nullptr, kStrings, 3);
  Guarded buffer(6);
  EXPECT_EQ(LoadStringA(nullptr, 1200, buffer.data(), 6), 3);
  EXPECT_STREQ(buffer.data(), "\xE3\x81\x82");
  EXPECT_TRUE(buffer.GuardsIntact());
}

TEST(Environment, ReturnValuesAreThePlatforms) {
  ASSERT_TRUE(SetEnvironmentVariableA("W32_TEST_VALUE", "hello"));
  char buffer[16];
  EXPECT_EQ(GetEnvironmentVariableA("W32_TEST_VALUE", buffer, sizeof(buffer)), 5u);
  EXPECT_STREQ(buffer, "hello");
  // Too small: the size needed, terminator included, and the buffer untouched.
  Guarded small(5);
  memset(small.data(), 'q', 5);
  EXPECT_EQ(GetEnvironmentVariableA("W32_TEST_VALUE", small.data(), 5), 6u);
  EXPECT_EQ(std::string(small.data(), 5), "qqqqq");
  EXPECT_TRUE(small.GuardsIntact());
  EXPECT_EQ(GetEnvironmentVariableA("W32_TEST_VALUE", nullptr, 0), 6u);

  ASSERT_TRUE(SetEnvironmentVariableA("W32_TEST_VALUE", nullptr));
  SetLastError(0);
  EXPECT_EQ(GetEnvironmentVariableA("W32_TEST_VALUE", buffer, sizeof(buffer)), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
  EXPECT_EQ(getenv("W32_TEST_VALUE"), nullptr);

  ASSERT_TRUE(SetEnvironmentVariableA("W32_EMPTY", ""));
  SetLastError(1234);
  EXPECT_EQ(GetEnvironmentVariableA("W32_EMPTY", buffer, sizeof(buffer)), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_FALSE(SetEnvironmentVariableA("BAD=NAME", "x"));
}

TEST(Environment, NamesMatchWithoutRegardToCase) {
  setenv("PATH", "/usr/bin:/bin", 1);
  char buffer[64];
  EXPECT_EQ(GetEnvironmentVariableA("path", buffer, sizeof(buffer)), 13u);
  EXPECT_STREQ(buffer, "/usr/bin:/bin");
  // Writing "path" writes PATH, which the POSIX side of the process reads.
  ASSERT_TRUE(SetEnvironmentVariableA("path", "/opt/agents:/usr/bin"));
  EXPECT_STREQ(getenv("PATH"), "/opt/agents:/usr/bin");
  EXPECT_EQ(getenv("path"), nullptr);
  // A search path set while none exists is created as PATH too.
  unsetenv("PATH");
  ASSERT_TRUE(SetEnvironmentVariableA("path", "/opt/agents"));
  EXPECT_STREQ(getenv("PATH"), "/opt/agents");
  EXPECT_EQ(getenv("path"), nullptr);
  // With several spellings present, every call sees the one whose first differing
  // letter is a capital, whatever spelling it asks with; setting leaves that one alone.
  setenv("w32_mixed", "lower", 1);
  setenv("W32_MIXED", "upper", 1);
  setenv("W32_Mixed", "mixed", 1);
  for (const char* name : {"W32_Mixed", "W32_MIXED", "w32_mixed", "w32_MIXED"}) {
    EXPECT_EQ(GetEnvironmentVariableA(name, buffer, sizeof(buffer)), 5u) << name;
    EXPECT_STREQ(buffer, "upper") << name;
  }
  ASSERT_TRUE(SetEnvironmentVariableA("w32_mixed", "set"));
  EXPECT_STREQ(getenv("W32_MIXED"), "set");
  EXPECT_EQ(getenv("W32_Mixed"), nullptr);
  EXPECT_EQ(getenv("w32_mixed"), nullptr);
  // Removing removes every spelling.
  setenv("w32_mixed", "lower", 1);
  ASSERT_TRUE(SetEnvironmentVariableA("W32_Mixed", nullptr));
  SetLastError(0);
  EXPECT_EQ(GetEnvironmentVariableA("w32_mixed", buffer, sizeof(buffer)), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
  EXPECT_EQ(getenv("w32_mixed"), nullptr);
  EXPECT_EQ(getenv("W32_MIXED"), nullptr);
}

}  // namespace

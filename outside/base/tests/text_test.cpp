// text_test.cpp: the lead-byte test and whole-character prefixes under code page 932,
// UTF-8 and a single-byte code page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base.h"
#include "code_page.h"

namespace {

struct LeadCase {
  const char* label;
  UINT codePage;
  std::string text;
  std::vector<int> expected;  // IsLeadByteAt for every position, the terminator included
};

void PrintTo(const LeadCase& c, std::ostream* os) { *os << c.label; }

const LeadCase kLeadCases[] = {
    // 0x82 0xA0 | 'a' | 0x81 0x81 (trail that looks like a lead) | lone lead 0x82
    {"sjis", 932, "\x82\xA0\x61\x81\x81\x82", {1, 0, 0, 1, 0, 1, 0}},
    // A run of 0x81: characters 0-1 and 2-3, then a lone lead at 4.
    {"sjis_run_of_lead_values", 932, "\x81\x81\x81\x81\x81", {1, 0, 1, 0, 1, 0}},
    // A lead byte before '/' cannot start a character: both stand alone.
    {"sjis_lead_before_separator", 932, "\x81/", {0, 0, 0}},
    // é | € | 'a' | U+1F600 | € cut after two bytes
    {"utf8",
     CP_UTF8,
     "\xC3\xA9\xE2\x82\xAC\x61\xF0\x9F\x98\x80\xE2\x82",
     {1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}},
    // A lead byte followed by no continuation is malformed and stands alone.
    {"utf8_malformed", CP_UTF8, "\xE2\x41\x80", {0, 0, 0, 0}},
    {"single_byte", 1252, "\x82\xA0\xE9", {0, 0, 0, 0}},
};

class LeadByteTable : public ::testing::TestWithParam<LeadCase> {};

TEST_P(LeadByteTable, AnswersForEveryPosition) {
  const LeadCase& c = GetParam();
  ScopedCodePage codePage(c.codePage);
  ASSERT_EQ(c.expected.size(), c.text.size() + 1);
  for (size_t i = 0; i <= c.text.size(); ++i)
    EXPECT_EQ(IsLeadByteAt(c.text.c_str(), c.text.c_str() + i), c.expected[i]) << "position " << i;
}

INSTANTIATE_TEST_SUITE_P(Text, LeadByteTable, ::testing::ValuesIn(kLeadCases),
                         [](const ::testing::TestParamInfo<LeadCase>& info) { return info.param.label; });

TEST(LeadByte, RefusesPositionsOutsideTheString) {
  const char text[] = "ab\0\xC3\xA9";
  EXPECT_EQ(IsLeadByteAt(text, text + 3), 0);  // beyond the terminator
  EXPECT_EQ(IsLeadByteAt(text + 1, text), 0);  // before the start
  EXPECT_EQ(IsLeadByteAt(nullptr, text), 0);
  EXPECT_EQ(IsLeadByteAt(text, nullptr), 0);
}

struct PrefixCase {
  const char* label;
  UINT codePage;
  std::string text;
  size_t maxBytes;
  size_t expected;
};

void PrintTo(const PrefixCase& c, std::ostream* os) { *os << c.label; }

const PrefixCase kPrefixCases[] = {
    {"fits", CP_UTF8, "abc", 10, 3},
    {"ascii_cut", CP_UTF8, "abcdef", 4, 4},
    {"utf8_char_not_split", CP_UTF8, "ab\xE2\x82\xAC", 4, 2},
    {"utf8_char_fits", CP_UTF8, "ab\xE2\x82\xAC", 5, 5},
    {"utf8_incomplete_last_char_dropped", CP_UTF8, "ab\xE2\x82", 10, 2},
    {"sjis_char_not_split", 932, "\x81\x81\x81\x81", 3, 2},
    {"sjis_whole", 932, "\x81\x81\x81\x81", 4, 4},
    {"sjis_lone_lead_dropped", 932, "a\x82", 10, 1},
    {"single_byte_any_cut", 1252, "\x82\xA0\xE9", 2, 2},
};

class PrefixTable : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(PrefixTable, EndsOnACharacterBoundary) {
  const PrefixCase& c = GetParam();
  ScopedCodePage codePage(c.codePage);
  EXPECT_EQ(CharBoundaryPrefix(c.text.c_str(), c.maxBytes), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Text, PrefixTable, ::testing::ValuesIn(kPrefixCases),
                         [](const ::testing::TestParamInfo<PrefixCase>& info) { return info.param.label; });

}  // namespace

// The one routine that makes stored text printable, the JSON string form, shell quoting
// and table layout, on the edges the commands' own tests do not reach.
#include <gtest/gtest.h>

#include <string>

#include "tool.h"

namespace {

TEST(PrintableTextTest, EscapesControlsAndKeepsEverythingElse) {
  struct Case {
    std::string stored, shown;
  };
  const Case cases[] = {
      {"", ""},
      {"plain C:\\dir \"quoted\"", "plain C:\\dir \"quoted\""},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x01\x1F\x20\x7E\x7F", "\\x01\\x1F ~\\x7F"},
      {"\xC2\x80 \xC2\x9F", "\\xC2\\x80 \\xC2\\x9F"},  // C1 controls in UTF-8
      {"\xC2\xA0 \xC2\x7F", "\xC2\xA0 \xC2\\x7F"},      // not C1: kept (the DEL escaped)
      {"\xC2", "\xC2"},                                 // a lone lead byte at the end
      {"\x9B\xE9l\xE8ve", "\x9B\xE9l\xE8ve"},           // 8-bit code page text as stored
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
  };
  for (const Case& c : cases) EXPECT_EQ(PrintableText(c.stored), c.shown) << c.shown;
}

TEST(JsonStringTest, IsAlwaysValidJson) {
  struct Case {
    std::string stored, json;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\n\t\r\x01\x7F", "\"\\n\\t\\u000D\\u0001\\u007F\""},
      {"\xC2\x9B\xC2\xA0", "\"\\u009B\xC2\xA0\""},
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\"\xE2\x82\xAC \xF0\x9F\x98\x80\""},
      // Bytes of no valid sequence: lone, cut short, overlong, a surrogate, beyond U+10FFFF.
      {"\xE9", "\"\\u00E9\""},
      {"\xE2\x82", "\"\\u00E2\\u0082\""},
      {"\xC0\xAF", "\"\\u00C0\\u00AF\""},
      {"\xED\xA0\x80", "\"\\u00ED\\u00A0\\u0080\""},
      {"\xF4\x90\x80\x80", "\"\\u00F4\\u0090\\u0080\\u0080\""},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonString(c.stored), c.json) << c.json;
}

TEST(ShellQuoteTest, QuotesOnlyWhatAShellWouldSplit) {
  EXPECT_EQ(ShellQuote("SRV1"), "SRV1");
  EXPECT_EQ(ShellQuote("/a/b-c_d.e"), "/a/b-c_d.e");
  EXPECT_EQ(ShellQuote("FILESRV 01"), "'FILESRV 01'");
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("a\nb"), "'a\\x0Ab'");
}

TEST(TableTest, AlignsByCharactersAndRightAlignsNumbers) {
  Table t({{"NAME", "name"}, {"N", "n"}, {"LAST", "last"}});
  t.Add({Cell::Text("\xC3\xA9t\xC3\xA9"), Cell::Number(5), Cell::Text("x")});
  t.Add({Cell::Text("a"), Cell::None(), Cell::Text("")});
  // "été" is three columns wide; a column with a "-" for nothing is still numeric.
  EXPECT_EQ(t.Text(true),
            "NAME  N  LAST\n"
            "\xC3\xA9t\xC3\xA9   5  x\n"
            "a     -  \n");
  EXPECT_EQ(t.Json(), "[\n  {\"name\": \"\xC3\xA9t\xC3\xA9\", \"n\": 5, \"last\": \"x\"},\n"
                      "  {\"name\": \"a\", \"n\": null, \"last\": \"\"}\n]\n");
}

}  // namespace

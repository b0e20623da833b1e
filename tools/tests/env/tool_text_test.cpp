// The one routine that makes stored text printable, stored text in JSON and the JSON
// layout, display widths, shell quoting and table layout, on the edges the commands'
// own tests do not reach.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "json_reader.h"
#include "tool.h"

namespace {

using distctl_test::StoredBytes;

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

TEST(JsonTextTest, StoredTextIsWrittenExactlyOrWithItsBytesBeside) {
  struct Case {
    std::string stored, json;
  };
  const Case cases[] = {
      {"", "{\"t\": \"\"}"},
      {"q\"b\\s/", "{\"t\": \"q\\\"b\\\\s/\"}"},
      // Controls as the library escapes them; DEL and the C1 controls escaped as well.
      {"\n\t\r\x01\x1B\x7F", "{\"t\": \"\\n\\t\\r\\u0001\\u001b\\u007f\"}"},
      {"\xC2\x80\xC2\x9B\xC2\x9F\xC2\xA0", "{\"t\": \"\\u0080\\u009b\\u009f\xC2\xA0\"}"},
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", "{\"t\": \"\xE2\x82\xAC \xF0\x9F\x98\x80\"}"},
      {"\xEF\xBF\xBD", "{\"t\": \"\xEF\xBF\xBD\"}"},  // a stored U+FFFD needs no bytes beside
      // Bytes of no valid sequence: lone, cut short, overlong, a surrogate, beyond U+10FFFF.
      {"\xE9", "{\"t\": \"\xEF\xBF\xBD\", \"t_hex\": \"e9\"}"},
      {"a\xE2\x82", "{\"t\": \"a\xEF\xBF\xBD\xEF\xBF\xBD\", \"t_hex\": \"61e282\"}"},
      {"\xC0\xAF", "{\"t\": \"\xEF\xBF\xBD\xEF\xBF\xBD\", \"t_hex\": \"c0af\"}"},
      {"\xED\xA0\x80", "{\"t\": \"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\", \"t_hex\": \"eda080\"}"},
      {"\xF4\x90\x80\x80x", "{\"t\": \"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx\", "
                            "\"t_hex\": \"f4908080" "78\"}"},
      // Valid text beside an invalid byte is kept, controls escaped as ever.
      {"\xC3\xA9\x1B\xFF", "{\"t\": \"\xC3\xA9\\u001b\xEF\xBF\xBD\", \"t_hex\": \"c3a91bff\"}"},
  };
  for (const Case& c : cases) {
    Json object = Json::object();
    PutText(object, "t", c.stored);
    const std::string text = JsonText(object);
    EXPECT_EQ(text, c.json);
    const nlohmann::json parsed = nlohmann::json::parse(text);
    EXPECT_EQ(StoredBytes(parsed, "t"), c.stored) << c.json;
  }
}

// Every single byte and every pair of bytes, written and parsed back by a real parser:
// always valid JSON, always the stored bytes again, never a raw control character.
TEST(JsonTextTest, EveryByteSurvivesARoundTrip) {
  std::vector<std::string> texts;
  for (int a = 0; a < 256; ++a) {
    texts.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; b += 7) texts.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  texts.push_back(std::string("nul\0inside", 10));
  for (const std::string& stored : texts) {
    Json object = Json::object();
    PutText(object, "command", stored);
    const std::string text = JsonText(object);
    for (unsigned char c : text) ASSERT_TRUE(c >= 0x20 && c != 0x7F) << text;
    ASSERT_EQ(text.find("\xC2\x9B"), std::string::npos);
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(text)) << text;
    ASSERT_EQ(StoredBytes(parsed, "command"), stored) << text;
    ASSERT_EQ(parsed.contains("command_hex"), !IsValidUtf8(stored)) << text;
  }
}

TEST(JsonTextTest, LayoutGivesEachElementALineAndArrayMembersTheirOwn) {
  Json job = Json::object();
  job["id"] = 7u;
  job["return_code"] = nullptr;
  job["log"] = Json::array({Json{{"sequence", 1}, {"short", false}}, Json{{"sequence", 2}}});
  EXPECT_EQ(JsonText(job), "{\"id\": 7, \"return_code\": null,\n \"log\": [\n"
                           "  {\"sequence\": 1, \"short\": false},\n  {\"sequence\": 2}\n]\n}");
  job["log"] = Json::array();
  EXPECT_EQ(JsonText(job), "{\"id\": 7, \"return_code\": null,\n \"log\": []\n}");
  EXPECT_EQ(JsonText(Json::array()), "[]");
  EXPECT_EQ(JsonText(Json::array({4294967295u, 18446744073709551615u})),
            "[\n  4294967295,\n  18446744073709551615\n]");
}

TEST(ShellQuoteTest, QuotesOnlyWhatAShellWouldSplit) {
  EXPECT_EQ(ShellQuote("SRV1"), "SRV1");
  EXPECT_EQ(ShellQuote("/a/b-c_d.e"), "/a/b-c_d.e");
  EXPECT_EQ(ShellQuote("FILESRV 01"), "'FILESRV 01'");
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("a\nb"), "'a\\x0Ab'");
}

TEST(TableTest, AlignsByDisplayWidthAndRightAlignsNumbers) {
  Table t({{"NAME", "name"}, {"N", "n"}, {"LAST", "last"}});
  t.Add({Cell::Text("\xC3\xA9t\xC3\xA9"), Cell::Number(5), Cell::Text("x")});
  t.Add({Cell::Text("a"), Cell::None(), Cell::Text("")});
  // "été" is three columns wide; a column with a "-" for nothing is still numeric.
  EXPECT_EQ(t.Text(true),
            "NAME  N  LAST\n"
            "\xC3\xA9t\xC3\xA9   5  x\n"
            "a     -  \n");
  EXPECT_EQ(JsonText(t.ToJson()),
            "[\n  {\"name\": \"\xC3\xA9t\xC3\xA9\", \"n\": 5, \"last\": \"x\"},\n"
            "  {\"name\": \"a\", \"n\": null, \"last\": \"\"}\n]");
}

TEST(DisplayWidthTest, CountsTheColumnsATerminalGives) {
  struct Case {
    std::string text;
    size_t width;
  };
  const Case cases[] = {
      {"", 0},
      {"SRV1", 4},
      {"\xC3\xA9t\xC3\xA9", 3},                        // two-byte letters: one column each
      {"e\xCC\x81", 1},                                // e and a combining acute accent
      {"\xE6\x9D\xB1\xE4\xBA\xAC", 4},                 // CJK: two columns each
      {"\xF0\x9F\x98\x80", 2},                         // an emoji
      {"\xEF\xBD\xB1", 1},                             // half-width katakana
      {"\xE9\xFF", 2},                                 // bytes of no sequence: one each
  };
  for (const Case& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.width) << PrintableText(c.text);
}

TEST(TableTest, WideCharactersLineUp) {
  Table t({{"SERVER", "server"}, {"N", "n"}, {"LAST", "last"}});
  t.Add({Cell::Text("\xE6\x9D\xB1\xE4\xBA\xAC-01"), Cell::Number(1), Cell::Text("x")});
  t.Add({Cell::Text("SRV1"), Cell::Number(22), Cell::Text("y")});
  t.Add({Cell::Text("\xF0\x9F\x98\x80"), Cell::Number(3), Cell::Text("z")});
  // "東京-01" is seven columns wide, the emoji two.
  EXPECT_EQ(t.Text(true),
            "SERVER    N  LAST\n"
            "\xE6\x9D\xB1\xE4\xBA\xAC-01   1  x\n"
            "SRV1     22  y\n"
            "\xF0\x9F\x98\x80        3  z\n");
}

}  // namespace

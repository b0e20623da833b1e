// Tests of the server agent's parts in process: reading its command line, and the
// identifier that names a job's cache item across queues and servers.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fnv128.h"
#include "jbagent.h"

namespace {

struct ParseCase {
  const char* what;
  std::vector<std::string> args;  // after the program name
  bool ok;
  const char* server;  // when ok
  const char* error;   // a part of the reason, when not ok
};

TEST(AgentCommandLine, TakesTheThreeSwitchesAndNothingElse) {
  const std::string longest(255, 'n');
  const ParseCase cases[] = {
      {"as the launcher writes it", {"/SERVERAGENT", "/SERVERNAME:SRV1", "/TERMINATE"}, true, "SRV1", ""},
      {"a name with blanks and a backslash",
       {"/SERVERAGENT", "/SERVERNAME:Site A\\B ", "/TERMINATE"}, true, "Site A\\B ", ""},
      {"switch names in any case and order", {"/terminate", "/ServerName:x", "/serveragent"}, true, "x", ""},
      {"the longest name", {"/SERVERAGENT", "/SERVERNAME:" + longest, "/TERMINATE"}, true, longest.c_str(), ""},
      {"one character too long",
       {"/SERVERAGENT", "/SERVERNAME:" + longest + "n", "/TERMINATE"}, false, "", "invalid server name"},
      {"empty name", {"/SERVERAGENT", "/SERVERNAME:", "/TERMINATE"}, false, "", "invalid server name"},
      {"a quote in the name", {"/SERVERAGENT", "/SERVERNAME:a\"b", "/TERMINATE"}, false, "", "invalid server name"},
      {"a control character", {"/SERVERAGENT", "/SERVERNAME:a\tb", "/TERMINATE"}, false, "", "invalid server name"},
      {"nothing", {}, false, "", "missing switch /SERVERAGENT"},
      {"no /SERVERAGENT", {"/SERVERNAME:S", "/TERMINATE"}, false, "", "missing switch /SERVERAGENT"},
      {"no name", {"/SERVERAGENT", "/TERMINATE"}, false, "", "missing switch /SERVERNAME:"},
      {"no /TERMINATE", {"/SERVERAGENT", "/SERVERNAME:S"}, false, "", "missing switch /TERMINATE"},
      {"an unknown switch", {"/SERVERAGENT", "/SERVERNAME:S", "/TERMINATE", "/VERBOSE"}, false, "",
       "unknown argument \"/VERBOSE\""},
      {"a switch twice", {"/SERVERAGENT", "/SERVERAGENT", "/SERVERNAME:S", "/TERMINATE"}, false, "",
       "switch given twice"},
      {"two names", {"/SERVERAGENT", "/SERVERNAME:S", "/SERVERNAME:T", "/TERMINATE"}, false, "",
       "switch given twice"},
      {"the name as an argument of its own", {"/SERVERAGENT", "/SERVERNAME:", "S", "/TERMINATE"}, false,
       "", "unknown argument \"S\""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<const char*> argv{"JBAGENT32.EXE"};
    for (const std::string& a : c.args) argv.push_back(a.c_str());
    std::string server, error;
    ASSERT_EQ(ParseAgentCommandLine(static_cast<int>(argv.size()), argv.data(), &server, &error), c.ok)
        << error;
    if (c.ok) {
      EXPECT_EQ(server, c.server);
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_EQ(error.find('\n'), std::string::npos);
    }
  }
}

std::string Identifier(const char* queue, const char* server, uint32_t job) {
  uint8_t id[16];
  std::memset(id, 0xEE, sizeof id);
  MakeItemIdentifier(queue, server, job, id);
  return std::string(reinterpret_cast<const char*>(id), sizeof id);
}

TEST(AgentItemIdentifier, NamesOneJobOfOneServerOfOneQueue) {
  // The same job always gets the same identifier, so that its item merged again
  // replaces its earlier copy.
  EXPECT_EQ(Identifier("QUEUE1", "SRV1", 7), Identifier("QUEUE1", "SRV1", 7));
  // Anything else that differs gives another one, also when the texts only shift.
  const std::string variants[] = {
      Identifier("QUEUE1", "SRV1", 7),  Identifier("QUEUE2", "SRV1", 7),
      Identifier("QUEUE1", "SRV2", 7),  Identifier("QUEUE1", "SRV1", 8),
      Identifier("QUEUE1", "srv1", 7),  Identifier("QUEUE1S", "RV1", 7),
      Identifier("QUEUE", "1SRV1", 7),  Identifier("QUEUE1", "SRV1", 7u + (1u << 24)),
      Identifier("", "", 0),
  };
  const std::set<std::string> distinct(std::begin(variants), std::end(variants));
  EXPECT_EQ(distinct.size(), std::size(variants));
  // All sixteen bytes are written.
  uint8_t a[16], b[16];
  std::memset(a, 0x00, sizeof a);
  std::memset(b, 0xFF, sizeof b);
  MakeItemIdentifier("Q", "S", 1, a);
  MakeItemIdentifier("Q", "S", 1, b);
  EXPECT_EQ(std::memcmp(a, b, 16), 0);
}

// FNV-1a over the same bytes with the compiler's 128-bit integer (the form the agent's
// identifier had before it was computed in two 64-bit halves, for the 32-bit build).
std::string ReferenceIdentifier(const std::string& queue, const std::string& server, uint32_t job) {
  using Wide = unsigned __int128;
  const Wide prime = (Wide(0x0000000001000000ull) << 64) | 0x000000000000013Bull;
  Wide hash = (Wide(0x6c62272e07bb0142ull) << 64) | 0x62b821756295c58dull;
  std::string bytes = queue + '\0' + server + '\0';
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>(job >> (8 * i));
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= prime;
  }
  std::string identifier;
  for (int i = 0; i < 16; ++i) identifier += static_cast<char>(static_cast<uint8_t>(hash >> (8 * i)));
  return identifier;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

TEST(AgentItemIdentifier, TwoHalvesMultiplyAs128BitIntegers) {
  using Wide = unsigned __int128;
  const uint64_t kMax = ~uint64_t{0};
  // The halves at their largest, at the 32-bit seams, and pairs whose middle products
  // carry into the upper half (which no identifier of a short name may ever reach).
  const jbagent::Uint128 values[] = {
      {0, 0},          {0, 1},           {0, kMax},           {kMax, kMax},
      {1, 0},          {0, 0xFFFFFFFFu}, {0, 0x100000000ull}, {0x8000000000000000ull, 0x8000000000000001ull},
      {0, 0xFFFFFFFF00000001ull},        {0x123456789ABCDEFull, 0xFEDCBA9876543210ull},
      jbagent::kFnvOffset,               jbagent::kFnvPrime,
  };
  for (const jbagent::Uint128& a : values) {
    for (const jbagent::Uint128& b : values) {
      const Wide expected = ((Wide(a.high) << 64) | a.low) * ((Wide(b.high) << 64) | b.low);
      const jbagent::Uint128 product = jbagent::Multiply(a, b);
      EXPECT_EQ(product.high, static_cast<uint64_t>(expected >> 64)) << std::hex << a.high << ":" << a.low
                                                                      << " * " << b.high << ":" << b.low;
      EXPECT_EQ(product.low, static_cast<uint64_t>(expected));
    }
  }
}

TEST(AgentItemIdentifier, IsTheSameValueAsWith128BitIntegers) {
  // Values fixed once, computed apart from this code: the identifiers in existing caches.
  EXPECT_EQ(Hex(Identifier("QUEUE1", "SRV1", 7)), "58434579c00834f91957656be0603460");
  EXPECT_EQ(Hex(Identifier("", " ", 0)), "d767ef9989ccfb128cf74f917f8eb46a");
  EXPECT_EQ(Hex(Identifier("Queue A", "SRV 1", 4294967295u)), "c77c4f7547beac5ca2c00cda633562b1");
  EXPECT_EQ(Hex(Identifier(std::string(50, 'Q').c_str(), std::string(255, 'S').c_str(), 0x80000001u)),
            "1d0ec434f3adbacc55d0cfd66ed8aedf");
  // Every byte value in the names, and job ids that carry into each byte, against the
  // 128-bit integer form: a carry lost between the halves shows in one of them.
  std::string everyByte;
  for (int c = 1; c < 256; ++c) everyByte += static_cast<char>(c);
  struct Case {
    std::string queue, server;
    uint32_t job;
  };
  const Case cases[] = {
      {"", "", 0},
      {"Q", "S", 1},
      {everyByte, "SRV1", 7},
      {"QUEUE1", everyByte, 0xFFFFFFFFu},
      {std::string(1000, '\xFF'), std::string(1000, '\x80'), 0x00FFFFFFu},
      {"Queue A", "Server with blank", 0x01000000u},
      {"\xC3\xA4\xC3\xB6", "srv-\xE6\x97\xA5", 0x00010000u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(Identifier(c.queue.c_str(), c.server.c_str(), c.job)),
              Hex(ReferenceIdentifier(c.queue, c.server, c.job)))
        << c.queue.size() << " " << c.server.size() << " " << c.job;
  }
}

}  // namespace

// Tests of the server agent's parts in process: reading its command line, and the
// identifier that names a job's cache item across queues and servers.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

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

}  // namespace

// distctl follows the conventions operators know from other tools: --version, -h/--help
// on every command and subcommand, a top-level help that names --settings and the exit
// codes, listings with a header line (or --no-header), aligned columns and --json.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "distctl_env.h"
#include "jbq.h"
#include "test_support.h"

namespace {

using namespace distctl_test;

class ConventionsTest : public EnvironmentTest {};

TEST_F(ConventionsTest, VersionAndTopLevelHelp) {
  Output version = Distctl(pin_, {"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "distctl " DIST_VERSION "\n");
  EXPECT_EQ(std::string(DIST_VERSION), "0.7.0");

  for (const char* form : {"--help", "-h", "help"}) {
    SCOPED_TRACE(form);
    Output help = Distctl(pin_, {form});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("usage: distctl [--settings FILE] <command>", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("--settings FILE"), std::string::npos);
    EXPECT_NE(help.out.find("exit codes: 0 done, 1 the operation failed, 2 bad input"),
              std::string::npos);
    for (const char* command : {"env", "site", "job", "dump", "check"})
      EXPECT_NE(help.out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
  }
  // Without a command: the help on standard error, and bad input.
  Output none = Distctl(pin_, {});
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_NE(none.err.find("usage: distctl"), std::string::npos);
}

TEST_F(ConventionsTest, EveryCommandAndSubcommandAnswersHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string usage;
  };
  const std::vector<Case> cases = {
      {{"env", "--help"}, "usage: distctl env <subcommand>"},
      {{"env", "create", "--help"}, "usage: distctl env create <dir> --site-key K"},
      {{"env", "show", "-h"}, "usage: distctl env show"},
      {{"site", "-h"}, "usage: distctl site <subcommand>"},
      {{"site", "add", "--help"}, "usage: distctl site add <server>"},
      {{"site", "list", "--help"}, "usage: distctl site list"},
      {{"site", "remove", "--help"}, "usage: distctl site remove <server>"},
      {{"job", "--help"}, "usage: distctl job <subcommand>"},
      {{"job", "add", "--help"}, "usage: distctl job add <server> <command>"},
      {{"job", "list", "--help"}, "usage: distctl job list"},
      {{"job", "show", "-h"}, "usage: distctl job show <id>"},
      {{"job", "remove", "--help"}, "usage: distctl job remove <id>"},
      {{"dump", "--help"}, "usage: distctl dump <file>"},
      {{"check", "-h"}, "usage: distctl check <file>"},
      // Help wins over whatever else is on the line, and nothing is done.
      {{"site", "add", "SRV9", "--help"}, "usage: distctl site add <server>"},
  };
  const std::string before = Snapshot(env_);
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    Output r = Run(c.args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind(c.usage, 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(Snapshot(env_), before);
  // Subcommands name their options; only commands that read settings offer --settings.
  const std::string create = Run({"env", "create", "--help"}).out;
  EXPECT_NE(create.find("  --force "), std::string::npos) << create;
  EXPECT_EQ(create.find("--settings"), std::string::npos) << create;
  EXPECT_NE(Run({"site", "list", "--help"}).out.find("  --settings FILE "), std::string::npos);
  // After "--", -h is an argument.
  EXPECT_EQ(Run({"job", "add", "SRV1", "--", "-h"}).exitCode, 0);
}

TEST_F(ConventionsTest, ListingsHaveAHeaderAlignedColumnsAndJson) {
  JBQHANDLE handle = 0;
  ASSERT_EQ(JBQOpenQueueEx(db_.c_str(), &handle, 1), JBQ_OK);
  uint32_t id = 0;
  ASSERT_EQ(JBQAddJob(handle, "SRV1", "setup.exe /q \"C:\\Program Files\\x\"", &id), JBQ_OK);
  ASSERT_EQ(JBQAddJob(handle, "FILESRV 01", "patch.exe", &id), JBQ_OK);
  ASSERT_EQ(JBQSetJobState(handle, id, JBQ_STATE_FAILED), JBQ_OK);
  ASSERT_EQ(JBQSetJobReturnCode(handle, id, 4294967295u), JBQ_OK);
  ASSERT_EQ(JBQAddLogEntry(handle, id, 3, "quote \" backslash \\ tab\t\xE9"), JBQ_OK);
  JBQCloseQueue(handle);
  RawSql(db_, "UPDATE exec_log SET logged_at = '2026-01-02T03:04:05.678Z'");
  RawSql(db_, "UPDATE jobs SET added_at = '2026-01-02T03:04:05.' || (100 + id) || 'Z'");

  Output listed = Run({"job", "list"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "ID  STATE            RC  SERVER      COMMAND\n"
            " 1  pending           -  SRV1        setup.exe /q \"C:\\Program Files\\x\"\n"
            " 2  failed   4294967295  FILESRV 01  patch.exe\n");
  EXPECT_EQ(Run({"job", "list", "--no-header"}).out,
            "1  pending           -  SRV1        setup.exe /q \"C:\\Program Files\\x\"\n"
            "2  failed   4294967295  FILESRV 01  patch.exe\n");
  EXPECT_EQ(Run({"job", "list", "--json"}).out,
            "[\n"
            "  {\"id\": 1, \"state\": \"pending\", \"return_code\": null, \"server\": \"SRV1\", "
            "\"command\": \"setup.exe /q \\\"C:\\\\Program Files\\\\x\\\"\", \"added_at\": "
            "\"2026-01-02T03:04:05.101Z\", \"started_at\": null, \"ended_at\": null, \"run_ms\": null},\n"
            "  {\"id\": 2, \"state\": \"failed\", \"return_code\": 4294967295, \"server\": "
            "\"FILESRV 01\", \"command\": \"patch.exe\", \"added_at\": "
            "\"2026-01-02T03:04:05.102Z\", \"started_at\": null, \"ended_at\": null, \"run_ms\": null}\n"
            "]\n");
  // An empty listing: only the header, or an empty array.
  EXPECT_EQ(Run({"site", "list"}).out, "KEY  POSITION  SERVER\n");
  EXPECT_EQ(Run({"site", "list", "--json"}).out, "[]\n");
  EXPECT_EQ(Run({"site", "list", "--no-header"}).out, "");

  Output json = Run({"job", "show", "2", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  // The byte E9 is no UTF-8: the text holds U+FFFD in its place, and "text_hex" every
  // stored byte (it was once given as the character U+00E9, which reads back as "é").
  EXPECT_EQ(json.out,
            "{\"id\": 2, \"server\": \"FILESRV 01\", \"command\": \"patch.exe\", \"state\": "
            "\"failed\", \"return_code\": 4294967295, \"added_at\": \"2026-01-02T03:04:05.102Z\", "
            "\"claimed_at\": null, \"started_at\": null, \"ended_at\": null, \"run_ms\": null, \"agent\": "
            "null,\n \"log\": [\n"
            "  {\"sequence\": 1, \"logged_at\": \"2026-01-02T03:04:05.678Z\", \"kind\": 3, "
            "\"text\": \"quote \\\" backslash \\\\ tab\\t\xEF\xBF\xBD\", \"text_hex\": "
            "\"71756f74652022206261636b736c617368205c2074616209e9\"}\n], \"stdout\": null, "
            "\"stderr\": null\n}\n");
  Output text = Run({"job", "show", "2"});
  EXPECT_NE(text.out.find("log:\n"
                          "SEQ  LOGGED AT                 KIND  TEXT\n"
                          "  1  2026-01-02T03:04:05.678Z     3  quote \" backslash \\ tab\\x09\xE9\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(Run({"job", "show", "1"}).out.find("return code: -\nlog: (empty)\n"),
            std::string::npos);
}

}  // namespace

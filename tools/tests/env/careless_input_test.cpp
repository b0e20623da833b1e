// Careless input: stored text is printed escaped wherever it appears, names and commands
// that would mislead are refused (exit 2, nothing changed), and commands whose effect an
// operator might not expect say what they did. On either store: the suite runs again
// with the environment's queue and sites on the test run's PostgreSQL server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "distctl_env.h"
#include "jbq.h"
#include "test_support.h"

namespace {

using namespace distctl_test;

class CarelessInputTest : public EnvironmentTest {};

// Rows that no tool writes (an older tool, a program writing the database directly):
// a command with a newline used to forge a second row of "job list", an ESC sequence
// reached the terminal.
TEST_F(CarelessInputTest, StoredTextIsPrintedEscapedEverywhere) {
  JBQHANDLE handle = 0;
  ASSERT_EQ(JBQOpenQueueEx(db_.c_str(), &handle, 1), JBQ_OK);
  uint32_t id = 0;
  ASSERT_EQ(JBQAddJob(handle, "SRV1", "a.exe", &id), JBQ_OK);
  JBQCloseQueue(handle);
  // The queue library refuses such a command itself now; written behind its back.
  StoreSql(db_,
           "UPDATE jobs SET server = 'SRV' || char(27) || '[2J', command = command || "
           "char(10) || '99  done  0  FORGED  row' || char(155) || '31m' WHERE id = 1",
           "UPDATE jbdb.jobs SET server = '\\x5352561b5b324a'::bytea, command = command || "
           "'\\x0a'::bytea || convert_to('99  done  0  FORGED  row', 'UTF8') || '\\xc29b33316d'::bytea "
           "WHERE id = 1;");
  // The site library keeps C0 controls out of the names it lists; a C1 control written
  // in UTF-8 passes it and acts on a terminal all the same.
  StoreSql(sites_,
           "INSERT INTO sites (site_key, server_name, position) VALUES ('EAST', 'S' || "
           "char(155) || '2J', 0)",
           "INSERT INTO sitedb.sites (site_key, server_name, position) VALUES ('EAST'::bytea, "
           "'\\x53c29b324a'::bytea, 0);");

  Output listed = Run({"job", "list", "--no-header"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "1  pending  -  SRV\\x1B[2J  a.exe\\x0A99  done  0  FORGED  row\\xC2\\x9B31m\n");
  Output shown = Run({"job", "show", "1"});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_NE(shown.out.find("  server:      SRV\\x1B[2J\n"
                           "  command:     a.exe\\x0A99  done  0  FORGED  row\\xC2\\x9B31m\n"),
            std::string::npos)
      << shown.out;
  Output sites = Run({"site", "list", "--no-header"});
  ASSERT_EQ(sites.exitCode, 0) << sites.err;
  EXPECT_EQ(sites.out, "EAST  0  S\\xC2\\x9B2J\n");
  for (const Output* r : {&listed, &shown, &sites}) {
    EXPECT_EQ(r->out.find('\x1B'), std::string::npos);
    EXPECT_EQ(r->out.find("\xC2\x9B"), std::string::npos);
  }

  // JSON gives the exact text, escaped as JSON (the escapes in the JSON library's
  // spelling; the C1 control escaped too, so that it never reaches a terminal).
  StoreSql(db_, "UPDATE jobs SET added_at = '2026-01-02T03:04:05.678Z'",
           "UPDATE jbdb.jobs SET added_at = '2026-01-02T03:04:05.678Z';");
  Output json = Run({"job", "list", "--json"});
  ASSERT_EQ(json.exitCode, 0);
  EXPECT_EQ(json.out,
            "[\n  {\"id\": 1, \"state\": \"pending\", \"return_code\": null, \"server\": "
            "\"SRV\\u001b[2J\", \"command\": \"a.exe\\n99  done  0  FORGED  row\\u009b31m\", \"added_at\": "
            "\"2026-01-02T03:04:05.678Z\", \"started_at\": null, \"ended_at\": null, \"run_ms\": null}\n]\n");
}

TEST_F(CarelessInputTest, MisleadingNamesAndCommandsAreRefusedWithExit2) {
  ASSERT_EQ(Run({"site", "add", "SRV1"}).exitCode, 0);
  ASSERT_EQ(Run({"job", "add", "SRV1", "cmd"}).exitCode, 0);
  const std::string before = Snapshot(env_);
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"site", "add", " SRV2"}, "blanks at its start or end"},
      {{"site", "add", "SRV2 "}, "blanks at its start or end"},
      {{"site", "add", "   "}, "blanks at its start or end"},
      {{"site", "add", "srv1"}, "only in letter case"},
      {{"site", "add", "Srv1"}, "only in letter case"},
      {{"site", "add", "SRV1"}, "already there"},
      {{"job", "add", " SRV1", "cmd"}, "blanks at its start or end"},
      {{"job", "add", "SRV1", "cmd\nsecond line"}, "control character: \"cmd\\x0Asecond line\""},
      {{"job", "add", "SRV1", "cmd\r"}, "control character"},
      {{"job", "add", "SRV1", "a\tb"}, "control character"},
      {{"job", "add", "SRV1", "\x1B[31mred"}, "control character"},
      {{"job", "add", "SRV1", "del\x7F"}, "control character"},
      {{"job", "add", "SRV1", "   "}, "the command is empty"},
      {{"job", "list", "--server", "SRV1 "}, "blanks at its start or end"},
      {{"site", "remove", " SRV1"}, "blanks at its start or end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    Output r = Run(c.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(env_), before);
  }
  // The same name in another key is another site; blanks inside a name are fine.
  EXPECT_EQ(Run({"site", "add", "srv1", "--site-key", "WEST"}).exitCode, 0);
  EXPECT_EQ(Run({"site", "add", "FILESRV 01"}).exitCode, 0);
}

TEST_F(CarelessInputTest, AJobForAServerThatIsNoSiteIsAddedWithAWarning) {
  ASSERT_EQ(Run({"site", "add", "SRV1", "--site-key", "WEST"}).exitCode, 0);
  Output unknown = Run({"job", "add", "NOSUCH", "cmd"});
  ASSERT_EQ(unknown.exitCode, 0) << unknown.err;
  EXPECT_EQ(unknown.out, "1\n");
  EXPECT_NE(unknown.err.find("note: server NOSUCH is no site of any key: no agent runs the job "
                             "until it is added (distctl site add NOSUCH)"),
            std::string::npos)
      << unknown.err;
  // A site of any key, in any letter case, is known.
  Output known = Run({"job", "add", "srv1", "cmd"});
  ASSERT_EQ(known.exitCode, 0);
  EXPECT_EQ(known.err, "");
}

TEST_F(CarelessInputTest, RemovingASiteSaysHowManyOfItsJobsRemain) {
  ASSERT_EQ(Run({"site", "add", "SRV1"}).exitCode, 0);
  ASSERT_EQ(Run({"site", "add", "SRV2"}).exitCode, 0);
  for (const char* server : {"SRV1", "srv1", "SRV1", "SRV2"})
    ASSERT_EQ(Run({"job", "add", server, "cmd"}).exitCode, 0);
  JBQHANDLE handle = 0;
  ASSERT_EQ(JBQOpenQueueEx(db_.c_str(), &handle, 1), JBQ_OK);
  ASSERT_EQ(JBQSetJobState(handle, 1, JBQ_STATE_DONE), JBQ_OK);
  JBQCloseQueue(handle);

  // Found in any letter case; the jobs of the server in any case are counted.
  Output removed = Run({"site", "remove", "Srv1"});
  ASSERT_EQ(removed.exitCode, 0) << removed.err;
  EXPECT_EQ(removed.out,
            "removed site SRV1 of key EAST\n"
            "3 jobs of server SRV1 remain in the queue (2 pending): distctl job list --server SRV1\n");
  Output none = Run({"site", "remove", "SRV2", "--site-key", "EAST"});
  ASSERT_EQ(Run({"job", "remove", "4"}).exitCode, 0);
  EXPECT_EQ(none.out, "removed site SRV2 of key EAST\n"
                      "1 job of server SRV2 remains in the queue (1 pending): distctl job list "
                      "--server SRV2\n");
  ASSERT_EQ(Run({"site", "add", "SRV3"}).exitCode, 0);
  EXPECT_EQ(Run({"site", "remove", "SRV3"}).out, "removed site SRV3 of key EAST\n");
}

}  // namespace

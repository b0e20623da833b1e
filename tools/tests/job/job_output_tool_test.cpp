// distctl job show with what the job program wrote: both streams, a stream cut to its
// last 64 KiB with the note, none kept, and a database made before output was kept.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <string>

#include "distctl_env.h"
#include "jbq.h"

namespace {

using namespace distctl_test;
using json = nlohmann::json;

class JobOutputToolTest : public EnvironmentTest {
 protected:
  // A job claimed by this process as an agent, its output kept, then done.
  uint32_t RanJob(const std::string& out, uint64_t outWritten, const std::string& err, uint64_t errWritten) {
    JBQHANDLE h = 0;
    EXPECT_EQ(JBQOpenQueueEx(db_.c_str(), &h, JBQ_OPEN_MODE), JBQ_OK);
    JBQAgentIdentity self;
    EXPECT_EQ(JBQMakeAgentIdentity(&self), JBQ_OK);
    uint32_t job = 0, id = 0;
    EXPECT_EQ(JBQAddJob(h, "SRV", "setup.exe", &job), JBQ_OK);
    EXPECT_EQ(JBQClaimNextJob(h, "SRV", &self, &id), JBQ_OK);
    JBQJobOutput outputs[2] = {};
    size_t count = 0;
    if (outWritten != 0)
      outputs[count++] = {0, JBQ_STREAM_OUTPUT, reinterpret_cast<const unsigned char*>(out.data()), out.size(),
                          outWritten};
    if (errWritten != 0)
      outputs[count++] = {0, JBQ_STREAM_ERROR, reinterpret_cast<const unsigned char*>(err.data()), err.size(),
                          errWritten};
    EXPECT_EQ(JBQSaveJobOutput(h, id, &self, outputs, count), JBQ_OK);
    EXPECT_EQ(JBQCompleteJob(h, id, &self, 0), JBQ_OK);
    JBQCloseQueue(h);
    return id;
  }
};

TEST_F(JobOutputToolTest, ShowGivesBothStreamsAndSaysWhenOneWasCut) {
  const std::string tail(JBQ_OUTPUT_KEPT - 10, 'y');  // with the lines around it: 64 KiB
  const uint32_t id = RanJob("copied 3 files\nwarning: \x1b[31mred\n", 33, "end\n" + tail + "\nlast\n",
                             1000000);
  Output text = Run({"job", "show", std::to_string(id)});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find("log: (empty)\n"
                          "standard output: 33 bytes\n"
                          "  copied 3 files\n"
                          "  warning: \\x1B[31mred\n"
                          "standard error: 1000000 bytes (cut: only the last 65536 bytes are kept)\n"
                          "  end\n  " + tail + "\n  last\n"),
            std::string::npos)
      << text.out.substr(0, 400);

  Output shown = Run({"job", "show", std::to_string(id), "--json"});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  const json j = json::parse(shown.out);
  EXPECT_EQ(j.at("stdout").at("text"), "copied 3 files\nwarning: \x1b[31mred\n");
  EXPECT_EQ(j.at("stdout").at("bytes_written"), 33);
  EXPECT_EQ(j.at("stdout").at("bytes_kept"), 33);
  EXPECT_EQ(j.at("stdout").at("cut"), false);
  EXPECT_EQ(j.at("stderr").at("bytes_written"), 1000000);
  EXPECT_EQ(j.at("stderr").at("bytes_kept"), 65536);
  EXPECT_EQ(j.at("stderr").at("cut"), true);
  EXPECT_EQ(j.at("stderr").at("text"), "end\n" + tail + "\nlast\n");
}

TEST_F(JobOutputToolTest, AJobWithoutOutputAndAnOldDatabaseShowNone) {
  const uint32_t quiet = RanJob("", 0, "", 0);
  Output text = Run({"job", "show", std::to_string(quiet)});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find("log: (empty)\nstandard output: (none)\nstandard error: (none)\n"), std::string::npos)
      << text.out;
  // A database made before output was kept: no job_output table at all, read as none.
  RawSql(db_, "DROP TABLE job_output;");
  Output old = Run({"job", "show", std::to_string(quiet), "--json"});
  ASSERT_EQ(old.exitCode, 0) << old.err;
  const json j = json::parse(old.out);
  EXPECT_TRUE(j.at("stdout").is_null());
  EXPECT_TRUE(j.at("stderr").is_null());
}

}  // namespace

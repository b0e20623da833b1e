// Tests of the kept output of jobs: saved under the agent's claim only, bounded, read
// back (also through a read-only open), removed with its job, and databases made before
// the table existed, read-only and read-write.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <string>

#include "jbq.h"
#include "jbq_store.h"
#include "test_support.h"

namespace {

using test_support::TempDir;

struct Kept {
  std::string data;
  uint64_t written = 0;
};

std::map<uint16_t, Kept> ReadOutput(JBQHANDLE handle, uint32_t id, uint16_t* status) {
  std::map<uint16_t, Kept> kept;
  *status = JBQReadJobOutput(
      handle, id,
      [](const JBQJobOutput* o, void* c) {
        (*static_cast<std::map<uint16_t, Kept>*>(c))[o->stream] = {
            std::string(reinterpret_cast<const char*>(o->data), o->length), o->written};
        return 0;
      },
      &kept);
  return kept;
}

JBQJobOutput Output(uint16_t stream, const std::string& data, uint64_t written) {
  JBQJobOutput o{};
  o.stream = stream;
  o.data = reinterpret_cast<const unsigned char*>(data.data());
  o.length = data.size();
  o.written = written;
  return o;
}

bool HasTable(const std::string& path, const char* table) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", -1, &s, nullptr);
  sqlite3_bind_text(s, 1, table, -1, SQLITE_STATIC);
  sqlite3_step(s);
  const bool has = sqlite3_column_int(s, 0) == 1;
  sqlite3_finalize(s);
  sqlite3_close(db);
  return has;
}

class OutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (jbq_tests::OnServer()) JBQ_REQUIRE_SERVER();
    ASSERT_EQ(jbq_tests::CreateQueue(path_, "Q", 7), JBQ_OK);
    ASSERT_EQ(JBQOpenQueueEx(path_.c_str(), &handle_, JBQ_OPEN_MODE), JBQ_OK);
    ASSERT_EQ(JBQMakeAgentIdentity(&self_), JBQ_OK);
  }
  void TearDown() override { JBQCloseQueue(handle_); }
  uint32_t Claimed() {
    uint32_t job = 0, id = 0;
    EXPECT_EQ(JBQAddJob(handle_, "S", "cmd", &job), JBQ_OK);
    EXPECT_EQ(JBQClaimNextJob(handle_, "S", &self_, &id), JBQ_OK);
    EXPECT_EQ(id, job);
    return id;
  }

  TempDir dir_;
  std::string path_ = dir_ / "JBDB.DST";
  JBQHANDLE handle_ = 0;
  JBQAgentIdentity self_{};
};

TEST_F(OutputTest, BothStreamsAreKeptUpTo64KiBAndReadBackAlsoReadOnly) {
  const uint32_t id = Claimed();
  const std::string largest(JBQ_OUTPUT_KEPT, 'x');
  const std::string binary("a\0b\xff", 4);
  const JBQJobOutput outputs[] = {Output(JBQ_STREAM_OUTPUT, largest, 5000000),
                                  Output(JBQ_STREAM_ERROR, binary, 4)};
  ASSERT_EQ(JBQSaveJobOutput(handle_, id, &self_, outputs, 2), JBQ_OK);
  ASSERT_EQ(JBQCompleteJob(handle_, id, &self_, 0), JBQ_OK);

  JBQHANDLE reader = 0;
  ASSERT_EQ(JBQOpenQueueEx(path_.c_str(), &reader, JBQ_OPEN_MODE_READ), JBQ_OK);
  for (JBQHANDLE h : {handle_, reader}) {
    uint16_t status = 0;
    std::map<uint16_t, Kept> kept = ReadOutput(h, id, &status);
    ASSERT_EQ(status, JBQ_OK);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[JBQ_STREAM_OUTPUT].data, largest);
    EXPECT_EQ(kept[JBQ_STREAM_OUTPUT].written, 5000000u);
    EXPECT_EQ(kept[JBQ_STREAM_ERROR].data, binary);
    EXPECT_EQ(kept[JBQ_STREAM_ERROR].written, 4u);
    // A job without kept output reads as none; no job at all is JBQ_E_NOJOB.
    ReadOutput(h, id + 1, &status);
    EXPECT_EQ(status, JBQ_E_NOJOB);
  }
  JBQCloseQueue(reader);
  uint32_t other = 0;
  ASSERT_EQ(JBQAddJob(handle_, "S", "cmd", &other), JBQ_OK);
  uint16_t status = 0;
  EXPECT_TRUE(ReadOutput(handle_, other, &status).empty());
  EXPECT_EQ(status, JBQ_OK);

  // Removing the job removes what was kept of it.
  ASSERT_EQ(JBQRemoveJob(handle_, id), JBQ_OK);
  if (jbq_tests::OnServer()) {
    EXPECT_EQ(jbq_tests::Sql(jbq_tests::LocatorConnection(path_), "SELECT count(*) FROM jbdb.job_output;"), "0");
    return;
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM job_output", -1, &s, nullptr);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), 0);
  sqlite3_finalize(s);
  sqlite3_close(db);
}

TEST_F(OutputTest, OutputIsSavedOnlyUnderTheClaimAndWithinItsBounds) {
  const uint32_t id = Claimed();
  const std::string tooLong(JBQ_OUTPUT_KEPT + 1, 'x');
  JBQAgentIdentity stranger = self_;
  stranger.token[0] = stranger.token[0] == 'a' ? 'b' : 'a';
  struct Case {
    const char* what;
    JBQJobOutput outputs[2];
    size_t count;
    const JBQAgentIdentity* who;
    uint32_t job;
    uint16_t status;
  };
  const std::string text = "text";
  const Case cases[] = {
      {"one byte over the bound", {Output(JBQ_STREAM_OUTPUT, tooLong, tooLong.size())}, 1, &self_, id, JBQ_E_ARG},
      {"more kept than written", {Output(JBQ_STREAM_OUTPUT, text, 3)}, 1, &self_, id, JBQ_E_ARG},
      {"an unknown stream", {Output(3, text, 4)}, 1, &self_, id, JBQ_E_ARG},
      {"one stream twice", {Output(1, text, 4), Output(1, text, 4)}, 2, &self_, id, JBQ_E_ARG},
      {"another agent's claim", {Output(JBQ_STREAM_OUTPUT, text, 4)}, 1, &stranger, id, JBQ_E_CLAIM},
      {"no such job", {Output(JBQ_STREAM_OUTPUT, text, 4)}, 1, &self_, id + 1, JBQ_E_NOJOB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(JBQSaveJobOutput(handle_, c.job, c.who, c.outputs, c.count), c.status);
  }
  uint16_t status = 0;
  EXPECT_TRUE(ReadOutput(handle_, id, &status).empty());
  // Once the job has ended, its claim no longer lets anything be saved.
  ASSERT_EQ(JBQCompleteJob(handle_, id, &self_, 0), JBQ_OK);
  const JBQJobOutput late = Output(JBQ_STREAM_OUTPUT, text, 4);
  EXPECT_EQ(JBQSaveJobOutput(handle_, id, &self_, &late, 1), JBQ_E_CLAIM);
}

TEST(OutputSchema, ADatabaseMadeBeforeTheOutputTableIsReadAndGainsItWithTheFirstSave) {
  TempDir dir;
  const std::string path = dir / "JBDB.DST";
  ASSERT_EQ(JBQCreateDatabase(path.c_str(), "Q", 7), JBQ_OK);
  // What the queue library made before job output was kept: the same schema version
  // without the table, with a job in it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE job_output; INSERT INTO jobs (server, command, state) VALUES ('S', 'c', 2);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  ASSERT_FALSE(HasTable(path, "job_output"));

  // Read-only: the old file reads, with no output and nothing written.
  JBQHANDLE reader = 0;
  ASSERT_EQ(JBQOpenQueueEx(path.c_str(), &reader, JBQ_OPEN_MODE_READ), JBQ_OK);
  uint16_t status = 0;
  EXPECT_TRUE(ReadOutput(reader, 1, &status).empty());
  EXPECT_EQ(status, JBQ_OK);
  JBQCloseQueue(reader);

  JBQHANDLE handle = 0;
  ASSERT_EQ(JBQOpenQueueEx(path.c_str(), &handle, JBQ_OPEN_MODE), JBQ_OK);
  EXPECT_TRUE(ReadOutput(handle, 1, &status).empty());
  EXPECT_EQ(status, JBQ_OK);
  JBQAgentIdentity self;
  ASSERT_EQ(JBQMakeAgentIdentity(&self), JBQ_OK);
  uint32_t job = 0, id = 0;
  ASSERT_EQ(JBQAddJob(handle, "S", "cmd", &job), JBQ_OK);
  ASSERT_EQ(JBQClaimNextJob(handle, "S", &self, &id), JBQ_OK);
  const std::string text = "hello\n";
  const JBQJobOutput output = Output(JBQ_STREAM_OUTPUT, text, text.size());
  ASSERT_EQ(JBQSaveJobOutput(handle, id, &self, &output, 1), JBQ_OK);
  std::map<uint16_t, Kept> kept = ReadOutput(handle, id, &status);
  EXPECT_EQ(kept[JBQ_STREAM_OUTPUT].data, text);
  JBQCloseQueue(handle);
  EXPECT_TRUE(HasTable(path, "job_output"));
}

}  // namespace

// distctl's JSON, run as a process and read back with a real JSON parser: options that
// stand before the command words, "check --json", bytes that are no UTF-8 read back
// exactly as stored, one type per field across every command, and listings whose
// columns line up around wide characters.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cacheitem.h"
#include "distctl_env.h"
#include "jbq.h"
#include "json_reader.h"
#include "recfile.h"
#include "recfile_support.h"
#include "sitedb.h"

namespace {

using namespace distctl_test;
using nlohmann::json;

rftest::Rec ItemRecord(const std::string& name, uint32_t job) {
  CacheItem item{};
  std::memcpy(item.name, name.data(), std::min(name.size(), sizeof item.name - 1));
  item.jobId = job;
  item.date = {3, 15, 126};
  item.time = {10, 20, 30};
  for (int i = 0; i < 16; ++i) item.identifier[i] = uint8_t(i);
  rftest::Rec r{kCacheItemKind, 0, 0, std::vector<uint8_t>(sizeof item)};
  std::memcpy(r.data.data(), &item, sizeof item);
  return r;
}

class JsonOutputTest : public EnvironmentTest {
 protected:
  // The JSON of a command that must succeed (or end with `exitCode`), parsed.
  json Json(const std::vector<std::string>& args, int exitCode = 0) {
    const Output r = Run(args);
    EXPECT_EQ(r.exitCode, exitCode) << Joined(args) << r.err;
    json parsed;
    EXPECT_NO_THROW(parsed = json::parse(r.out)) << Joined(args) << r.out;
    return parsed;
  }
  std::string Local(const std::string& name) const { return env_ + "/local/" + name; }

  // The jobs as the queue library hands them over.
  std::vector<std::pair<std::string, std::string>> StoredJobs() {
    JBQHANDLE h = 0;
    EXPECT_EQ(JBQOpenQueueEx(db_.c_str(), &h, JBQ_OPEN_MODE_READ), JBQ_OK);
    std::vector<std::pair<std::string, std::string>> jobs;
    JBQListJobs(
        h, nullptr,
        [](const JBQJobInfo* job, void* c) {
          static_cast<decltype(jobs)*>(c)->emplace_back(job->server, job->command);
          return 0;
        },
        &jobs);
    JBQCloseQueue(h);
    return jobs;
  }
};

TEST_F(JsonOutputTest, OptionsMayStandBeforeTheCommandWords) {
  ASSERT_EQ(Run({"job", "add", "SRV1", "setup.exe"}).exitCode, 0);
  ASSERT_EQ(Run({"site", "add", "SRV1"}).exitCode, 0);
  // Once an unknown command "--json".
  const Output before = Run({"--json", "job", "list"});
  EXPECT_EQ(before.exitCode, 0) << before.err;
  EXPECT_EQ(before.out, Run({"job", "list", "--json"}).out);
  EXPECT_EQ(json::parse(before.out).at(0).at("command"), "setup.exe");
  const Output between = Run({"site", "--no-header", "list"});
  EXPECT_EQ(between.exitCode, 0) << between.err;
  EXPECT_EQ(between.out, "EAST  0  SRV1\n");
  // Once accepted, the extra word ignored.
  const Output version = Distctl(pin_, {"--version", "extra"});
  EXPECT_EQ(version.exitCode, 2);
  EXPECT_EQ(version.out, "");
  EXPECT_EQ(version.err, "distctl: --version stands alone: distctl --version\n");
  // An option of no command is refused under the command's name, wherever it stands.
  const Output unknown = Run({"--colour", "job", "list"});
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_EQ(unknown.err, "distctl job list: unknown option --colour (see --help)\n");
}

TEST_F(JsonOutputTest, CheckGivesItsFindingsAsJson) {
  const std::string file = Local("DISTDATA.DAT");
  rftest::MakeFile(file, {ItemRecord("Main", 1), {kItemMarkKind, 0, 0, {}},
                          rftest::Rec{kCacheItemKind, 0, 0, std::vector<uint8_t>(423, 1)},
                          ItemRecord("Main", 2)});
  std::vector<uint8_t> bytes = rftest::ReadBytes(file);
  bytes[174 + 16 + 100] ^= 0xFF;  // inside the first item
  bytes.resize(bytes.size() - 100);  // the last item torn by a crash
  rftest::WriteBytes(file, bytes);

  // Once "check --json" printed a usage line and nothing was checked.
  const json found = Json({"check", "--json", file}, 1);
  EXPECT_EQ(found, json::parse(R"({"file": ")" + file + R"(", "records": 2, "deleted_records": 0,
      "torn_tail": {"position": 1067, "bytes": 338},
      "problems": [{"position": 174, "problem": "damaged", "detail": "checksum mismatch"},
                   {"position": 628, "problem": "bad item",
                    "detail": "length 423 is more than the 422 bytes of an item"}]})"))
      << found.dump();
  const Output before = Run({"--json", "check", file});
  EXPECT_EQ(before.exitCode, 1);
  EXPECT_EQ(json::parse(before.out), found);
  EXPECT_NE(before.err.find("note: torn last record at position 1067"), std::string::npos);
  const Output text = Run({"check", file});
  EXPECT_EQ(text.exitCode, 1);
  EXPECT_NE(text.out.find("2 records (0 deleted), 2 problems"), std::string::npos) << text.out;
  EXPECT_EQ(rftest::ReadBytes(file), bytes) << "checking changes nothing";

  const Output missing = Run({"check", "--json"});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_EQ(missing.err, "distctl check: missing arguments: distctl check <file> [--json]\n");
}

TEST_F(JsonOutputTest, BytesThatAreNoUtf8ReadBackExactly) {
  // A server name in Latin-1, a command with a lone byte, an overlong form and a euro
  // sign, a log text cut in the middle of a character.
  const std::string server = "M\xFCnchen-01";
  const std::string command = "setup.exe /q \"C:\\Temp\\\xE9t\xE9\" \xC0\xAF \xE2\x82\xAC";
  const std::string logText = "copied 3 files \xE2\x82";
  ASSERT_EQ(Run({"site", "add", server}).exitCode, 0);
  const Output added = Run({"job", "add", server, command});
  ASSERT_EQ(added.exitCode, 0) << added.err;
  JBQHANDLE h = 0;
  ASSERT_EQ(JBQOpenQueueEx(db_.c_str(), &h, JBQ_OPEN_MODE), JBQ_OK);
  ASSERT_EQ(JBQAddLogEntry(h, 1, 1, logText.c_str()), JBQ_OK);
  JBQCloseQueue(h);
  const std::string kept = Local("KEPT-DISTDATA.\xE9\x31");
  test_support::WriteFile(kept, "kept");
  const std::string cache = Local("DISTDATA.DAT");
  rftest::MakeFile(cache, {ItemRecord("Q\xE9ue", 1)});

  const std::vector<std::pair<std::string, std::string>> stored = StoredJobs();
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_EQ(stored[0].first, server);
  ASSERT_EQ(stored[0].second, command);

  const json listed = Json({"job", "list", "--json"});
  EXPECT_EQ(StoredBytes(listed.at(0), "server"), stored[0].first);
  EXPECT_EQ(StoredBytes(listed.at(0), "command"), stored[0].second);
  // The string itself stays readable: U+FFFD where a byte was no UTF-8.
  EXPECT_EQ(listed.at(0).at("server"), "M\xEF\xBF\xBDnchen-01");
  EXPECT_EQ(listed.at(0).at("server_hex"), "4dfc6e6368656e2d3031");

  const json shown = Json({"job", "show", "1", "--json"});
  EXPECT_EQ(StoredBytes(shown, "server"), server);
  EXPECT_EQ(StoredBytes(shown, "command"), command);
  EXPECT_EQ(StoredBytes(shown.at("log").at(0), "text"), logText);

  std::string site;
  ASSERT_EQ(SiteDbListReadOnly(
                (env_ + "/db").c_str(), "EAST",
                [](const SiteInfo* s, void* c) {
                  *static_cast<std::string*>(c) = s->serverName;
                  return 1;
                },
                &site),
            SITEDB_OK);
  EXPECT_EQ(StoredBytes(Json({"site", "list", "--json"}).at(0), "server"), site);
  EXPECT_EQ(site, server);

  const json files = Json({"cache", "kept", "--json"});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(StoredBytes(files.at(0), "file"), kept);
  EXPECT_EQ(StoredBytes(Json({"dump", "--json", cache}).at(0).at("item"), "name"), "Q\xE9ue");
  // Valid text has no bytes beside it.
  EXPECT_FALSE(shown.contains("state_hex"));
  EXPECT_FALSE(shown.at("log").at(0).contains("logged_at_hex"));
}

// The JSON types every field name has, wherever it appears (nested objects included).
void CollectTypes(const json& value, std::map<std::string, std::set<std::string>>* types,
                  std::set<std::string>* nulls) {
  if (value.is_array()) {
    for (const json& element : value) CollectTypes(element, types, nulls);
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [key, member] : value.items()) {
    if (member.is_null()) {
      nulls->insert(key);
    } else {
      (*types)[key].insert(member.is_number_unsigned() ? "number" : member.type_name());
    }
    CollectTypes(member, types, nulls);
  }
}

TEST_F(JsonOutputTest, EveryFieldHasOneTypeAcrossTheCommands) {
  ASSERT_EQ(Run({"site", "add", "SRV1"}).exitCode, 0);
  ASSERT_EQ(Run({"job", "add", "SRV1", "a.exe"}).exitCode, 0);
  ASSERT_EQ(Run({"job", "add", "SRV1", "b.exe \xFF"}).exitCode, 0);
  JBQHANDLE h = 0;
  ASSERT_EQ(JBQOpenQueueEx(db_.c_str(), &h, JBQ_OPEN_MODE), JBQ_OK);
  ASSERT_EQ(JBQSetJobReturnCode(h, 2, 3), JBQ_OK);
  ASSERT_EQ(JBQAddLogEntry(h, 2, 3, "done"), JBQ_OK);
  // Job 1 ran under an agent's claim: its history and both streams of output are known.
  JBQAgentIdentity self;
  ASSERT_EQ(JBQMakeAgentIdentity(&self), JBQ_OK);
  uint32_t claimed = 0;
  ASSERT_EQ(JBQClaimNextJob(h, "SRV1", &self, &claimed), JBQ_OK);
  const JBQJobOutput outputs[] = {{claimed, JBQ_STREAM_OUTPUT, reinterpret_cast<const unsigned char*>("out"), 3, 3},
                                  {claimed, JBQ_STREAM_ERROR, reinterpret_cast<const unsigned char*>("err"), 3, 3}};
  const JBQJobRun run = {"2026-01-02T03:04:05.000Z", "2026-01-02T03:04:06.250Z", outputs, 2};
  ASSERT_EQ(JBQCompleteJobRun(h, claimed, &self, 0, &run), JBQ_OK);
  uint32_t pending = 0;  // one job without a return code yet
  ASSERT_EQ(JBQAddJob(h, "SRV1", "c.exe", &pending), JBQ_OK);
  JBQCloseQueue(h);
  test_support::WriteFile(Local("KEPT-DISTDATA.DAT.1"), "kept");
  const std::string cache = Local("DISTDATA.DAT");
  rftest::MakeFile(cache, {ItemRecord("Main", 1), {0x1234, 5, 6, {1, 2, 3}}, ItemRecord("Main", 2)});
  std::vector<uint8_t> bytes = rftest::ReadBytes(cache);
  bytes[174 + 16 + 100] ^= 0xFF;
  rftest::WriteBytes(cache, bytes);
  const std::string torn = Local("DISTDATA.A01");
  rftest::MakeFile(torn, {ItemRecord("Main", 1), ItemRecord("Main", 2)});
  bytes = rftest::ReadBytes(torn);
  bytes.resize(bytes.size() - 100);
  rftest::WriteBytes(torn, bytes);

  std::map<std::string, std::set<std::string>> types;
  std::set<std::string> nulls;
  const std::vector<std::pair<std::vector<std::string>, int>> commands = {
      {{"env", "show", "--json"}, 0},       {{"site", "list", "--json"}, 0},
      {{"job", "list", "--json"}, 0},       {{"job", "show", "1", "--json"}, 0},
      {{"job", "show", "2", "--json"}, 0},  {{"cache", "kept", "--json"}, 0},
      {{"dump", "--json", cache}, 1},       {{"check", "--json", cache}, 1},
      {{"check", "--json", torn}, 3},
  };
  for (const auto& [args, exitCode] : commands) CollectTypes(Json(args, exitCode), &types, &nulls);
  // The table of the README: each field's one type (null aside).
  const std::map<std::string, std::string> expected = {
      {"attr1", "number"},          {"attr2", "number"},   {"bytes", "number"},
      {"command", "string"},        {"command_hex", "string"},
      {"damaged", "string"},        {"date", "string"},    {"deleted", "boolean"},
      {"deleted_records", "number"}, {"detail", "string"}, {"file", "string"},
      {"file_kind", "string"},      {"id", "number"},      {"identifier", "string"},
      {"item", "object"},           {"job", "number"},     {"kind", "number"},
      {"length", "number"},         {"log", "array"},      {"logged_at", "string"},
      {"name", "string"},           {"origin", "string"},  {"position", "number"},
      {"problem", "string"},        {"problems", "array"}, {"records", "number"},
      {"return_code", "number"},    {"sequence", "number"}, {"server", "string"},
      {"short", "boolean"},         {"site_key", "string"}, {"state", "string"},
      {"text", "string"},           {"time", "string"},    {"torn_tail", "object"},
      {"value", "string"},
      // The job's history and kept output (job list, job show).
      {"added_at", "string"},       {"claimed_at", "string"}, {"started_at", "string"},
      {"ended_at", "string"},       {"run_ms", "number"},     {"agent", "object"},
      {"stdout", "object"},         {"stderr", "object"},     {"bytes_written", "number"},
      {"bytes_kept", "number"},     {"cut", "boolean"},       {"host", "string"},
      {"pid", "number"},
  };
  std::map<std::string, std::string> seen;
  for (const auto& [key, set] : types) {
    EXPECT_EQ(set.size(), 1u) << key << " has " << set.size() << " types";
    seen[key] = *set.begin();
  }
  for (const auto& [key, type] : seen) EXPECT_EQ(expected.count(key) ? expected.at(key) : "", type) << key;
  for (const auto& [key, type] : expected) EXPECT_EQ(seen.count(key), 1u) << key;
  // What is absent is null, in every command that has the field.
  for (const char* key : {"return_code", "item", "torn_tail", "state"})
    EXPECT_EQ(nulls.count(key), 1u) << key;
}

TEST_F(JsonOutputTest, WideCharactersLineUpInListings) {
  const std::string tokyo = "\xE6\x9D\xB1\xE4\xBA\xAC\xE3\x82\xB5\xE3\x83\xBC\xE3\x83\x90";  // 東京サーバ
  ASSERT_EQ(Run({"job", "add", tokyo, "a.exe"}).exitCode, 0);
  ASSERT_EQ(Run({"job", "add", "SRV1", "b.exe"}).exitCode, 0);
  ASSERT_EQ(Run({"job", "add", "\xF0\x9F\x98\x80-01", "c.exe"}).exitCode, 0);
  const Output listed = Run({"job", "list"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  // Five characters of two columns each: the server column is ten wide.
  EXPECT_EQ(listed.out,
            "ID  STATE    RC  SERVER      COMMAND\n"
            " 1  pending   -  " + tokyo + "  a.exe\n"
            " 2  pending   -  SRV1        b.exe\n"
            " 3  pending   -  \xF0\x9F\x98\x80-01       c.exe\n");
}

}  // namespace

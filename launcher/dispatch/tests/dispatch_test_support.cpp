// dispatch_test_support.cpp: the shared helpers of the dispatch tests (see the header).
#include "dispatch_test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "agent_slot_table.h"
#include "call_log.h"
#include "jbq.h"
#include "launcher_state.h"
#include "sitedb.h"
#include "win32_linux.h"

namespace dispatch_test {

namespace fs = std::filesystem;

std::string FixtureDir() { return std::string(DIST_TEST_DIR) + "/dispatch"; }
std::string TestAgentPath() { return FixtureDir() + "/JBAGENT32.EXE"; }
std::string TestLauncherPath() { return FixtureDir() + "/dispatch_test_launcher"; }

long long NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::vector<AgentRecord> ReadAgentRecords(const std::string& directory) {
  std::vector<AgentRecord> records;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(directory, ec)) {
    if (entry.path().extension() != ".rec") continue;
    AgentRecord record;
    std::istringstream lines(test_support::ReadFile(entry.path().string()));
    std::string line;
    while (std::getline(lines, line)) {
      const size_t space = line.find(' ');
      if (space == std::string::npos) continue;
      const std::string word = line.substr(0, space), value = line.substr(space + 1);
      if (word == "start")
        record.start = std::stoll(value);
      else if (word == "end")
        record.end = std::stoll(value);
      else if (word == "arg")
        record.argv.push_back(Unhex(value));
    }
    records.push_back(std::move(record));
  }
  std::sort(records.begin(), records.end(),
            [](const AgentRecord& a, const AgentRecord& b) { return a.start < b.start; });
  return records;
}

int MostAtOnce(const std::vector<AgentRecord>& records) {
  std::vector<std::pair<long long, int>> events;
  for (const AgentRecord& r : records) {
    events.push_back({r.start, +1});
    events.push_back({r.end != 0 ? r.end : INT64_MAX, -1});
  }
  // At one instant an end counts before a start.
  std::sort(events.begin(), events.end());
  int running = 0, most = 0;
  for (const auto& [at, delta] : events) {
    running += delta;
    most = std::max(most, running);
  }
  return most;
}

HANDLE StartAgent(const std::vector<std::string>& orders) {
  std::string line = "JBAGENT32.EXE";
  for (const std::string& order : orders) line += " \"" + order + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  std::vector<char> buffer(line.begin(), line.end());
  buffer.push_back('\0');
  if (!CreateProcessA(TestAgentPath().c_str(), buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process))
    return nullptr;
  CloseHandle(process.hThread);
  return process.hProcess;
}

// --- Databases ------------------------------------------------------------------------

SiteEnvironment::SiteEnvironment() {
  EXPECT_EQ(JBQCreateDatabase(databasePath().c_str(), "QUEUE1", 30), JBQ_OK);
  EXPECT_EQ(SiteDbCreate(dir().c_str()), SITEDB_OK);
}

void SiteEnvironment::AddSite(const std::string& key, const std::string& server) {
  EXPECT_EQ(SiteDbAdd(dir().c_str(), key.c_str(), server.c_str(), SITEDB_POSITION_AT_END), SITEDB_OK)
      << server;
}

void SiteEnvironment::AddRawSite(const std::string& key, const std::string& server, int64_t position) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(sitesPath().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO sites (site_key, server_name, position) VALUES (?1, ?2, ?3);",
                               -1, &s, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, server.data(), static_cast<int>(server.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(s, 3, position);
  EXPECT_EQ(sqlite3_step(s), SQLITE_DONE) << sqlite3_errmsg(db);
  sqlite3_finalize(s);
  sqlite3_close(db);
}

void SiteEnvironment::RemoveSiteDatabase() {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(sitesPath() + suffix);
}

// --- The operator ---------------------------------------------------------------------

MessageRecorder::MessageRecorder() { W32_SetMessageBoxHook(&MessageRecorder::Hook, this); }
MessageRecorder::~MessageRecorder() { W32_SetMessageBoxHook(nullptr, nullptr); }

int MessageRecorder::Hook(void* context, HWND, LPCSTR text, LPCSTR caption, UINT type) {
  auto* self = static_cast<MessageRecorder*>(context);
  self->boxes_.push_back({text ? text : "", caption ? caption : "", type, launcher::cycleActive});
  return IDOK;
}

std::vector<std::string> MessageRecorder::texts() const {
  std::vector<std::string> out;
  for (const Box& box : boxes_) out.push_back(box.text);
  return out;
}

// --- The probe window -----------------------------------------------------------------

namespace {

std::mutex probeMutex;
std::vector<ProbeEvent> probeEvents;
std::vector<std::string> probeWatched;

}  // namespace

ProbeWindow::ProbeWindow() {
  UseOwnRuntimeDirectory();
  static const bool registered = [] {
    WNDCLASSA cls{};
    cls.lpfnWndProc = &ProbeWindow::Proc;
    cls.lpszClassName = "DispatchTestProbe";
    return RegisterClassA(&cls) != 0;
  }();
  EXPECT_TRUE(registered);
  {
    std::lock_guard<std::mutex> lock(probeMutex);
    probeEvents.clear();
    probeWatched.clear();
  }
  hwnd_ = CreateWindowExA(0, "DispatchTestProbe", "probe", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                          nullptr, nullptr);
  EXPECT_NE(hwnd_, nullptr);
}

ProbeWindow::~ProbeWindow() {
  if (hwnd_ != nullptr) DestroyWindow(hwnd_);
  // Whatever a test left posted goes with it.
  MSG message;
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
  }
}

void ProbeWindow::WatchFiles(std::vector<std::string> prefixes) {
  std::lock_guard<std::mutex> lock(probeMutex);
  probeWatched = std::move(prefixes);
}

std::vector<ProbeEvent> ProbeWindow::Events() const {
  std::lock_guard<std::mutex> lock(probeMutex);
  return probeEvents;
}

size_t ProbeWindow::Count() const {
  std::lock_guard<std::mutex> lock(probeMutex);
  return probeEvents.size();
}

LRESULT CALLBACK ProbeWindow::Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != WM_CLOSE && message != WM_PROBE) return DefWindowProcA(window, message, wParam, lParam);
  ProbeEvent event;
  event.message = message;
  event.wParam = wParam;
  event.at = NowNs();
  event.cycleActive = launcher::cycleActive;
  if (launcher::agentSlotTable != nullptr) event.slotsOccupied = launcher::agentSlotTable->Occupied();
  std::vector<std::string> watched;
  {
    std::lock_guard<std::mutex> lock(probeMutex);
    watched = probeWatched;
  }
  event.databaseDescriptors = OpenDescriptors(watched);
  std::lock_guard<std::mutex> lock(probeMutex);
  probeEvents.push_back(event);
  return 0;
}

int OpenDescriptors(const std::vector<std::string>& prefixes) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkError;
    const std::string target = fs::read_symlink(entry.path(), linkError).string();
    if (linkError) continue;
    for (const std::string& prefix : prefixes)
      if (!prefix.empty() && target.rfind(prefix, 0) == 0) {
        ++count;
        break;
      }
  }
  return count;
}

void UseOwnRuntimeDirectory() {
  static test_support::TempDir* runtime = [] {
    auto* dir = new test_support::TempDir();
    setenv("W32_RUNTIME_DIR", dir->path().c_str(), 1);
    return dir;
  }();
  (void)runtime;
}

std::vector<std::string> CacheCalls() {
  std::vector<std::string> out;
  for (const std::string& entry : test_support::CallsStartingWith("PrimaryCache::")) {
    if (entry.rfind("PrimaryCache::Open(", 0) == 0)
      out.push_back("Open");
    else if (entry.rfind("PrimaryCache::MergeSecondaries(", 0) == 0)
      out.push_back("Merge(" + entry.substr(std::strlen("PrimaryCache::MergeSecondaries(")));
    else
      out.push_back(entry.substr(std::strlen("PrimaryCache::")));
  }
  return out;
}

std::string InstallTestLauncher(const std::string& directory, bool withAgent) {
  fs::create_directories(directory);
  const std::string launcher = directory + "/dispatch_test_launcher";
  fs::copy_file(TestLauncherPath(), launcher, fs::copy_options::overwrite_existing);
  if (withAgent)
    fs::copy_file(TestAgentPath(), directory + "/JBAGENT32.EXE", fs::copy_options::overwrite_existing);
  return launcher;
}

}  // namespace dispatch_test

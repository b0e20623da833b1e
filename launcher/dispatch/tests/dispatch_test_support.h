// dispatch_test_support.h: what the dispatch tests and the test launcher share: the test
// agent's records, real queue and site databases in a temporary directory, an operator
// who notes every message box, a probe window that notes what reaches it, and the
// descriptors the process holds on a file. Linking it brings the launcher's real string
// table, so the messages are checked against the texts the operator will read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"
#include "win32.h"

namespace dispatch_test {

// Where the test agent (built as JBAGENT32.EXE) and the programs beside it lie.
std::string FixtureDir();
std::string TestAgentPath();
std::string TestLauncherPath();

// CLOCK_MONOTONIC in nanoseconds, the clock of the agents' records.
long long NowNs();

// One run of the test agent, as it recorded itself.
struct AgentRecord {
  long long start = 0;
  long long end = 0;  // 0: it did not reach its end
  std::vector<std::string> argv;
};
// Every record in the directory, ordered by start.
std::vector<AgentRecord> ReadAgentRecords(const std::string& directory);
// The most agents whose [start, end] overlap at one moment.
int MostAtOnce(const std::vector<AgentRecord>& records);

// Hex of bytes and back: names travel through argv and stdout unharmed.
std::string Hex(const std::string& bytes);
std::string Unhex(const std::string& hex);

// Starts the test agent directly (its orders on the command line); null on failure.
HANDLE StartAgent(const std::vector<std::string>& orders);

// A real JBDB.DST and SITES.DST in a temporary directory.
class SiteEnvironment {
 public:
  SiteEnvironment();
  const std::string& dir() const { return temp_.path(); }
  std::string databasePath() const { return temp_ / "JBDB.DST"; }
  std::string sitesPath() const { return temp_ / "SITES.DST"; }
  // Through the site database library.
  void AddSite(const std::string& key, const std::string& server);
  // Written with SQL, for names the library refuses ('"', empty, control characters).
  void AddRawSite(const std::string& key, const std::string& server, int64_t position);
  void RemoveSiteDatabase();

 private:
  test_support::TempDir temp_;
};

// The operator: notes every message box (text, caption, type, and cycleActive while it
// is shown) and closes it at once.
struct Box {
  std::string text;
  std::string caption;
  UINT type = 0;
  int32_t cycleActive = 0;
};
class MessageRecorder {
 public:
  MessageRecorder();
  ~MessageRecorder();
  const std::vector<Box>& boxes() const { return boxes_; }
  std::vector<std::string> texts() const;

 private:
  static int Hook(void* context, HWND owner, LPCSTR text, LPCSTR caption, UINT type);
  std::vector<Box> boxes_;
};

// A top-level window of the test's own thread whose procedure notes each message it
// gets (no default handling: WM_CLOSE is only noted).
inline constexpr UINT WM_PROBE = WM_USER + 77;
struct ProbeEvent {
  UINT message = 0;
  WPARAM wParam = 0;
  long long at = 0;  // NowNs
  int32_t cycleActive = 0;
  uint16_t slotsOccupied = 0;    // of launcher::agentSlotTable, when there is one
  int databaseDescriptors = -1;  // descriptors on the watched files (WatchFiles)
};
class ProbeWindow {
 public:
  ProbeWindow();
  ~ProbeWindow();
  HWND hwnd() const { return hwnd_; }
  // Descriptors on files whose path begins with one of these are counted at each event.
  void WatchFiles(std::vector<std::string> prefixes);
  std::vector<ProbeEvent> Events() const;
  size_t Count() const;

 private:
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  HWND hwnd_ = nullptr;
};

// Descriptors of this process open on files whose path begins with one of the prefixes.
int OpenDescriptors(const std::vector<std::string>& prefixes);

// Sets W32_RUNTIME_DIR to a directory of this test program's own, once.
void UseOwnRuntimeDirectory();

// The entries of the call log that the fake primary cache wrote, shortened:
// "Open", "Merge(<flags>)", "Close".
std::vector<std::string> CacheCalls();

// Copies the test launcher (and the test agent, when wanted) into a directory, making
// it first; returns the copied launcher's path.
std::string InstallTestLauncher(const std::string& directory, bool withAgent);

}  // namespace dispatch_test

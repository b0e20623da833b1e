// e2e_support.h: what the end-to-end tests share: the built launcher as a process of
// the test, a fixture that makes a real environment with distctl and pins every
// settings source, the operator's view of the queue through distctl, the cache files
// read and written through the record-file library, the launcher's live agents seen in
// /proc, and the records of the e2e_job program.
//
// Decisions:
// - Every settings source is pinned: the settings file of the test, a per-user and a
//   machine file of the test (empty), no TELVARO_ variable but those, a HOME and a
//   Win32 runtime directory of the test, so that files under /etc or $HOME never change
//   an outcome. The environment is made with --agents-dir <bin>, so that job programs
//   find TELVAROLOG32 and the libraries it loads.
// - A launcher process left running when its object goes is killed (SIGKILL) and
//   reaped, and so is every process below it (agents and job programs are in process
//   groups of their own, so each is killed by its pid), so that a failed test leaves
//   no process behind.
// - Settings are changed by rewriting the whole file under another name and renaming
//   it over the old one, so that a launcher refreshing its settings meanwhile reads the
//   old file or the new one, never half of one.
// - Nothing here sleeps to wait for something: WaitUntil polls a condition every 2 ms
//   until a deadline.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cacheitem.h"
#include "test_support.h"

namespace e2e {

using Clock = std::chrono::steady_clock;
using test_support::Environment;

extern const std::string kLauncher;  // the built programs
extern const std::string kDistctl;
extern const std::string kAgent;
extern const std::string kJobProgram;  // e2e_job, beside the tests

// The launcher's messages, each one line "caption: text" on standard error.
extern const std::string kShutdownNotice;
// What a launcher tells once of the test's environment while its site key has no site.
extern const std::string kNoSitesNotice;

struct LaunchOptions {
  std::string outFile = "/dev/null";  // standard output: the agents' lines go there too
  std::string errFile = "/dev/null";  // standard error: the launcher's messages
  bool ownProcessGroup = false;       // as a terminal's foreground job: the launcher leads a group
  // Standard output and error are one pipe whose read end is closed ("launcher 2>&1 |
  // true"): every write to them fails. outFile and errFile are then not used.
  bool closedOutput = false;
};

// A launcher process started by the test.
class LauncherProcess {
 public:
  LauncherProcess(const Environment& environment, const LaunchOptions& options);
  ~LauncherProcess();
  LauncherProcess(const LauncherProcess&) = delete;
  LauncherProcess& operator=(const LauncherProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code once the process has ended (128 + signal when a signal ended it).
  std::optional<int> Poll();
  std::optional<int> WaitFor(std::chrono::milliseconds limit);
  std::string Errors() const;
  // Errors() without the lines whose number depends on timing: the line that follows
  // every cycle ("launcher: cycle at ...") and the line of a wait that has lasted a poll
  // period ("launcher: waiting for ..."; with a test's fast timers a period is short, so
  // a busy machine gives some). For tests about the other lines.
  std::string Messages() const;
  std::string Output() const;
  // Agents of the launcher that are running now (not ended), as /proc shows them.
  std::vector<pid_t> LiveAgents() const;

 private:
  LaunchOptions options_;
  pid_t pid_ = -1;
  std::optional<int> exitCode_;
};

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// True when a live window of the process is registered in the runtime directory.
bool HasWindow(const std::string& runtimeDir, pid_t pid);

// Every path below dir, for a before/after comparison.
std::set<std::string> Tree(const std::string& dir);

// One job as `distctl job list --json` gives it.
struct Job {
  uint32_t id = 0;
  std::string state;
  std::optional<long> returnCode;
  std::string server;
};

// One line of an e2e_job --record file.
struct JobRecord {
  std::string event;  // "start" or "end"
  uint32_t job = 0;
  pid_t pid = 0;
  pid_t parent = 0;  // start only: the agent that ran the job
  Clock::time_point at;
};
std::vector<JobRecord> ReadJobRecords(const std::string& file);
// The most jobs of the records that ran at the same moment.
int MostAtOnce(const std::vector<JobRecord>& records);
// The record of `event` for `job`, if there is one.
std::optional<JobRecord> FindRecord(const std::vector<JobRecord>& records, const std::string& event,
                                    uint32_t job);

// The live (not deleted) items of a cache file, read through the record-file library
// without a lock (as distctl dump reads a live cache). Records of other kinds are passed
// over. False with a reason when the file does not read whole.
bool ReadCacheItems(const std::string& path, std::vector<CacheItem>* items, std::string* error);
// Publishes a secondary cache file as an agent does: written under a name outside
// "DISTDATA.*", then renamed to `name` in `dir`. Each item is followed by its mark.
bool WriteSecondary(const std::string& dir, const std::string& name, const std::vector<CacheItem>& items);
// An item as an agent makes one: a queue name, a job id, an identifier of 16 bytes of
// `identifierByte`, time-stamped now (local time, years since 1900), so that no prune
// takes it for expired.
CacheItem MakeItem(const std::string& queueName, uint32_t jobId, uint8_t identifierByte);
// The names in dir that match "DISTDATA.*" (without regard to case), sorted.
std::vector<std::string> CacheFileNames(const std::string& dir);

// Replaces `name` in `section` of an INI file (adding it, or the section, if missing).
bool SetIniValue(const std::string& file, const std::string& section, const std::string& name,
                 const std::string& value);

// The command that runs e2e_job with the given options.
std::string JobCommand(const std::string& options);

// A test's own world: a temporary directory with an environment made by distctl in
// env/ (site key SITE01, its settings file env/TELVARO.INI), empty per-user and machine
// settings files and a HOME of its own.
class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override;

  // The exact environment of a launcher (or an agent, or distctl) of this test.
  Environment BaseEnvironment(const std::string& runtimeDir, const std::string& settings) const;
  Environment LauncherEnvironment(const std::string& runtimeDir) const {
    return BaseEnvironment(runtimeDir, settings_);
  }
  // ... with the test-only timer divisor of the Win32 subset.
  Environment FastEnvironment(const std::string& runtimeDir, unsigned divisor) const;

  // Makes another environment with distctl env create (with --agents-dir <bin>).
  void MakeEnvironment(const std::string& dir, const std::string& siteKey);
  // distctl with the settings file given (the test's by default) and extra variables.
  test_support::ProgramResult Distctl(const std::vector<std::string>& args, const std::string& settings = "",
                                      const Environment& extra = {}) const;
  void AddSite(const std::string& server, const std::string& siteKey = "SITE01",
               const std::string& settings = "");
  // The id of the new job; 0 (and a test failure) when it could not be added.
  uint32_t AddJob(const std::string& server, const std::string& command, const std::string& settings = "");
  std::vector<Job> Jobs(const std::string& settings = "") const;
  std::optional<Job> FindJob(uint32_t id, const std::string& settings = "") const;
  std::string JobState(uint32_t id, const std::string& settings = "") const;
  // `distctl job show <id>`: the job and its log, as the operator reads it.
  std::string JobShow(uint32_t id, const std::string& settings = "") const;
  void SetSetting(const std::string& section, const std::string& name, const std::string& value);

  std::string LocalDir() const { return env_ + "/local"; }
  std::string PrimaryPath() const { return env_ + "/local/DISTDATA.DAT"; }
  std::vector<CacheItem> PrimaryItems() const;

  test_support::TempDir dir_;
  std::string env_;
  std::string settings_;
};

}  // namespace e2e

// jbagent.cpp: the server agent's run, in the order of jbagent.h — the command line,
// the settings, recovery from agents that are gone, running the server's jobs with each
// job's item made durable before its end is recorded, and the atomic publication of the
// secondary cache file.
#include "jbagent.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base.h"
#include "fnv128.h"
#include "jbagent_platform.h"
#include "cacheitem.h"
#include "conf.h"
#include "jbq.h"
#include "net.h"
#include "recfile.h"
#include "secondary.h"
#include "win32.h"

namespace {


// One line on standard error, the only thing the agent itself ever prints.
void Complain(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Complain(const char* format, ...) {
  char line[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "JBAGENT32: %s\n", line);
}

// One line on standard output for each thing the agent did, so that an operator (or
// the journal, under a service manager) sees which agent ran which job for which server.
void Tell(const char* server, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Tell(const char* server, const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::printf("JBAGENT32[%d] %s: %s\n", jbagent::ProcessId(), server, line);
  std::fflush(stdout);
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when the text starts with the prefix, ASCII letters compared without regard to case.
bool StartsCaseBlind(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix)
    if (AsciiLower(*text) != AsciiLower(*prefix)) return false;
  return true;
}

bool SameSwitch(const char* argument, const char* name) {
  return StartsCaseBlind(argument, name) && std::strlen(argument) == std::strlen(name);
}

// --- Settings ---------------------------------------------------------------------------

struct AgentSettings {
  std::string databasePath;
  std::string localDataDir;
  std::string agentsDir;      // empty: the agent's own directory
  uint16_t jobTimeLimit = 0;  // seconds; 0: none
};

// The one setting of the agent's own, read as the launcher's four are.
uint16_t jobTimeLimitField = 0;
const SettingDefinition kAgentSettingsTable[] = {
    {CONF_TYPE_UNSIGNED16, CONF_SECTION_AGENTS, kJobTimeLimitName, nullptr, 0},
    {CONF_TYPE_END, nullptr, nullptr, nullptr, 0},
};

// True when the launcher (or another program) pinned every value in the environment.
bool StartedWithPinnedSettings() {
  char value[32] = {};
  return GetEnvironmentVariableA(CONF_PINNED_VARIABLE, value, sizeof value) != 0;
}

// The launcher's five sources, in the launcher's order; or, when the starter pinned the
// values, the environment alone, so that a settings file broken or edited since is
// neither read nor told of. The settings file's path buffer must stay where it is while
// the store is open.
bool LoadAgentSettings(AgentSettings* settings, std::string* error) {
  static char settingsFilePath[261];
  std::memset(settingsFilePath, 0, sizeof settingsFilePath);
  // The launcher's sources in the launcher's order (conf.h).
  SourceDescriptor sources[CONF_DISTRIBUTION_SOURCE_COUNT];
  for (size_t i = 0; i < CONF_DISTRIBUTION_SOURCE_COUNT; ++i) sources[i] = ConfDistributionSource(i, settingsFilePath);
  const bool pinned = StartedWithPinnedSettings();
  int32_t store = -1;
  if (ConfOpen(7, -1, &store) != 0) {
    *error = "the configuration library does not open";
    return false;
  }
  ConfEnableKind1();
  ConfEnableKind2();
  ConfEnableKind4();
  ConfEnableKind3();
  bool ok = true;
  for (const SourceDescriptor& source : sources) {
    if (pinned && source.kind != CONF_KIND_ENVIRONMENT) continue;
    ok = ok && ConfAddSource(store, &source, 1) == 0;
  }
  const char* file = ok && !pinned ? ConfGetSettingsFile() : nullptr;
  if (!ok) {
    *error = "the settings sources cannot be registered";
  } else if (!pinned && file == nullptr) {
    *error = "the path of the settings file is too long";
    ok = false;
  } else {
    if (file != nullptr) std::snprintf(settingsFilePath, sizeof settingsFilePath, "%s", file);
    const uint16_t offsets[] = {0, 0xFFFF};
    void* block[2] = {};
    ConfMakeFieldPointers(&jobTimeLimitField, offsets, 0, block);
    if (ConfReadSettings(store, 0, kAgentSettingsTable, 0, block, 0) != 0) {
      *error = std::string("the settings cannot be read (") + settingsFilePath + " or another source)";
      ok = false;
    }
  }
  if (ok) {
    const char* databaseDir = ConfGetDatabaseDir();
    const char* localDataDir = ConfGetLocalDir(1);
    const char* agentsDir = ConfGetAuxValue();
    if (databaseDir == nullptr || *databaseDir == '\0') {
      *error = "no database directory is configured (DatabaseDir)";
      ok = false;
    } else if (localDataDir == nullptr || *localDataDir == '\0') {
      *error = "no local data directory is configured (LocalDataDir)";
      ok = false;
    } else {
      settings->databasePath = std::string(databaseDir) + "/" + JBQ_FILE_NAME;
      settings->localDataDir = localDataDir;
      settings->agentsDir = agentsDir != nullptr ? agentsDir : "";
      settings->jobTimeLimit = jobTimeLimitField;
    }
  }
  ConfClose(store);
  ConfShutdown();
  return ok;
}

// --- Test-only crash points and write faults --------------------------------------------

// JBAGENT32_TEST_WRITE_FAULT_AFTER=<n> (see jbagent.h): the write to the temporary after
// n good ones fails as an I/O error would.
void PlanTestWriteFault() {
  const char* plan = std::getenv("JBAGENT32_TEST_WRITE_FAULT_AFTER");
  if (plan != nullptr && *plan >= '0' && *plan <= '9')
    RecFileTestInjectFault(RECFILE_FAULT_WRITE, static_cast<uint32_t>(std::strtoul(plan, nullptr, 10)), RECFILE_E_IO);
}

// The hook of SetAgentTestHookBeforeClaim (see jbagent.h).
void (*testHookBeforeClaim)(void* context) = nullptr;
void* testHookContext = nullptr;

// JBAGENT32_TEST_CRASH_AT=<point>:<n> (see jbagent.h): the agent kills itself (SIGKILL;
// TerminateProcess on Windows) the n-th time it reaches the point, as a crash there
// would end it.
void CrashPoint(const char* point) {
  static const char* plan = std::getenv("JBAGENT32_TEST_CRASH_AT");
  static int reached = 0;
  if (plan == nullptr) return;
  const size_t length = std::strlen(point);
  if (std::strncmp(plan, point, length) != 0 || plan[length] != ':') return;
  if (++reached == std::atoi(plan + length + 1)) jbagent::CrashNow();
}

// The directory of the agent's own program file, where the DLLs lie.
std::string OwnDirectory() {
  char path[4096] = {};
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  if (length == 0 || length >= sizeof path) return std::string();
  PathStripFile(path);
  return path;
}

// --- Recovery ---------------------------------------------------------------------------

// What the publication of a gone agent's temporary did, one line each.
void TellOrphan(const OrphanReport& report, void* context) {
  const char* server = static_cast<const char*>(context);
  if (report.tornBytes != 0)
    Complain("%s, left by agent %u that is gone, ended in a torn record (%u bytes at position %u) of a job "
             "whose end was never recorded; it was dropped",
             report.path.c_str(), static_cast<unsigned>(report.writerPid), static_cast<unsigned>(report.tornBytes),
             static_cast<unsigned>(report.tornPosition));
  switch (report.outcome) {
    case OrphanOutcome::kPublished:
      Tell(server, "published %s, left by agent %u that is gone, as %s (%u item(s))", report.path.c_str(),
           static_cast<unsigned>(report.writerPid), report.published.c_str(), static_cast<unsigned>(report.items));
      break;
    case OrphanOutcome::kRemoved:
      Tell(server, "removed %s, left by agent %u that is gone: it held no item", report.path.c_str(),
           static_cast<unsigned>(report.writerPid));
      break;
    case OrphanOutcome::kLeft:
      Complain("%s, left by agent %u that is gone, stays where it is: %s", report.path.c_str(),
               static_cast<unsigned>(report.writerPid), report.why.c_str());
      break;
  }
}

// --- Jobs -------------------------------------------------------------------------------

struct ClaimedJob {
  std::string server;
  std::string command;
  bool hasReturnCode = false;
  uint32_t returnCode = 0;
};

int ReadJob(const JBQJobInfo* info, void* context) {
  auto* job = static_cast<ClaimedJob*>(context);
  job->server = info->server;
  job->command = info->command;
  job->hasReturnCode = info->hasReturnCode != 0;
  job->returnCode = info->returnCode;
  return 0;
}

std::string StartFailureText(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "the program was not found beside the agent or on the search path";
    case ERROR_ACCESS_DENIED: return "permission denied (the program is not executable)";
    case ERROR_NOT_ENOUGH_MEMORY: return "not enough memory";
    default: return "it cannot be run";
  }
}

// Why a finished secondary could not take its published name, in words.
const char* PublishFailureText(DWORD error) {
  switch (error) {
    case ERROR_ACCESS_DENIED: return "permission denied";
    case ERROR_DISK_FULL: return "no space left on device";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "the file or its directory is gone";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return "every name tried is taken";
    case ERROR_GEN_FAILURE: return "an I/O error";
    default: return "the system refused the rename";
  }
}

CacheItem MakeCacheItem(const char* queueName, const ClaimedJob& job, uint32_t jobId) {
  CacheItem item;
  std::memset(&item, 0, sizeof item);
  std::snprintf(item.name, sizeof item.name, "%s", queueName);
  item.jobId = jobId;
  uint8_t now[6] = {};
  if (NetGetDateTime(0, now) == NET_OK) {
    item.date = DateRec{now[1], now[2], now[0]};
    item.time = TimeRec{now[3], now[4], now[5]};
  }
  MakeItemIdentifier(queueName, job.server.c_str(), jobId, item.identifier);
  return item;
}

// How one job program ended.
// The current time as the queue writes times: UTC, "YYYY-MM-DDTHH:MM:SS.SSSZ".
std::string UtcNow() {
  using namespace std::chrono;
  const auto now = floor<milliseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{now - day};
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return text;
}

struct JobEnd {
  std::string startedAt, endedAt;  // when the program started and ended (UtcNow)
  DWORD exitCode = 0;
  int signal = 0;          // the signal that ended it, 0 when it exited
  bool overTime = false;   // ended by the agent at its time limit
};

constexpr DWORD kPollMs = 20;

// The last JBQ_OUTPUT_KEPT bytes written on one stream, and how many were written in
// all: a ring of fixed size, so that a job that writes gigabytes costs the agent no
// more memory than one that writes a line.
class OutputRing {
 public:
  OutputRing() : buffer_(JBQ_OUTPUT_KEPT) {}
  void Clear() {
    head_ = used_ = 0;
    written_ = 0;
  }
  void Add(const char* data, size_t length) {
    written_ += length;
    if (length > buffer_.size()) {
      data += length - buffer_.size();
      length = buffer_.size();
    }
    while (length != 0) {
      const size_t piece = std::min(length, buffer_.size() - head_);
      std::memcpy(buffer_.data() + head_, data, piece);
      head_ = (head_ + piece) % buffer_.size();
      used_ = std::min(used_ + piece, buffer_.size());
      data += piece;
      length -= piece;
    }
  }
  uint64_t written() const { return written_; }
  // The kept bytes, oldest first.
  std::string Kept() const {
    if (used_ < buffer_.size()) return std::string(buffer_.data(), used_);
    std::string kept(buffer_.data() + head_, buffer_.size() - head_);
    kept.append(buffer_.data(), head_);
    return kept;
  }

 private:
  std::vector<char> buffer_;
  size_t head_ = 0;  // where the next byte goes
  size_t used_ = 0;  // how many bytes of buffer_ hold output
  uint64_t written_ = 0;
};

// A job's standard output and error: one pipe each (the subset's CreatePipe), whose
// write ends the job program gets (STARTF_USESTDHANDLES) and whose read ends the agent
// reads into a ring each while it waits for the program.
class JobOutputCapture {
 public:
  static constexpr int kStreams = 2;  // [0] standard output, [1] standard error

  ~JobOutputCapture() { Close(); }
  // Makes the two pipes for the next job; the read ends stay the agent's alone, the
  // write ends are inheritable, for the job program. False (GetLastError) on failure.
  bool Open() {
    Close();
    for (int i = 0; i < kStreams; ++i) {
      rings_[i].Clear();
      if (!CreatePipe(&read_[i], &write_[i], nullptr, 0)) {
        read_[i] = write_[i] = nullptr;
        return false;
      }
      if (!SetHandleInformation(write_[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return false;
    }
    return true;
  }
  HANDLE writer(int stream) const { return write_[stream]; }
  // Once the job program has its copies: the agent's write ends are closed, so that a
  // stream's end comes when the program (and whatever it left behind) closes its own.
  void CloseWriters() {
    for (HANDLE& handle : write_) {
      if (handle != nullptr) CloseHandle(handle);
      handle = nullptr;
    }
  }
  void Close() {
    CloseWriters();
    for (HANDLE& handle : read_) {
      if (handle != nullptr) CloseHandle(handle);
      handle = nullptr;
    }
  }
  bool AnyOpen() const { return read_[0] != nullptr || read_[1] != nullptr; }
  // Waits up to timeoutMs for output on the open streams and reads what is there (one
  // read per ready stream); a stream at its end is closed. False when nothing was ready.
  bool ReadReady(int timeoutMs) {
    HANDLE pipes[kStreams];
    int index[kStreams];
    int count = 0;
    for (int i = 0; i < kStreams; ++i) {
      if (read_[i] == nullptr) continue;
      pipes[count] = read_[i];
      index[count++] = i;
    }
    if (count == 0) return false;
    bool ready[kStreams] = {};
    const int result = jbagent::WaitForPipes(pipes, count, timeoutMs, ready);
    if (result < 0) return true;
    if (result == 0) return false;
    for (int k = 0; k < count; ++k) {
      if (!ready[k]) continue;
      const int i = index[k];
      DWORD got = 0;
      if (ReadFile(read_[i], chunk_, sizeof chunk_, &got, nullptr) && got != 0) {
        rings_[i].Add(chunk_, got);
      } else {
        CloseHandle(read_[i]);
        read_[i] = nullptr;
      }
    }
    return true;
  }
  // After the job program has ended: what the pipes still hold is read, for at most
  // kDrainMs, and the read stops as soon as nothing more is there at once, so that a
  // background child that still holds a pipe (written to or not) never holds the agent.
  void Drain() {
    const auto start = std::chrono::steady_clock::now();
    while (AnyOpen() && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kDrainMs)) {
      if (!ReadReady(0)) break;
    }
    Close();
  }
  const OutputRing& ring(int stream) const { return rings_[stream]; }

 private:
  static constexpr int kDrainMs = 1000;
  HANDLE read_[kStreams] = {};
  HANDLE write_[kStreams] = {};
  OutputRing rings_[kStreams];
  char chunk_[JBQ_OUTPUT_KEPT];
};

// Waits for the job program while reading its output, ending it at the time limit (0:
// none). The output is read until the program has ended, then drained (see Drain).
// Every JBQHeartbeatIntervalMs() of the wait (30 s), beat() renews the agent's heartbeat, so
// that agents on other machines sharing the queue see this one alive however long its
// job runs.
JobEnd WaitForJob(HANDLE process, jbagent::JobProcessGroup* group, uint16_t timeLimit,
                  JobOutputCapture* capture, const std::function<void()>& beat) {
  JobEnd end;
  const auto start = std::chrono::steady_clock::now();
  const auto elapsedMs = [&] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  uint64_t lastBeat = 0;
  const uint64_t beatMs = JBQHeartbeatIntervalMs();
  const auto beatWhenDue = [&] {
    const uint64_t now = elapsedMs();
    if (now - lastBeat < beatMs) return;
    lastBeat = now;
    beat();
  };
  const uint64_t limitMs = static_cast<uint64_t>(timeLimit) * 1000u;
  bool ended = false;
  // While a stream is open: read it, and look at the program's end between reads (a
  // background child may keep the stream open long after the program ended).
  while (capture->AnyOpen()) {
    if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
      ended = true;
      break;
    }
    int timeoutMs = static_cast<int>(kPollMs);
    if (timeLimit != 0) {
      const uint64_t elapsed = elapsedMs();
      if (elapsed >= limitMs) break;
      timeoutMs = static_cast<int>(std::min<uint64_t>(timeoutMs, limitMs - elapsed));
    }
    capture->ReadReady(timeoutMs);
    beatWhenDue();
  }
  if (!ended) {
    // Both streams are at their end (or the limit is reached): wait for the program.
    for (;;) {
      uint64_t waitMs = beatMs;
      if (timeLimit != 0) {
        const uint64_t elapsed = elapsedMs();
        waitMs = std::min<uint64_t>(waitMs, elapsed >= limitMs ? 0 : limitMs - elapsed);
      }
      if (WaitForSingleObject(process, static_cast<DWORD>(waitMs)) == WAIT_OBJECT_0) break;
      if (timeLimit != 0 && elapsedMs() >= limitMs) {
        end.overTime = true;
        group->End(process);
        break;
      }
      beatWhenDue();
    }
  }
  capture->Drain();
  GetExitCodeProcess(process, &end.exitCode);
  end.signal = jbagent::EndSignal(process);
  return end;
}

// The job program's standard input (/dev/null, NUL on Windows: a service of the original platform has no
// console, and a job that reads its input must not wait on the launcher's terminal or
// pipe); its standard output and error are the capture's pipes.
struct JobStandardHandles {
  HANDLE input = INVALID_HANDLE_VALUE;
  JobStandardHandles() {
    SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    input = CreateFileA(jbagent::kNullDevice, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  ~JobStandardHandles() {
    if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
  }
  JobStandardHandles(const JobStandardHandles&) = delete;
  JobStandardHandles& operator=(const JobStandardHandles&) = delete;
  void Fill(STARTUPINFOA* startup, const JobOutputCapture& capture) const {
    startup->dwFlags |= STARTF_USESTDHANDLES;
    startup->hStdInput = input;  // INVALID_HANDLE_VALUE: the subset gives /dev/null too
    startup->hStdOutput = capture.writer(0);
    startup->hStdError = capture.writer(1);
  }
};

// What RunClaimedJob did with one job.
enum class JobOutcome {
  kRan,         // the program ran; *end says how it ended, *item is its item
  kNotStarted,  // the program could not start; the job is recorded failed
  kQueueFailed  // the queue could not be read or written; nothing more is claimed
};

// Runs one claimed job's program. Its end is not recorded here: the caller makes the
// item durable first.
JobOutcome RunClaimedJob(JBQHANDLE queue, const JBQAgentIdentity& self, uint32_t jobId,
                         const AgentSettings& settings, const std::string& agentsDir,
                         const JobStandardHandles& standard, JobOutputCapture* capture, ClaimedJob* job,
                         JobEnd* end, CacheItem* item) {
  uint16_t status = JBQGetJob(queue, jobId, ReadJob, job);
  if (status != JBQ_OK) {
    Complain("job %u cannot be read: %s", jobId, JBQStatusText(status));
    return JobOutcome::kQueueFailed;
  }
  SetEnvironmentVariableA("agentsdir", agentsDir.c_str());
  SetEnvironmentVariableA(JBQ_ENV_JOB_ID, std::to_string(jobId).c_str());
  SetEnvironmentVariableA(JBQ_ENV_JOB_DB, settings.databasePath.c_str());

  std::vector<char> commandLine(job->command.begin(), job->command.end());
  commandLine.push_back('\0');
  STARTUPINFOA startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  std::memset(&process, 0, sizeof process);
  jbagent::JobProcessGroup group;
  bool started = capture->Open();
  const std::string startedAt = UtcNow();
  if (started) {
    standard.Fill(&startup, *capture);
    const DWORD flags = group.Prepare();
    started = CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                             &startup, &process) != FALSE;
    if (started && !group.Adopt(process)) {
      const DWORD error = GetLastError();
      CloseHandle(process.hThread);
      CloseHandle(process.hProcess);
      SetLastError(error);
      started = false;
    }
  }
  if (!started) {
    const DWORD error = GetLastError();
    capture->Close();
    const std::string reason = "the job program could not be started: \"" + job->command +
                               "\": " + StartFailureText(error) + " (error " +
                               std::to_string(error) + ")";
    Tell(job->server.c_str(), "job %u failed: %s", jobId, reason.c_str());
    status = JBQFailJob(queue, jobId, &self, reason.c_str());
    if (status != JBQ_OK) {
      Complain("job %u could not be started, and that cannot be recorded: %s", jobId,
               JBQStatusText(status));
      return JobOutcome::kQueueFailed;
    }
    return JobOutcome::kNotStarted;
  }
  CloseHandle(process.hThread);
  capture->CloseWriters();
  // A heartbeat that fails (a cut connection) is tried again at the next one.
  *end = WaitForJob(process.hProcess, &group, settings.jobTimeLimit, capture,
                    [&] { JBQHeartbeat(queue, &self); });
  end->startedAt = startedAt;
  end->endedAt = UtcNow();
  CloseHandle(process.hProcess);
  *item = MakeCacheItem(JBQStateFromHandle(queue)->queueName, *job, jobId);
  return JobOutcome::kRan;
}

// What the job wrote, as the queue keeps it with the job's end: one entry per stream
// that was written to (the texts are kept[]'s).
size_t KeptOutputs(const JobOutputCapture& capture, uint32_t jobId, std::string kept[],
                   JBQJobOutput outputs[]) {
  size_t count = 0;
  for (int i = 0; i < JobOutputCapture::kStreams; ++i) {
    const OutputRing& ring = capture.ring(i);
    if (ring.written() == 0) continue;
    kept[i] = ring.Kept();
    JBQJobOutput& output = outputs[count++];
    output.jobId = jobId;
    output.stream = i == 0 ? JBQ_STREAM_OUTPUT : JBQ_STREAM_ERROR;
    output.data = reinterpret_cast<const unsigned char*>(kept[i].data());
    output.length = kept[i].size();
    output.written = ring.written();
  }
  return count;
}

// Records the end of a job whose program ran, once its item is on disk (or, with
// itemProblem, could not be written): done with its code, or failed with the reason in
// its log. False when the queue failed (nothing more is claimed then).
bool RecordJobEnd(JBQHANDLE queue, const JBQAgentIdentity& self, uint32_t jobId, const ClaimedJob& job,
                  const JobEnd& end, uint16_t timeLimit, const std::string& itemProblem,
                  const JobOutputCapture& capture) {
  // Its times and what it wrote are recorded with its end, in the same transaction.
  std::string kept[JobOutputCapture::kStreams];
  JBQJobOutput outputs[JobOutputCapture::kStreams] = {};
  JBQJobRun run{};
  run.startedAt = end.startedAt.c_str();
  run.endedAt = end.endedAt.c_str();
  run.outputs = outputs;
  run.outputCount = KeptOutputs(capture, jobId, kept, outputs);
  std::string reason;
  if (end.overTime)
    reason = "ended: time limit of " + std::to_string(timeLimit) + " s reached";
  else if (end.signal != 0)
    reason = "ended by signal " + std::to_string(end.signal) + " (" + jbagent::SignalName(end.signal) + ")";
  else if (!itemProblem.empty())
    reason = "ended with exit code " + std::to_string(end.exitCode) + ", but its cache item could not be written: " +
             itemProblem;
  uint16_t status;
  if (reason.empty()) {
    status = JBQCompleteJobRun(queue, jobId, &self, end.exitCode, &run);
    // The return code recorded is the one the job set, when it set one: say both.
    ClaimedJob recorded;
    if (status == JBQ_OK && JBQGetJob(queue, jobId, ReadJob, &recorded) == JBQ_OK && recorded.hasReturnCode)
      Tell(job.server.c_str(), "job %u ran, exit code %u, return code %u", jobId,
           static_cast<unsigned>(end.exitCode), static_cast<unsigned>(recorded.returnCode));
    else
      Tell(job.server.c_str(), "job %u ran, exit code %u", jobId, static_cast<unsigned>(end.exitCode));
  } else {
    status = JBQFailJobRun(queue, jobId, &self, reason.c_str(), &run);
    Tell(job.server.c_str(), "job %u failed: %s", jobId, reason.c_str());
  }
  if (status != JBQ_OK) {
    Complain("job %u ran, but its end cannot be recorded: %s", jobId, JBQStatusText(status));
    // A job taken from the agent (its claim replaced, or the job removed by the operator)
    // is no failure of the queue: the agent goes on with the next job.
    return status == JBQ_E_CLAIM || status == JBQ_E_NOJOB;
  }
  return true;
}

// --- The temporary secondary ------------------------------------------------------------

// The agent's secondary while it grows: made before the first claim, room for each item
// reserved before its job is claimed, each item and its mark synced as its job ends,
// published (renamed) at the end.
class TemporarySecondary {
 public:
  TemporarySecondary(const std::string& localDataDir, const JBQAgentIdentity& self)
      : localDataDir_(localDataDir), self_(self), path_(localDataDir + "/" + TemporarySecondaryName(self)) {}
  ~TemporarySecondary() {
    if (file_ != 0) RecFileClose(file_);
  }
  TemporarySecondary(const TemporarySecondary&) = delete;
  TemporarySecondary& operator=(const TemporarySecondary&) = delete;

  const std::string& path() const { return path_; }

  uint16_t Create() {
    uint16_t status = RecFileCreateEx(&file_, 0, path_.c_str(), kCacheTypeTag, 0, 0, 0);
    if (status == RECFILE_OK) status = RecFileSetCompression(file_, 0);
    return status;
  }
  // Room for one more item and its mark, so that their write cannot fail for lack of
  // space once the job has run.
  uint16_t ReserveForNextItem() { return RecFileReserve(file_, 2 * kRecFileRecordHeaderSize + kCacheItemSize); }
  // The item and its mark, each synced. A failed write keeps the file as it is, for the
  // next agent or the launcher to publish once the cause has gone.
  uint16_t Append(const CacheItem& item) {
    uint16_t status = RecFileAddItem(file_, kCacheItemKind, 0, 0, kCacheItemSize, &item);
    if (status == RECFILE_OK) {
      ++items_;
      status = RecFileAddItem(file_, kItemMarkKind, 0, 0, 0, nullptr);
    }
    if (status != RECFILE_OK) broken_ = true;
    return status;
  }
  // Closes the file, then publishes it (when it holds an item) or removes it; a file
  // that a write failed on, or that was never made, stays. False (after saying why)
  // when publishing failed.
  bool Finish() {
    if (file_ == 0) return true;
    RecFileClose(file_);
    file_ = 0;
    if (broken_) return true;
    if (items_ == 0) {
      std::remove(path_.c_str());
      return true;
    }
    CrashPoint("rename");
    std::string published;
    if (!PublishSecondaryFile(path_, localDataDir_, self_, &published)) {
      const DWORD error = GetLastError();
      Complain("the secondary cache file %s cannot be published: %s (error %u); the next agent or the launcher "
               "publishes it",
               path_.c_str(), PublishFailureText(error), static_cast<unsigned>(error));
      return false;
    }
    return true;
  }

 private:
  std::string localDataDir_;
  JBQAgentIdentity self_;
  std::string path_;
  RECFILE file_ = 0;
  uint32_t items_ = 0;
  bool broken_ = false;
};

// The system's reason of the last record-file failure, else the status's text.
std::string RecFileCause(uint16_t status) {
  const char* cause = RecFileLastCauseText();
  return *cause != '\0' ? std::string(cause) : std::string(RecFileStatusText(status));
}

}  // namespace

// --- The parts --------------------------------------------------------------------------

bool ParseAgentCommandLine(int argc, const char* const* argv, std::string* serverName,
                           std::string* error) {
  bool serverAgent = false, terminate = false, named = false;
  constexpr const char kNameSwitch[] = "/SERVERNAME:";
  constexpr size_t kNameSwitchLength = sizeof kNameSwitch - 1;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    bool* seen = nullptr;
    if (SameSwitch(argument, "/SERVERAGENT")) {
      seen = &serverAgent;
    } else if (SameSwitch(argument, "/TERMINATE")) {
      seen = &terminate;
    } else if (StartsCaseBlind(argument, kNameSwitch)) {
      seen = &named;
      *serverName = argument + kNameSwitchLength;
    } else {
      *error = std::string("unknown argument \"") + argument + "\"";
      return false;
    }
    if (*seen) {
      *error = std::string("switch given twice: \"") + argument + "\"";
      return false;
    }
    *seen = true;
  }
  if (!serverAgent || !named || !terminate) {
    *error = std::string("missing switch ") +
             (!serverAgent ? "/SERVERAGENT" : !named ? "/SERVERNAME:" : "/TERMINATE");
    return false;
  }
  if (!JBQIsValidServerName(serverName->c_str())) {
    *error = "invalid server name \"" + *serverName +
             "\" (1 to 255 characters, no control character, no '\"')";
    return false;
  }
  return true;
}

void MakeItemIdentifier(const char* queueName, const char* serverName, uint32_t jobId,
                        uint8_t identifier[16]) {
  const unsigned char zero = 0;
  const unsigned char id[4] = {static_cast<unsigned char>(jobId), static_cast<unsigned char>(jobId >> 8),
                               static_cast<unsigned char>(jobId >> 16),
                               static_cast<unsigned char>(jobId >> 24)};
  using jbagent::Fnv1a;
  jbagent::Uint128 hash = Fnv1a(jbagent::kFnvOffset, queueName, std::strlen(queueName));
  hash = Fnv1a(hash, &zero, 1);
  hash = Fnv1a(hash, serverName, std::strlen(serverName));
  hash = Fnv1a(hash, &zero, 1);
  hash = Fnv1a(hash, id, sizeof id);
  for (int i = 0; i < 8; ++i) {
    identifier[i] = static_cast<uint8_t>(hash.low >> (8 * i));
    identifier[8 + i] = static_cast<uint8_t>(hash.high >> (8 * i));
  }
}

void SetAgentTestHookBeforeClaim(void (*hook)(void* context), void* context) {
  testHookBeforeClaim = hook;
  testHookContext = context;
}

int RunServerAgent(int argc, const char* const* argv) {
  // The command line.
  std::string server, error;
  if (!ParseAgentCommandLine(argc, argv, &server, &error)) {
    Complain("%s; usage: %s /SERVERAGENT /SERVERNAME:\"name\" /TERMINATE", error.c_str(),
             kAgentProgramName);
    return kAgentExitBadArguments;
  }

  // Settings, the queue, the local data directory and the agent's identity.
  AgentSettings settings;
  if (!LoadAgentSettings(&settings, &error)) {
    Complain("%s", error.c_str());
    return kAgentExitFailed;
  }
  JBQHANDLE queue = 0;
  uint16_t status = JBQOpenQueueEx(settings.databasePath.c_str(), &queue, JBQ_OPEN_MODE);
  if (status != JBQ_OK) {
    Complain("cannot open the distribution database %s: %s", settings.databasePath.c_str(),
             JBQStatusText(status));
    return kAgentExitFailed;
  }
  JBQAgentIdentity self;
  if (!jbagent::IsDirectory(settings.localDataDir.c_str())) {
    Complain("the local data directory %s is not a directory", settings.localDataDir.c_str());
    JBQCloseQueue(queue);
    return kAgentExitFailed;
  }
  if (JBQMakeAgentIdentity(&self) != JBQ_OK) {
    Complain("the agent's identity (its process, the boot, the host) cannot be read from the system");
    JBQCloseQueue(queue);
    return kAgentExitFailed;
  }
  const std::string agentsDir = settings.agentsDir.empty() ? OwnDirectory() : settings.agentsDir;

  // Recovery from agents that are gone.
  bool queueFailed = false;
  uint32_t orphans = 0;
  status = JBQFailOrphanedJobs(queue, server.c_str(), &self, &orphans);
  if (status != JBQ_OK) {
    Complain("the jobs of agents that are gone cannot be looked for: %s", JBQStatusText(status));
    queueFailed = true;
  } else if (orphans != 0) {
    Tell(server.c_str(), "%u job(s) left running by agents that are gone marked failed", orphans);
  }
  PublishTemporariesOfGoneAgents(settings.localDataDir, self, TellOrphan, server.data());

  // The server's pending jobs, one at a time. Before each claim the room for its item
  // is reserved in the temporary secondary, so that a full disk stops the agent before
  // a job runs, never after; as each job ends its item is synced there, and only then
  // is its end recorded. An agent that dies between the two leaves its job running (the
  // next agent fails it) and its item on disk (the next agent or the launcher
  // publishes it).
  PlanTestWriteFault();
  TemporarySecondary secondary(settings.localDataDir, self);
  bool stopped = queueFailed;
  if (!stopped && (status = secondary.Create()) != RECFILE_OK) {
    Complain("the secondary cache file %s cannot be made: %s; no job is claimed", secondary.path().c_str(),
             RecFileCause(status).c_str());
    stopped = true;
  }
  const JobStandardHandles standard;
  auto captureHolder = std::make_unique<JobOutputCapture>();
  JobOutputCapture& capture = *captureHolder;
  while (!stopped && !queueFailed) {
    if ((status = secondary.ReserveForNextItem()) != RECFILE_OK) {
      Complain("no room for the next job's cache item in %s: %s; no further job is claimed",
               secondary.path().c_str(), RecFileCause(status).c_str());
      stopped = true;
      break;
    }
    uint32_t jobId = 0;
    if (testHookBeforeClaim != nullptr) testHookBeforeClaim(testHookContext);
    status = JBQClaimNextJob(queue, server.c_str(), &self, &jobId);
    if (status == JBQ_E_NOJOB) break;
    if (status != JBQ_OK) {
      Complain("the next job of %s cannot be claimed: %s", server.c_str(), JBQStatusText(status));
      queueFailed = true;
      break;
    }
    ClaimedJob job;
    JobEnd end;
    CacheItem item{};
    const JobOutcome outcome = RunClaimedJob(queue, self, jobId, settings, agentsDir, standard, &capture, &job, &end, &item);
    if (outcome == JobOutcome::kQueueFailed) queueFailed = true;
    if (outcome != JobOutcome::kRan) continue;
    CrashPoint("ran");
    std::string itemProblem;
    if ((status = secondary.Append(item)) != RECFILE_OK) {
      itemProblem = RecFileCause(status);
      Complain("the cache item of job %u cannot be written to %s: %s; the file is kept for the next agent, "
               "no further job is claimed",
               jobId, secondary.path().c_str(), itemProblem.c_str());
      stopped = true;
    }
    CrashPoint("item");
    if (!RecordJobEnd(queue, self, jobId, job, end, settings.jobTimeLimit, itemProblem, capture)) queueFailed = true;
    CrashPoint("recorded");
  }
  JBQCloseQueue(queue);

  // The secondary cache file: published when a job ran, removed when none did.
  const bool published = secondary.Finish();

  // The exit code.
  return queueFailed || stopped || !published ? kAgentExitFailed : kAgentExitRan;
}

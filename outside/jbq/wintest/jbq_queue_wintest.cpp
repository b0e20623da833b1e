// jbq_queue_wintest.cpp: JBQ32.DLL and the SQLite compiled into it, on Windows (run under
// Wine by the Windows build's checks): a queue is created, a job added, claimed and
// completed, and read back through a handle for reading only, both while the writer
// has the database open (through SQLite's -wal and -shm) and after it closed (the file
// alone). Then a job program run as the agent runs it (samplejob.exe, which the Windows
// build puts beside this program with TELVAROLOG32.DLL) writes its log entries and its
// return code through TELVAROLOG32.DLL, JBDIST32.DLL and JBQ32.DLL. Exits 0 when every
// check holds, 1 otherwise, printing one line per check.
#include "win32.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "jbq.h"

namespace {

int failures = 0;

void Check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++failures;
}

void CheckStatus(uint16_t got, uint16_t expected, const std::string& what) {
  Check(got == expected, what + ": status " + std::to_string(got) + " (expected " +
                             std::to_string(expected) + ")");
}

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

struct Job {
  bool found = false;
  uint32_t id = 0;
  uint16_t state = 0;
  uint16_t hasReturnCode = 0;
  uint32_t returnCode = 0;
  std::string server, command;
};

int KeepJob(const JBQJobInfo* info, void* context) {
  Job* job = static_cast<Job*>(context);
  job->found = true;
  job->id = info->id;
  job->state = info->state;
  job->hasReturnCode = info->hasReturnCode;
  job->returnCode = info->returnCode;
  job->server = info->server;
  job->command = info->command;
  return 0;
}

Job GetJob(JBQHANDLE queue, uint32_t id, uint16_t* status) {
  Job job;
  *status = JBQGetJob(queue, id, KeepJob, &job);
  return job;
}

struct Log {
  std::string texts;  // the entries' texts, each after a '|'
  uint32_t kinds = 0;
};

int KeepLogEntry(const JBQLogEntry* entry, void* context) {
  Log* log = static_cast<Log*>(context);
  log->texts += "|" + std::string(reinterpret_cast<const char*>(entry->text), entry->textLength);
  log->kinds |= 1u << entry->kind;
  return 0;
}

std::string OwnDirectory() {
  char program[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, program, sizeof program);
  std::string dir(program, length);
  return dir.substr(0, dir.find_last_of("\\/"));
}

// Runs samplejob.exe for a claimed job with the environment the agent gives a job
// program, and checks what it recorded.
void RunSampleJob(const std::string& path) {
  const std::string dir = OwnDirectory();
  const bool beside = Exists(dir + "\\samplejob.exe") && Exists(dir + "\\TELVAROLOG32.DLL");
  Check(beside, "samplejob.exe and TELVAROLOG32.DLL lie beside this program in " + dir);
  if (!beside) return;
  JBQHANDLE queue = 0;
  CheckStatus(JBQOpenQueueEx(path.c_str(), &queue, 1), JBQ_OK, "opening the queue for the job program");
  uint32_t id = 0, claimed = 0;
  JBQAgentIdentity self{};
  JBQAddJob(queue, "SRV 3", "samplejob.exe --rc 3010 first \"second entry\"", &id);
  JBQMakeAgentIdentity(&self);
  CheckStatus(JBQClaimNextJob(queue, "SRV 3", &self, &claimed), JBQ_OK, "claiming the job program's job");
  SetEnvironmentVariableA("agentsdir", dir.c_str());
  SetEnvironmentVariableA(JBQ_ENV_JOB_ID, std::to_string(claimed).c_str());
  SetEnvironmentVariableA(JBQ_ENV_JOB_DB, path.c_str());
  std::string command = "\"" + dir + "\\samplejob.exe\" --rc 3010 first \"second entry\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  const bool started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                      &startup, &process) != 0;
  Check(started, "samplejob.exe started");
  if (!started) {
    JBQCloseQueue(queue);
    return;
  }
  DWORD exitCode = 99;
  WaitForSingleObject(process.hProcess, 60000);
  GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  Check(exitCode == 0, "samplejob.exe exited with 0: " + std::to_string(exitCode));
  uint16_t status = 0;
  const Job job = GetJob(queue, claimed, &status);
  Check(job.hasReturnCode == 1 && job.returnCode == 3010,
        "its return code 3010 was recorded through TELVAROLOG32.DLL: " + std::to_string(job.returnCode));
  Log log;
  CheckStatus(JBQReadLog(queue, claimed, KeepLogEntry, &log), JBQ_OK, "reading its log");
  Check(log.texts == "|first|second entry" && log.kinds == (1u << 1),
        "its two log entries of kind 1 were recorded: " + log.texts);
  CheckStatus(JBQCompleteJob(queue, claimed, &self, exitCode), JBQ_OK, "completing it");
  const Job done = GetJob(queue, claimed, &status);
  Check(done.state == JBQ_STATE_DONE && done.returnCode == 3010,
        "the job's own return code stays over the exit code: " + std::to_string(done.returnCode));
  JBQCloseQueue(queue);
}

}  // namespace

int main() {
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  const std::string dir = std::string(temp) + "jbq wintest " + std::to_string(GetCurrentProcessId());
  Check(CreateDirectoryA(dir.c_str(), nullptr) != 0, "a fresh directory " + dir);
  const std::string path = dir + "\\JBDB.DST";

  JBQHANDLE queue = 1;
  CheckStatus(JBQOpenQueueEx(path.c_str(), &queue, 1), JBQ_E_NOFILE, "opening a missing database");
  Check(queue == 0, "no handle for a missing database");
  CheckStatus(JBQOpenQueueEx(dir.c_str(), &queue, 1), JBQ_E_NOTDB, "opening a directory");
  Check(!Exists(path), "a failed open creates nothing");

  const std::string text = dir + "\\NOTES.TXT";
  HANDLE file = CreateFileA(text.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  DWORD written = 0;
  const char notes[] = "not a database, only some text that is long enough to hold a header";
  WriteFile(file, notes, sizeof notes, &written, nullptr);
  CloseHandle(file);
  CheckStatus(JBQOpenQueueEx(text.c_str(), &queue, 1), JBQ_E_NOTDB, "opening a text file");
  CheckStatus(JBQOpenQueueEx(text.c_str(), &queue, 2), JBQ_E_NOTDB, "reading a text file");

  CheckStatus(JBQCreateDatabase(path.c_str(), "Queue A", 7), JBQ_OK, "creating the queue");
  CheckStatus(JBQCreateDatabase(path.c_str(), "Queue B", 7), JBQ_E_EXISTS, "creating it again");

  CheckStatus(JBQOpenQueueEx(path.c_str(), &queue, 1), JBQ_OK, "opening it read-write");
  QueueState* state = JBQStateFromHandle(queue);
  Check(state != nullptr && std::strcmp(state->queueName, "Queue A") == 0,
        "the queue's name is read back");
  const uint16_t retention = state != nullptr ? state->cacheRetention : 0;
  Check(retention == 7, "the cache retention is read back: " + std::to_string(retention));

  uint32_t first = 0, second = 0;
  CheckStatus(JBQAddJob(queue, "SRV 1", "samplejob.exe 3010", &first), JBQ_OK, "adding a job");
  CheckStatus(JBQAddJob(queue, "SRV 2", "samplejob.exe 0", &second), JBQ_OK, "adding another");
  Check(first == 1 && second == 2, "the jobs are 1 and 2: " + std::to_string(first) + ", " +
                                       std::to_string(second));

  JBQAgentIdentity self{};
  CheckStatus(JBQMakeAgentIdentity(&self), JBQ_OK, "making this agent's identity");
  uint32_t claimed = 0;
  CheckStatus(JBQClaimNextJob(queue, "srv 1", &self, &claimed), JBQ_OK,
              "claiming the next job of srv 1 (letter case ignored)");
  Check(claimed == first, "the claimed job is the first: " + std::to_string(claimed));
  CheckStatus(JBQClaimNextJob(queue, "SRV 1", &self, &claimed), JBQ_E_NOJOB,
              "claiming again finds no job");
  uint16_t status = 0;
  Job job = GetJob(queue, first, &status);
  CheckStatus(status, JBQ_OK, "reading the claimed job");
  Check(job.state == JBQ_STATE_RUNNING, "it is running: state " + std::to_string(job.state));
  uint32_t orphans = 99;
  CheckStatus(JBQFailOrphanedJobs(queue, "SRV 1", &self, &orphans), JBQ_OK,
              "looking for orphaned jobs");
  Check(orphans == 0, "a job of this live agent is no orphan: " + std::to_string(orphans));
  CheckStatus(JBQCompleteJob(queue, first, &self, 3010), JBQ_OK, "completing it with 3010");

  // While the writer has the database open, -wal and -shm are there: a reader goes
  // through SQLite's locks.
  Check(Exists(path + "-wal") && Exists(path + "-shm"), "the open writer keeps -wal and -shm");
  JBQHANDLE reader = 0;
  CheckStatus(JBQOpenQueueEx(path.c_str(), &reader, 2), JBQ_OK, "opening it for reading beside the writer");
  job = GetJob(reader, first, &status);
  CheckStatus(status, JBQ_OK, "reading the completed job");
  Check(job.found && job.state == JBQ_STATE_DONE && job.hasReturnCode == 1 && job.returnCode == 3010 &&
            job.server == "SRV 1" && job.command == "samplejob.exe 3010",
        "it is done with 3010: state " + std::to_string(job.state) + ", code " +
            std::to_string(job.returnCode));
  JBQCloseQueue(reader);
  JBQCloseQueue(queue);
  Check(!Exists(path + "-wal") && !Exists(path + "-shm"),
        "the last close folds the log back and removes -wal and -shm");

  // Alone, the database file is read as it is, and reading leaves nothing behind.
  CheckStatus(JBQOpenQueueEx(path.c_str(), &reader, 2), JBQ_OK, "opening the closed database for reading");
  job = GetJob(reader, second, &status);
  CheckStatus(status, JBQ_OK, "reading the second job");
  Check(job.found && job.state == JBQ_STATE_PENDING && job.hasReturnCode == 0 && job.server == "SRV 2",
        "it is pending: state " + std::to_string(job.state));
  job = GetJob(reader, 3, &status);
  CheckStatus(status, JBQ_E_NOJOB, "reading a job that is not there");
  uint32_t added = 0;
  Check(JBQAddJob(reader, "SRV 1", "x", &added) != JBQ_OK, "a handle for reading adds nothing");
  JBQCloseQueue(reader);
  Check(!Exists(path + "-wal") && !Exists(path + "-shm"), "reading left no -wal or -shm behind");

  RunSampleJob(path);

  DeleteFileA(path.c_str());
  DeleteFileA(text.c_str());
  RemoveDirectoryA(dir.c_str());
  std::printf("%s: %d check(s) failed\n", failures == 0 ? "PASS" : "FAIL", failures);
  return failures == 0 ? 0 : 1;
}

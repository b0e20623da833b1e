// jbq_queue_wintest.cpp: JBQ32.DLL and the SQLite compiled into it, on Windows (run under
// Wine by the Windows build's checks): a queue is created, a job added, claimed and
// completed, and read back through a handle for reading only, both while the writer
// has the database open (through SQLite's -wal and -shm) and after it closed (the file
// alone). Exits 0 when every check holds, 1 otherwise, printing one line per check.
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

  DeleteFileA(path.c_str());
  DeleteFileA(text.c_str());
  RemoveDirectoryA(dir.c_str());
  std::printf("%s: %d check(s) failed\n", failures == 0 ? "PASS" : "FAIL", failures);
  return failures == 0 ? 0 : 1;
}

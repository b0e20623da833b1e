// jbq_claim.cpp: what the server agent needs of the queue library — the identity of an
// agent process and whether the agent of a claim is still there (what the platform
// tells of processes is read in jbq_process_linux.cpp and jbq_process_win32.cpp), and
// the claim, completion, failure and recovery of jobs, each in one write transaction.
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "jbq.h"
#include "jbq_internal.h"
#include "jbq_process.h"
#include "jbq_pg.h"

namespace jbq {
namespace {

// The machine's id: the test-only override (JBQ_TEST_MACHINE_ID), else the platform's,
// else the boot id (a machine without a machine id is told apart for as long as it runs).
bool ReadMachineId(char* machineId, size_t size, const char* bootId) {
  const char* test = std::getenv(JBQ_TEST_MACHINE_ID);
  if (test != nullptr && *test != '\0') {
    std::snprintf(machineId, size, "%s", test);
    return true;
  }
  if (ReadPlatformMachineId(machineId, size) && *machineId != '\0') return true;
  std::snprintf(machineId, size, "%s", bootId);
  return *machineId != '\0';
}

// A time as the queue writes it: "YYYY-MM-DDTHH:MM:SS.SSSZ".
bool ValidTime(const char* time) {
  if (time == nullptr || std::strlen(time) != 24) return false;
  static const char kForm[] = "dddd-dd-ddTdd:dd:dd.dddZ";
  for (size_t i = 0; i < 24; ++i)
    if (kForm[i] == 'd' ? (time[i] < '0' || time[i] > '9') : time[i] != kForm[i]) return false;
  return true;
}

bool ValidRun(const JBQJobRun* run) {
  return run == nullptr || ((run->startedAt == nullptr || ValidTime(run->startedAt)) &&
                            (run->endedAt == nullptr || ValidTime(run->endedAt)) &&
                            ValidOutputs(run->outputs, run->outputCount));
}

bool ValidIdentity(const JBQAgentIdentity* self) {
  return self != nullptr && self->token[0] != '\0' &&
         std::memchr(self->token, '\0', sizeof self->token) != nullptr &&
         std::memchr(self->host, '\0', sizeof self->host) != nullptr &&
         std::memchr(self->bootId, '\0', sizeof self->bootId) != nullptr &&
         std::memchr(self->machineId, '\0', sizeof self->machineId) != nullptr;
}

void CopyText(char* to, size_t size, const char* from) {
  std::snprintf(to, size, "%s", from != nullptr ? from : "");
}

// --- The claims -------------------------------------------------------------------------

uint16_t EnsureClaimsTable(sqlite3* db) {
  const int rc = sqlite3_exec(db, kClaimsSchema, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? JBQ_OK : StatusOf(db, rc);
}

// The claims table and the indexes of the jobs not yet ended, for the claim and the
// recovery: made here, in the caller's write transaction, when a database made before
// them lacks them (a statement that finds them costs a look at the schema, no write).
uint16_t EnsureAgentSchema(sqlite3* db) {
  uint16_t status = EnsureClaimsTable(db);
  if (status != JBQ_OK) return status;
  int rc = sqlite3_exec(db, kJobIndexes, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return StatusOf(db, rc);
  // A claims table made before the machine id was part of an identity gains the
  // column, nullable: its rows, and rows other programs write without it, stay valid.
  bool hasMachineId = false;
  {
    Statement probe(db, "SELECT machine_id FROM claims LIMIT 0;");
    hasMachineId = probe.ok();
  }
  if (hasMachineId) return JBQ_OK;
  rc = sqlite3_exec(db, "ALTER TABLE claims ADD COLUMN machine_id TEXT;", nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? JBQ_OK : StatusOf(db, rc);
}

// Ends a running job under the caller's claim: state `state`, and, for done, the return
// code the job set itself or else `code`. JBQ_E_CLAIM when the job is there but not
// running under this claim.
// The run's times and output (run may be null: the end is the moment of the call)
// are recorded in the same transaction, the output first, under the same claim.
uint16_t FinishClaimedJob(sqlite3* db, uint32_t jobId, const JBQAgentIdentity* self,
                          uint16_t state, uint32_t code, const JBQJobRun* run = nullptr) {
  uint16_t status = EnsureHistoryColumns(db);
  if (status != JBQ_OK) return status;
  if (run != nullptr && run->outputCount != 0) {
    status = SaveOutputUnderClaim(db, jobId, self->token, run->outputs, run->outputCount);
    if (status != JBQ_OK) return status;
  }
  Statement s(db,
              "UPDATE jobs SET state = ?2, return_code = CASE WHEN ?2 = 2 "
              "THEN COALESCE(return_code, ?3) ELSE return_code END, "
              "started_at = COALESCE(?5, started_at), "
              "ended_at = COALESCE(?6, strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) "
              "WHERE id = ?1 AND state = 1 AND EXISTS "
              "(SELECT 1 FROM claims WHERE job_id = ?1 AND token = ?4);");
  if (!s.ok()) return PrepareStatus(db, s);
  if (!s.BindInt(1, jobId) || !s.BindInt(2, state) || !s.BindInt(3, code) ||
      !s.BindText(4, self->token))
    return JBQ_E_FAILED;
  if (run != nullptr && run->startedAt != nullptr && !s.BindText(5, run->startedAt)) return JBQ_E_FAILED;
  if (run != nullptr && run->endedAt != nullptr && !s.BindText(6, run->endedAt)) return JBQ_E_FAILED;
  status = StepDone(db, s);
  if (status != JBQ_OK) return status;
  if (sqlite3_changes(db) == 1) return JBQ_OK;
  status = CheckJobExists(db, jobId);
  return status == JBQ_OK ? JBQ_E_CLAIM : status;
}

struct RunningJob {
  uint32_t id = 0;
  bool claimed = false;
  JBQAgentIdentity claim{};
};

uint16_t ReadRunningJobs(sqlite3* db, const char* server, std::vector<RunningJob>* jobs) {
  Statement s(db,
              "SELECT j.id, c.job_id IS NOT NULL, c.host, c.boot_id, c.pid, c.start_time, "
              "c.token, c.machine_id FROM jobs j LEFT JOIN claims c ON c.job_id = j.id "
              "WHERE j.state = 1 AND j.server = ?1 COLLATE NOCASE ORDER BY j.id;");
  if (!s.ok()) return PrepareStatus(db, s);
  if (!s.BindText(1, server)) return JBQ_E_FAILED;
  for (;;) {
    const int rc = s.Step();
    if (rc == SQLITE_DONE) return JBQ_OK;
    if (rc != SQLITE_ROW) return StatusOf(db, rc);
    RunningJob job;
    job.id = static_cast<uint32_t>(s.Int(0));
    job.claimed = s.Int(1) != 0;
    CopyText(job.claim.host, sizeof job.claim.host, s.Text(2));
    CopyText(job.claim.bootId, sizeof job.claim.bootId, s.Text(3));
    const int64_t pid = s.Int(4);
    // A pid out of range is recorded as 0, which names no process.
    job.claim.pid = pid > 0 && pid <= INT_MAX ? static_cast<uint32_t>(pid) : 0;
    job.claim.startTime = static_cast<uint64_t>(s.Int(5));
    CopyText(job.claim.token, sizeof job.claim.token, s.Text(6));
    CopyText(job.claim.machineId, sizeof job.claim.machineId, s.Text(7));  // NULL: ""
    jobs->push_back(job);
  }
}

}  // namespace
}  // namespace jbq

using namespace jbq;

uint16_t JBQMakeAgentIdentity(JBQAgentIdentity* self) {
  if (self == nullptr) return JBQ_E_ARG;
  *self = JBQAgentIdentity{};
  if (!ReadOwnProcess(&self->pid, &self->startTime)) return JBQ_E_FAILED;
  if (!ReadBootId(self->bootId, sizeof self->bootId)) return JBQ_E_FAILED;
  if (!ReadMachineId(self->machineId, sizeof self->machineId, self->bootId)) return JBQ_E_FAILED;
  if (!ReadHostName(self->host, sizeof self->host)) return JBQ_E_FAILED;
  unsigned char random[16];
  if (!RandomBytes(random, sizeof random)) return JBQ_E_FAILED;
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < sizeof random; ++i) {
    self->token[2 * i] = kHex[random[i] >> 4];
    self->token[2 * i + 1] = kHex[random[i] & 15];
  }
  self->token[32] = '\0';
  return JBQ_OK;
}

uint16_t JBQAgentState(const JBQAgentIdentity* claim, const JBQAgentIdentity* self,
                       const char** why) {
  const char* reason = nullptr;
  uint16_t result = JBQ_AGENT_ALIVE;
  uint64_t startTime = 0;
  // Only a claim made on this machine can be judged from here: one whose machine id is
  // another's (a clone with the same host name, sharing the database directory) counts
  // as alive. A claim recorded without a machine id (by an agent before it was kept)
  // is judged by the host name alone, as it was then.
  const bool sameMachine = claim != nullptr && self != nullptr &&
                           (claim->machineId[0] != '\0' && self->machineId[0] != '\0'
                                ? std::strcmp(claim->machineId, self->machineId) == 0
                                : std::strcmp(claim->host, self->host) == 0);
  if (!sameMachine) {
    result = JBQ_AGENT_UNKNOWN;
  } else if (std::strcmp(claim->bootId, self->bootId) != 0) {
    result = JBQ_AGENT_GONE;
    reason = "the machine has been restarted since the agent took the job";
  } else if (claim->pid == 0 || claim->pid > static_cast<uint32_t>(INT_MAX)) {
    result = JBQ_AGENT_GONE;
    reason = "no valid process id is recorded for the agent";
  } else if (claim->pid == self->pid && claim->startTime == self->startTime) {
    // One process is one agent: another token of this very process is an identity
    // that no longer acts.
    if (std::strcmp(claim->token, self->token) != 0) {
      result = JBQ_AGENT_GONE;
      reason = "the claim names this process under an earlier identity";
    }
  } else {
    switch (LookAtProcess(claim->pid, &startTime)) {
      case ProcessSeen::kGone:
        result = JBQ_AGENT_GONE;
        reason = "the agent's process has ended";
        break;
      case ProcessSeen::kHidden:
        // There, but hidden from us (another user's, or under hidepid): taken as running.
        break;
      case ProcessSeen::kRunning:
        if (startTime != claim->startTime) {
          result = JBQ_AGENT_GONE;
          reason = "the agent's process id now belongs to another process";
        }
        break;
    }
  }
  if (why != nullptr) *why = reason;
  return result;
}

namespace {
void (*claimHook)(void* context) = nullptr;
void* claimHookContext = nullptr;
}  // namespace

void JBQTestSetClaimHook(void (*hook)(void* context), void* context) {
  claimHook = hook;
  claimHookContext = context;
}

uint16_t JBQClaimNextJob(JBQHANDLE handle, const char* server, const JBQAgentIdentity* self,
                         uint32_t* jobId) {
  QueueState* state = FindLive(handle);
  if (state == nullptr) return JBQ_E_HANDLE;
  if (!ValidServer(server) || !ValidIdentity(self) || jobId == nullptr) return JBQ_E_ARG;
  *jobId = 0;
  if (state->pg != nullptr) return pg::ClaimNextJob(state->pg, server, self, jobId);
  sqlite3* db = state->db;
  uint32_t claimed = 0;
  const uint16_t status = InWriteTransaction(db, [&]() -> uint16_t {
    uint16_t result = EnsureAgentSchema(db);
    if (result != JBQ_OK) return result;
    {
      Statement next(db,
                     "SELECT id FROM jobs WHERE state = 0 AND server = ?1 COLLATE NOCASE "
                     "ORDER BY id LIMIT 1;");
      if (!next.ok()) return PrepareStatus(db, next);
      if (!next.BindText(1, server)) return JBQ_E_FAILED;
      const int rc = next.Step();
      if (rc == SQLITE_DONE) return JBQ_E_NOJOB;
      if (rc != SQLITE_ROW) return StatusOf(db, rc);
      claimed = static_cast<uint32_t>(next.Int(0));
    }
    if (claimHook != nullptr) claimHook(claimHookContext);
    Statement take(db, "UPDATE jobs SET state = 1, return_code = NULL WHERE id = ?1 AND state = 0;");
    if (!take.ok()) return PrepareStatus(db, take);
    if (!take.BindInt(1, claimed)) return JBQ_E_FAILED;
    result = StepDone(db, take);
    if (result != JBQ_OK) return result;
    Statement record(db,
                     "INSERT OR REPLACE INTO claims "
                     "(job_id, host, boot_id, pid, start_time, token, claimed_at, machine_id) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), ?7);");
    if (!record.ok()) return PrepareStatus(db, record);
    if (!record.BindInt(1, claimed) || !record.BindText(2, self->host) ||
        !record.BindText(3, self->bootId) || !record.BindInt(4, self->pid) ||
        !record.BindInt(5, static_cast<int64_t>(self->startTime)) ||
        !record.BindText(6, self->token) || !record.BindText(7, self->machineId))
      return JBQ_E_FAILED;
    return StepDone(db, record);
  });
  if (status == JBQ_OK) *jobId = claimed;
  return status;
}

uint16_t JBQCompleteJobRun(JBQHANDLE handle, uint32_t jobId, const JBQAgentIdentity* self,
                           uint32_t exitCode, const JBQJobRun* run) {
  QueueState* state = FindLive(handle);
  if (state == nullptr) return JBQ_E_HANDLE;
  if (!ValidIdentity(self) || !ValidRun(run)) return JBQ_E_ARG;
  if (state->pg != nullptr) return pg::FinishJob(state->pg, jobId, self, JBQ_STATE_DONE, exitCode, nullptr, run);
  sqlite3* db = state->db;
  return InWriteTransaction(db, [&]() -> uint16_t {
    const uint16_t result = EnsureClaimsTable(db);
    if (result != JBQ_OK) return result;
    return FinishClaimedJob(db, jobId, self, JBQ_STATE_DONE, exitCode, run);
  });
}

uint16_t JBQCompleteJob(JBQHANDLE handle, uint32_t jobId, const JBQAgentIdentity* self,
                        uint32_t exitCode) {
  return JBQCompleteJobRun(handle, jobId, self, exitCode, nullptr);
}

uint16_t JBQFailJobRun(JBQHANDLE handle, uint32_t jobId, const JBQAgentIdentity* self,
                       const char* reason, const JBQJobRun* run) {
  QueueState* state = FindLive(handle);
  if (state == nullptr) return JBQ_E_HANDLE;
  if (!ValidIdentity(self) || reason == nullptr || !ValidRun(run)) return JBQ_E_ARG;
  if (state->pg != nullptr) return pg::FinishJob(state->pg, jobId, self, JBQ_STATE_FAILED, 0, reason, run);
  sqlite3* db = state->db;
  return InWriteTransaction(db, [&]() -> uint16_t {
    uint16_t result = EnsureClaimsTable(db);
    if (result == JBQ_OK) result = FinishClaimedJob(db, jobId, self, JBQ_STATE_FAILED, 0, run);
    if (result == JBQ_OK)
      result = AppendLogEntry(db, jobId, JBQ_LOG_KIND_AGENT, reason, std::strlen(reason));
    return result;
  });
}

uint16_t JBQFailJob(JBQHANDLE handle, uint32_t jobId, const JBQAgentIdentity* self,
                    const char* reason) {
  return JBQFailJobRun(handle, jobId, self, reason, nullptr);
}

namespace {
std::atomic<uint32_t> agentGraceMs{JBQ_AGENT_GRACE_MS};
std::atomic<uint32_t> agentHardLimitMs{JBQ_AGENT_HARD_LIMIT_MS};
}  // namespace

void jbq::AgentLimits(uint32_t* graceMs, uint32_t* hardLimitMs) {
  *graceMs = agentGraceMs.load(std::memory_order_relaxed);
  *hardLimitMs = agentHardLimitMs.load(std::memory_order_relaxed);
}

void JBQSetAgentLimits(uint32_t graceMs, uint32_t hardLimitMs) {
  agentGraceMs.store(graceMs, std::memory_order_relaxed);
  agentHardLimitMs.store(hardLimitMs, std::memory_order_relaxed);
}

uint32_t JBQHeartbeatIntervalMs(void) {
  const char* test = std::getenv(JBQ_TEST_HEARTBEAT_MS);
  if (test == nullptr || *test == '\0') return JBQ_HEARTBEAT_INTERVAL_MS;
  char* end = nullptr;
  const unsigned long value = std::strtoul(test, &end, 10);
  return *end == '\0' && value >= 1 && value <= JBQ_HEARTBEAT_INTERVAL_MS ? static_cast<uint32_t>(value)
                                                                         : JBQ_HEARTBEAT_INTERVAL_MS;
}

uint16_t JBQHeartbeat(JBQHANDLE handle, const JBQAgentIdentity* self) {
  QueueState* state = FindLive(handle);
  if (state == nullptr) return JBQ_E_HANDLE;
  if (!ValidIdentity(self)) return JBQ_E_ARG;
  // A file on one machine: its agents are judged by their processes, nothing to renew.
  if (state->pg == nullptr) return JBQ_OK;
  return pg::Heartbeat(state->pg, self);
}

uint16_t JBQFailOrphanedJobs(JBQHANDLE handle, const char* server, const JBQAgentIdentity* self,
                             uint32_t* count) {
  if (count != nullptr) *count = 0;
  QueueState* state = FindLive(handle);
  if (state == nullptr) return JBQ_E_HANDLE;
  if (!ValidServer(server) || !ValidIdentity(self)) return JBQ_E_ARG;
  if (state->pg != nullptr) return pg::FailOrphanedJobs(state->pg, server, self, JBQAgentState, count);
  sqlite3* db = state->db;
  uint32_t failed = 0;
  // Judged and marked in one transaction, so that two agents that recover at once
  // mark and explain each job once.
  const uint16_t status = InWriteTransaction(db, [&]() -> uint16_t {
    failed = 0;
    uint16_t result = EnsureAgentSchema(db);
    if (result != JBQ_OK) return result;
    std::vector<RunningJob> jobs;
    result = ReadRunningJobs(db, server, &jobs);
    if (result != JBQ_OK) return result;
    for (const RunningJob& job : jobs) {
      std::string text;
      if (!job.claimed) {
        text = "job failed: it was left running without an agent's claim; it may have run "
               "in part and is not run again";
      } else {
        const char* why = nullptr;
        if (JBQAgentState(&job.claim, self, &why) != JBQ_AGENT_GONE) continue;
        // snprintf rather than std::to_string, whose digit table would be exported
        // from JBQ32.DLL beside the library's own names.
        char pid[16];
        std::snprintf(pid, sizeof pid, "%u", job.claim.pid);
        text = std::string("job failed: its agent (pid ") + pid + " on " + job.claim.host +
               ") is gone: " + why + "; the job may have run in part and is not run again";
      }
      result = EnsureHistoryColumns(db);
      if (result != JBQ_OK) return result;
      Statement mark(db,
                     "UPDATE jobs SET state = 3, ended_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
                     "WHERE id = ?1 AND state = 1;");
      if (!mark.ok()) return PrepareStatus(db, mark);
      if (!mark.BindInt(1, job.id)) return JBQ_E_FAILED;
      result = StepDone(db, mark);
      if (result == JBQ_OK)
        result = AppendLogEntry(db, job.id, JBQ_LOG_KIND_AGENT, text.data(), text.size());
      if (result != JBQ_OK) return result;
      ++failed;
    }
    return JBQ_OK;
  });
  if (status == JBQ_OK && count != nullptr) *count = failed;
  return status;
}

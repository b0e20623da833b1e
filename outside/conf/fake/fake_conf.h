// fake_conf.h: the recording fake of the configuration library (conf.h), linked in its
// place by the launcher's tests. Every entry point writes one entry into the call log
// (call_log.h) with its exact arguments and answers what the script says.
//
// Entries:
//   "ConfOpen(7,-1)"                          "ConfEnableKind1()" ... "ConfEnableKind4()"
//   "ConfAddSource(<h>,<kind>,<param>,<first>,<second>,<flags>)"
//        first: "0", "HKLM" for CONF_HKEY_LOCAL_MACHINE, or for kind 3 "file=\"<text>\""
//        with the text of the buffer it points to at the moment of the call;
//        second: the text, or "null"
//   "ConfMakeFieldPointers(<offsets ..., FFFF>,<zero>)"
//   "ConfReadSettings(<h>,<z1>,table,<z2>,block,<z3>)"     "ConfRefresh(<h>)"
//   "ConfGetSettingsFile()"   "ConfClose(<h>)"   "ConfShutdown()"
//   "ConfGetDatabaseDir()"    "ConfGetLocalDir(<which>)"   "ConfGetSiteKey()"
//   "ConfGetAuxValue()"
// ConfGetOrigin and ConfCheckStore, the queries of where values and names stand, write
// nothing into the log (the start-up's log stays that of reading the settings); they
// answer from the script's origins and findings.
// The structured arguments (every source descriptor, the rows of the table, the block's
// entries and the record's address) are kept in the Record for tests that need them.
//
// Like the real library, ConfMakeFieldPointers fills the block, ConfReadSettings binds
// the table's rows to the fields the block points to and writes each field (the
// script's value or the row's default), and ConfRefresh rewrites the bound fields.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "conf.h"

namespace fake_conf {

// One bound setting's value as the fake writes it; nullopt: the row's default.
struct Values {
  std::optional<uint32_t> wPollDelay, maxServerAgents, allowRoaming, terminate;
};

struct Script {
  int32_t openStatus = 0;
  int32_t handle = 3;  // the handle ConfOpen gives
  // Statuses of the next ConfAddSource calls, in order; then 0.
  std::deque<int32_t> addSourceStatuses;
  int32_t readSettingsStatus = 0;
  // Statuses of the next refreshes, in order; then 0.
  std::deque<int32_t> refreshStatuses;
  // What ConfReadSettings and each successful ConfRefresh write into the bound fields.
  Values values;
  // A failed refresh writes these first (a library that changes fields and then fails),
  // so that a test can see the caller restore what it had.
  std::optional<Values> scribbleOnFailure;
  // Getter values; nullopt gives NULL.
  std::optional<std::string> settingsFile = std::string("/etc/telvaro/TELVARO.INI");
  std::optional<std::string> databaseDir = std::string("/srv/telvaro/db");
  std::optional<std::string> localDir = std::string("/var/lib/telvaro");
  std::optional<std::string> siteKey = std::string("SITE01");
  std::optional<std::string> auxValue = std::string("/opt/telvaro/agents");
  // ConfGetOrigin's answers, keyed "Section.Name" as asked (exact case); a name not here
  // has no origin (CONF_FAILURE).
  std::map<std::string, std::string> origins;
  // ConfCheckStore's findings, each given to the callback as its text (kind 2, line 0).
  std::vector<std::string> findings;
};

struct Row {
  uint32_t type;
  std::string section, name;
  std::optional<std::string> alternateName;
  bool alternateIsName;  // the alternate name is the same buffer as the name
  uint32_t defaultValue;
};

struct Record {
  std::vector<SourceDescriptor> sources;  // as given to ConfAddSource, in order
  std::vector<std::string> sourceSections;
  std::vector<Row> rows;                  // the table of the last ConfReadSettings
  std::vector<void*> blockEntries;        // the block as ConfReadSettings found it
  void* readSettingsBlock = nullptr;      // the block's address
  void* record = nullptr;                 // ConfMakeFieldPointers' record
  std::vector<void*> boundFields;         // the fields bound by ConfReadSettings
  bool open = false;
};

Script& script();
Record& record();
// Forgets script and record.
void Reset();

}  // namespace fake_conf

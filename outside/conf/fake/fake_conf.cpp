// fake_conf.cpp: the recording fake of the configuration library (see fake_conf.h).
#include "fake_conf.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "call_log.h"

namespace fake_conf {

Script& script() {
  static Script s;
  return s;
}

Record& record() {
  static Record r;
  return r;
}

void Reset() {
  script() = Script{};
  record() = Record{};
}

namespace {

std::string Text(const char* text) { return text == nullptr ? "null" : text; }

int32_t Next(std::deque<int32_t>& statuses) {
  if (statuses.empty()) return 0;
  int32_t status = statuses.front();
  statuses.pop_front();
  return status;
}

const char* Value(const std::optional<std::string>& value) { return value ? value->c_str() : nullptr; }

// Writes the bound fields as the real library does: uint16_t for type 6, int32_t for
// type 3; a row without a scripted value gets its default.
void WriteFields(const Values& values) {
  Record& r = record();
  const std::optional<uint32_t>* byRow[] = {&values.wPollDelay, &values.maxServerAgents, &values.allowRoaming,
                                            &values.terminate};
  for (size_t i = 0; i < r.boundFields.size() && i < r.rows.size(); ++i) {
    uint32_t value = r.rows[i].defaultValue;
    if (i < 4 && byRow[i]->has_value()) value = **byRow[i];
    if (r.rows[i].type == CONF_TYPE_UNSIGNED16) {
      uint16_t narrow = static_cast<uint16_t>(value);
      std::memcpy(r.boundFields[i], &narrow, sizeof narrow);
    } else {
      int32_t truth = value != 0 ? 1 : 0;
      std::memcpy(r.boundFields[i], &truth, sizeof truth);
    }
  }
}

}  // namespace
}  // namespace fake_conf

using test_support::LogCall;
using namespace fake_conf;

extern "C" {

int32_t ConfOpen(int32_t mode, int32_t option, int32_t* handle) {
  LogCall("ConfOpen(" + std::to_string(mode) + "," + std::to_string(option) + ")");
  if (script().openStatus != 0) return script().openStatus;
  if (handle != nullptr) *handle = script().handle;
  record().open = true;
  return 0;
}

int32_t ConfEnableKind1(void) {
  LogCall("ConfEnableKind1()");
  return 0;
}
int32_t ConfEnableKind2(void) {
  LogCall("ConfEnableKind2()");
  return 0;
}
int32_t ConfEnableKind3(void) {
  LogCall("ConfEnableKind3()");
  return 0;
}
int32_t ConfEnableKind4(void) {
  LogCall("ConfEnableKind4()");
  return 0;
}

int32_t ConfAddSource(int32_t handle, const SourceDescriptor* source, int32_t flags) {
  if (source == nullptr) {
    LogCall("ConfAddSource(" + std::to_string(handle) + ",null," + std::to_string(flags) + ")");
    return CONF_FAILURE;
  }
  std::string first;
  if (source->kind == CONF_KIND_SETTINGS_FILE && source->firstValue != 0)
    first = "file=\"" + std::string(reinterpret_cast<const char*>(source->firstValue)) + "\"";
  else if (source->firstValue == CONF_HKEY_LOCAL_MACHINE)
    first = "HKLM";
  else
    first = std::to_string(source->firstValue);
  LogCall("ConfAddSource(" + std::to_string(handle) + "," + std::to_string(source->kind) + "," +
          std::to_string(source->parameter) + "," + first + "," + Text(source->secondValue) + "," +
          std::to_string(flags) + ")");
  record().sources.push_back(*source);
  record().sourceSections.push_back(Text(source->secondValue));
  return Next(script().addSourceStatuses);
}

int32_t ConfMakeFieldPointers(void* target, const uint16_t* offsets, int32_t zero, void** block) {
  std::string list;
  size_t n = 0;
  for (; offsets != nullptr && n < 1024; ++n) {
    char hex[8];
    if (offsets[n] == 0xFFFF) {
      list += "FFFF";
      break;
    }
    std::snprintf(hex, sizeof hex, "%u,", offsets[n]);
    list += hex;
  }
  LogCall("ConfMakeFieldPointers(" + list + "," + std::to_string(zero) + ")");
  record().record = target;
  if (target == nullptr || offsets == nullptr || block == nullptr || n == 1024) return CONF_FAILURE;
  for (size_t i = 0; i <= n; ++i)
    block[i] = offsets[i] == 0xFFFF ? nullptr : static_cast<unsigned char*>(target) + offsets[i];
  return 0;
}

int32_t ConfReadSettings(int32_t handle, int32_t zero1, const SettingDefinition* table, int32_t zero2, void** block,
                         int32_t zero3) {
  LogCall("ConfReadSettings(" + std::to_string(handle) + "," + std::to_string(zero1) + ",table," +
          std::to_string(zero2) + ",block," + std::to_string(zero3) + ")");
  Record& r = record();
  r.readSettingsBlock = block;
  r.rows.clear();
  r.blockEntries.clear();
  r.boundFields.clear();
  for (size_t i = 0; table != nullptr && i < 1024 && table[i].type != CONF_TYPE_END; ++i) {
    const SettingDefinition& row = table[i];
    r.rows.push_back(Row{row.type, Text(row.section), Text(row.name),
                         row.alternateName ? std::optional<std::string>(row.alternateName) : std::nullopt,
                         row.alternateName != nullptr && row.alternateName == row.name, row.defaultValue});
    void* field = block != nullptr ? block[i] : nullptr;
    r.blockEntries.push_back(field);
    r.boundFields.push_back(field);
  }
  if (block != nullptr) r.blockEntries.push_back(block[r.rows.size()]);
  if (script().readSettingsStatus != 0) {
    r.boundFields.clear();
    return script().readSettingsStatus;
  }
  for (void* field : r.boundFields)
    if (field == nullptr) return CONF_FAILURE;
  WriteFields(script().values);
  return 0;
}

int32_t ConfRefresh(int32_t handle) {
  LogCall("ConfRefresh(" + std::to_string(handle) + ")");
  int32_t status = Next(script().refreshStatuses);
  if (status != 0) {
    if (script().scribbleOnFailure) WriteFields(*script().scribbleOnFailure);
    return status;
  }
  WriteFields(script().values);
  return 0;
}

const char* ConfGetSettingsFile(void) {
  LogCall("ConfGetSettingsFile()");
  return Value(script().settingsFile);
}

int32_t ConfClose(int32_t handle) {
  LogCall("ConfClose(" + std::to_string(handle) + ")");
  record().open = false;
  return 0;
}

int32_t ConfShutdown(void) {
  LogCall("ConfShutdown()");
  return 0;
}

const char* ConfGetDatabaseDir(void) {
  LogCall("ConfGetDatabaseDir()");
  return Value(script().databaseDir);
}

const char* ConfGetLocalDir(int32_t which) {
  LogCall("ConfGetLocalDir(" + std::to_string(which) + ")");
  return Value(script().localDir);
}

const char* ConfGetSiteKey(void) {
  LogCall("ConfGetSiteKey()");
  return Value(script().siteKey);
}

const char* ConfGetAuxValue(void) {
  LogCall("ConfGetAuxValue()");
  return Value(script().auxValue);
}

int32_t ConfGetOrigin(int32_t, const char* section, const char* name, char* buffer, uint32_t size, int32_t* line) {
  if (section == nullptr || name == nullptr) return CONF_FAILURE;
  const auto found = script().origins.find(std::string(section) + "." + name);
  if (found == script().origins.end()) return CONF_FAILURE;
  if (buffer != nullptr && size != 0) std::snprintf(buffer, size, "%s", found->second.c_str());
  if (line != nullptr) *line = 0;
  return 0;
}

int32_t ConfCheckStore(int32_t, const ConfKnownName*, ConfFindingCallback callback, void* context) {
  if (callback == nullptr) return CONF_FAILURE;
  for (const std::string& text : script().findings) {
    ConfFinding finding{};
    finding.kind = CONF_FINDING_UNKNOWN_NAME;
    finding.file = "";
    finding.section = "";
    finding.text = text.c_str();
    callback(&finding, context);
  }
  return 0;
}

}  // extern "C"

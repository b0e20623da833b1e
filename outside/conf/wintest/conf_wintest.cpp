// conf_wintest: the configuration library on Windows, run under Wine by the Windows
// build's checks: the machine-wide source read from a registry key under
// HKEY_LOCAL_MACHINE (text, expanded text, numbers, values of other types passed over,
// a subkey as the settings' section, a missing key), its place in the order of the
// sources, a settings file read through handles, and the default places. The key is a
// scratch key of this run, removed at the end. Prints each failed check; exits 0 when
// all hold, 1 otherwise.
#include <cstdio>
#include <cstring>
#include <string>

#include "conf.h"
#include "win32.h"
#include "wintest_support.h"

namespace {

using wintest::Check;
using wintest::CheckEqual;
using wintest::CheckText;

// GetEnvironmentVariableA gives 0 for an unset or empty variable and, when the value does not fit,
// the size it needs, terminator included. Both cases become the empty string here, so a value of
// 1024 characters or more counts as unset.
std::string Environment(const char* name) {
  char buffer[1024];
  const DWORD n = GetEnvironmentVariableA(name, buffer, sizeof buffer);
  return n > 0 && n < sizeof buffer ? std::string(buffer, n) : std::string();
}

// The layout must agree with kOffsets: two 2-byte fields, then two 4-byte ones.
struct Record {
  uint16_t wPollDelay;
  uint16_t maxServerAgents;
  int32_t allowRoaming;
  int32_t terminate;
};

// Each row pairs by position with an entry of kOffsets, so a row added here needs its offset
// there. The last number is the default the checks expect when no source gives the setting, such
// as 15 for wPollDelay.
const SettingDefinition kTable[] = {
    {CONF_TYPE_UNSIGNED16, "Agents", "wPollDelay", nullptr, 15},
    {CONF_TYPE_UNSIGNED16, "Agents", "MAXSERVERAGENTS", nullptr, 20},
    {CONF_TYPE_TRUTH, "Agents", "AllowRoaming", nullptr, 1},
    {CONF_TYPE_TRUTH, "Agents", "TERMINATE", nullptr, 0},
    {CONF_TYPE_END, nullptr, nullptr, nullptr, 0},
};
// Byte offsets into Record: 0, 0+2, 2+2 and 4+4; 0xFFFF ends the list as CONF_TYPE_END ends the
// table.
const uint16_t kOffsets[] = {0, 2, 4, 8, 0xFFFF};

// A store with the given sources, read once into record; the status of the read.
int32_t ReadStore(const SourceDescriptor* sources, int count, Record& record, int32_t& handle) {
  if (ConfOpen(7, -1, &handle) != 0) return -1;
  ConfEnableKind1();
  ConfEnableKind3();
  ConfEnableKind4();
  for (int i = 0; i < count; ++i) {
    if (ConfAddSource(handle, &sources[i], 1) != 0) return -2;
  }
  // Four fields and the end entry. The block points into the caller's record, and a later
  // ConfRefresh writes there without being given it again, so the record must outlive the open
  // store.
  void* block[5] = {};
  ConfMakeFieldPointers(&record, kOffsets, 0, block);
  return ConfReadSettings(handle, 0, kTable, 0, block, 0);
}

// The size handed to the registry counts the NUL only when terminator is true: C:\agents is stored
// as 10 bytes with it and as 9 without.
void SetString(HKEY key, const char* name, DWORD type, const std::string& text, bool terminator = true) {
  const DWORD size = DWORD(text.size() + (terminator ? 1 : 0));
  Check(RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()), size) == ERROR_SUCCESS,
        std::string("set the registry value ") + name);
}

void SetNumber(HKEY key, const char* name, DWORD type, uint64_t value) {
  BYTE bytes[8];
  // Lowest byte first, as both number types are stored; a REG_DWORD takes the first four bytes.
  // 70000 is 0x00011170 and becomes 70 11 01 00.
  for (int i = 0; i < 8; ++i) bytes[i] = BYTE(value >> (8 * i));
  Check(RegSetValueExA(key, name, 0, type, bytes, type == REG_QWORD ? 8 : 4) == ERROR_SUCCESS,
        std::string("set the registry value ") + name);
}

// The steps build on each other: later stores read the values set at the start unless a step
// rewrites them, and each store is closed before handle is used for the next.
void TestRegistrySource(const std::string& keyPath, const std::string& dir) {
  HKEY key = nullptr, agents = nullptr;
  Check(RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) == ERROR_SUCCESS,
        "create the scratch key under HKEY_LOCAL_MACHINE");
  Check(RegCreateKeyExA(key, "Agents", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &agents, nullptr) == ERROR_SUCCESS,
        "create its subkey Agents");
  // The registry keeps the REG_EXPAND_SZ text unexpanded, so the variable must exist by the time
  // the store is read.
  SetEnvironmentVariableA("CONF_WINTEST_ROOT", dir.c_str());
  SetString(key, "DatabaseDir", REG_SZ, "C:\\data base\\db");
  SetString(key, "LocalDataDir", REG_EXPAND_SZ, "%CONF_WINTEST_ROOT%\\local");
  SetString(key, "sitekey", REG_SZ, "SITE01");                        // names ignore case
  SetString(key, "AgentsDir", REG_SZ, "C:\\agents", false);            // stored without its NUL
  SetNumber(agents, "wPollDelay", REG_DWORD, 7);
  SetString(agents, "MAXSERVERAGENTS", REG_SZ, "0x1F");
  const BYTE binary[1] = {0};
  // The byte is 0 while the default is 1, so a reader that took the binary value as a number would
  // fail the check of AllowRoaming.
  RegSetValueExA(agents, "AllowRoaming", 0, REG_BINARY, binary, 1);  // no setting: passed over
  SetNumber(agents, "TERMINATE", REG_QWORD, 1);

  // The descriptor borrows keyPath's characters, so keyPath must stay unchanged as long as machine
  // is used.
  const SourceDescriptor machine = {CONF_KIND_MACHINE_KEY, 0, CONF_HKEY_LOCAL_MACHINE, keyPath.c_str()};
  Record record{};
  int32_t handle = 0;
  CheckEqual(ReadStore(&machine, 1, record, handle), 0, "read a store of the registry key");
  CheckEqual(record.wPollDelay, 7, "wPollDelay from a REG_DWORD");
  CheckEqual(record.maxServerAgents, 31, "MAXSERVERAGENTS from REG_SZ 0x1F");
  CheckEqual(record.allowRoaming, 1, "AllowRoaming as REG_BINARY is passed over: the default");
  CheckEqual(record.terminate, 1, "TERMINATE from a REG_QWORD");
  CheckText(ConfGetDatabaseDir(), "C:\\data base\\db", "DatabaseDir from REG_SZ");
  CheckText(ConfGetLocalDir(1), (dir + "\\local").c_str(), "LocalDataDir from REG_EXPAND_SZ, expanded");
  CheckText(ConfGetSiteKey(), "SITE01", "SiteKey under another case");
  CheckText(ConfGetAuxValue(), "C:\\agents", "AgentsDir stored without its terminator");
  char origin[512] = {};
  // Starts at -1 so that the 0 expected below can only come from the call.
  int32_t line = -1;
  CheckEqual(ConfGetOrigin(handle, "Agents", "wPollDelay", origin, sizeof origin, &line), 0, "origin of wPollDelay");
  CheckText(origin, ("registry key HKEY_LOCAL_MACHINE\\" + keyPath).c_str(), "the origin names the key");
  CheckEqual(line, 0, "a registry value has no line");

  // A changed value is taken at the next refresh.
  SetNumber(agents, "wPollDelay", REG_DWORD, 70000);  // out of range: not taken
  // Registry value names ignore case, so this replaces the value written as sitekey instead of
  // adding a second one.
  SetString(key, "SiteKey", REG_SZ, "SITE02");
  CheckEqual(ConfRefresh(handle), 0, "refresh");
  // Neither the earlier 7 nor 70000 cut to 16 bits (4464) may remain in the field.
  CheckEqual(record.wPollDelay, 15, "an out-of-range value is not taken: the default");
  CheckText(ConfGetSiteKey(), "SITE02", "the changed site key");
  CheckEqual(ConfClose(handle), 0, "close the store");

  // The registry against the environment before it and a settings file after it.
  const std::string iniPath = dir + "\\TELVARO.INI";
  // Opened with no sharing, so the handle has to be closed before the store can open the file.
  HANDLE ini = CreateFileA(iniPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  const char text[] = "[Agents]\r\nwPollDelay=9\r\nMAXSERVERAGENTS=5\r\nAllowRoaming=no\r\n"
                      "[Directories]\r\nDatabaseDir=C:\\from the file\r\n";
  DWORD wrote = 0;
  Check(ini != INVALID_HANDLE_VALUE && WriteFile(ini, text, DWORD(std::strlen(text)), &wrote, nullptr),
        "write a settings file");
  CloseHandle(ini);
  char settingsPath[261] = {};
  std::strcpy(settingsPath, iniPath.c_str());
  // Back in range after the 70000, so that the registry has a value to set against the file's 9.
  SetNumber(agents, "wPollDelay", REG_DWORD, 7);
  SetEnvironmentVariableA("TELVARO_AGENTS_MAXSERVERAGENTS", "3");
  // The first source that has a setting wins. MAXSERVERAGENTS is offered as 3, 31 and 5 and gives
  // 3; wPollDelay as 7 and 9 gives 7; AllowRoaming is usable only in the file.
  const SourceDescriptor ordered[] = {
      {CONF_KIND_ENVIRONMENT, 6, 0, nullptr},
      machine,
      {CONF_KIND_SETTINGS_FILE, 4, reinterpret_cast<uintptr_t>(settingsPath), "Directories"},
  };
  record = Record{};
  CheckEqual(ReadStore(ordered, 3, record, handle), 0, "read environment, registry and settings file");
  CheckEqual(record.maxServerAgents, 3, "the environment before the registry");
  CheckEqual(record.wPollDelay, 7, "the registry before the settings file");
  CheckEqual(record.allowRoaming, 0, "the settings file where the registry has no setting");
  CheckText(ConfGetDatabaseDir(), "C:\\data base\\db", "DatabaseDir: the registry before the file");
  CheckEqual(ConfClose(handle), 0, "close the store");
  SetEnvironmentVariableA("TELVARO_AGENTS_MAXSERVERAGENTS", nullptr);

  // A directory in the settings file's place makes the read fail.
  std::strcpy(settingsPath, dir.c_str());
  record = Record{};
  // The descriptor in ordered holds the address of settingsPath, so the path just copied there
  // takes effect without rebuilding the array.
  CheckEqual(ReadStore(ordered, 3, record, handle), CONF_FAILURE, "a directory as the settings file");
  ConfClose(handle);

  RegCloseKey(agents);
  RegCloseKey(key);
  // RegDeleteKeyA refuses a key that has subkeys, so Agents goes first.
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, (keyPath + "\\Agents").c_str());
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, keyPath.c_str());

  // A missing key is an empty source.
  record = Record{};
  // The descriptor still names the path of the key deleted above.
  CheckEqual(ReadStore(&machine, 1, record, handle), 0, "read a store of a missing key");
  CheckEqual(record.wPollDelay, 15, "no key: the default wPollDelay");
  CheckEqual(record.terminate, 0, "no key: the default TERMINATE");
  CheckText(ConfGetDatabaseDir(), nullptr, "no key: no DatabaseDir");
  ConfClose(handle);
}

void TestDefaultPlaces() {
  // Values inherited from the caller's environment would replace the default places, so both
  // variables are removed first.
  SetEnvironmentVariableA("TELVARO_SETTINGS", nullptr);
  SetEnvironmentVariableA("TELVARO_USER_SETTINGS", nullptr);
  const std::string programData = Environment("ProgramData");
  const std::string appData = Environment("APPDATA");
  Check(!programData.empty() && !appData.empty(), "ProgramData and APPDATA are set");
  CheckText(ConfGetSettingsFile(), (programData + "\\Telvaro\\TELVARO.INI").c_str(), "the default settings file");
  CheckText(ConfGetUserSettingsFile(), (appData + "\\Telvaro\\TELVARO.INI").c_str(), "the default per-user file");
  CheckText(ConfGetMachineSettingsFile(), "", "no machine file: the registry key is the source");
  // The answer must change between two calls in one process, so a path kept from the first call
  // would fail here.
  SetEnvironmentVariableA("TELVARO_SETTINGS", "D:\\elsewhere\\S.INI");
  CheckText(ConfGetSettingsFile(), "D:\\elsewhere\\S.INI", "the settings file the environment names");
  SetEnvironmentVariableA("TELVARO_SETTINGS", nullptr);
}

}  // namespace

int main() {
  const std::string dir = wintest::MakeScratchFolder("conf_wintest");
  // The process id keeps runs going on at the same time from sharing, and deleting, one key.
  TestRegistrySource("Software\\Telvaro\\ConfWinTest" + std::to_string(GetCurrentProcessId()), dir);
  TestDefaultPlaces();
  ConfShutdown();
  wintest::RemoveTree(dir);
  return wintest::Verdict("conf_wintest");
}

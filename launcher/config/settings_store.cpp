// settings_store.cpp: the process-wide SettingsStore, the settings table and the
// sources it registers, and its five operations.
#include <cstdlib>
#include <cstring>

#include "config.h"

namespace launcher {

SettingsStore settingsStore;
char settingsFilePath[BASE_PATH_BUFFER] = {};
char maxServerAgentsName[kSettingNameBuffer] = {};
char terminateName[kSettingNameBuffer] = {};

// The two settings whose names come from the string table have the same buffer as
// their alternate name.
const SettingDefinition settingsTable[kSettingsTableRows] = {
    {CONF_TYPE_UNSIGNED16, "Agents", "wPollDelay", nullptr, kDefaultPollDelay},
    {CONF_TYPE_UNSIGNED16, "Agents", maxServerAgentsName, maxServerAgentsName, kDefaultMaxServerAgents},
    {CONF_TYPE_TRUTH, "Agents", "AllowRoaming", nullptr, kDefaultAllowRoaming},
    {CONF_TYPE_TRUTH, "Agents", terminateName, terminateName, kDefaultTerminate},
    {CONF_TYPE_END, nullptr, nullptr, nullptr, 0},
};

// Offsets of wPollDelay, MaxServerAgents, AllowRoaming and Terminate, in the order of
// the table's rows, and the end mark.
const uint16_t settingsFieldOffsets[5] = {0, 2, 4, 8, 0xFFFF};

// The sources that every program of the system reads (conf.h), in their order.
static_assert(kSourceCount == CONF_DISTRIBUTION_SOURCE_COUNT);
const SourceDescriptor settingsSources[kSourceCount] = {
    ConfDistributionSource(0, settingsFilePath), ConfDistributionSource(1, settingsFilePath),
    ConfDistributionSource(2, settingsFilePath), ConfDistributionSource(3, settingsFilePath),
    ConfDistributionSource(4, settingsFilePath),
};

void ResetConfiguration() {
  ResetAgentSettings();
  settingsStore.Close();
  std::memset(settingsFilePath, 0, sizeof settingsFilePath);
  std::memset(maxServerAgentsName, 0, sizeof maxServerAgentsName);
  std::memset(terminateName, 0, sizeof terminateName);
}

}  // namespace launcher

using launcher::settingsSources;

namespace {

bool exitCleanUpRegistered = false;

void CloseAtExit() { launcher::settingsStore.Close(); }

}  // namespace

uint16_t SettingsStore::Open() {
  // An open store stays as it is.
  if (storeHandle != -1) return kStatusOk;
  // A failed open leaves the store closed.
  int32_t handle = -1;
  if (ConfOpen(7, -1, &handle) != 0) return kStatusFailed;
  storeHandle = handle;
  // Registered only now, after the library has made its own state, so that at exit the
  // clean-up runs before that state is destroyed.
  if (!exitCleanUpRegistered) exitCleanUpRegistered = std::atexit(CloseAtExit) == 0;
  return kStatusOk;
}

// Opens the store, registers the process environment as its first source, and reads the
// record through a block of field pointers (one per offset, the end mark's included),
// which the library keeps nothing of.
uint16_t SettingsStore::Load(LauncherSettings* record) {
  if (record == nullptr) return kStatusFailed;
  if (Open() != kStatusOk) return kStatusFailed;
  // Source 1, the process environment.
  ConfEnableKind1();
  if (ConfAddSource(storeHandle, &settingsSources[0], 1) != 0) return kStatusFailed;
  void* block = MemBlockAlloc(kFieldBlockFlags, sizeof(void*) * 5);
  if (block == nullptr) return kStatusFailed;
  ConfMakeFieldPointers(record, launcher::settingsFieldOffsets, 0, static_cast<void**>(block));
  int32_t status = ConfReadSettings(storeHandle, 0, launcher::settingsTable, 0, static_cast<void**>(block), 0);
  MemBlockFree(block);
  return status == 0 ? kStatusOk : kStatusFailed;
}

uint16_t SettingsStore::Refresh() { return ConfRefresh(storeHandle) == 0 ? kStatusOk : kStatusFailed; }

// Registers the further sources in the order that decides which value wins after the
// environment: the per-user settings file, the registry key, the two sections of the
// settings file; then keeps the settings file's path.
uint16_t SettingsStore::AddSources() {
  if (storeHandle == -1) return kStatusFailed;
  // The per-user settings file.
  ConfEnableKind2();
  if (ConfAddSource(storeHandle, &settingsSources[1], 1) != 0) return kStatusFailed;
  // The registry key.
  ConfEnableKind4();
  if (ConfAddSource(storeHandle, &settingsSources[2], 1) != 0) return kStatusFailed;
  // The two sections of the settings file, whose path is kept below: the library
  // reads the buffer at every read, never at registration.
  ConfEnableKind3();
  if (ConfAddSource(storeHandle, &settingsSources[3], 1) != 0) return kStatusFailed;
  if (ConfAddSource(storeHandle, &settingsSources[4], 1) != 0) return kStatusFailed;
  // A path that the buffer cannot hold whole would name another file: refused.
  const char* file = ConfGetSettingsFile();
  if (file == nullptr) return kStatusFailed;
  if (std::strlen(file) >= sizeof launcher::settingsFilePath) {
    launcher::HoldLauncherError("settings-file-long", "the settings file's path is longer than %d characters: %.300s",
                             BASE_PATH_BUFFER - 1, file);
    return kStatusFailed;
  }
  std::memcpy(launcher::settingsFilePath, file, std::strlen(file) + 1);
  return kStatusOk;
}

void SettingsStore::Close() {
  if (storeHandle == -1) return;
  ConfClose(storeHandle);
  ConfShutdown();
  storeHandle = -1;
}

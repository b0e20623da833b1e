// agent_settings.cpp: the settings the launcher pins in its environment for the agents
// it starts: [Agents] JobTimeLimit, read at start and after every successful refresh,
// and the variable that tells an agent that its values are pinned (conf.h).
#include <cstdio>
#include <cstring>

#include "config.h"
#include "win32.h"

namespace {

constexpr const char kJobTimeLimitVariable[] = "TELVARO_AGENTS_JOBTIMELIMIT";

// A store of its own, with the launcher's five sources and the one setting: the
// launcher's store is bound to the four fields of LauncherSettings.
int32_t agentStore = -1;
uint16_t jobTimeLimitField = 0;
const SettingDefinition kAgentSettingsTable[] = {
    {CONF_TYPE_UNSIGNED16, CONF_SECTION_AGENTS, "JobTimeLimit", nullptr, 0},
    {CONF_TYPE_END, nullptr, nullptr, nullptr, 0},
};

// The value of the variable the launcher was started with, if any.
bool startValueKnown = false;
bool startValueSet = false;
char startValue[64] = {};

// Reads the store again, making it at the first call; a store that cannot be set up
// whole is closed, to be made again at the next call.
bool ReadAgentStore() {
  if (agentStore != -1) return ConfRefresh(agentStore) == 0;
  int32_t handle = -1;
  if (ConfOpen(7, -1, &handle) != 0) return false;
  bool bound = true;
  for (const SourceDescriptor& source : launcher::settingsSources)
    bound = bound && ConfAddSource(handle, &source, 1) == 0;
  const uint16_t offsets[] = {0, 0xFFFF};
  void* block[2] = {};
  bound = bound && ConfMakeFieldPointers(&jobTimeLimitField, offsets, 0, block) == 0;
  if (!bound) {
    ConfClose(handle);
    return false;
  }
  agentStore = handle;
  return ConfReadSettings(agentStore, 0, kAgentSettingsTable, 0, block, 0) == 0;
}

}  // namespace

namespace launcher {

uint16_t pinnedJobTimeLimit = 0;

void PinAgentSettings() {
  // The environment holds the value pinned last, and the environment is the first
  // source: read with it, a change of the files would never be seen. So it is read as
  // the launcher was started, then pinned again.
  if (!startValueKnown) {
    startValueKnown = true;
    const DWORD length =
        GetEnvironmentVariableA(kJobTimeLimitVariable, startValue, sizeof startValue);
    startValueSet = length != 0 && length < sizeof startValue;
  }
  SetEnvironmentVariableA(kJobTimeLimitVariable, startValueSet ? startValue : nullptr);
  // A read that fails keeps the value pinned last, as the launcher keeps its own.
  if (ReadAgentStore()) pinnedJobTimeLimit = jobTimeLimitField;
  char text[16];
  std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(pinnedJobTimeLimit));
  SetEnvironmentVariableA(kJobTimeLimitVariable, text);
  std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(GetCurrentProcessId()));
  SetEnvironmentVariableA(CONF_PINNED_VARIABLE, text);
}

void ResetAgentSettings() {
  if (agentStore != -1) ConfClose(agentStore);
  agentStore = -1;
  jobTimeLimitField = 0;
  pinnedJobTimeLimit = 0;
  if (startValueKnown)
    SetEnvironmentVariableA(kJobTimeLimitVariable, startValueSet ? startValue : nullptr);
  startValueKnown = startValueSet = false;
  SetEnvironmentVariableA(CONF_PINNED_VARIABLE, nullptr);
}

}  // namespace launcher

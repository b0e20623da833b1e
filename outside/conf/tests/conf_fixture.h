// conf_fixture.h — what the configuration library's tests share: a temporary folder
// holding the three INI files (the environment points the library at them, never at
// the real /etc or $HOME), a store set up the way the launcher sets up its own, and
// a capture of stderr for the operator's reports.
#pragma once

#include "conf.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace conf_test {

inline constexpr const char* kKeyPath = "Software\\Brimvale\\TELVARO\\4.0\\Distribution";

// The launcher's record: four fields without gaps.
struct Record {
  uint16_t wPollDelay;
  uint16_t maxServerAgents;
  int32_t allowRoaming;
  int32_t terminate;
};
static_assert(offsetof(Record, maxServerAgents) == 2);
static_assert(offsetof(Record, allowRoaming) == 4);
static_assert(offsetof(Record, terminate) == 8);

using test_support::WriteFile;

// Every TELVARO_* variable goes, so that the machine's own environment plays no part.
inline void ClearTelvaroEnvironment() {
  std::vector<std::string> names;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.rfind("TELVARO_", 0) == 0) names.push_back(text.substr(0, text.find('=')));
  }
  for (const std::string& name : names) unsetenv(name.c_str());
}

// Redirects fd 2 into a file while alive; Text() gives what was written so far.
class StderrCapture {
 public:
  explicit StderrCapture(const std::filesystem::path& file) : file_(file) {
    std::fflush(stderr);
    saved_ = dup(2);
    FILE* sink = std::fopen(file_.c_str(), "w");
    dup2(fileno(sink), 2);
    std::fclose(sink);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }
  std::string Text() const {
    std::fflush(stderr);
    std::ifstream in(file_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Lines of the capture that contain every one of the pieces.
  int CountLines(const std::vector<std::string>& pieces) const {
    std::istringstream lines(Text());
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
      bool all = true;
      for (const std::string& piece : pieces) all = all && line.find(piece) != std::string::npos;
      count += all ? 1 : 0;
    }
    return count;
  }

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

// The store as the launcher builds it: source 1 and the table first, sources 2 to 5
// later, settingsFilePath filled only after its sources are registered.
class LauncherStore {
 public:
  LauncherStore() {
    std::strcpy(maxServerAgentsName, "MAXSERVERAGENTS");
    std::strcpy(terminateName, "TERMINATE");
    table[0] = {CONF_TYPE_UNSIGNED16, "Agents", "wPollDelay", nullptr, 15};
    table[1] = {CONF_TYPE_UNSIGNED16, "Agents", maxServerAgentsName, maxServerAgentsName, 20};
    table[2] = {CONF_TYPE_TRUTH, "Agents", "AllowRoaming", nullptr, 1};
    table[3] = {CONF_TYPE_TRUTH, "Agents", terminateName, terminateName, 0};
    table[4] = {CONF_TYPE_END, nullptr, nullptr, nullptr, 0};
    sources[0] = {CONF_KIND_ENVIRONMENT, 6, 0, nullptr};
    sources[1] = {CONF_KIND_USER_FILE, 0, 0, "Distribution"};
    sources[2] = {CONF_KIND_MACHINE_KEY, 0, CONF_HKEY_LOCAL_MACHINE, kKeyPath};
    sources[3] = {CONF_KIND_SETTINGS_FILE, 4, reinterpret_cast<uintptr_t>(settingsFilePath),
                  "Distribution"};
    sources[4] = {CONF_KIND_SETTINGS_FILE, 4, reinterpret_cast<uintptr_t>(settingsFilePath),
                  "Directories"};
  }

  // Open, source 1, bind and fill the record (the launcher's Load).
  int32_t Load() {
    if (ConfOpen(7, -1, &handle) != 0) return 1;
    ConfEnableKind1();
    if (ConfAddSource(handle, &sources[0], 1) != 0) return 2;
    void* block[5] = {};
    ConfMakeFieldPointers(&record, offsets, 0, block);
    return ConfReadSettings(handle, 0, table, 0, block, 0) == 0 ? 0 : 3;
  }

  // Sources 2 to 5, then the settings file's path (the launcher's AddSources).
  int32_t AddSources() {
    ConfEnableKind2();
    if (ConfAddSource(handle, &sources[1], 1) != 0) return 1;
    ConfEnableKind4();
    if (ConfAddSource(handle, &sources[2], 1) != 0) return 2;
    ConfEnableKind3();
    if (ConfAddSource(handle, &sources[3], 1) != 0) return 3;
    if (ConfAddSource(handle, &sources[4], 1) != 0) return 4;
    const char* path = ConfGetSettingsFile();
    if (path == nullptr) return 5;
    std::strcpy(settingsFilePath, path);
    return 0;
  }

  // The whole start-up, then the refresh before the first cycle.
  void Start() {
    ASSERT_EQ(Load(), 0);
    ASSERT_EQ(ConfRefresh(handle), 0);
    ASSERT_EQ(AddSources(), 0);
    ASSERT_EQ(ConfRefresh(handle), 0);
  }

  int32_t Refresh() { return ConfRefresh(handle); }

  char maxServerAgentsName[261];
  char terminateName[261];
  SettingDefinition table[5];
  SourceDescriptor sources[5];
  char settingsFilePath[261] = "";
  const uint16_t offsets[5] = {0, 2, 4, 8, 0xFFFF};
  Record record{};
  int32_t handle = -1;
};

// The places a value can be put in, in the launcher's order of precedence.
enum class Where { Environment, UserFile, MachineFile, SettingsFile };

inline const char* Describe(Where where) {
  switch (where) {
    case Where::Environment: return "environment";
    case Where::UserFile: return "user file";
    case Where::MachineFile: return "machine file";
    case Where::SettingsFile: return "settings file";
  }
  return "?";
}

class ConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfShutdown();
    ASSERT_TRUE(temp_.ok());
    dir = temp_.path();
    settingsFile = dir / "TELVARO.INI";
    userFile = dir / "user" / "TELVARO.INI";
    machineFile = dir / "HKLM.INI";
    std::filesystem::create_directories(userFile.parent_path());
    ClearTelvaroEnvironment();
    setenv("TELVARO_SETTINGS", settingsFile.c_str(), 1);
    setenv("TELVARO_USER_SETTINGS", userFile.c_str(), 1);
    setenv("TELVARO_MACHINE_SETTINGS", machineFile.c_str(), 1);
  }

  void TearDown() override {
    ConfShutdown();
    ClearTelvaroEnvironment();
  }

  // Collects values per place; Write() puts them into the files and the environment.
  void Put(Where where, const std::string& section, const std::string& name,
           const std::string& value) {
    if (where == Where::Environment) {
      std::string variable = "TELVARO_" + section + "_" + name;
      for (char& c : variable) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      setenv(variable.c_str(), value.c_str(), 1);
      return;
    }
    const std::string iniSection =
        where == Where::MachineFile && section != kKeyPath ? std::string(kKeyPath) + "\\" + section
                                                            : section;
    files_[where][iniSection] += name + "=" + value + "\n";
  }

  void Write() {
    for (const auto& [where, sections] : files_) {
      std::string text;
      for (const auto& [section, lines] : sections) text += "[" + section + "]\n" + lines;
      WriteFile(PathOf(where), text);
    }
  }

  std::filesystem::path PathOf(Where where) const {
    switch (where) {
      case Where::UserFile: return userFile;
      case Where::MachineFile: return machineFile;
      default: return settingsFile;
    }
  }

  std::filesystem::path dir;
  std::filesystem::path settingsFile;
  std::filesystem::path userFile;
  std::filesystem::path machineFile;

 private:
  test_support::TempDir temp_;  // removed after TearDown, with everything in it
  std::map<Where, std::map<std::string, std::string>> files_;
};

}  // namespace conf_test

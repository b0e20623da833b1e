// agent_path_check.cpp: the agent's path on Windows, as the launcher makes it from its
// own: the program's directory (PathStripFile of what GetModuleFileNameA gives, a path
// with a drive letter and backslashes, "Z:\..." under Wine), then JBAGENT32.EXE. With
// '/' as the only separator that directory came out empty and no agent ever started.
// Also a table of the platform's path forms. Prints each difference; exit 0 when none.
#include <cstdio>
#include <cstring>
#include <string>

#include "base.h"
#include "win32.h"

namespace {

int failures = 0;

void Expect(const std::string& got, const std::string& want, const char* what) {
  if (got == want) return;
  std::printf("agent_path_check: %s gives \"%s\", not \"%s\"\n", what, got.c_str(), want.c_str());
  ++failures;
}

std::string StripFile(const std::string& path) {
  char buffer[BASE_PATH_BUFFER] = {};
  std::strncpy(buffer, path.c_str(), sizeof buffer - 1);
  PathStripFile(buffer);
  return buffer;
}

std::string Append(const std::string& path, const char* name) {
  char buffer[BASE_PATH_BUFFER] = {};
  std::strncpy(buffer, path.c_str(), sizeof buffer - 1);
  PathAppend(buffer, name);
  return buffer;
}

}  // namespace

int main() {
  // The program's own path, as the launcher reads its own.
  char self[520] = {};
  const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
  const std::string own(self, length);
  const size_t lastBackslash = own.rfind('\\');
  if (length == 0 || lastBackslash == std::string::npos || own.size() < 3 || own[1] != ':') {
    std::printf("agent_path_check: the program's path \"%s\" is no drive path with backslashes\n", own.c_str());
    return 1;
  }
  const std::string directory = own.substr(0, lastBackslash);
  Expect(StripFile(own), directory, "PathStripFile of the program's own path");
  Expect(Append(StripFile(own), "JBAGENT32.EXE"), directory + "\\JBAGENT32.EXE", "the agent's path");
  Expect(own.substr(PathNameOffset(own.c_str())), own.substr(lastBackslash + 1), "PathNameOffset of it");

  const struct {
    const char* path;
    const char* directory;
  } cases[] = {
      {"Z:\\opt\\telvaro\\launcher.exe", "Z:\\opt\\telvaro"},
      {"C:\\launcher.exe", "C:\\"},
      {"C:/opt/bin/launcher.exe", "C:/opt/bin"},
      {"\\\\srv\\share\\dir\\launcher.exe", "\\\\srv\\share\\dir"},
      {"\\\\srv\\share\\launcher.exe", "\\\\srv\\share"},
      {"C:launcher.exe", "C:"},
      {"launcher.exe", ""},
  };
  for (const auto& c : cases) Expect(StripFile(c.path), c.directory, c.path);
  Expect(Append("C:\\", "JBAGENT32.EXE"), "C:\\JBAGENT32.EXE", "PathAppend to a drive's root");
  Expect(Append("\\\\srv\\share", "JBAGENT32.EXE"), "\\\\srv\\share\\JBAGENT32.EXE", "PathAppend to a share");

  if (failures > 0) return 1;
  std::printf("agent_path_check: the agent's path is %s\\JBAGENT32.EXE\n", directory.c_str());
  return 0;
}

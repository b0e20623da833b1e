// bridge_check.cpp: TELVAROLOG32.DLL on Windows, with stand-ins for the two libraries it
// loads (fake_libraries.cpp: the real headers, .def files and calling conventions). The
// program puts the stand-ins' folder in "agentsdir", loads the bridge by its path, calls
// both of its exports several times, and compares what the stand-ins recorded, and the
// exports' results, with what was asked. A calling convention or export name that does
// not match makes an entry point missing (result 0) or the calls go wrong (a crash, or
// kinds and codes that are not the ones given). Exit 0 when everything matches.
//
// Usage: bridge_check <TELVAROLOG32.DLL> <folder of the stand-ins> <record file>
#include <cstdio>
#include <cstring>
#include <string>

#include "win32.h"

namespace {

using CreateLogEntry = int32_t (*)(uint8_t kind, const char* text);
using SetReturnCode = int32_t (*)(uint16_t code);

std::string ReadAll(const char* path) {
  std::string text;
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return text;
  char buffer[512];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  std::fclose(file);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::printf("usage: bridge_check <TELVAROLOG32.DLL> <folder of the stand-ins> <record file>\n");
    return 2;
  }
  DeleteFileA(argv[3]);
  SetEnvironmentVariableA("agentsdir", argv[2]);
  SetEnvironmentVariableA("BRIDGE_CHECK_RECORD", argv[3]);
  HMODULE bridge = LoadLibraryA(argv[1]);
  if (bridge == nullptr) {
    std::printf("bridge_check: %s does not load (error %lu)\n", argv[1], GetLastError());
    return 1;
  }
  auto createLogEntry = reinterpret_cast<CreateLogEntry>(
      reinterpret_cast<void*>(GetProcAddress(bridge, "TELVAROLOG_CreateLogEntry")));
  auto setReturnCode =
      reinterpret_cast<SetReturnCode>(reinterpret_cast<void*>(GetProcAddress(bridge, "TELVAROLOG_SetReturnCode")));
  if (createLogEntry == nullptr || setReturnCode == nullptr) {
    std::printf("bridge_check: the bridge lacks an export\n");
    return 1;
  }
  int failures = 0;
  // Several calls in a row: a convention mismatch moves the stack by the arguments'
  // size at every call, which the later calls and this frame would feel.
  const struct {
    uint8_t kind;
    const char* text;
  } entries[] = {{1, "first"}, {255, "last kind"}, {0, "zero"}};
  std::string expected;
  for (const auto& e : entries) {
    if (createLogEntry(e.kind, e.text) != 1) {
      std::printf("bridge_check: TELVAROLOG_CreateLogEntry(%u) did not reach DL_AddExecuteLog\n", e.kind);
      ++failures;
    }
    expected += "log " + std::to_string(e.kind) + " " + e.text + "\n";
  }
  for (uint16_t code : {uint16_t{0}, uint16_t{42}, uint16_t{65535}}) {
    if (setReturnCode(code) != 1) {
      std::printf("bridge_check: TELVAROLOG_SetReturnCode(%u) did not reach _JBQSetExecuteReturnCode@4\n", code);
      ++failures;
    }
    expected += "code " + std::to_string(code) + "\n";
  }
  FreeLibrary(bridge);
  const std::string recorded = ReadAll(argv[3]);
  if (recorded != expected) {
    std::printf("bridge_check: the libraries were called with\n%s\ninstead of\n%s", recorded.c_str(),
                expected.c_str());
    ++failures;
  }
  if (failures > 0) return 1;
  std::printf("bridge_check: both exports reached the libraries' entry points with the arguments given\n");
  return 0;
}

// samplejob: a job program as the distribution agent runs them, for trying out an
// installation. It loads TELVAROLOG32.DLL the way job programs do (by bare name, so
// from its own directory or the search path), writes each argument as an entry of
// kind 1 into its job's execution log, and sets its return code to the number given
// with --rc (default 0).
//
//   samplejob [--rc N] [text ...]
//
// The job is the one the environment names (TELVARO_JOB_ID, TELVARO_JOB_DB, agentsdir),
// as the agent sets it up for every job program.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "win32.h"

namespace {

using CreateLogEntry = int32_t (*)(uint8_t kind, const char* text);
using SetReturnCode = int32_t (*)(uint16_t code);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("samplejob %s\n", DIST_VERSION);
    return 0;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("usage: samplejob [--rc N] [text ...]\n\n"
                "A job program: run by an agent (with agentsdir, TELVARO_JOB_ID and TELVARO_JOB_DB\n"
                "set) it writes each text into its job's execution log through TELVAROLOG32 and\n"
                "sets the return code N (0 to 65535).\n");
    return 0;
  }
  unsigned long code = 0;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--rc") == 0) {
    // Digits only: from_chars takes no blank or sign, and must read the whole argument.
    const char* text = argv[2];
    const char* textEnd = text + std::strlen(text);
    const auto [end, error] = std::from_chars(text, textEnd, code, 10);
    if (text == textEnd || error != std::errc() || end != textEnd || code > 65535) {
      std::fprintf(stderr, "samplejob: --rc takes a number from 0 to 65535\n");
      return 2;
    }
    first = 3;
  }
  HMODULE bridge = LoadLibraryA("TELVAROLOG32.DLL");
  if (bridge == nullptr) {
    std::fprintf(stderr, "samplejob: TELVAROLOG32.DLL not found\n");
    return 1;
  }
  auto createLogEntry = reinterpret_cast<CreateLogEntry>(
      reinterpret_cast<void*>(GetProcAddress(bridge, "TELVAROLOG_CreateLogEntry")));
  auto setReturnCode = reinterpret_cast<SetReturnCode>(
      reinterpret_cast<void*>(GetProcAddress(bridge, "TELVAROLOG_SetReturnCode")));
  if (createLogEntry == nullptr || setReturnCode == nullptr) {
    std::fprintf(stderr, "samplejob: TELVAROLOG32.DLL lacks its exports\n");
    FreeLibrary(bridge);
    return 1;
  }
  int forwarded = 0;
  for (int i = first; i < argc; ++i) forwarded += createLogEntry(1, argv[i]);
  int codeSet = setReturnCode(static_cast<uint16_t>(code));
  std::printf("samplejob: %d of %d log entries forwarded, return code %s\n", forwarded, argc - first,
              codeSet ? "forwarded" : "not forwarded (no queue library)");
  FreeLibrary(bridge);
  return 0;
}

// distctl: dispatches to the subcommand groups and prints the help text.
#include <cstdio>
#include <cstring>
#include <vector>

#include "tool.h"

namespace {

std::vector<ToolCommand> AllCommands() {
  std::vector<ToolCommand> all;
#ifdef DISTCTL_HAVE_RECFILE
  for (const ToolCommand& c : RecfileCommands()) all.push_back(c);
#endif
#ifdef DISTCTL_HAVE_ENV
  for (const ToolCommand& c : EnvCommands()) all.push_back(c);
#endif
  return all;
}

void PrintUsage(FILE* out, const std::vector<ToolCommand>& all) {
  std::fprintf(out, "usage: distctl <command> [arguments]\n\ncommands:\n");
  for (const ToolCommand& c : all)
    std::fprintf(out, "  %s %s\n      %s\n", c.name, c.args, c.help);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<ToolCommand> all = AllCommands();
  if (argc < 2 || std::strcmp(argv[1], "help") == 0 || std::strcmp(argv[1], "--help") == 0) {
    PrintUsage(argc < 2 ? stderr : stdout, all);
    return argc < 2 ? 2 : 0;
  }
  for (const ToolCommand& c : all)
    if (std::strcmp(argv[1], c.name) == 0) return c.run(argc - 1, argv + 1);
  std::fprintf(stderr, "distctl: unknown command \"%s\" (try distctl help)\n", argv[1]);
  return 2;
}

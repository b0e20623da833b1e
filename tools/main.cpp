// distctl: gathers the command groups that are built and hands the command line to the
// one parser (RunTool), which answers help and the version or runs the command.
#include <csignal>
#include <vector>

#include "tool.h"

namespace {

std::vector<CommandGroup> AllCommands() {
  std::vector<CommandGroup> all;
#ifdef DISTCTL_HAVE_RECFILE
  for (const CommandGroup& c : RecfileCommands()) all.push_back(c);
#endif
#ifdef DISTCTL_HAVE_ENV
  for (const CommandGroup& c : EnvCommands()) all.push_back(c);
  for (const CommandGroup& c : SiteCommands()) all.push_back(c);
  for (const CommandGroup& c : JobCommands()) all.push_back(c);
  for (const CommandGroup& c : StatusCommands()) all.push_back(c);
#endif
#ifdef DISTCTL_HAVE_CACHE
  for (const CommandGroup& c : CacheCommands()) all.push_back(c);
#endif
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed pipe ("distctl job list | head -1") fails with EPIPE instead of
  // killing the tool, as on the original platform.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<CommandGroup> all = AllCommands();
  return RunTool(all, argc, argv);
}

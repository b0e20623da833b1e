// distctl: takes the options that apply to every command (--settings, --version,
// --help), dispatches to the subcommand groups and prints the help text.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tool.h"

#ifdef DISTCTL_HAVE_CACHE
std::span<const ToolCommand> CacheCommands();  // cmd_cache.cpp
#endif

namespace {

std::vector<ToolCommand> AllCommands() {
  std::vector<ToolCommand> all;
#ifdef DISTCTL_HAVE_RECFILE
  for (const ToolCommand& c : RecfileCommands()) all.push_back(c);
#endif
#ifdef DISTCTL_HAVE_ENV
  for (const ToolCommand& c : EnvCommands()) all.push_back(c);
  for (const ToolCommand& c : SiteCommands()) all.push_back(c);
  for (const ToolCommand& c : JobCommands()) all.push_back(c);
#endif
#ifdef DISTCTL_HAVE_CACHE
  for (const ToolCommand& c : CacheCommands()) all.push_back(c);
#endif
  return all;
}

void PrintUsage(FILE* out, const std::vector<ToolCommand>& all) {
  std::fprintf(out,
               "usage: distctl [--settings FILE] <command> [arguments]\n"
               "       distctl --version | --help\n\ncommands:\n");
  for (const ToolCommand& c : all)
    std::fprintf(out, "  %s %s\n      %s\n", c.name, c.args, c.help);
  std::fprintf(out,
               "\n\"distctl <command> --help\" describes a command.\n\n"
               "options (before or after the command):\n"
               "  --settings FILE   the settings file; else TELVARO_SETTINGS, else\n"
               "                    /etc/telvaro/TELVARO.INI. Values are resolved as the launcher\n"
               "                    resolves them: environment, per-user file, machine file,\n"
               "                    settings file (distctl env show tells which gave each)\n"
               "  -h, --help        help\n"
               "  --version         the version\n\n"
               "exit codes: 0 done, 1 the operation failed, 2 bad input (nothing changed)\n");
}

// Takes --settings FILE and --settings=FILE out of the arguments, wherever they stand
// before a "--". False (after saying why) when the option is malformed.
bool TakeSettingsOption(std::vector<char*>* args) {
  std::vector<char*> kept;
  bool given = false;
  for (size_t i = 0; i < args->size(); ++i) {
    char* arg = (*args)[i];
    if (std::strcmp(arg, "--") == 0) {
      kept.insert(kept.end(), args->begin() + static_cast<std::ptrdiff_t>(i), args->end());
      break;
    }
    const char* value = nullptr;
    if (std::strcmp(arg, "--settings") == 0) {
      if (i + 1 >= args->size()) {
        std::fprintf(stderr, "distctl: --settings needs a value (FILE)\n");
        return false;
      }
      value = (*args)[++i];
    } else if (std::strncmp(arg, "--settings=", 11) == 0) {
      value = arg + 11;
    } else {
      kept.push_back(arg);
      continue;
    }
    if (given) {
      std::fprintf(stderr, "distctl: --settings given twice\n");
      return false;
    }
    if (*value == '\0' || std::strlen(value) > 260) {
      std::fprintf(stderr, "distctl: --settings needs a file path of 1 to 260 characters\n");
      return false;
    }
    given = true;
    SetSettingsFileOption(value);
  }
  *args = kept;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed pipe ("distctl job list | head -1") fails with EPIPE instead of
  // killing the tool, as on the original platform.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<ToolCommand> all = AllCommands();
  std::vector<char*> args(argv, argv + argc);
  if (!TakeSettingsOption(&args)) return kExitUsage;
  args.push_back(nullptr);  // argv[argc] is null, as for main
  argc = static_cast<int>(args.size()) - 1;
  argv = args.data();
  if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("distctl %s\n", DIST_VERSION);
    return kExitDone;
  }
  if (argc < 2 || std::strcmp(argv[1], "help") == 0 || std::strcmp(argv[1], "--help") == 0 ||
      std::strcmp(argv[1], "-h") == 0) {
    PrintUsage(argc < 2 ? stderr : stdout, all);
    return argc < 2 ? kExitUsage : kExitDone;
  }
  for (const ToolCommand& c : all)
    if (std::strcmp(argv[1], c.name) == 0) return c.run(argc - 1, argv + 1);
  std::fprintf(stderr, "distctl: unknown command \"%s\" (try distctl help)\n", argv[1]);
  return 2;
}

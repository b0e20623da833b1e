// tool_args.cpp: distctl's one command-line parser — the command words, the options of
// every command wherever they stand, help and version, the messages that end a command
// — and the numbers the commands take.
//
// Why not getopt_long: it takes any unique prefix of a long option ("--no" for
// "--no-header"), so that adding an option can break a line that worked; it reads "-x"
// as a cluster of short options, where distctl's job commands may begin with '-'; it
// keeps its state in globals and words its own messages. The rules here are the subset
// of its conventions that distctl promises (see tool.h), in one place.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tool.h"

namespace {

bool settingsOptionGiven = false;

const OptionDef kHelpOption{"-h, --help", nullptr, "show this help and exit"};
// Paths the launcher holds are at most 260 characters.
constexpr size_t kMaxSettingsPath = 260;

bool IsHelp(std::string_view arg) { return arg == "-h" || arg == "--help"; }

const Subcommand* FindCommand(const CommandGroup& group, std::string_view name) {
  for (const Subcommand& c : group.subcommands)
    if (name == c.name) return &c;
  return nullptr;
}

// A group of one word holds one command named "".
bool HasNamedCommands(const CommandGroup& group) {
  return !(group.subcommands.size() == 1 && group.subcommands[0].name[0] == '\0');
}

const OptionDef* FindOption(const Subcommand& c, std::string_view name) {
  for (const OptionDef& o : c.options)
    if (name == o.name) return &o;
  return nullptr;
}

// The option as any command of the groups defines it (they agree: CheckCommandTables).
const OptionDef* FindAnyOption(std::span<const CommandGroup> groups, std::string_view name) {
  for (const CommandGroup& g : groups)
    for (const Subcommand& c : g.subcommands)
      if (const OptionDef* o = FindOption(c, name)) return o;
  return nullptr;
}

std::string CommandName(const CommandGroup& group, const Subcommand& command) {
  return command.name[0] == '\0' ? std::string(group.name)
                                 : std::string(group.name) + " " + command.name;
}

// An option as it stood on the line, checked once its command is known.
struct GivenOption {
  std::string name, value;
  bool joined = false;        // "--name=value"
  bool valueMissing = false;  // a value was wanted and the line ended
};

int Refuse(CommandLine* line, const std::string& message) {
  std::fprintf(stderr, "distctl: %s\n", message.c_str());
  line->action = CommandLine::kRefused;
  line->exitCode = kExitUsage;
  return kExitUsage;
}

}  // namespace

void PrintUsage(FILE* out, std::span<const CommandGroup> groups) {
  std::fprintf(out,
               "usage: distctl [--settings FILE] <command> [arguments]\n"
               "       distctl --version | --help\n\ncommands:\n");
  for (const CommandGroup& g : groups)
    std::fprintf(out, "  %s %s\n      %s\n", g.name, g.args, g.help);
  std::fprintf(out,
               "\n\"distctl <command> --help\" describes a command.\n\n"
               "options (before or after the command):\n"
               "  --settings FILE   the settings file; else TELVARO_SETTINGS, else\n"
               "                    /etc/telvaro/TELVARO.INI. Values are resolved as the launcher\n"
               "                    resolves them: environment, per-user file, machine file,\n"
               "                    settings file (distctl env show tells which gave each)\n"
               "  -h, --help        help\n"
               "  --version         the version\n"
               "A command's own options (--json, --no-header, ...) may also stand before its\n"
               "words; after \"--\" every word is an argument.\n\n"
               "exit codes: 0 done, 1 the operation failed, 2 bad input (nothing changed)\n");
}

void PrintGroupHelp(FILE* out, const CommandGroup& group) {
  std::fprintf(out, "usage: distctl %s <subcommand> [arguments]\n\n%s\n\nsubcommands:\n",
               group.name, group.summary);
  for (const Subcommand& s : group.subcommands)
    std::fprintf(out, "  %s %s %s\n", group.name, s.name, s.synopsis);
  std::fprintf(out, "\n\"distctl %s <subcommand> --help\" describes one.\n", group.name);
}

void PrintCommandHelp(FILE* out, const CommandGroup& group, const Subcommand& command) {
  std::fprintf(out, "usage: distctl %s %s\n\n%s", CommandName(group, command).c_str(),
               command.synopsis, command.help);
  std::fprintf(out, "\noptions:\n");
  auto line = [out](const std::string& form, const char* help) {
    std::fprintf(out, "  %-22s %s\n", form.c_str(), help);
  };
  for (const OptionDef& o : command.options)
    line(std::string(o.name) + (o.value != nullptr ? std::string(" ") + o.value : ""), o.help);
  if (command.readsSettings)
    line("--settings FILE", "the settings file (else TELVARO_SETTINGS, else the default)");
  line(kHelpOption.name, kHelpOption.help);
  if (command.exitCodes != nullptr) std::fprintf(out, "\n%s\n", command.exitCodes);
}

std::string CheckCommandTables(std::span<const CommandGroup> groups) {
  for (const CommandGroup& g : groups)
    for (const Subcommand& c : g.subcommands)
      for (const OptionDef& o : c.options) {
        const OptionDef* first = FindAnyOption(groups, o.name);
        if ((first->value == nullptr) != (o.value == nullptr))
          return std::string("option ") + o.name + " takes a value in one command and not in " +
                 "distctl " + CommandName(g, c);
        if (std::strcmp(o.name, "--settings") == 0 || std::strcmp(o.name, "--help") == 0 ||
            std::strcmp(o.name, "--version") == 0)
          return std::string("option ") + o.name + " of distctl " + CommandName(g, c) +
                 " is one of distctl's own";
      }
  return "";
}

// The line is read once from left to right. Words that are no option name the group,
// then its command (for a group with named commands), and then are the command's
// arguments. An option before the command is known is looked up in every table (they
// agree on which options take a value), and every option is checked against its
// command's own table once the words are complete, so that the message names it.
CommandLine ParseCommandLine(std::span<const CommandGroup> groups, int argc,
                             const char* const* argv) {
  CommandLine line;
  // "--version" anywhere before a "--" asks for the version, which stands alone: the
  // words beside it are not read as a command.
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strncmp(argv[i], "--version=", 10) == 0)
      return Refuse(&line, "--version takes no value"), line;
    if (std::strcmp(argv[i], "--version") == 0) {
      for (int k = 1; k < argc; ++k) {
        const std::string_view arg = argv[k];
        if (arg == "--settings")
          ++k;
        else if (!arg.starts_with("--settings=") && arg != "--version")
          return Refuse(&line, "--version stands alone: distctl --version"), line;
      }
      line.action = CommandLine::kVersion;
      line.exitCode = kExitDone;
      return line;
    }
  }
  std::vector<GivenOption> given;
  bool optionsEnded = false, help = false, helpWord = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool isOption = !optionsEnded && (arg.starts_with("--") || arg == "-h");
    if (!isOption) {
      if (line.group == nullptr) {
        if (arg == "help" && !helpWord && !optionsEnded) {
          helpWord = help = true;
          continue;
        }
        for (const CommandGroup& g : groups)
          if (arg == g.name) line.group = &g;
        if (line.group == nullptr) {
          std::fprintf(stderr, "distctl: unknown command \"%s\" (try distctl help)\n",
                       PrintableText(arg).c_str());
          line.exitCode = kExitUsage;
          return line;
        }
        if (!HasNamedCommands(*line.group)) line.command = &line.group->subcommands[0];
      } else if (line.command == nullptr) {
        line.command = FindCommand(*line.group, arg);
        if (line.command == nullptr) {
          std::fprintf(stderr, "distctl %s: unknown subcommand \"%s\"\n", line.group->name,
                       PrintableText(arg).c_str());
          PrintGroupHelp(stderr, *line.group);
          line.exitCode = kExitUsage;
          return line;
        }
      } else {
        line.args.positional.push_back(arg);
      }
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    GivenOption o;
    o.name = arg;
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      o.name = arg.substr(0, eq);
      o.value = arg.substr(eq + 1);
      o.joined = true;
    }
    if (IsHelp(o.name)) {
      if (o.joined) {
        Refuse(&line, o.name + " takes no value");
        return line;
      }
      help = true;
      continue;
    }
    if (o.name == "--settings") {
      if (!o.joined) {
        if (i + 1 >= argc) {
          Refuse(&line, "--settings needs a value (FILE)");
          return line;
        }
        o.value = argv[++i];
      }
      if (line.settingsFile) {
        Refuse(&line, "--settings given twice");
        return line;
      }
      if (o.value.empty() || o.value.size() > kMaxSettingsPath) {
        Refuse(&line, "--settings needs a file path of 1 to 260 characters");
        return line;
      }
      line.settingsFile = o.value;
      continue;
    }
    const OptionDef* def = line.command != nullptr ? FindOption(*line.command, o.name)
                                                   : FindAnyOption(groups, o.name);
    // An option no table knows is taken as a flag here and refused below.
    if (def != nullptr && def->value != nullptr && !o.joined) {
      if (i + 1 < argc)
        o.value = argv[++i];
      else
        o.valueMissing = true;
    }
    given.push_back(o);
  }

  if (help) {
    // Help wins over whatever else stands on the line; nothing is checked or done.
    line.action = CommandLine::kHelp;
    line.exitCode = kExitDone;
    if (line.command != nullptr) line.name = CommandName(*line.group, *line.command);
    return line;
  }
  if (line.group == nullptr) {
    PrintUsage(stderr, groups);
    line.exitCode = kExitUsage;
    return line;
  }
  if (line.command == nullptr) {
    std::fprintf(stderr, "distctl %s: a subcommand is missing\n", line.group->name);
    PrintGroupHelp(stderr, *line.group);
    line.exitCode = kExitUsage;
    return line;
  }
  line.name = CommandName(*line.group, *line.command);
  for (const GivenOption& o : given) {
    const OptionDef* def = FindOption(*line.command, o.name);
    const std::string shown = PrintableText(o.name);
    if (def == nullptr) {
      line.exitCode = Usage(line.name, "unknown option " + shown + " (see --help)");
      return line;
    }
    if (line.args.Has(def->name)) {
      line.exitCode = Usage(line.name, shown + " given twice");
      return line;
    }
    if (def->value == nullptr && o.joined) {
      line.exitCode = Usage(line.name, shown + " takes no value");
      return line;
    }
    if (def->value != nullptr && o.valueMissing) {
      line.exitCode = Usage(line.name, shown + " needs a value (" + def->value + ")");
      return line;
    }
    line.args.options[def->name] = o.value;
  }
  const size_t n = line.args.positional.size();
  if (n < line.command->minPositional || n > line.command->maxPositional) {
    line.exitCode =
        Usage(line.name, std::string(n < line.command->minPositional ? "missing" : "too many") +
                             " arguments: distctl " + line.name + " " + line.command->synopsis);
    return line;
  }
  line.action = CommandLine::kRun;
  line.exitCode = kExitDone;
  return line;
}

int RunTool(std::span<const CommandGroup> groups, int argc, char** argv) {
  if (const std::string fault = CheckCommandTables(groups); !fault.empty()) {
    std::fprintf(stderr, "distctl: the command tables are inconsistent: %s\n", fault.c_str());
    return kExitFailed;
  }
  const CommandLine line = ParseCommandLine(groups, argc, argv);
  switch (line.action) {
    case CommandLine::kRefused: return line.exitCode;
    case CommandLine::kVersion: std::printf("distctl %s\n", DIST_VERSION); return kExitDone;
    case CommandLine::kHelp:
      if (line.command != nullptr)
        PrintCommandHelp(stdout, *line.group, *line.command);
      else if (line.group != nullptr)
        PrintGroupHelp(stdout, *line.group);
      else
        PrintUsage(stdout, groups);
      return kExitDone;
    case CommandLine::kRun: break;
  }
  if (line.settingsFile) SetSettingsFileOption(*line.settingsFile);
  try {
    return line.command->run(line.name.c_str(), line.args);
  } catch (const nlohmann::json::exception& e) {
    // Text that did not go through PutText: a fault of distctl, said, not a crash.
    return Fail(line.name, std::string("cannot write the JSON output: ") + e.what());
  }
}

void SetSettingsFileOption(const std::string& path) {
  settingsOptionGiven = true;
  ::setenv("TELVARO_SETTINGS", path.c_str(), 1);
}

bool SettingsFileOptionGiven() { return settingsOptionGiven; }

int Usage(const std::string& command, const std::string& message) {
  std::fprintf(stderr, "distctl %s: %s\n", command.c_str(), message.c_str());
  return kExitUsage;
}

int Fail(const std::string& command, const std::string& message) {
  std::fprintf(stderr, "distctl %s: %s\n", command.c_str(), message.c_str());
  return kExitFailed;
}

void Note(const std::string& command, const std::string& message) {
  std::fprintf(stderr, "distctl %s: note: %s\n", command.c_str(), message.c_str());
}

bool ParseNumber(const std::string& text, uint64_t limit, uint64_t* value) {
  // from_chars takes no sign, blank or prefix for an unsigned number; it must read the
  // whole text, and says when the number is too great for 64 bits.
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  uint64_t v = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (error != std::errc() || end != text.data() + text.size() || v > limit) return false;
  *value = v;
  return true;
}

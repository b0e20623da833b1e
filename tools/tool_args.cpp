// tool_args.cpp: distctl's argument parsing — a group's subcommands, their options and
// help, and the messages that end a command.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tool.h"

namespace {

bool settingsOptionGiven = false;

const OptionDef kHelpOption{"-h, --help", nullptr, "show this help and exit"};

bool IsHelp(const std::string& arg) { return arg == "-h" || arg == "--help"; }

void PrintSubcommandHelp(FILE* out, const char* group, const Subcommand& sub) {
  std::fprintf(out, "usage: distctl %s %s %s\n\n%s", group, sub.name, sub.synopsis, sub.help);
  std::fprintf(out, "\noptions:\n");
  auto line = [out](const std::string& form, const char* help) {
    std::fprintf(out, "  %-22s %s\n", form.c_str(), help);
  };
  for (const OptionDef& o : sub.options)
    line(std::string(o.name) + (o.value != nullptr ? std::string(" ") + o.value : ""), o.help);
  // env create writes a settings file; every other command reads one.
  if (std::strcmp(group, "env") != 0 || std::strcmp(sub.name, "create") != 0)
    line("--settings FILE", "the settings file (else TELVARO_SETTINGS, else the default)");
  line(kHelpOption.name, kHelpOption.help);
}

void PrintGroupHelp(FILE* out, const char* group, const char* summary,
                    std::span<const Subcommand> subs) {
  std::fprintf(out, "usage: distctl %s <subcommand> [arguments]\n\n%s\n\nsubcommands:\n", group,
               summary);
  for (const Subcommand& s : subs) std::fprintf(out, "  %s %s %s\n", group, s.name, s.synopsis);
  std::fprintf(out, "\n\"distctl %s <subcommand> --help\" describes one.\n", group);
}

// Splits the arguments into positionals and the subcommand's options. "--" ends the
// options, so that a job's command may itself begin with "--". A long option's value
// may follow it or be joined to it with '='.
int Parse(const std::string& command, const Subcommand& sub, int argc, char** argv,
          Arguments* out, bool* help) {
  bool optionsEnded = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    // Only "-h" is a short option: "-x" is an argument (a command may start with '-').
    if (optionsEnded || (arg.compare(0, 2, "--") != 0 && arg != "-h")) {
      out->positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (IsHelp(arg)) {
      *help = true;
      return kExitDone;
    }
    std::string name = arg, value;
    bool joined = false;
    if (size_t eq = arg.find('='); arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      joined = true;
    }
    const OptionDef* def = nullptr;
    for (const OptionDef& o : sub.options)
      if (name == o.name) def = &o;
    if (def == nullptr) return Usage(command, "unknown option " + name + " (see --help)");
    if (out->Has(def->name)) return Usage(command, name + " given twice");
    if (def->value == nullptr && joined) return Usage(command, name + " takes no value");
    if (def->value != nullptr && !joined) {
      if (i + 1 >= argc) return Usage(command, name + " needs a value (" + def->value + ")");
      value = argv[++i];
    }
    out->options[def->name] = value;
  }
  return kExitDone;
}

}  // namespace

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
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > limit) return false;
  *value = v;
  return true;
}

int RunGroup(const char* group, const char* summary, std::span<const Subcommand> subs, int argc,
             char** argv) {
  const std::string given = argc >= 2 ? argv[1] : "";
  if (IsHelp(given)) {
    PrintGroupHelp(stdout, group, summary, subs);
    return kExitDone;
  }
  for (const Subcommand& sub : subs) {
    if (given != sub.name) continue;
    const std::string command = std::string(group) + " " + sub.name;
    Arguments args;
    bool help = false;
    if (int rc = Parse(command, sub, argc, argv, &args, &help); rc != kExitDone) return rc;
    if (help) {
      PrintSubcommandHelp(stdout, group, sub);
      return kExitDone;
    }
    const size_t n = args.positional.size();
    if (n < sub.minPositional || n > sub.maxPositional)
      return Usage(command, std::string(n < sub.minPositional ? "missing" : "too many") +
                                " arguments: distctl " + command + " " + sub.synopsis);
    return sub.run(command.c_str(), args);
  }
  if (given.empty())
    std::fprintf(stderr, "distctl %s: a subcommand is missing\n", group);
  else
    std::fprintf(stderr, "distctl %s: unknown subcommand \"%s\"\n", group,
                 PrintableText(given).c_str());
  PrintGroupHelp(stderr, group, summary, subs);
  return kExitUsage;
}

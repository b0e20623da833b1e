// The one command-line parser of distctl on a small table of its own: command words and
// options in any order, "--", help and version, every refusal with exit 2, the table
// check, and the numbers commands take.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool.h"

namespace {

// Feeds lists of words to ParseCommandLine over a small table of two groups and compares the
// CommandLine that comes back: a command to run, a help or version request, or a refusal. Parse
// adds the program name in front, as a real argv has it, and the tests look at the result without
// calling a handler, so Nothing merely fills the handler slot of the table. Two further tests need
// no command line: one gives CheckCommandTables tables that contradict each other, the other gives
// ParseNumber texts at and beyond its limits.
int Nothing(const char*, const Arguments&) { return kExitDone; }

// The two numbers bound the count of positional words: "list" takes none, so "grp list extra" is
// refused, and "add" takes exactly two, so "grp add SRV" is refused. An option with a value name
// ("S") takes a value.
const Subcommand kGroupCommands[] = {
    {"list", "[--server S] [--json]", "Lists.\n",
     {{"--server", "S", "one server"}, kJsonOption, kNoHeaderOption}, 0, 0, Nothing},
    {"add", "<server> <command>", "Adds.\n", {}, 2, 2, Nothing},
};
// With an empty word the group's name is the whole command, so "one f" yields the name "one" and
// the positional word "f".
const Subcommand kOneWord[] = {
    {"", "<file> [--json]", "Inspects.\n", {kJsonOption}, 1, 1, Nothing, false},
};
const CommandGroup kGroups[] = {
    {"grp", "list | add", "a group", "A group of commands.", kGroupCommands},
    {"one", "<file>", "a command of one word", "", kOneWord},
};

// The pointers in argv reach into words, which ends with this call, so the tests can compare only
// results that hold their own text.
CommandLine Parse(std::vector<std::string> words) {
  std::vector<const char*> argv{"distctl"};
  // The loop must go by reference: c_str() of a copy would dangle after each round.
  for (const std::string& w : words) argv.push_back(w.c_str());
  return ParseCommandLine(kGroups, static_cast<int>(argv.size()), argv.data());
}

// A flag that was given is stored in options with an empty value. The settings file is not among
// the options: it has its own field, which stays empty when the option is absent.
struct RunCase {
  std::vector<std::string> words;
  std::string command;
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
  std::optional<std::string> settings;
};

TEST(ParseCommandLineTest, OptionsStandBeforeBetweenOrAfterTheWords) {
  const std::string longest(260, 'f');
  // In "--server S1 grp list" the parser must know that S1 is a value before it has seen the
  // command. A value is taken as it stands, even "--json" after "--server". 260 characters is the
  // longest settings path taken; the refusal test has 261.
  const RunCase cases[] = {
      {{"grp", "list", "--json"}, "grp list", {}, {{"--json", ""}}, {}},
      {{"--json", "grp", "list"}, "grp list", {}, {{"--json", ""}}, {}},
      {{"grp", "--json", "list", "--no-header"}, "grp list", {}, {{"--json", ""}, {"--no-header", ""}}, {}},
      {{"--server", "S1", "grp", "list"}, "grp list", {}, {{"--server", "S1"}}, {}},
      {{"grp", "list", "--server=S 2"}, "grp list", {}, {{"--server", "S 2"}}, {}},
      {{"grp", "list", "--server", "--json"}, "grp list", {}, {{"--server", "--json"}}, {}},
      {{"--settings", "a.ini", "grp", "list"}, "grp list", {}, {}, "a.ini"},
      {{"grp", "list", "--settings=" + longest}, "grp list", {}, {}, longest},
      // A command that begins with '-' is an argument; after "--" so is every word.
      {{"grp", "add", "SRV", "-x"}, "grp add", {"SRV", "-x"}, {}, {}},
      {{"grp", "add", "SRV", "--", "--json"}, "grp add", {"SRV", "--json"}, {}, {}},
      {{"grp", "add", "--", "-h", "--settings"}, "grp add", {"-h", "--settings"}, {}, {}},
      {{"one", "f", "--json"}, "one", {"f"}, {{"--json", ""}}, {}},
      {{"--json", "one", "f"}, "one", {"f"}, {{"--json", ""}}, {}},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.words.empty() ? "" : c.words[0] + " ...");
    const CommandLine line = Parse(c.words);
    // Stops the test at the first line that is not accepted, because the fields below have a
    // meaning only for kRun.
    ASSERT_EQ(line.action, CommandLine::kRun);
    EXPECT_EQ(line.exitCode, kExitDone);
    EXPECT_EQ(line.name, c.command);
    EXPECT_EQ(line.args.positional, c.positional);
    EXPECT_EQ(line.args.options, c.options);
    EXPECT_EQ(line.settingsFile, c.settings);
  }
}

TEST(ParseCommandLineTest, HelpWinsAndVersionStandsAlone) {
  struct Case {
    std::vector<std::string> words;
    CommandLine::Action action;
    std::string command;  // the command whose help is asked for
    bool group;           // a group's help
  };
  // Help is found even behind errors: "--bogus" and "extra" would each refuse the line without the
  // "--help" at its end. Version tolerates "--settings" beside it, but no further word, no other
  // option and no value.
  const Case cases[] = {
      {{"--help"}, CommandLine::kHelp, "", false},
      {{"help"}, CommandLine::kHelp, "", false},
      {{"-h", "grp"}, CommandLine::kHelp, "", true},
      {{"help", "grp", "list"}, CommandLine::kHelp, "grp list", true},
      {{"grp", "list", "--bogus", "extra", "--help"}, CommandLine::kHelp, "grp list", true},
      {{"one", "-h"}, CommandLine::kHelp, "one", true},
      {{"--version"}, CommandLine::kVersion, "", false},
      {{"--settings", "x.ini", "--version"}, CommandLine::kVersion, "", false},
      {{"--version", "extra"}, CommandLine::kRefused, "", false},
      {{"grp", "list", "--version"}, CommandLine::kRefused, "", false},
      {{"--version", "--json"}, CommandLine::kRefused, "", false},
      {{"--version=1"}, CommandLine::kRefused, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + (c.words.size() > 1 ? c.words[1] : ""));
    const CommandLine line = Parse(c.words);
    EXPECT_EQ(line.action, c.action);
    EXPECT_EQ(line.exitCode, c.action == CommandLine::kRefused ? kExitUsage : kExitDone);
    // The last two columns count only for help rows; in version and refusal rows they are fillers.
    if (c.action == CommandLine::kHelp) {
      EXPECT_EQ(line.group != nullptr, c.group);
      EXPECT_EQ(line.name, c.command);
    }
  }
}

TEST(ParseCommandLineTest, BadLinesAreRefusedWithExitTwo) {
  // "--server" fails here because no word follows it. The doubled "--settings" shows that both
  // spellings, with a space and with "=", count as the same option.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--json"},
      {"nosuch"},
      {"grp"},
      {"grp", "nosuch"},
      {"grp", "list", "--bogus"},
      {"--bogus", "grp", "list"},
      {"grp", "add", "SRV", "cmd", "--json"},  // an option of another command
      {"grp", "list", "--json", "--json"},
      {"grp", "list", "--json=yes"},
      {"grp", "list", "--server"},
      {"grp", "list", "extra"},
      {"grp", "add", "SRV"},
      {"one"},
      {"one", "a", "b"},
      {"--settings"},
      {"--settings", "a", "--settings=b", "grp", "list"},
      {"--settings=", "grp", "list"},
      {"--settings=" + std::string(261, 'f'), "grp", "list"},
      {"--help=x"},
  };
  for (const auto& words : cases) {
    std::string joined;
    // The first case has no words at all, so the trace is built by a loop instead of reading
    // words[0].
    for (const auto& w : words) joined += w + " ";
    SCOPED_TRACE(joined);
    const CommandLine line = Parse(words);
    EXPECT_EQ(line.action, CommandLine::kRefused);
    EXPECT_EQ(line.exitCode, kExitUsage);
  }
}

TEST(CheckCommandTablesTest, AnOptionTakesAValueEverywhereOrNowhere) {
  EXPECT_EQ(CheckCommandTables(kGroups), "");
  const Subcommand flagged[] = {
      {"show", "", "Shows.\n", {{"--server", nullptr, "a flag here"}}, 0, 0, Nothing},
  };
  // kGroups[0] declares --server with a value and the added group declares it as a flag. The
  // parser could then not tell whether the word after a leading --server is its value.
  const CommandGroup mixed[] = {kGroups[0], {"other", "show", "x", "Other.", flagged}};
  EXPECT_EQ(CheckCommandTables(mixed),
            "option --server takes a value in one command and not in distctl other show");
  // --settings belongs to the parser itself, so a command that declares it must be reported as
  // well.
  const Subcommand own[] = {
      {"show", "", "Shows.\n", {{"--settings", "F", "its own"}}, 0, 0, Nothing},
  };
  const CommandGroup clash[] = {{"other", "show", "x", "Other.", own}};
  EXPECT_NE(CheckCommandTables(clash), "");
}

TEST(ParseNumberTest, DigitsUpToTheLimit) {
  struct Case {
    std::string text;
    uint64_t limit;
    bool taken;
    uint64_t value;
  };
  // 18446744073709551616 is 2^64 and would wrap to 0, which is below any limit, so overflow has to
  // be noticed while the digits are read. The row with "1\0" is two characters long and fails on
  // its zero byte.
  const Case cases[] = {
      {"0", 10, true, 0},
      {"4294967295", 0xFFFFFFFFull, true, 4294967295ull},  // the largest value taken
      {"4294967296", 0xFFFFFFFFull, false, 0},             // one more refused
      {"65535", 0xFFFF, true, 65535},
      {"65536", 0xFFFF, false, 0},
      {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, false, 0},  // beyond 64 bits
      {"99999999999999999999999", UINT64_MAX, false, 0},
      {"007", 10, true, 7},
      {"", 10, false, 0},
      {"+1", 10, false, 0},
      {"-1", 10, false, 0},
      {" 1", 10, false, 0},
      {"1 ", 10, false, 0},
      {"0x1", 10, false, 0},
      {"1e1", 100, false, 0},
      {"1.0", 10, false, 0},
      {std::string("1\0", 2), 10, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(PrintableText(c.text));
    // 12345 is no row's expected value, so a refused text that still wrote to the result would
    // show.
    uint64_t value = 12345;
    EXPECT_EQ(ParseNumber(c.text, c.limit, &value), c.taken);
    EXPECT_EQ(value, c.taken ? c.value : 12345u) << "untouched when refused";
  }
}

}  // namespace

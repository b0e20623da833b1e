// distctl: the operator's command-line tool. Each group of commands lives in a file of
// its own (cmd_*.cpp) and hands main its table; one parser (tool_args.cpp) reads every
// command line against those tables, answers help and refuses bad input, and main only
// runs what it found. What the groups share is declared here and lives in its own file:
//   tool_args.cpp      the command line: command words, options, help, exit codes
//   tool_text.cpp      the one way stored text is made printable; tables and JSON
//   tool_settings.cpp  the environment's settings, resolved as the launcher resolves them
//   tool_access.cpp    opening the databases for reading or writing, status texts, and the
//                      checks of names, ids and commands
//
// Conventions every command keeps:
// - Exit codes: 0 done, 1 the operation failed (an unknown job or site, a database that
//   does not open, a permission problem, damage found), 2 bad input; after a 2 nothing
//   has changed.
// - A command is named by its words ("job list", "dump"); its options may stand before,
//   between or after them, up to a "--" (after which every word is an argument, so that
//   a job's command may begin with "--"). A long option's value follows it or is joined
//   to it with '='. Only "-h" is a short option: "-x" is an argument.
// - "--settings FILE" (or "--settings=FILE") is accepted by every command; it makes FILE
//   the settings file, as TELVARO_SETTINGS would ("env create", which writes a settings
//   file, refuses it).
// - "-h", "--help" and "distctl help" print the help of the command named (or of its
//   group, or of distctl) and exit 0, whatever else stands on the line. "--version"
//   stands alone (beside --settings at most).
// - Everything taken from a database or a file is printed through PrintableText, or put
//   into JSON through PutText (the rule for bytes that are no UTF-8 is there) and
//   printed with PrintJson. A JSON field keeps one type in every command, and what is
//   absent is null: a new field follows the README's table of fields.
//
// Adding a command: one entry in the Subcommand table of its group's file (name,
// synopsis, help, options, how many arguments, the function that runs it; the last two
// fields say whether it reads the settings, default yes, and an "exit codes:" line for
// its help if it has codes of its own). A command of one word (dump, check) is a group
// whose table holds one entry named "". A new group is one CommandGroup in a table of
// cmd_<group>.cpp, listed in main.cpp's AllCommands.
// Adding an option: one OptionDef in the command's options (kJsonOption and
// kNoHeaderOption for a listing). An option name must take a value in every command
// that has it or in none, so that it may stand before the command words; distctl checks
// its tables at every start and refuses to run when they break that rule. The run
// function reads it with args.Has("--name") or args.Get("--name").
// For example, "distctl cache compact [--force]" is one more entry of cmd_cache.cpp's
// kSubcommands:
//   {"compact", "[--force]", "Compacts the primary cache file ...\n",
//    {{"--force", nullptr, "replace the file even when ..."}}, 0, 0, RunCompact},
// and an exit code of a command's own (check's 3, say) is what its run function
// returns, named in its exitCodes line; RunTool hands it on as distctl's exit code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// --- Commands and their arguments (tool_args.cpp) -----------------------------------------

inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

struct OptionDef {
  const char* name;   // "--site-key"
  const char* value;  // the value's placeholder ("K"), or nullptr for a flag
  const char* help;   // one line
};

struct Arguments {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;  // flags map to ""
  bool Has(const char* name) const { return options.count(name) != 0; }
  const std::string* Get(const char* name) const {
    auto it = options.find(name);
    return it == options.end() ? nullptr : &it->second;
  }
};

// One command of a group: its synopsis, help, options and the number of positional
// arguments it takes; run gets the parsed arguments.
struct Subcommand {
  const char* name;        // "create"; "" for the one command of a group of one word
  const char* synopsis;    // "<dir> --site-key K [--queue NAME]"
  const char* help;        // a paragraph; lines end in '\n'
  std::vector<OptionDef> options;
  size_t minPositional;
  size_t maxPositional;
  int (*run)(const char* command, const Arguments& args);  // command: "env create"
  bool readsSettings = true;         // false: its help does not offer --settings
  const char* exitCodes = nullptr;   // "exit codes: ..." line of its help, if its own
};

// A group of commands as the top-level help lists it ("job"), or a command of one word.
struct CommandGroup {
  const char* name;     // "job", "dump"
  const char* args;     // one-line synopsis in the top-level help
  const char* help;     // one-line description in the top-level help
  const char* summary;  // the group's help paragraph (groups with named subcommands)
  std::span<const Subcommand> subcommands;
};

// Tables of the groups; a group's file defines its function.
std::span<const CommandGroup> RecfileCommands();  // cmd_recfile.cpp
std::span<const CommandGroup> EnvCommands();      // cmd_env.cpp
std::span<const CommandGroup> SiteCommands();     // cmd_site.cpp
std::span<const CommandGroup> JobCommands();      // cmd_job.cpp
std::span<const CommandGroup> CacheCommands();    // cmd_cache.cpp
std::span<const CommandGroup> StatusCommands();   // cmd_status.cpp

// What a command line asks for, as the one parser read it.
struct CommandLine {
  enum Action { kRun, kHelp, kVersion, kRefused } action = kRefused;
  const CommandGroup* group = nullptr;   // the group named, if any
  const Subcommand* command = nullptr;   // the command named, if complete
  std::string name;                      // "job list", "dump"
  Arguments args;
  std::optional<std::string> settingsFile;  // --settings FILE
  int exitCode = kExitUsage;             // for kRefused: the message is already out
};

// Reads argv (argv[0] is the program) against the tables. For kRefused the operator
// has been told why on standard error (with the group's help where that helps).
CommandLine ParseCommandLine(std::span<const CommandGroup> groups, int argc,
                             const char* const* argv);
// An empty text when every option name takes a value in every command that has it or
// in none; else a sentence naming the option and two commands that disagree.
std::string CheckCommandTables(std::span<const CommandGroup> groups);
// The help texts: of distctl (every group), of a group, of one command.
void PrintUsage(FILE* out, std::span<const CommandGroup> groups);
void PrintGroupHelp(FILE* out, const CommandGroup& group);
void PrintCommandHelp(FILE* out, const CommandGroup& group, const Subcommand& command);
// Parses the command line, prints help or the version, or runs the command: main.
int RunTool(std::span<const CommandGroup> groups, int argc, char** argv);

// Prints "distctl <command>: <message>" on standard error; returns kExitUsage.
int Usage(const std::string& command, const std::string& message);
// The same, for an operation that failed; returns kExitFailed.
int Fail(const std::string& command, const std::string& message);
// A note that does not change the outcome: "distctl <command>: note: <message>".
void Note(const std::string& command, const std::string& message);

// A decimal number of digits only (no sign, blanks, leading or trailing junk), at most
// `limit`; leading zeros are allowed. False (and *value untouched) otherwise.
bool ParseNumber(const std::string& text, uint64_t limit, uint64_t* value);

// The settings file named by --settings: RunTool calls this before the command runs,
// and the file then counts as TELVARO_SETTINGS for everything the command does.
void SetSettingsFileOption(const std::string& path);
bool SettingsFileOptionGiven();

// --- Printing stored text and JSON (tool_text.cpp) -----------------------------------------

// Stored text as it may be shown on a terminal, on one line: control bytes (0x00-0x1F,
// 0x7F) and the C1 controls written in UTF-8 (C2 80 - C2 9F) become \xNN, one escape per
// byte; every other byte is shown as stored, backslashes included, so that commands and
// paths read as written. JSON output (PutText) is the exact form.
std::string PrintableText(std::string_view stored);

// The columns a text takes on a terminal: each UTF-8 character counts its display width
// (wcwidth under a UTF-8 locale: two for wide characters such as CJK and most emoji,
// none for combining marks), a character that has no width of its own and every byte
// of no valid sequence count one.
size_t DisplayWidth(std::string_view text);

// JSON is made with nlohmann-json; keys keep the order they are written in.
using Json = nlohmann::ordered_json;

// Stored text as a JSON field, without loss for any byte:
// - text that is valid UTF-8 is the field's string, exactly;
// - other text is the field's string with U+FFFD for each byte that belongs to no valid
//   sequence (so the field stays a readable string), and beside it the field
//   "<key>_hex" holds every stored byte as two lowercase hex digits: a reader that needs
//   the bytes takes "<key>_hex" when it is there, else the UTF-8 of "<key>".
// "<key>_hex" is present only for text that is no valid UTF-8.
void PutText(Json& object, const std::string& key, std::string_view stored);
// Whether the bytes are valid UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF).
bool IsValidUtf8(std::string_view text);

// The JSON text of a value, in distctl's layout: an array gives each element a line of
// its own, indented by two blanks; an object stands on one line (", " between members,
// ": " after keys), except that a member holding an array starts a line of its own and
// the object then closes on its own line. Numbers, strings and their escapes are the
// library's; besides, DEL and the C1 controls (U+007F - U+009F) are written as \u escapes,
// so that no JSON output reaches a terminal as a control sequence.
std::string JsonText(const Json& value);
// JsonText and a newline on standard output.
void PrintJson(const Json& value);

// A cell of a listing: text, a number or nothing (shown as "-", null in JSON).
struct Cell {
  enum Kind { kText, kNumber, kNone } kind = kNone;
  std::string text;
  uint64_t number = 0;
  static Cell Text(std::string_view t) { return {kText, std::string(t), 0}; }
  static Cell Number(uint64_t n) { return {kNumber, std::to_string(n), n}; }
  static Cell None() { return {kNone, "", 0}; }
};

// A listing printed as aligned columns under a header line, or as a JSON array of
// objects (one key per column, texts by PutText). Numbers are right-aligned; the last
// column is not padded; widths are display widths.
class Table {
 public:
  struct Column {
    const char* header;  // "SERVER"
    const char* key;     // "server", in JSON
  };
  explicit Table(std::vector<Column> columns) : columns_(std::move(columns)) {}
  void Add(std::vector<Cell> row) { rows_.push_back(std::move(row)); }
  size_t size() const { return rows_.size(); }
  std::string Text(bool header) const;
  Json ToJson() const;

 private:
  std::vector<Column> columns_;
  std::vector<std::vector<Cell>> rows_;
};

// The listing options every list command takes, and how it prints its table.
inline constexpr OptionDef kNoHeaderOption{"--no-header", nullptr, "leave out the header line"};
inline constexpr OptionDef kJsonOption{"--json", nullptr, "print JSON instead of a table"};
void PrintTable(const Table& table, const Arguments& args);

// A word as it can be pasted into a shell: as it is when it holds only safe characters,
// else in single quotes. Control bytes are shown escaped (PrintableText) either way.
std::string ShellQuote(std::string_view word);

// --- Settings (tool_settings.cpp) ------------------------------------------------------------

// One resolved value and the place it came from, as the launcher would find it.
struct SettingValue {
  std::string name;                  // "Directories.DatabaseDir", "Agents.wPollDelay"
  std::optional<std::string> value;  // none: no source holds it (and no default applies)
  std::string origin;                // "environment TELVARO_...", "settings file F [S]", ...
};

struct ToolSettings {
  std::string file;        // the settings file (which need not exist)
  std::string fileOrigin;  // "--settings", "TELVARO_SETTINGS" or "default"
  std::optional<std::string> databaseDir, localDataDir, siteKey, agentsDir;
  std::vector<SettingValue> values;  // filled only when origins were asked for
  std::string DatabasePath() const;  // databaseDir + "/" + JBQ_FILE_NAME
};

// Resolves the environment's settings through the configuration library with the
// launcher's five sources in the launcher's order. With `origins`, also finds which
// source gave each value (ToolSettings::values, the four agent settings included).
// False after telling the operator why (the settings file cannot be read, its path is
// too long).
// With `quiet`, the library's reports of values not taken are left out (the caller has
// them already).
bool ResolveSettings(const std::string& command, bool origins, ToolSettings* settings, bool quiet = false);
// What `distctl env check` finds in the settings files themselves: every section and
// setting that neither the launcher nor its agents know, every setting written twice in
// a section (the configuration library's check, given the names they know), and every
// value the library does not take (out of range, not a number, a site key too long),
// each one sentence naming its file and line. False after telling the operator why when
// a source cannot be read (a refused settings file, which is itself a finding).
bool CheckSettingsFiles(const std::string& command, std::vector<std::string>* findings);
// ResolveSettings, then requires the database directory.
bool LoadSettings(const std::string& command, ToolSettings* settings);

// --- Databases, statuses and checks (tool_access.cpp) -------------------------------------

// Says on standard error why `path` cannot be read (or, with `write`, written) by this
// user, and returns false; true when the permissions allow it. For writing, the
// directory must be writable too: SQLite keeps its journal files beside the database.
bool CheckAccess(const std::string& command, const std::string& path, bool write);

// Opens JBDB.DST: for reading only (the queue library's mode 2, which creates no file and
// writes nothing, so that a user who may not write the environment can read it), or for
// writing. False after telling the operator why; a permission problem is named before
// anything is tried.
bool OpenQueue(const std::string& command, const ToolSettings& s, bool write, uintptr_t* handle);
// Reports a failed call of the queue library (JBQStatusText); returns kExitFailed.
int QueueFailure(const std::string& command, const ToolSettings& s, bool write, uint16_t status);
// Checks that SITES.DST can be read (or written) before a call of the site library.
// Commands that only read list through SiteDbListReadOnly.
bool CheckSiteDatabase(const std::string& command, const ToolSettings& s, bool write);
// Reports a failed call of the site library (SiteDbStatusText); returns kExitFailed.
int SiteFailure(const std::string& command, const ToolSettings& s, bool write, uint16_t status);
std::string SiteDatabasePath(const ToolSettings& s);

// Validation with the operator's message (exit 2 follows a false).
bool CheckSiteKey(const std::string& command, const std::string& key);
bool CheckServerName(const std::string& command, const std::string& server);
bool CheckJobId(const std::string& command, const std::string& text, uint32_t* id);
bool CheckQueueName(const std::string& command, const std::string& queue);
bool CheckJobCommand(const std::string& command, const std::string& jobCommand);
// Server names compare without regard to letter case, as computer names do on the
// original platform (ASCII letters; other bytes as they are).
bool SameServer(std::string_view a, std::string_view b);

// distctl: the operator's command-line tool. Each group of subcommands lives in a file
// of its own (cmd_*.cpp) and hands main its table; main only dispatches and prints help.
// What the groups share is declared here and lives in its own file:
//   tool_args.cpp      argument parsing, per-subcommand help, exit codes
//   tool_text.cpp      the one way stored text is made printable; tables and JSON
//   tool_settings.cpp  the environment's settings, resolved as the launcher resolves them
//   tool_access.cpp    opening the databases for reading or writing, status texts, and the
//                      checks of names, ids and commands
//
// Conventions every command keeps:
// - Exit codes: 0 done, 1 the operation failed (an unknown job or site, a database that
//   does not open, a permission problem), 2 bad input; after a 2 nothing has changed.
// - "--settings FILE" and "--settings=FILE" may stand anywhere before a "--"; main takes
//   them out of the arguments and makes FILE the settings file, as TELVARO_SETTINGS would.
// - "-h" and "--help" print the help of the command (or subcommand) and exit 0.
// - Everything taken from a database or a file is printed through PrintableText.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct ToolCommand {
  const char* name;   // the subcommand, e.g. "dump"
  const char* args;   // one-line argument synopsis, e.g. "<file>"
  const char* help;   // one-line description
  int (*run)(int argc, char** argv);  // argv[0] is the subcommand; returns the exit code
};

// Tables of the groups; a group's file defines its function.
std::span<const ToolCommand> RecfileCommands();  // cmd_recfile.cpp
std::span<const ToolCommand> EnvCommands();      // cmd_env.cpp
std::span<const ToolCommand> SiteCommands();     // cmd_site.cpp
std::span<const ToolCommand> JobCommands();      // cmd_job.cpp

// --- Exit codes and arguments (tool_args.cpp) ---------------------------------------------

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

// One subcommand of a group: its synopsis, help, options and the number of positional
// arguments it takes; run gets the parsed arguments.
struct Subcommand {
  const char* name;        // "create"
  const char* synopsis;    // "<dir> --site-key K [--queue NAME]"
  const char* help;        // a paragraph; lines end in '\n'
  std::vector<OptionDef> options;
  size_t minPositional;
  size_t maxPositional;
  int (*run)(const char* command, const Arguments& args);  // command: "env create"
};

// Runs argv[1] of the group (argv[0] is the group's name): parses its arguments, answers
// -h/--help, refuses unknown options and wrong counts of arguments with exit 2.
int RunGroup(const char* group, const char* summary, std::span<const Subcommand> subcommands,
             int argc, char** argv);

// Prints "distctl <command>: <message>" on standard error; returns kExitUsage.
int Usage(const std::string& command, const std::string& message);
// The same, for an operation that failed; returns kExitFailed.
int Fail(const std::string& command, const std::string& message);
// A note that does not change the outcome: "distctl <command>: note: <message>".
void Note(const std::string& command, const std::string& message);

// A decimal number without sign, blanks or leading junk, at most `limit`.
bool ParseNumber(const std::string& text, uint64_t limit, uint64_t* value);

// The settings file named by --settings: main calls this before any command runs, and
// the file then counts as TELVARO_SETTINGS for everything the command does.
void SetSettingsFileOption(const std::string& path);
bool SettingsFileOptionGiven();

// --- Printing stored text (tool_text.cpp) ---------------------------------------------------

// Stored text as it may be shown on a terminal, on one line: control bytes (0x00-0x1F,
// 0x7F) and the C1 controls written in UTF-8 (C2 80 - C2 9F) become \xNN, one escape per
// byte; every other byte is shown as stored, backslashes included, so that commands and
// paths read as written. JSON output (JsonString) is the exact form.
std::string PrintableText(std::string_view stored);
// A JSON string literal of stored text: quotes, backslashes and control characters
// escaped; valid UTF-8 kept; every byte of an invalid sequence given as the character of
// the same number (\u00NN), so that the output is always valid JSON.
std::string JsonString(std::string_view stored);

// A cell of a listing: text, a number or nothing (shown as "-", null in JSON).
struct Cell {
  enum Kind { kText, kNumber, kNone } kind = kNone;
  std::string text;
  static Cell Text(std::string_view t) { return {kText, std::string(t)}; }
  static Cell Number(uint64_t n) { return {kNumber, std::to_string(n)}; }
  static Cell None() { return {kNone, ""}; }
};

// A listing printed as aligned columns under a header line, or as a JSON array of
// objects (one key per column). Numbers are right-aligned; the last column is not padded.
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
  std::string Json() const;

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
bool ResolveSettings(const std::string& command, bool origins, ToolSettings* settings);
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

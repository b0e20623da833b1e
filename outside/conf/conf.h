// conf.h — the configuration library: stores of ordered sources, bound settings and
// the getters for the working directories and the site key. This header is the whole
// interface; the implementation lives in conf.cpp (stores and entry points),
// conf_sources.cpp (reading the sources) and conf_values.cpp (value rules).
//
// A store is a list of sources, read in the order they were registered, and a table
// of settings bound to fields of the caller's record. ConfRefresh reads every source
// again and rewrites the bound fields and the getter values.
//
// Source kinds (SourceDescriptor.kind):
//   1  the process environment. A setting (section S, name N) is the variable
//      TELVARO_<S>_<N>, upper-cased, with every character other than A-Z, 0-9 and '_'
//      turned into '_': TELVARO_AGENTS_WPOLLDELAY, TELVARO_AGENTS_MAXSERVERAGENTS.
//      The getter values are TELVARO_DIRECTORIES_DATABASEDIR,
//      TELVARO_DIRECTORIES_LOCALDATADIR, TELVARO_DISTRIBUTION_SITEKEY and
//      TELVARO_DISTRIBUTION_AGENTSDIR. firstValue and secondValue are not used.
//   2  the per-user settings file: $TELVARO_USER_SETTINGS, or when that is unset or
//      empty $HOME/.config/telvaro/TELVARO.INI (no file at all when HOME is unset
//      too). secondValue names a section S ("Distribution").
//   3  a section of the settings file: the file whose path is in the caller's buffer
//      that firstValue points to. The buffer is read at every refresh, never at
//      registration (the caller fills it only after registering), as text of at most
//      260 bytes and its terminator; an empty buffer means "no file yet". secondValue
//      names a section S ("Distribution" or "Directories").
//   4  the registry key under HKEY_LOCAL_MACHINE, on Linux a machine-wide settings
//      file: $TELVARO_MACHINE_SETTINGS, or when that is unset or empty
//      /etc/telvaro/HKLM.INI. firstValue is the root key and must be
//      CONF_HKEY_LOCAL_MACHINE (sign-extended, as the platform passes it, or the bare
//      32-bit value); secondValue is the key path K
//      ("Software\Brimvale\TELVARO\4.0\Distribution").
//      Built for Windows, kind 4 reads the registry key HKEY_LOCAL_MACHINE\K itself
//      (its values as [K], a subkey S as [K\S]; README.md, "On Windows"), kind 2's
//      default is %APPDATA%\Telvaro\TELVARO.INI and the settings file's default is
//      %ProgramData%\Telvaro\TELVARO.INI.
// The parameter of a descriptor (6 for kind 1, 4 for kind 3) is kept but means
// nothing here, and so do ConfOpen's mode and option, ConfAddSource's flags and the
// zero arguments of ConfMakeFieldPointers and ConfReadSettings.
//
// Where a source keeps what (files are INI files, see below):
//   - A setting of section A ("Agents") with name N: kinds 2 and 3 read it from
//     [A] of their file, whatever their own section S; kind 4 reads it from the
//     section named by the key path and the setting's section, [K\A]
//     ("[Software\Brimvale\TELVARO\4.0\Distribution\Agents]"); kind 1 from
//     TELVARO_A_N.
//   - The getter values each have a home section: DatabaseDir and LocalDataDir live
//     in "Directories", SiteKey and AgentsDir in "Distribution". A file source of kind
//     2 or 3 with section S serves only the values whose home is S, read from [S].
//     Kind 4 serves all four, read from [K] itself. Kind 1 serves all four.
//
// Environment variables (the settings' and TELVARO_SETTINGS, TELVARO_USER_SETTINGS,
// TELVARO_MACHINE_SETTINGS) are matched without regard to ASCII case, as on the
// platform: telvaro_agents_wpolldelay is TELVARO_AGENTS_WPOLLDELAY. Of several
// spellings of one name set at once, the first in byte order counts (capitals before
// small letters, so the all-capitals one beats every other), as in the Win32 layer. A
// variable whose value is empty counts as unset: the next source is asked and nothing
// is reported. HOME is looked up as it is spelt.
//
// Precedence: the first registered source that holds a value that parses wins. With
// the launcher's order that is: environment, per-user file, machine file, settings
// file. A setting is looked up under its value name and then under its alternate
// name in each source before the next source is asked. Section and value names are
// compared without regard to ASCII case, as the platform's INI and registry lookups
// do; environment names are upper-cased by the rule above.
//
// Values: type 6 takes a decimal number 0..65535 or 0x followed by hexadecimal
// digits up to 0xFFFF (leading zeros are decimal, not octal); type 3 takes 0/1,
// yes/no, true/false or on/off in any case. Blanks around a value are ignored. The
// site key takes at most 7 bytes. The other getter values are taken as they stand,
// empty text included, as bytes (the database directory is in the OEM code page:
// nothing is converted). A value that does not parse, or is out of range, is not
// taken: the next source or the row's default applies, and one line on stderr names
// the place, the setting and the text. That line comes once: not again at later
// refreshes while the text at that place stays the same.
//
// INI files, read by this library itself (no INI library's fixed limits decide what a
// file says):
//   - A line ends at LF, CR LF or a lone CR. A UTF-8 byte order mark at the start is
//     skipped. Blanks (space, tab) around a line are ignored, so an indented line is a
//     setting of its own, never the continuation of the one above.
//   - An empty line, or one whose first character is ';' or '#', is a comment.
//   - "[name]" starts a section; the name is everything between the brackets, blanks
//     around it left out, however long it is (a name is never cut, so a long one cannot
//     come to match another section). After ']' only blanks or a comment (';' or '#')
//     may follow. A repeated section adds to the first.
//   - "name=value" is a value of the current section: the name before the first '=',
//     the value after it, blanks around both left out; " ;" (a ';' after a blank)
//     starts a comment after a value. Within one section the first occurrence of a
//     name counts.
// A file is refused, with its path and the line number, when a line holds a NUL byte,
// is longer than 4094 characters (its line end not counted), is a section header
// without its ']' or without a name, has text after its section header (a key on the
// header's line), is a value without a name or with a ':' in its name ("name: value" is
// not the form), is a value before the first section header, or is neither a section, a
// value nor a comment. A missing file (or a missing directory on its path) is an empty
// source. A file that exists but cannot be read (a directory, no permission, not a
// regular file, larger than 1 MiB) is refused too. A refused file makes the whole read
// fail: ConfReadSettings and ConfRefresh then return CONF_FAILURE and change nothing
// (every source is read into a scratch copy first, then committed). The reason goes to
// stderr, once while it stays the same.
//
// Stores: up to 64 at once; handles are 1, 2, ... (the lowest free number). A bad
// or closed handle gives CONF_FAILURE. The ConfEnableKind entries enable their
// kind for the whole library; ConfAddSource refuses a kind not enabled. ConfShutdown
// closes every store that is still open and forgets the enabled kinds and the
// settings file name.
//
// The getters take no handle: they answer for the most recently opened store that is
// still open (NULL when there is none). When sources were added since that store was
// last read, a getter reads its sources first (so values are known right after the
// sources are registered, before any refresh); a source that fails to read then gives
// NULL. Returned text stays valid until the next ConfRefresh, ConfClose or ConfShutdown.
//
// The library keeps copies of the source descriptors, the section names and the
// settings table, and the addresses of the bound fields and of the settingsFilePath
// buffer (both must live while the store is open). It keeps nothing of the field
// pointer block after ConfReadSettings returns.
//
// Statuses: 0 is success, CONF_FAILURE (0xFFFF) failure. Every entry is safe to call
// from several threads; the library serialises them.
#pragma once

#include <cstddef>
#include <cstdint>

// HKEY_LOCAL_MACHINE as the platform passes it in a pointer-sized field.
inline constexpr uintptr_t CONF_HKEY_LOCAL_MACHINE =
    static_cast<uintptr_t>(static_cast<intptr_t>(static_cast<int32_t>(0x80000002u)));

inline constexpr int32_t CONF_FAILURE = 0xFFFF;

// Source kinds and setting types.
enum : uint16_t {
  CONF_KIND_ENVIRONMENT = 1,
  CONF_KIND_USER_FILE = 2,
  CONF_KIND_SETTINGS_FILE = 3,
  CONF_KIND_MACHINE_KEY = 4,
};
enum : uint32_t {
  CONF_TYPE_END = 0,
  CONF_TYPE_TRUTH = 3,    // 32-bit truth value, written as 0 or 1
  CONF_TYPE_UNSIGNED16 = 6,
};

// The variable by which a program tells the programs it starts that it has pinned, in
// their environment (the first source), every value they need from this library: its
// value is the pid of the program that pinned them. The launcher sets it for its agents,
// which then read nothing but the environment (so that a settings file broken or edited
// since the launcher read it neither stops nor redirects them).
inline constexpr const char* CONF_PINNED_VARIABLE = "TELVARO_PINNED_BY";

// The getters' values in the files (see the top comment for their sections).
inline constexpr const char* CONF_SECTION_AGENTS = "Agents";
inline constexpr const char* CONF_SECTION_DIRECTORIES = "Directories";
inline constexpr const char* CONF_SECTION_DISTRIBUTION = "Distribution";

// One source. On the original 32-bit platform this is 12 bytes: kind at 0, parameter
// at 2, firstValue at 4, secondValue at 8. Here the pointer-sized fields are real
// pointers, in the same order.
struct SourceDescriptor {
  uint16_t kind;
  uint16_t parameter;
  uintptr_t firstValue;     // kind 4: root key; kind 3: char* to settingsFilePath; else 0
  const char* secondValue;  // kind 4: key path; kinds 2 and 3: section; kind 1: null
};

// The sources of the distribution server's programs - the launcher, the server agent
// and the operator's tool read their settings alike - in the order the launcher
// registers them: the process environment (parameter 6), the per-user file's
// [Distribution], the registry key below, and the settings file's [Distribution] and
// [Directories]. The two settings-file sources read the file's path from
// `settingsFilePath` (a buffer of 261 bytes that lives as long as the store, filled
// before the first read); the launcher registers the first source alone before it
// adds the others, the agent and the tool register all five at once.
inline constexpr const char CONF_DISTRIBUTION_KEY[] = "Software\\Brimvale\\TELVARO\\4.0\\Distribution";
inline constexpr size_t CONF_DISTRIBUTION_SOURCE_COUNT = 5;
inline SourceDescriptor ConfDistributionSource(size_t index, const char* settingsFilePath) {
  const uintptr_t file = reinterpret_cast<uintptr_t>(settingsFilePath);
  switch (index) {
    case 0: return {CONF_KIND_ENVIRONMENT, 6, 0, nullptr};
    case 1: return {CONF_KIND_USER_FILE, 0, 0, CONF_SECTION_DISTRIBUTION};
    case 2: return {CONF_KIND_MACHINE_KEY, 0, CONF_HKEY_LOCAL_MACHINE, CONF_DISTRIBUTION_KEY};
    case 3: return {CONF_KIND_SETTINGS_FILE, 4, file, CONF_SECTION_DISTRIBUTION};
    default: return {CONF_KIND_SETTINGS_FILE, 4, file, CONF_SECTION_DIRECTORIES};
  }
}

// One row of a settings table, ended by a row of type 0. 20 bytes on the original
// platform: type at 0, section at 4, name at 8, alternateName at 12, defaultValue at 16.
struct SettingDefinition {
  uint32_t type;              // CONF_TYPE_*
  const char* section;
  const char* name;
  const char* alternateName;  // or null
  uint32_t defaultValue;
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(SourceDescriptor) == 12);
static_assert(sizeof(SettingDefinition) == 20);
#else
static_assert(sizeof(void*) == 8);
static_assert(offsetof(SourceDescriptor, parameter) == 2);
static_assert(offsetof(SourceDescriptor, firstValue) == 8);
static_assert(offsetof(SourceDescriptor, secondValue) == 16);
static_assert(sizeof(SourceDescriptor) == 24);
static_assert(offsetof(SettingDefinition, section) == 8);
static_assert(offsetof(SettingDefinition, name) == 16);
static_assert(offsetof(SettingDefinition, alternateName) == 24);
static_assert(offsetof(SettingDefinition, defaultValue) == 32);
static_assert(sizeof(SettingDefinition) == 40);
#endif

extern "C" {

// Opens an empty store and writes its handle. mode (7) and option (-1) are not used.
int32_t ConfOpen(int32_t mode, int32_t option, int32_t* handle);

// Enable source kinds 1 (environment), 2 (per-user file), 3 (settings-file sections)
// and 4 (registry stand-in). Always 0.
int32_t ConfEnableKind1(void);
int32_t ConfEnableKind2(void);
int32_t ConfEnableKind3(void);
int32_t ConfEnableKind4(void);

// Appends a source (read from the next read of the store on). flags (1) are not used.
// Fails for a bad handle, an unknown or not enabled kind, a missing section, key path
// or path buffer, a name longer than 260 bytes, a root key other than
// HKEY_LOCAL_MACHINE, or more than 32 sources.
int32_t ConfAddSource(int32_t handle, const SourceDescriptor* source, int32_t flags);

// Entry n of block = record + offsets[n], for every offset before the 0xFFFF end mark;
// the entry for the end mark becomes null. Fails (and writes nothing) without an end
// mark among the first 1024 offsets.
int32_t ConfMakeFieldPointers(void* record, const uint16_t* offsets, int32_t zero, void** block);

// Binds row n of table to the field block[n] points to (replacing the store's earlier
// table, if any), reads the sources and fills every field with its value or the row's
// default (uint16_t for type 6, int32_t 0/1 for type 3). Fails and changes nothing for
// a bad handle, a row of another type, a row without section, name or field, a type-6
// default above 0xFFFF, a name longer than 260 bytes, no end row among the first 1024
// rows, or a source that fails to read.
int32_t ConfReadSettings(int32_t handle, int32_t zero1, const SettingDefinition* table,
                         int32_t zero2, void** block, int32_t zero3);

// Reads every source again; rewrites the bound fields and the getter values. Non-zero
// (nothing changed) for a bad handle or a source that fails to read.
int32_t ConfRefresh(int32_t handle);

// The settings file: $TELVARO_SETTINGS, or when that is unset or empty
// /etc/telvaro/TELVARO.INI, whether or not it exists. NULL when the path is longer
// than 260 bytes (the callers' path buffers hold 260). Valid until the next call.
const char* ConfGetSettingsFile(void);

// The per-user file ($TELVARO_USER_SETTINGS, or ~/.config/telvaro/TELVARO.INI, or ""
// without a HOME) and the machine-wide file standing for the registry key
// ($TELVARO_MACHINE_SETTINGS, or /etc/telvaro/HKLM.INI), as the sources of kinds 2 and 4
// find them (variable names matched without regard to case). Valid until the next call.
const char* ConfGetUserSettingsFile(void);
const char* ConfGetMachineSettingsFile(void);

int32_t ConfClose(int32_t handle);
int32_t ConfShutdown(void);

// Where the value that counts came from, for a getter value (its home section and name,
// "Directories", "DatabaseDir") or a bound setting of the store (its row's section and
// name): "environment variable TELVARO_..." or "<file kind> <path>:<line>" (the file kinds
// are "settings file", "per-user settings file" and "machine settings file"), written
// into buffer (cut to size - 1 bytes and terminated), and the line into *line (0 for the
// environment); either may be null. CONF_FAILURE when no source gave the value (a row's
// default applies, or the getter gives NULL), for a bad handle, or when the sources,
// read first if some were added since the last read, cannot be read.
int32_t ConfGetOrigin(int32_t handle, const char* section, const char* name, char* buffer, uint32_t size,
                      int32_t* line);

// The check of what the store's files hold against the names their readers know. Known
// are the rows of the store's table (name and alternate name), the getter values, and
// the caller's further names (settings that another store reads): extra is a list ended
// by a row whose section is null; a row with a null name makes only the section known.
// Each name is mapped to the section in which a source looks for it, by the rules above
// ([K\A] in the machine file, the getter values only in their home section or [K]). A
// file that several sources read knows the names of all of them. The callback is called
// once for each finding, file by file in the order of the sources, each file in line
// order:
//   CONF_FINDING_UNKNOWN_SECTION  a section header that no reader of the file knows (its
//                                 names are not told one by one)
//   CONF_FINDING_UNKNOWN_NAME     a name of a known section that no reader looks for
//   CONF_FINDING_REPEATED_NAME    a name that stands a second time in its section (a
//                                 repeated section included); countingLine is the line of
//                                 the first, which counts
// nearest is the known name (or section) nearest to the written one, at most two edits
// away and fewer than half its length, or null; text is one sentence for the operator
// ("settings file F:4: unknown setting wPolDelay in [Agents], not read; did you mean
// wPollDelay?"). The pointers are valid during the call only; the callback runs without
// the library's lock and may call the library. The environment is not checked (other
// programs' variables share its prefix). 0 after the check; CONF_FAILURE (and no
// callback) for a bad handle, a null callback, a too long name, or a source that cannot
// be read.
enum : uint16_t {
  CONF_FINDING_UNKNOWN_SECTION = 1,
  CONF_FINDING_UNKNOWN_NAME = 2,
  CONF_FINDING_REPEATED_NAME = 3,
};
struct ConfKnownName {
  const char* section;
  const char* name;
};
struct ConfFinding {
  uint16_t kind;
  const char* file;
  int32_t line;
  int32_t countingLine;
  const char* section;  // as written
  const char* name;     // as written; null for a section
  const char* nearest;
  const char* text;
};
typedef void (*ConfFindingCallback)(const ConfFinding* finding, void* context);
int32_t ConfCheckStore(int32_t handle, const ConfKnownName* extra, ConfFindingCallback callback, void* context);

// The getter values (see the top comment). NULL when no source holds one.
const char* ConfGetDatabaseDir(void);
const char* ConfGetLocalDir(int32_t which);  // 1: the local data directory; else NULL
const char* ConfGetSiteKey(void);
const char* ConfGetAuxValue(void);           // the product's agent directory, AgentsDir

}  // extern "C"

// conf.cpp — the stores and the library's entry points: registering sources, binding
// a settings table, resolving every setting and getter value from the sources in
// order (into a scratch copy, committed only when every source could be read), the
// once-only reports of values not taken, and the getters.
#include "conf.h"

#include "conf_internal.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

using conf_detail::FoldCase;
using conf_detail::IniFile;
using conf_detail::IniLine;
using conf_detail::kMaxNameLength;

namespace {

constexpr size_t kMaxStores = 64;
constexpr size_t kMaxSources = 32;
constexpr size_t kMaxRows = 1024;
constexpr uint16_t kOffsetEnd = 0xFFFF;
constexpr uintptr_t kHklmBare = 0x80000002u;

// The getter values, each with its name and home section in the files.
enum Getter : size_t { kDatabaseDir, kLocalDataDir, kSiteKey, kAgentsDir, kGetterCount };
struct GetterName {
  const char* section;
  const char* name;
};
constexpr std::array<GetterName, kGetterCount> kGetterNames{{
    {CONF_SECTION_DIRECTORIES, "DatabaseDir"},
    {CONF_SECTION_DIRECTORIES, "LocalDataDir"},
    {CONF_SECTION_DISTRIBUTION, "SiteKey"},
    {CONF_SECTION_DISTRIBUTION, "AgentsDir"},
}};
constexpr size_t kMaxSiteKey = 7;

struct Source {
  uint16_t kind = 0;
  uint16_t parameter = 0;
  const char* pathBuffer = nullptr;  // kind 3: the caller's settingsFilePath
  std::string section;               // kinds 2 and 3: section; kind 4: key path
};

struct Binding {
  uint32_t type = 0;
  std::string section;
  std::string name;
  std::string alternateName;  // empty when none
  uint32_t defaultValue = 0;
  void* field = nullptr;
};

// Getter texts live in a heap object of their own so that a text handed out stays
// where it is while later reads replace the store's current values.
struct GetterValues {
  std::array<std::optional<std::string>, kGetterCount> values;
  // Where each value that a source gave came from, getters and bound settings alike,
  // keyed by OriginKey: the text for the operator and the line in its file (0 for the
  // environment).
  std::map<std::string, std::pair<std::string, int>> origins;
};

std::string OriginKey(std::string_view section, std::string_view name) {
  return FoldCase(section) + '\n' + FoldCase(name);
}

struct Store {
  uint64_t openedSequence = 0;
  std::vector<Source> sources;
  std::vector<Binding> bindings;
  std::unique_ptr<GetterValues> getters = std::make_unique<GetterValues>();
  std::vector<std::unique_ptr<GetterValues>> retired;  // handed out, kept until refresh
  bool gettersStale = true;                            // sources added since last read
  std::map<std::string, std::string> reportedBadValues;  // place -> text told
  std::string lastReadFailure;
};

struct Library {
  std::mutex lock;
  std::array<std::unique_ptr<Store>, kMaxStores> stores;
  uint64_t openSequence = 0;
  unsigned enabledKinds = 0;  // bit n: kind n enabled
  std::string settingsFile;
  std::string userFile;
  std::string machineFile;
};

Library& TheLibrary() {
  static Library library;
  return library;
}

Store* FindStore(Library& library, int32_t handle) {
  if (handle < 1 || static_cast<size_t>(handle) > kMaxStores) return nullptr;
  return library.stores[static_cast<size_t>(handle) - 1].get();
}

// Text from a caller, at most kMaxNameLength bytes before its terminator.
bool CopyName(const char* text, std::string& out) {
  if (text == nullptr) return false;
  const size_t length = strnlen(text, kMaxNameLength + 1);
  if (length > kMaxNameLength) return false;
  out.assign(text, length);
  return true;
}

// Reports are one line each: control bytes of a text are shown as \xNN.
std::string Printable(std::string_view text) {
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      shown += escaped;
    } else {
      shown.push_back(c);
    }
  }
  return shown;
}

// ---- reading the sources -------------------------------------------------------

// One source as read for one resolution: where it is, for the operator, and its file.
struct ReadSource {
  const Source* source = nullptr;
  std::string origin;
  std::string path;              // the file; empty for the environment or no file
  const IniFile* ini = nullptr;  // null for the environment
};

class Resolver {
 public:
  explicit Resolver(Store& store) : store_(store) {}

  // Reads every source of the store; false with a reason when one cannot be read.
  bool ReadSources(std::string& error) {
    for (const Source& source : store_.sources) {
      ReadSource read;
      read.source = &source;
      if (source.kind == CONF_KIND_ENVIRONMENT) {
        read.origin = "the environment";
      } else {
        std::string path;
        if (!SourcePath(source, path, read.origin, error)) return false;
        if (source.kind == CONF_KIND_MACHINE_KEY) {
          if (!ReadMachine(source.section, read.ini, error)) return false;
        } else if (!path.empty() && !ReadFile(path, read.ini, error)) {
          return false;
        }
        read.path = path;
        static const IniFile kEmpty;
        if (read.ini == nullptr) read.ini = &kEmpty;
      }
      read_.push_back(std::move(read));
    }
    return true;
  }

  const std::vector<ReadSource>& sources() const { return read_; }

  // The value of one bound setting, or its default.
  uint32_t ResolveSetting(const Binding& binding) {
    for (const ReadSource& read : read_) {
      for (const std::string* name : {&binding.name, &binding.alternateName}) {
        if (name->empty()) continue;
        if (name == &binding.alternateName && FoldCase(*name) == FoldCase(binding.name)) {
          continue;
        }
        std::string place;
        const std::optional<std::string> text = SettingText(read, binding.section, *name, place);
        uint32_t value = 0;
        if (text && Accept(place, *text, binding.type, value)) {
          origins_[OriginKey(binding.section, binding.name)] =
              OriginOf(read, binding.section, *name, false);
          return value;
        }
      }
    }
    return binding.defaultValue;
  }

  GetterValues ResolveGetters() {
    GetterValues result;
    for (size_t getter = 0; getter < kGetterCount; ++getter) {
      for (const ReadSource& read : read_) {
        std::string place;
        const std::optional<std::string> text = GetterText(read, getter, place);
        if (text && AcceptGetter(place, *text, getter)) {
          result.values[getter] = *text;
          const GetterName& named = kGetterNames[getter];
          origins_[OriginKey(named.section, named.name)] =
              OriginOf(read, read.source->kind == CONF_KIND_MACHINE_KEY ? read.source->section : named.section,
                       named.name, true);
          break;
        }
      }
    }
    result.origins = origins_;
    return result;
  }

 private:
  // The place of a value that was taken: the environment variable, or the file and line.
  std::pair<std::string, int> OriginOf(const ReadSource& read, const std::string& section,
                                       const std::string& name, bool getter) const {
    if (read.source->kind == CONF_KIND_ENVIRONMENT) {
      return {"environment variable " + conf_detail::EnvironmentName(section, name), 0};
    }
    const std::string iniSection = !getter && read.source->kind == CONF_KIND_MACHINE_KEY
                                       ? read.source->section + "\\" + section
                                       : section;
    // A registry value has no line (0): its place is the key alone.
    const int line = conf_detail::IniValueLine(*read.ini, iniSection, name);
    return {line > 0 ? read.origin + ":" + std::to_string(line) : read.origin, line};
  }

  bool SourcePath(const Source& source, std::string& path, std::string& origin,
                  std::string& error) {
    switch (source.kind) {
      case CONF_KIND_USER_FILE:
        path = conf_detail::UserSettingsPath();
        origin = "per-user settings file " + (path.empty() ? conf_detail::NoUserSettingsFile() : path);
        return true;
      case CONF_KIND_MACHINE_KEY: {
        const conf_detail::MachinePlace place = conf_detail::MachineSourcePlace(source.section);
        path = place.path;
        origin = place.origin;
        return true;
      }
      case CONF_KIND_SETTINGS_FILE: {
        const size_t length = strnlen(source.pathBuffer, kMaxNameLength + 1);
        if (length > kMaxNameLength) {
          error = "the settings file path given is not terminated within 261 bytes";
          return false;
        }
        path.assign(source.pathBuffer, length);
        origin = "settings file " + (path.empty() ? "(no path yet)" : path);
        return true;
      }
      default:
        error = "unknown source kind " + std::to_string(source.kind);
        return false;
    }
  }

  // Each file is read once per resolution, however many sources name it.
  bool ReadFile(const std::string& path, const IniFile*& ini, std::string& error) {
    const auto known = files_.find(path);
    if (known != files_.end()) {
      ini = &known->second;
      return true;
    }
    IniFile parsed;
    if (!conf_detail::LoadIniFile(path, parsed, error)) return false;
    ini = &files_.emplace(path, std::move(parsed)).first->second;
    return true;
  }

  // The machine-wide source of key path K, read once per resolution like a file (on
  // Linux it is one, and shares the files' cache).
  bool ReadMachine(const std::string& keyPath, const IniFile*& ini, std::string& error) {
    const conf_detail::MachinePlace place = conf_detail::MachineSourcePlace(keyPath);
    const auto known = files_.find(place.cacheKey);
    if (known != files_.end()) {
      ini = &known->second;
      return true;
    }
    IniFile parsed;
    if (!conf_detail::LoadMachineSource(place, keyPath, parsed, error)) return false;
    ini = &files_.emplace(place.cacheKey, std::move(parsed)).first->second;
    return true;
  }

  // ":<line>" of the value that counts in a file, for the reports; empty when it has none.
  static std::string LineOf(const IniFile& ini, const std::string& section, const std::string& name) {
    const int line = conf_detail::IniValueLine(ini, section, name);
    return line > 0 ? ":" + std::to_string(line) : std::string();
  }

  static std::optional<std::string> Environment(const std::string& variable) {
    return conf_detail::EnvironmentValue(variable);
  }

  static std::optional<std::string> FromIni(const IniFile& ini, const std::string& section,
                                            const std::string& name) {
    const std::string* value = conf_detail::IniLookup(ini, section, name);
    if (value == nullptr) return std::nullopt;
    return *value;
  }

  std::optional<std::string> SettingText(const ReadSource& read, const std::string& section,
                                         const std::string& name, std::string& place) {
    const Source& source = *read.source;
    if (source.kind == CONF_KIND_ENVIRONMENT) {
      const std::string variable = conf_detail::EnvironmentName(section, name);
      place = "environment variable " + variable;
      return Environment(variable);
    }
    const std::string iniSection =
        source.kind == CONF_KIND_MACHINE_KEY ? source.section + "\\" + section : section;
    place = read.origin + LineOf(*read.ini, iniSection, name) + ", [" + iniSection + "] " + name;
    return FromIni(*read.ini, iniSection, name);
  }

  std::optional<std::string> GetterText(const ReadSource& read, size_t getter,
                                        std::string& place) {
    const Source& source = *read.source;
    const GetterName& wanted = kGetterNames[getter];
    if (source.kind == CONF_KIND_ENVIRONMENT) {
      const std::string variable = conf_detail::EnvironmentName(wanted.section, wanted.name);
      place = "environment variable " + variable;
      return Environment(variable);
    }
    std::string iniSection = source.section;
    // A section of a file serves only the values that live in that section.
    if (source.kind != CONF_KIND_MACHINE_KEY && FoldCase(source.section) != FoldCase(wanted.section)) {
      return std::nullopt;
    }
    place = read.origin + LineOf(*read.ini, iniSection, wanted.name) + ", [" + iniSection + "] " + wanted.name;
    return FromIni(*read.ini, iniSection, wanted.name);
  }

  bool Accept(const std::string& place, const std::string& text, uint32_t type, uint32_t& value) {
    const char* why = "";
    bool taken = false;
    if (type == CONF_TYPE_UNSIGNED16) {
      uint16_t number = 0;
      taken = conf_detail::ParseUnsigned16(text, number, why);
      value = number;
    } else {
      int32_t truth = 0;
      taken = conf_detail::ParseTruth(text, truth, why);
      value = static_cast<uint32_t>(truth);
    }
    Note(place, text, taken, why);
    return taken;
  }

  bool AcceptGetter(const std::string& place, const std::string& text, size_t getter) {
    const bool taken = getter != kSiteKey || text.size() <= kMaxSiteKey;
    Note(place, text, taken, "longer than the 7 bytes a site key may have");
    return taken;
  }

  // Tells the operator about a text not taken, once while it stays the same.
  void Note(const std::string& place, const std::string& text, bool taken, const char* why) {
    if (taken) {
      store_.reportedBadValues.erase(place);
      return;
    }
    const auto told = store_.reportedBadValues.find(place);
    if (told != store_.reportedBadValues.end() && told->second == text) return;
    std::fprintf(stderr, "conf: %s: value \"%s\" not taken: %s\n", Printable(place).c_str(),
                 Printable(text).c_str(), why);
    store_.reportedBadValues[place] = text;
  }

  Store& store_;
  std::vector<ReadSource> read_;
  std::map<std::string, std::pair<std::string, int>> origins_;
  std::map<std::string, IniFile> files_;
};

// ---- committing ----------------------------------------------------------------

void WriteField(const Binding& binding, uint32_t value) {
  // Fields sit at caller-given offsets, so no alignment is assumed.
  if (binding.type == CONF_TYPE_UNSIGNED16) {
    const uint16_t number = static_cast<uint16_t>(value);
    std::memcpy(binding.field, &number, sizeof number);
  } else {
    const int32_t truth = value != 0 ? 1 : 0;
    std::memcpy(binding.field, &truth, sizeof truth);
  }
}

void ReportReadFailure(Store& store, const std::string& error) {
  if (store.lastReadFailure == error) return;
  std::fprintf(stderr, "conf: cannot read the settings, nothing changed: %s\n",
               Printable(error).c_str());
  store.lastReadFailure = error;
}

// Reads every source and works out the bound values and the getter values. Nothing
// of the store but its report memory changes.
bool Resolve(Store& store, const std::vector<Binding>& bindings, std::vector<uint32_t>& values,
             std::unique_ptr<GetterValues>& getters) {
  Resolver resolver(store);
  std::string error;
  if (!resolver.ReadSources(error)) {
    ReportReadFailure(store, error);
    return false;
  }
  store.lastReadFailure.clear();
  values.clear();
  for (const Binding& binding : bindings) values.push_back(resolver.ResolveSetting(binding));
  getters = std::make_unique<GetterValues>(resolver.ResolveGetters());
  return true;
}

void CommitFields(const std::vector<Binding>& bindings, const std::vector<uint32_t>& values) {
  for (size_t row = 0; row < bindings.size(); ++row) WriteField(bindings[row], values[row]);
}

// Keeps the texts handed out so far alive until the next refresh or close.
void ReplaceGettersKeepingOld(Store& store, std::unique_ptr<GetterValues> getters) {
  store.retired.push_back(std::move(store.getters));
  store.getters = std::move(getters);
  store.gettersStale = false;
}

// ---- validating caller input ---------------------------------------------------

bool MakeSource(const SourceDescriptor& descriptor, Source& source) {
  source.kind = descriptor.kind;
  source.parameter = descriptor.parameter;
  switch (descriptor.kind) {
    case CONF_KIND_ENVIRONMENT:
      return true;
    case CONF_KIND_USER_FILE:
      return CopyName(descriptor.secondValue, source.section) && !source.section.empty();
    case CONF_KIND_SETTINGS_FILE:
      source.pathBuffer = reinterpret_cast<const char*>(descriptor.firstValue);
      return source.pathBuffer != nullptr && CopyName(descriptor.secondValue, source.section) &&
             !source.section.empty();
    case CONF_KIND_MACHINE_KEY:
      return (descriptor.firstValue == CONF_HKEY_LOCAL_MACHINE ||
              descriptor.firstValue == kHklmBare) &&
             CopyName(descriptor.secondValue, source.section) && !source.section.empty();
    default:
      return false;
  }
}

bool MakeBinding(const SettingDefinition& row, void* field, Binding& binding) {
  if (row.type != CONF_TYPE_UNSIGNED16 && row.type != CONF_TYPE_TRUTH) return false;
  if (field == nullptr) return false;
  if (!CopyName(row.section, binding.section) || !CopyName(row.name, binding.name)) return false;
  if (binding.section.empty() || binding.name.empty()) return false;
  if (row.alternateName != nullptr && !CopyName(row.alternateName, binding.alternateName)) {
    return false;
  }
  if (row.type == CONF_TYPE_UNSIGNED16 && row.defaultValue > 0xFFFF) return false;
  binding.type = row.type;
  binding.defaultValue = row.type == CONF_TYPE_TRUTH ? (row.defaultValue != 0 ? 1 : 0)
                                                     : row.defaultValue;
  binding.field = field;
  return true;
}

bool MakeBindings(const SettingDefinition* table, void* const* block,
                  std::vector<Binding>& bindings) {
  for (size_t row = 0; row < kMaxRows; ++row) {
    if (table[row].type == CONF_TYPE_END) return true;
    Binding binding;
    if (!MakeBinding(table[row], block[row], binding)) return false;
    bindings.push_back(std::move(binding));
  }
  return false;
}

// The store the getters answer for: the most recently opened one still open.
Store* GetterStore(Library& library) {
  Store* newest = nullptr;
  for (const auto& store : library.stores) {
    if (store && (newest == nullptr || store->openedSequence > newest->openedSequence)) {
      newest = store.get();
    }
  }
  return newest;
}

const char* GetterValue(size_t getter) {
  Library& library = TheLibrary();
  std::lock_guard guard(library.lock);
  Store* store = GetterStore(library);
  if (store == nullptr) return nullptr;
  if (store->gettersStale) {
    std::vector<uint32_t> unusedValues;
    std::unique_ptr<GetterValues> getters;
    if (!Resolve(*store, {}, unusedValues, getters)) return nullptr;
    ReplaceGettersKeepingOld(*store, std::move(getters));
  }
  const std::optional<std::string>& value = store->getters->values[getter];
  return value ? value->c_str() : nullptr;
}

// ---- the check of the files' names ----------------------------------------------

// The edit distance of two names, without regard to ASCII case.
size_t Distance(std::string_view a, std::string_view b) {
  const std::string x = FoldCase(a), y = FoldCase(b);
  std::vector<size_t> row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

// The known name nearest to a written one: at most two edits away, and fewer than half
// of the name's characters (so that a short name is not "corrected" into any other).
const std::string* Nearest(const std::string& written, const std::map<std::string, std::string>& known) {
  const std::string* best = nullptr;
  size_t bestDistance = 3;
  for (const auto& [folded, spelt] : known) {
    const size_t distance = Distance(written, spelt);
    if (distance < bestDistance && 2 * distance < written.size()) {
      best = &spelt;
      bestDistance = distance;
    }
  }
  return best;
}

// What a file may hold: section (folded) -> its known names (folded -> as spelt), and
// the sections as spelt.
struct KnownNames {
  std::map<std::string, std::map<std::string, std::string>> names;
  std::map<std::string, std::string> sections;
  void Add(const std::string& section, const std::string& name) {
    sections.emplace(FoldCase(section), section);
    if (!name.empty()) names[FoldCase(section)].emplace(FoldCase(name), name);
  }
};

// The names each source reads from its file, by the rules of the top comment of conf.h:
// settings of section A from [A] (kinds 2 and 3) or [K\A] (kind 4), the getter values from
// the source's own section if it is their home (kinds 2 and 3) or from [K] (kind 4).
void AddKnown(const Source& source, const std::vector<std::pair<std::string, std::string>>& settings,
              KnownNames& known) {
  const bool machine = source.kind == CONF_KIND_MACHINE_KEY;
  for (const auto& [section, name] : settings) known.Add(machine ? source.section + "\\" + section : section, name);
  for (const GetterName& getter : kGetterNames) {
    if (machine) {
      known.Add(source.section, getter.name);
    } else if (FoldCase(source.section) == FoldCase(getter.section)) {
      known.Add(getter.section, getter.name);
    }
  }
}

void Report(ConfFindingCallback callback, void* context, uint16_t kind, const std::string& file,
            const IniLine& at, int countingLine, const std::string* nearest, const std::string& text) {
  ConfFinding finding{};
  finding.kind = kind;
  finding.file = file.c_str();
  finding.line = at.line;
  finding.countingLine = countingLine;
  finding.section = at.section.c_str();
  finding.name = at.name.empty() ? nullptr : at.name.c_str();
  finding.nearest = nearest != nullptr ? nearest->c_str() : nullptr;
  finding.text = text.c_str();
  callback(&finding, context);
}

// Tells every section and name of one file that none of its readers knows, and every
// name that stands more than once in a section (the first counts).
void CheckFile(const std::string& origin, const std::string& file, const IniFile& ini, const KnownNames& known,
               ConfFindingCallback callback, void* context) {
  std::map<std::string, int> firstLines;  // section '\n' name -> first line
  std::string where;
  for (const IniLine& at : ini.written) {
    const std::string section = FoldCase(at.section);
    const auto knownSection = known.names.find(section);
    const bool sectionKnown = known.sections.count(section) != 0;
    where = origin + ":" + std::to_string(at.line);
    if (at.name.empty()) {
      if (sectionKnown) continue;
      const std::string* nearest = Nearest(at.section, known.sections);
      Report(callback, context, CONF_FINDING_UNKNOWN_SECTION, file, at, 0, nearest,
             where + ": unknown section [" + Printable(at.section) + "], not read" +
                 (nearest != nullptr ? "; did you mean [" + *nearest + "]?" : ""));
      continue;
    }
    if (!sectionKnown) continue;  // its section was told
    const auto first = firstLines.emplace(OriginKey(at.section, at.name), at.line);
    if (!first.second) {
      Report(callback, context, CONF_FINDING_REPEATED_NAME, file, at, first.first->second, nullptr,
             where + ": " + Printable(at.name) + " stands twice in [" + Printable(at.section) + "]; the one on line " +
                 std::to_string(first.first->second) + " counts");
      continue;
    }
    static const std::map<std::string, std::string> kNone;
    const auto& names = knownSection != known.names.end() ? knownSection->second : kNone;
    if (names.count(FoldCase(at.name)) != 0) continue;
    const std::string* nearest = Nearest(at.name, names);
    Report(callback, context, CONF_FINDING_UNKNOWN_NAME, file, at, 0, nearest,
           where + ": unknown setting " + Printable(at.name) + " in [" + Printable(at.section) + "], not read" +
               (nearest != nullptr ? "; did you mean " + *nearest + "?" : ""));
  }
}

int32_t EnableKind(uint16_t kind) {
  Library& library = TheLibrary();
  std::lock_guard guard(library.lock);
  library.enabledKinds |= 1u << kind;
  return 0;
}

}  // namespace

extern "C" {

int32_t ConfOpen(int32_t /*mode*/, int32_t /*option*/, int32_t* handle) {
  if (handle == nullptr) return CONF_FAILURE;
  Library& library = TheLibrary();
  std::lock_guard guard(library.lock);
  for (size_t slot = 0; slot < kMaxStores; ++slot) {
    if (library.stores[slot]) continue;
    library.stores[slot] = std::make_unique<Store>();
    library.stores[slot]->openedSequence = ++library.openSequence;
    *handle = static_cast<int32_t>(slot + 1);
    return 0;
  }
  return CONF_FAILURE;
}

int32_t ConfEnableKind1(void) { return EnableKind(CONF_KIND_ENVIRONMENT); }
int32_t ConfEnableKind2(void) { return EnableKind(CONF_KIND_USER_FILE); }
int32_t ConfEnableKind3(void) { return EnableKind(CONF_KIND_SETTINGS_FILE); }
int32_t ConfEnableKind4(void) { return EnableKind(CONF_KIND_MACHINE_KEY); }

int32_t ConfAddSource(int32_t handle, const SourceDescriptor* descriptor, int32_t /*flags*/) {
  Library& library = TheLibrary();
  std::lock_guard guard(library.lock);
  Store* store = FindStore(library, handle);
  if (store == nullptr || descriptor == nullptr) return CONF_FAILURE;
  if (descriptor->kind > CONF_KIND_MACHINE_KEY ||
      (library.enabledKinds & (1u << descriptor->kind)) == 0) {
    return CONF_FAILURE;
  }
  if (store->sources.size() >= kMaxSources) return CONF_FAILURE;
  Source source;
  if (!MakeSource(*descriptor, source)) return CONF_FAILURE;
  store->sources.push_back(std::move(source));
  store->gettersStale = true;
  return 0;
}

int32_t ConfMakeFieldPointers(void* record, const uint16_t* offsets, int32_t /*zero*/,
                              void** block) {
  if (record == nullptr || offsets == nullptr || block == nullptr) return CONF_FAILURE;
  size_t count = 0;
  while (count < kMaxRows && offsets[count] != kOffsetEnd) ++count;
  if (count == kMaxRows) return CONF_FAILURE;
  for (size_t entry = 0; entry < count; ++entry) {
    block[entry] = static_cast<unsigned char*>(record) + offsets[entry];
  }
  block[count] = nullptr;
  return 0;
}

int32_t ConfReadSettings(int32_t handle, int32_t /*zero1*/, const SettingDefinition* table,
                         int32_t /*zero2*/, void** block, int32_t /*zero3*/) {
  if (table == nullptr || block == nullptr) return CONF_FAILURE;
  Library& library = TheLibrary();
  std::lock_guard guard(library.lock);
  Store* store = FindStore(library, handle);
  if (store == nullptr) return CONF_FAILURE;
  // The field addresses are copied here: the block is gone after this call.
  std::vector<Binding> bindings;
  if (!MakeBindings(table, block, bindings)) return CONF_FAILURE;
  std::vector<uint32_t> values;
  std::unique_ptr<GetterValues> getters;
  if (!Resolve(*store, bindings, values, getters)) return CONF_FAILURE;
  CommitFields(bindings, values);
  store->bindings = std::move(bindings);
  ReplaceGettersKeepingOld(*store, std::move(getters));
  return 0;
}

int32_t ConfRefresh(int32_t handle) {
  Library& library = TheLibrary();
  std::lock_guard guard(library.lock);
  Store* store = FindStore(library, handle);
  if (store == nullptr) return CONF_FAILURE;
  std::vector<uint32_t> values;
  std::unique_ptr<GetterValues> getters;
  if (!Resolve(*store, store->bindings, values, getters)) return CONF_FAILURE;
  CommitFields(store->bindings, values);
  store->retired.clear();
  store->getters = std::move(getters);
  store->gettersStale = false;
  return 0;
}

const char* ConfGetSettingsFile(void) {
  Library& library = TheLibrary();
  std::lock_guard guard(library.lock);
  library.settingsFile = conf_detail::SettingsFilePath();
  if (library.settingsFile.size() > kMaxNameLength) return nullptr;
  return library.settingsFile.c_str();
}

const char* ConfGetUserSettingsFile(void) {
  Library& library = TheLibrary();
  std::lock_guard guard(library.lock);
  library.userFile = conf_detail::UserSettingsPath();
  return library.userFile.c_str();
}

const char* ConfGetMachineSettingsFile(void) {
  Library& library = TheLibrary();
  std::lock_guard guard(library.lock);
  library.machineFile = conf_detail::MachineSettingsPath();
  return library.machineFile.c_str();
}

int32_t ConfClose(int32_t handle) {
  Library& library = TheLibrary();
  std::lock_guard guard(library.lock);
  if (FindStore(library, handle) == nullptr) return CONF_FAILURE;
  library.stores[static_cast<size_t>(handle) - 1].reset();
  return 0;
}

int32_t ConfShutdown(void) {
  Library& library = TheLibrary();
  std::lock_guard guard(library.lock);
  for (auto& store : library.stores) store.reset();
  library.enabledKinds = 0;
  library.settingsFile.clear();
  library.settingsFile.shrink_to_fit();
  return 0;
}

int32_t ConfGetOrigin(int32_t handle, const char* section, const char* name, char* buffer, uint32_t size,
                      int32_t* line) {
  if (section == nullptr || name == nullptr) return CONF_FAILURE;
  Library& library = TheLibrary();
  std::lock_guard guard(library.lock);
  Store* store = FindStore(library, handle);
  if (store == nullptr) return CONF_FAILURE;
  if (store->gettersStale) {
    std::vector<uint32_t> unusedValues;
    std::unique_ptr<GetterValues> getters;
    if (!Resolve(*store, store->bindings, unusedValues, getters)) return CONF_FAILURE;
    ReplaceGettersKeepingOld(*store, std::move(getters));
  }
  const auto found = store->getters->origins.find(OriginKey(section, name));
  if (found == store->getters->origins.end()) return CONF_FAILURE;
  if (buffer != nullptr && size != 0) std::snprintf(buffer, size, "%s", found->second.first.c_str());
  if (line != nullptr) *line = found->second.second;
  return 0;
}

int32_t ConfCheckStore(int32_t handle, const ConfKnownName* extra, ConfFindingCallback callback, void* context) {
  if (callback == nullptr) return CONF_FAILURE;
  Library& library = TheLibrary();
  std::unique_lock guard(library.lock);
  Store* store = FindStore(library, handle);
  if (store == nullptr) return CONF_FAILURE;
  std::vector<std::pair<std::string, std::string>> settings;
  for (const Binding& binding : store->bindings) {
    settings.emplace_back(binding.section, binding.name);
    if (!binding.alternateName.empty()) settings.emplace_back(binding.section, binding.alternateName);
  }
  for (size_t row = 0; extra != nullptr && row < kMaxRows && extra[row].section != nullptr; ++row) {
    std::string section, name;
    if (!CopyName(extra[row].section, section) || (extra[row].name != nullptr && !CopyName(extra[row].name, name))) {
      return CONF_FAILURE;
    }
    settings.emplace_back(section, name);
  }
  Resolver resolver(*store);
  std::string error;
  if (!resolver.ReadSources(error)) return CONF_FAILURE;
  // Each file once, with the names of every source that reads it, in source order.
  std::vector<std::string> order;
  std::map<std::string, std::pair<const ReadSource*, KnownNames>> files;
  for (const ReadSource& read : resolver.sources()) {
    if (read.path.empty()) continue;
    auto [entry, added] = files.try_emplace(read.path);
    if (added) {
      order.push_back(read.path);
      entry->second.first = &read;
    }
    AddKnown(*read.source, settings, entry->second.second);
  }
  // The callbacks run without the library's lock, so that they may call the library.
  std::vector<std::tuple<std::string, std::string, IniFile, KnownNames>> work;
  for (const std::string& path : order) {
    const auto& [read, known] = files[path];
    work.emplace_back(read->origin, path, *read->ini, known);
  }
  guard.unlock();
  for (const auto& [origin, path, ini, known] : work) CheckFile(origin, path, ini, known, callback, context);
  return 0;
}

const char* ConfGetDatabaseDir(void) { return GetterValue(kDatabaseDir); }

const char* ConfGetLocalDir(int32_t which) {
  return which == 1 ? GetterValue(kLocalDataDir) : nullptr;
}

const char* ConfGetSiteKey(void) { return GetterValue(kSiteKey); }

const char* ConfGetAuxValue(void) { return GetterValue(kAgentsDir); }

}  // extern "C"

// conf.cpp — the stores and the library's entry points: registering sources, binding
// a settings table, resolving every setting and getter value from the sources in
// order (into a scratch copy, committed only when every source could be read), the
// once-only reports of values not taken, and the getters.
#include "conf.h"

#include "conf_internal.h"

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
#include <vector>

using conf_detail::FoldCase;
using conf_detail::IniFile;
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
};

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
        if (!path.empty() && !ReadFile(path, read.ini, error)) return false;
        static const IniFile kEmpty;
        if (read.ini == nullptr) read.ini = &kEmpty;
      }
      read_.push_back(std::move(read));
    }
    return true;
  }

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
        if (text && Accept(place, *text, binding.type, value)) return value;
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
          break;
        }
      }
    }
    return result;
  }

 private:
  bool SourcePath(const Source& source, std::string& path, std::string& origin,
                  std::string& error) {
    switch (source.kind) {
      case CONF_KIND_USER_FILE:
        path = conf_detail::UserSettingsPath();
        origin = "per-user settings file " + (path.empty() ? "(none: HOME unset)" : path);
        return true;
      case CONF_KIND_MACHINE_KEY:
        path = conf_detail::MachineSettingsPath();
        origin = "machine settings file " + path;
        return true;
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
    place = read.origin + ", [" + iniSection + "] " + name;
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
    place = read.origin + ", [" + iniSection + "] " + wanted.name;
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

const char* ConfGetDatabaseDir(void) { return GetterValue(kDatabaseDir); }

const char* ConfGetLocalDir(int32_t which) {
  return which == 1 ? GetterValue(kLocalDataDir) : nullptr;
}

const char* ConfGetSiteKey(void) { return GetterValue(kSiteKey); }

const char* ConfGetAuxValue(void) { return GetterValue(kAgentsDir); }

}  // extern "C"

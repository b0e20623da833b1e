// conf_store_test.cpp — the store's life and its contract with callers: handles,
// several stores, enabling kinds, refused descriptors and tables, the field pointer
// block (built right, never kept), the settings file's name, the shutdown.
#include "conf_fixture.h"

#include <algorithm>
#include <memory>

namespace conf_test {
namespace {

constexpr SettingDefinition kPollOnly[] = {
    {CONF_TYPE_UNSIGNED16, "Agents", "wPollDelay", nullptr, 15},
    {CONF_TYPE_END, nullptr, nullptr, nullptr, 0}};

// A store with the settings file as its one source (section Directories).
int32_t OpenFileStore(char* pathBuffer) {
  static const char* const kSection = "Directories";
  int32_t handle = 0;
  if (ConfOpen(7, -1, &handle) != 0) return -1;
  ConfEnableKind3();
  const SourceDescriptor source{CONF_KIND_SETTINGS_FILE, 4,
                                reinterpret_cast<uintptr_t>(pathBuffer), kSection};
  return ConfAddSource(handle, &source, 1) == 0 ? handle : -1;
}

TEST_F(ConfTest, HandlesAreSmallNumbersAndTheLowestFreeOneIsReused) {
  int32_t first = 0, second = 0, third = 0;
  ASSERT_EQ(ConfOpen(7, -1, &first), 0);
  ASSERT_EQ(ConfOpen(7, -1, &second), 0);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  ASSERT_EQ(ConfClose(first), 0);
  ASSERT_EQ(ConfOpen(7, -1, &third), 0);
  EXPECT_EQ(third, 1);
  EXPECT_EQ(ConfOpen(7, -1, nullptr), CONF_FAILURE);
}

TEST_F(ConfTest, BadHandlesAreRefused) {
  int32_t open = 0, closed = 0;
  ASSERT_EQ(ConfOpen(7, -1, &open), 0);
  ASSERT_EQ(ConfOpen(7, -1, &closed), 0);
  ASSERT_EQ(ConfClose(closed), 0);
  ConfEnableKind1();
  const SourceDescriptor environment{CONF_KIND_ENVIRONMENT, 6, 0, nullptr};
  uint16_t field = 0;
  void* block[2] = {&field, nullptr};
  for (int32_t bad : {0, -1, closed, 64, 65, 1000}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ConfAddSource(bad, &environment, 1), CONF_FAILURE);
    EXPECT_EQ(ConfReadSettings(bad, 0, kPollOnly, 0, block, 0), CONF_FAILURE);
    EXPECT_EQ(ConfRefresh(bad), CONF_FAILURE);
    EXPECT_EQ(ConfClose(bad), CONF_FAILURE);
  }
  EXPECT_EQ(field, 0);
  EXPECT_EQ(ConfRefresh(open), 0);
}

TEST_F(ConfTest, AtMostSixtyFourStoresAreOpenAtOnce) {
  std::vector<int32_t> handles(64);
  for (int32_t& handle : handles) ASSERT_EQ(ConfOpen(7, -1, &handle), 0);
  int32_t extra = 0;
  EXPECT_EQ(ConfOpen(7, -1, &extra), CONF_FAILURE);
  ASSERT_EQ(ConfClose(handles[10]), 0);
  EXPECT_EQ(ConfOpen(7, -1, &extra), 0);
  EXPECT_EQ(extra, 11);
}

TEST_F(ConfTest, StoresAreIndependentAndTheGettersAnswerForTheNewest) {
  const std::filesystem::path other = dir / "OTHER.INI";
  WriteFile(settingsFile, "[Agents]\nwPollDelay=1\n[Directories]\nDatabaseDir=/first\n");
  WriteFile(other, "[Agents]\nwPollDelay=2\n[Directories]\nDatabaseDir=/second\n");
  char firstPath[261], secondPath[261];
  std::strcpy(firstPath, settingsFile.c_str());
  std::strcpy(secondPath, other.c_str());
  const int32_t first = OpenFileStore(firstPath);
  const int32_t second = OpenFileStore(secondPath);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  uint16_t firstField = 0, secondField = 0;
  void* firstBlock[2] = {&firstField, nullptr};
  void* secondBlock[2] = {&secondField, nullptr};
  ASSERT_EQ(ConfReadSettings(first, 0, kPollOnly, 0, firstBlock, 0), 0);
  ASSERT_EQ(ConfReadSettings(second, 0, kPollOnly, 0, secondBlock, 0), 0);
  EXPECT_EQ(firstField, 1);
  EXPECT_EQ(secondField, 2);
  ASSERT_NE(ConfGetDatabaseDir(), nullptr);
  EXPECT_STREQ(ConfGetDatabaseDir(), "/second");

  WriteFile(settingsFile, "[Agents]\nwPollDelay=3\n");
  ASSERT_EQ(ConfRefresh(first), 0);
  EXPECT_EQ(firstField, 3);
  EXPECT_EQ(secondField, 2);

  ASSERT_EQ(ConfClose(second), 0);
  EXPECT_EQ(ConfGetDatabaseDir(), nullptr) << "the first store's file lost its directory";
  ASSERT_EQ(ConfClose(first), 0);
  EXPECT_EQ(ConfGetDatabaseDir(), nullptr);
}

TEST_F(ConfTest, ShutdownClosesEveryStoreAndForgetsTheEnabledKinds) {
  setenv("TELVARO_DISTRIBUTION_SITEKEY", "ENV1", 1);
  LauncherStore store;
  store.Start();
  ASSERT_NE(ConfGetSiteKey(), nullptr);
  EXPECT_EQ(ConfShutdown(), 0);
  EXPECT_EQ(ConfRefresh(store.handle), CONF_FAILURE);
  EXPECT_EQ(ConfGetSiteKey(), nullptr);
  int32_t handle = 0;
  ASSERT_EQ(ConfOpen(7, -1, &handle), 0);
  EXPECT_EQ(handle, 1);
  const SourceDescriptor environment{CONF_KIND_ENVIRONMENT, 6, 0, nullptr};
  EXPECT_EQ(ConfAddSource(handle, &environment, 1), CONF_FAILURE) << "kind 1 must be enabled again";
  ConfEnableKind1();
  EXPECT_EQ(ConfAddSource(handle, &environment, 1), 0);
}

// ---- descriptors ----------------------------------------------------------------

struct DescriptorCase {
  const char* label;
  SourceDescriptor descriptor;
  bool accepted;
  friend void PrintTo(const DescriptorCase& c, std::ostream* os) { *os << c.label; }
};

char gPathBuffer[261] = "";
const std::string gLongName(261, 'n');
const std::string gLongestName(260, 'n');

class Descriptors : public ConfTest, public ::testing::WithParamInterface<DescriptorCase> {};

TEST_P(Descriptors, AreCheckedAtRegistration) {
  int32_t handle = 0;
  ASSERT_EQ(ConfOpen(7, -1, &handle), 0);
  ConfEnableKind1();
  ConfEnableKind2();
  ConfEnableKind3();
  ConfEnableKind4();
  EXPECT_EQ(ConfAddSource(handle, &GetParam().descriptor, 1), GetParam().accepted ? 0 : CONF_FAILURE);
  EXPECT_EQ(ConfRefresh(handle), 0);
}

const uintptr_t kPath = reinterpret_cast<uintptr_t>(gPathBuffer);

INSTANTIATE_TEST_SUITE_P(
    Table, Descriptors,
    ::testing::Values(
        DescriptorCase{"environment", {1, 6, 0, nullptr}, true},
        DescriptorCase{"user_file", {2, 0, 0, "Distribution"}, true},
        DescriptorCase{"settings_section", {3, 4, kPath, "Directories"}, true},
        DescriptorCase{"machine_key", {4, 0, CONF_HKEY_LOCAL_MACHINE, kKeyPath}, true},
        DescriptorCase{"machine_key_bare_32_bit_root", {4, 0, 0x80000002u, kKeyPath}, true},
        DescriptorCase{"kind_zero", {0, 0, 0, nullptr}, false},
        DescriptorCase{"kind_five", {5, 0, 0, "Distribution"}, false},
        DescriptorCase{"user_file_without_section", {2, 0, 0, nullptr}, false},
        DescriptorCase{"user_file_empty_section", {2, 0, 0, ""}, false},
        DescriptorCase{"settings_without_path_buffer", {3, 4, 0, "Directories"}, false},
        DescriptorCase{"settings_without_section", {3, 4, kPath, nullptr}, false},
        DescriptorCase{"settings_longest_section", {3, 4, kPath, gLongestName.c_str()}, true},
        DescriptorCase{"settings_overlong_section", {3, 4, kPath, gLongName.c_str()}, false},
        DescriptorCase{"machine_other_root",
                       {4, 0, static_cast<uintptr_t>(static_cast<intptr_t>(
                                  static_cast<int32_t>(0x80000001u))),
                        kKeyPath},
                       false},
        DescriptorCase{"machine_without_key_path", {4, 0, CONF_HKEY_LOCAL_MACHINE, nullptr},
                       false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ConfTest, AKindMustBeEnabledBeforeItsFirstSource) {
  int32_t handle = 0;
  ASSERT_EQ(ConfOpen(7, -1, &handle), 0);
  const SourceDescriptor user{CONF_KIND_USER_FILE, 0, 0, "Distribution"};
  EXPECT_EQ(ConfAddSource(handle, &user, 1), CONF_FAILURE);
  EXPECT_EQ(ConfEnableKind2(), 0);
  EXPECT_EQ(ConfAddSource(handle, &user, 1), 0);
  EXPECT_EQ(ConfAddSource(handle, nullptr, 1), CONF_FAILURE);
}

TEST_F(ConfTest, AStoreHoldsAtMostThirtyTwoSources) {
  int32_t handle = 0;
  ASSERT_EQ(ConfOpen(7, -1, &handle), 0);
  ConfEnableKind1();
  const SourceDescriptor environment{CONF_KIND_ENVIRONMENT, 6, 0, nullptr};
  for (int n = 0; n < 32; ++n) ASSERT_EQ(ConfAddSource(handle, &environment, 1), 0) << n;
  EXPECT_EQ(ConfAddSource(handle, &environment, 1), CONF_FAILURE);
}

TEST_F(ConfTest, AnUnterminatedSettingsPathBufferFailsTheRead) {
  char path[261];
  std::memset(path, 'p', sizeof path);
  for (size_t slash = 50; slash < sizeof path; slash += 50) path[slash] = '/';
  const int32_t handle = OpenFileStore(path);
  ASSERT_GT(handle, 0);
  StderrCapture capture(dir / "stderr.txt");
  EXPECT_EQ(ConfRefresh(handle), CONF_FAILURE);
  path[260] = '\0';
  EXPECT_EQ(ConfRefresh(handle), 0) << "260 bytes of a path that does not exist: empty source";
}

// ---- the field pointer block ----------------------------------------------------

TEST_F(ConfTest, FieldPointersFollowTheOffsetsAndEndInNull) {
  unsigned char record[16] = {};
  const uint16_t offsets[] = {0, 2, 4, 8, 0xFFFF};
  void* block[5];
  std::fill(std::begin(block), std::end(block), reinterpret_cast<void*>(0x1));
  ASSERT_EQ(ConfMakeFieldPointers(record, offsets, 0, block), 0);
  EXPECT_EQ(block[0], record + 0);
  EXPECT_EQ(block[1], record + 2);
  EXPECT_EQ(block[2], record + 4);
  EXPECT_EQ(block[3], record + 8);
  EXPECT_EQ(block[4], nullptr);
}

TEST_F(ConfTest, FieldPointersWithoutAnEndMarkWriteNothing) {
  unsigned char record[16] = {};
  std::vector<uint16_t> offsets(1024, 0);
  std::vector<void*> block(1025, nullptr);
  EXPECT_EQ(ConfMakeFieldPointers(record, offsets.data(), 0, block.data()), CONF_FAILURE);
  EXPECT_EQ(std::count(block.begin(), block.end(), nullptr), 1025);
  EXPECT_EQ(ConfMakeFieldPointers(nullptr, offsets.data(), 0, block.data()), CONF_FAILURE);
}

TEST_F(ConfTest, TheBlockIsNotKeptAfterReadSettings) {
  WriteFile(settingsFile, "[Agents]\nwPollDelay=5\nAllowRoaming=0\n");
  LauncherStore store;
  ASSERT_EQ(ConfOpen(7, -1, &store.handle), 0);
  ASSERT_EQ(store.AddSources(), 0);
  auto block = std::make_unique<void*[]>(5);
  ConfMakeFieldPointers(&store.record, store.offsets, 0, block.get());
  ASSERT_EQ(ConfReadSettings(store.handle, 0, store.table, 0, block.get(), 0), 0);
  EXPECT_EQ(store.record.wPollDelay, 5);

  // Aim the block at a decoy: a library that kept it would now write there.
  Record decoy{};
  ConfMakeFieldPointers(&decoy, store.offsets, 0, block.get());
  WriteFile(settingsFile, "[Agents]\nwPollDelay=6\nAllowRoaming=1\n");
  ASSERT_EQ(store.Refresh(), 0);
  EXPECT_EQ(store.record.wPollDelay, 6);
  EXPECT_EQ(store.record.allowRoaming, 1);
  EXPECT_EQ(decoy.wPollDelay, 0);
  EXPECT_EQ(decoy.allowRoaming, 0);

  // And once it is freed, a refresh must not read it (the sanitizer build watches).
  block.reset();
  WriteFile(settingsFile, "[Agents]\nwPollDelay=7\n");
  ASSERT_EQ(store.Refresh(), 0);
  EXPECT_EQ(store.record.wPollDelay, 7);
}

TEST_F(ConfTest, FieldsAtUnalignedOffsetsAreWrittenWhole) {
  setenv("TELVARO_AGENTS_A", "0x1234", 1);
  setenv("TELVARO_AGENTS_B", "yes", 1);
  unsigned char record[12];
  std::memset(record, 0xEE, sizeof record);
  const uint16_t offsets[] = {1, 3, 0xFFFF};
  void* block[3] = {};
  ASSERT_EQ(ConfMakeFieldPointers(record, offsets, 0, block), 0);
  const SettingDefinition table[] = {{CONF_TYPE_UNSIGNED16, "Agents", "A", nullptr, 0},
                                     {CONF_TYPE_TRUTH, "Agents", "B", nullptr, 0},
                                     {CONF_TYPE_END, nullptr, nullptr, nullptr, 0}};
  int32_t handle = 0;
  ASSERT_EQ(ConfOpen(7, -1, &handle), 0);
  ConfEnableKind1();
  const SourceDescriptor environment{CONF_KIND_ENVIRONMENT, 6, 0, nullptr};
  ASSERT_EQ(ConfAddSource(handle, &environment, 1), 0);
  ASSERT_EQ(ConfReadSettings(handle, 0, table, 0, block, 0), 0);
  uint16_t number = 0;
  int32_t truth = 0;
  std::memcpy(&number, record + 1, sizeof number);
  std::memcpy(&truth, record + 3, sizeof truth);
  EXPECT_EQ(number, 0x1234);
  EXPECT_EQ(truth, 1);
  EXPECT_EQ(record[0], 0xEE);
  EXPECT_EQ(record[7], 0xEE);
}

// ---- settings tables ------------------------------------------------------------

struct TableCase {
  const char* label;
  SettingDefinition row;
  bool nullField;
  friend void PrintTo(const TableCase& c, std::ostream* os) { *os << c.label; }
};

class BadTables : public ConfTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(BadTables, AreRefusedAndLeaveTheFieldsAlone) {
  setenv("TELVARO_AGENTS_WPOLLDELAY", "44", 1);
  LauncherStore store;
  ASSERT_EQ(store.Load(), 0);
  ASSERT_EQ(store.record.wPollDelay, 44);
  setenv("TELVARO_AGENTS_WPOLLDELAY", "45", 1);

  const SettingDefinition table[] = {{CONF_TYPE_UNSIGNED16, "Agents", "wPollDelay", nullptr, 15},
                                     GetParam().row,
                                     {CONF_TYPE_END, nullptr, nullptr, nullptr, 0}};
  uint32_t spare = 0x5A5A5A5A;
  void* block[3] = {&store.record.wPollDelay, GetParam().nullField ? nullptr : &spare, nullptr};
  EXPECT_EQ(ConfReadSettings(store.handle, 0, table, 0, block, 0), CONF_FAILURE);
  EXPECT_EQ(store.record.wPollDelay, 44);
  EXPECT_EQ(spare, 0x5A5A5A5Au);
  // The earlier binding stands.
  ASSERT_EQ(store.Refresh(), 0);
  EXPECT_EQ(store.record.wPollDelay, 45);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadTables,
    ::testing::Values(
        TableCase{"unknown_type", {7, "Agents", "X", nullptr, 0}, false},
        TableCase{"no_section", {CONF_TYPE_TRUTH, nullptr, "X", nullptr, 0}, false},
        TableCase{"no_name", {CONF_TYPE_TRUTH, "Agents", nullptr, nullptr, 0}, false},
        TableCase{"empty_name", {CONF_TYPE_TRUTH, "Agents", "", nullptr, 0}, false},
        TableCase{"overlong_name", {CONF_TYPE_TRUTH, "Agents", gLongName.c_str(), nullptr, 0},
                  false},
        TableCase{"default_too_big", {CONF_TYPE_UNSIGNED16, "Agents", "X", nullptr, 0x10000},
                  false},
        TableCase{"no_field", {CONF_TYPE_TRUTH, "Agents", "X", nullptr, 0}, true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ConfTest, SectionAndNamesOf260BytesAreTaken) {
  const std::string section(260, 's');
  WriteFile(settingsFile, "[" + section + "]\n" + gLongestName + "=0x1234\n");
  char path[261] = "";
  std::strcpy(path, settingsFile.c_str());
  const int32_t handle = OpenFileStore(path);
  ASSERT_GT(handle, 0);
  const SettingDefinition table[] = {
      {CONF_TYPE_UNSIGNED16, section.c_str(), gLongestName.c_str(), gLongestName.c_str(), 65535},
      {CONF_TYPE_END, nullptr, nullptr, nullptr, 0}};
  uint16_t field = 0;
  void* block[2] = {&field, nullptr};
  ASSERT_EQ(ConfReadSettings(handle, 0, table, 0, block, 0), 0);
  EXPECT_EQ(field, 0x1234);
}

TEST_F(ConfTest, ATableWithoutAnEndRowIsRefused) {
  int32_t handle = 0;
  ASSERT_EQ(ConfOpen(7, -1, &handle), 0);
  uint16_t field = 9;
  std::vector<SettingDefinition> table(1024, {CONF_TYPE_UNSIGNED16, "Agents", "X", nullptr, 0});
  std::vector<void*> block(1025, &field);
  EXPECT_EQ(ConfReadSettings(handle, 0, table.data(), 0, block.data(), 0), CONF_FAILURE);
  EXPECT_EQ(field, 9);
}

TEST_F(ConfTest, ATruthDefaultIsWrittenAsZeroOrOne) {
  int32_t handle = 0;
  ASSERT_EQ(ConfOpen(7, -1, &handle), 0);
  const SettingDefinition table[] = {{CONF_TYPE_TRUTH, "Agents", "X", nullptr, 5},
                                     {CONF_TYPE_END, nullptr, nullptr, nullptr, 0}};
  int32_t field = 0;
  void* block[2] = {&field, nullptr};
  ASSERT_EQ(ConfReadSettings(handle, 0, table, 0, block, 0), 0);
  EXPECT_EQ(field, 1);
}

// ---- the settings file's name ---------------------------------------------------

TEST_F(ConfTest, TheSettingsFileComesFromItsVariableOrTheDefault) {
  const char* path = ConfGetSettingsFile();
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::string(path), settingsFile.string()) << "named although it does not exist";
  setenv("TELVARO_SETTINGS", "", 1);
  ASSERT_NE(ConfGetSettingsFile(), nullptr);
  EXPECT_STREQ(ConfGetSettingsFile(), "/etc/telvaro/TELVARO.INI");
  unsetenv("TELVARO_SETTINGS");
  ASSERT_NE(ConfGetSettingsFile(), nullptr);
  EXPECT_STREQ(ConfGetSettingsFile(), "/etc/telvaro/TELVARO.INI");
  const std::string longest = "/" + std::string(259, 's');
  setenv("TELVARO_SETTINGS", longest.c_str(), 1);
  ASSERT_NE(ConfGetSettingsFile(), nullptr);
  EXPECT_EQ(std::string(ConfGetSettingsFile()), longest);
  setenv("TELVARO_SETTINGS", (longest + "x").c_str(), 1);
  EXPECT_EQ(ConfGetSettingsFile(), nullptr) << "would not fit the callers' path buffers";
}

}  // namespace
}  // namespace conf_test

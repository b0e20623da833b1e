// config_test_support.cpp: the link-time wraps and the fixture of the configuration
// tests (see config_test_support.h).
#include "config_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base.h"
#include "call_log.h"
#include "config.h"
#include "fake_conf.h"
#include "fake_net.h"
#include "launcher_state.h"
#include "util.h"
#include "win32_linux.h"

extern "C" {
void* __real_MemBlockAlloc(uint32_t flags, uint32_t size);
uint16_t __real_MemBlockFree(void* block);

void* __wrap_MemBlockAlloc(uint32_t flags, uint32_t size) {
  char entry[64];
  std::snprintf(entry, sizeof entry, "MemBlockAlloc(%04X,%u)", flags, size);
  test_support::LogCall(entry);
  config_test::Wraps& w = config_test::wraps();
  w.lastBlock = w.failBlock ? nullptr : __real_MemBlockAlloc(flags, size);
  return w.lastBlock;
}

uint16_t __wrap_MemBlockFree(void* block) {
  test_support::LogCall("MemBlockFree");
  config_test::wraps().freedBlock = block;
  return __real_MemBlockFree(block);
}

uint32_t __wrap_PathNeedsUNC(const char* path) {
  test_support::LogCall(std::string("PathNeedsUNC(") + (path ? path : "null") + ")");
  return config_test::wraps().needsUnc;
}
}  // extern "C"

namespace config_test {

Wraps& wraps() {
  static Wraps w;
  return w;
}

namespace {
const char* const kPublishedVariables[] = {"TELVARO_DIRECTORIES_DATABASEDIR", "TELVARO_DIRECTORIES_LOCALDATADIR",
                                           "TELVARO_DISTRIBUTION_SITEKEY", "TELVARO_DISTRIBUTION_AGENTSDIR"};
}  // namespace

void ConfigTest::SetUp() {
  launcher::ResetConfiguration();
  launcher::ResetLauncherState();
  fake_conf::Reset();
  fake_net::Reset();
  wraps() = Wraps{};
  W32_SetCodePages(CP_UTF8, CP_UTF8);
  for (const char* name : kPublishedVariables) unsetenv(name);
  test_support::ClearCallLog();
}

void ConfigTest::TearDown() {
  launcher::ResetConfiguration();
  W32_SetCodePages(CP_UTF8, CP_UTF8);
  for (const char* name : kPublishedVariables) unsetenv(name);
}

std::vector<std::string> LogFrom(const std::string& first) {
  const auto& log = test_support::CallLog();
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].rfind(first, 0) == 0) return std::vector<std::string>(log.begin() + static_cast<long>(i), log.end());
  }
  return {};
}

}  // namespace config_test

// config_test_support.h: what the configuration tests share: the link-time wraps of
// MemBlockAlloc, MemBlockFree and PathNeedsUNC (recorded into the call log, and made to
// fail or answer on command), and a fixture that starts every test from a fresh
// process state with the fakes reset.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace config_test {

struct Wraps {
  bool failBlock = false;     // MemBlockAlloc gives none
  uint32_t needsUnc = 0;      // PathNeedsUNC's answer
  void* lastBlock = nullptr;  // what MemBlockAlloc gave
  void* freedBlock = nullptr; // what MemBlockFree got
};
Wraps& wraps();

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// The call log's entries from the first one that begins with `first` on.
std::vector<std::string> LogFrom(const std::string& first);

}  // namespace config_test

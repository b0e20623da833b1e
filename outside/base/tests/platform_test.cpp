// platform_test.cpp: PlatformKind and NewShellPresent as the environment sets them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base.h"

namespace {

struct KindCase {
  const char* kind;   // DIST_PLATFORM_KIND, or null for unset
  const char* shell;  // DIST_NEW_SHELL, or null for unset
  uint16_t expectedKind;
  uint32_t expectedShell;
};

void PrintTo(const KindCase& c, std::ostream* os) {
  *os << (c.kind ? c.kind : "(unset)") << " / " << (c.shell ? c.shell : "(unset)");
}

// "70000" is above 0xFFFF and gives the default 3. "-1" is refused at its first character, before
// strtoul could wrap it to a large value, and "1 " for the space left after the number. Any
// accepted number but 0 reports the shell as present, so "7" gives 1.
const KindCase kCases[] = {
    {nullptr, nullptr, 3, 0}, {"1", nullptr, 1, 0}, {"2", "1", 2, 1},    {"2", "0", 2, 0},
    {"3", "7", 3, 1},         {"abc", "x", 3, 0},   {"70000", "", 3, 0}, {"-1", "-1", 3, 0},
    {" 1", "1 ", 3, 0},       {"0", nullptr, 0, 0},
};

class PlatformKindTable : public ::testing::TestWithParam<KindCase> {
 protected:
  // The environment outlives a test, and TearDown also runs after a failed assertion.
  void TearDown() override {
    unsetenv("DIST_PLATFORM_KIND");
    unsetenv("DIST_NEW_SHELL");
  }
};

void SetOrUnset(const char* name, const char* value) {
  // Null removes the variable, so a value inherited from the caller cannot leak into an "unset"
  // case.
  if (value != nullptr)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

TEST_P(PlatformKindTable, ReadsTheEnvironment) {
  const KindCase& c = GetParam();
  SetOrUnset("DIST_PLATFORM_KIND", c.kind);
  SetOrUnset("DIST_NEW_SHELL", c.shell);
  EXPECT_EQ(PlatformKind(), c.expectedKind);
  EXPECT_EQ(NewShellPresent(), c.expectedShell);
}

INSTANTIATE_TEST_SUITE_P(Platform, PlatformKindTable, ::testing::ValuesIn(kCases));

}  // namespace

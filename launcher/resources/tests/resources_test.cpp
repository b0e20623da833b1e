// resources_test.cpp: the launcher's string table and icon, loaded as the program's
// resources through the Win32 layer, exactly as the launcher loads them.
#include <gtest/gtest.h>

#include <string>

#include "resources.h"
#include "win32.h"

namespace {

TEST(LauncherResources, TheStringTableHoldsExactlyTheLaunchersTexts) {
  struct Row {
    UINT id;
    const char* text;
  };
  const Row rows[] = {
      {1001, "Software Distribution Server Agent Launcher"},
      {1002, "E&xit"},
      {1003, "Software Distribution Server Agent Launcher is already running!"},
      {1004, "Unable to obtain configuration information."},
      {1005, "Unable to access Site Database in %s"},
      {1006, "Unable to launch server agent to process jobs on server: %s"},
      {1007, "The Server Agent Launcher is exiting due to out-of-memory."},
      {1008, "Unable to access Distribution database: %s."},
      {1009, "Unable to open the primary cache file."},
      {1010, "Unable to merge cache files."},
      {1011, "Shutdown in progress.  Waiting for all the Server Agent processes to complete..."},
      {1100, "***** Start of Non-Translatable strings"},
      {1101, "MAXSERVERAGENTS"},
      {1102, "TERMINATE"},
      {2000, "***** End of Non-Translatable strings"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    char text[1024] = {};
    EXPECT_EQ(LoadStringA(nullptr, row.id, text, sizeof text), static_cast<int>(std::string(row.text).size()));
    EXPECT_STREQ(text, row.text);
    // The program's module handle is the program itself, as the null module is.
    char again[1024] = {};
    LoadStringA(GetModuleHandleA(nullptr), row.id, again, sizeof again);
    EXPECT_STREQ(again, row.text);
  }
  // Nothing else: the neighbours of each range are empty.
  for (UINT id : {0u, 1000u, 1012u, 1099u, 1103u, 1999u, 2001u}) {
    char text[16] = "x";
    EXPECT_EQ(LoadStringA(nullptr, id, text, sizeof text), 0) << id;
  }
}

TEST(LauncherResources, IconFiftyOneIsTheOnlyIcon) {
  EXPECT_NE(LoadIconA(nullptr, MAKEINTRESOURCEA(IDI_LAUNCHER)), nullptr);
  EXPECT_EQ(LoadIconA(nullptr, MAKEINTRESOURCEA(50)), nullptr);
  EXPECT_EQ(LoadIconA(nullptr, MAKEINTRESOURCEA(52)), nullptr);
}

}  // namespace

// The command line: a program whose main() comes from win32_main rebuilds its command
// line from argv, and CreateProcessA splits it back; the arguments must survive both.
#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "w32_support.h"

namespace {

std::vector<std::string> ReadHexLines(const std::string& path) {
  std::vector<std::string> lines;
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return lines;
  char buffer[4096];
  while (fgets(buffer, sizeof(buffer), f)) {
    std::string hex = buffer, text;
    if (!hex.empty() && hex.back() == '\n') hex.pop_back();
    for (size_t i = 0; i + 1 < hex.size(); i += 2) text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    lines.push_back(text);
  }
  fclose(f);
  return lines;
}

TEST(WinMain, TheCommandLineGivesBackTheArguments) {
  w32test::TempDir dir;
  std::string out = dir.path() + "/argv";
  setenv("W32_CHILD_OUT", out.c_str(), 1);
  const std::vector<std::string> args = {"plain", "with space", "", "quote\"inside", "trail\\", "\\\\server\\share\\",
                                         "tab\there", "back\\\"slash"};
  std::vector<std::string> command = {std::string(W32_FIXTURE_DIR) + "/w32_winmain"};
  command.insert(command.end(), args.begin(), args.end());
  w32test::Child child(command);
  ASSERT_TRUE(child.Wait());
  ASSERT_TRUE(WIFEXITED(child.status));
  EXPECT_EQ(WEXITSTATUS(child.status), 0);
  EXPECT_EQ(ReadHexLines(out), args);
}

}  // namespace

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
  // Without a registered usage, --help and the like are the program's own arguments.
  const std::vector<std::string> args = {"plain", "with space", "", "quote\"inside", "trail\\", "\\\\server\\share\\",
                                         "tab\there", "back\\\"slash", "line\nfeed", "--help", "--version", "-h"};
  std::vector<std::string> command = {std::string(W32_FIXTURE_DIR) + "/w32_winmain"};
  command.insert(command.end(), args.begin(), args.end());
  w32test::Child child(command);
  ASSERT_TRUE(child.Wait());
  ASSERT_TRUE(WIFEXITED(child.status));
  EXPECT_EQ(WEXITSTATUS(child.status), 0);
  EXPECT_EQ(ReadHexLines(out), args);
}

TEST(WinMain, ARegisteredUsageAnswersHelpAndVersionAndRefusesTheRest) {
  const std::string program = std::string(W32_FIXTURE_DIR) + "/w32_usage";
  const std::string usage = "usage: w32usage [--help | --version]\n\nRuns as a test tells it.\n";
  const std::string refused = "w32usage: unexpected argument ";
  const std::string synopsis = "; usage: w32usage [--help | --version]\n";
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{}, 5, "winmain []\n", ""},
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--version"}, 0, std::string("w32usage ") + DIST_VERSION + "\n", ""},
      {{"--frob"}, 2, "", refused + "\"--frob\"" + synopsis},
      {{"--HELP"}, 2, "", refused + "\"--HELP\"" + synopsis},
      {{"--help", "x"}, 2, "", refused + "\"x\"" + synopsis},
      {{"--version", "--version"}, 2, "", refused + "\"--version\"" + synopsis},
      {{""}, 2, "", refused + "\"\"" + synopsis},
      {{"a\x1b[2Jb\\"}, 2, "", refused + "\"a\\x1b[2Jb\\x5c\"" + synopsis},  // nothing raw reaches the terminal
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto result = test_support::RunProgram(argv, test_support::CurrentEnvironment());
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(result.exitCode, c.exitCode) << label;
    EXPECT_EQ(result.out, c.out) << label;
    EXPECT_EQ(result.err, c.err) << label;
  }
  // An answer that cannot be written is a failure.
  auto full = test_support::RunProgram({"/bin/sh", "-c", "exec \"$0\" --help > /dev/full", program},
                                       test_support::CurrentEnvironment());
  EXPECT_EQ(full.exitCode, 1);
}

}  // namespace

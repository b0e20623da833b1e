// test_support.h: what every test suite of the tree needs and should not write again:
// a temporary directory of its own, whole-file reads and writes, and running a built
// program as a child process with exactly the arguments and environment a case gives.
//
// Decisions:
// - A TempDir that cannot be made fails the test (ADD_FAILURE) and reports ok() false;
//   asking such a directory for a path aborts, so that no test ever writes beside a
//   directory that is not its own (an empty path would put files into "/").
// - ReadFile gives an empty string for a file that cannot be opened: tests compare
//   "nothing there" and "empty" alike when they snapshot a directory. WriteFile fails
//   the test when the bytes do not all reach the file.
// - RunProgram starts the program by its path (no PATH search), with standard input on
//   /dev/null so that a child never waits on the terminal or on the test's own input.
//   Standard output and error are read together as they come, so that a child that
//   fills one pipe while the test waits on the other cannot hang the pair.
// - A child still running at its deadline is killed (SIGKILL) and reaped; the test
//   fails naming the program, and the result says timedOut. A child killed by a
//   signal reports 128 + the signal number, as a shell does; -1 means never started.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// A fresh directory under the system's temporary directory, removed with everything
// in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const;
  // The path of `name` inside the directory ("a/b" for deeper ones).
  std::string operator/(const std::string& name) const;

 private:
  std::string path_;
};

// The whole file as bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// How often `part` stands in `text` (occurrences may overlap).
size_t Count(const std::string& text, const std::string& part);

// The text without its lines that start with `prefix` (the launcher's line after every
// cycle, "launcher: cycle at ", for tests about its other lines).
std::string WithoutLines(const std::string& text, const std::string& prefix);
inline constexpr const char* kCycleLinePrefix = "launcher: cycle at ";

// Replaces the file with exactly `bytes`; false (and a test failure) when that fails.
bool WriteFile(const std::string& path, std::string_view bytes);

// "NAME=value" entries, as a child's environment is given.
using Environment = std::vector<std::string>;

// Variables to set (a value) or remove (nullopt).
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// The test's own environment with `changes` applied.
Environment CurrentEnvironment(const EnvironmentChanges& changes = {});

// The sanitizer runtimes' settings of the test's own environment (ASAN_OPTIONS, ...),
// to add to an environment given in full so that an instrumented child behaves as
// the test program does.
Environment SanitizerEnvironment();

struct ProgramResult {
  int exitCode = -1;  // exit status; 128 + signal when killed by one; -1 when not started
  bool timedOut = false;
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

inline constexpr std::chrono::milliseconds kProgramDeadline{60000};

// Runs argv[0] with argv and exactly `environment`, until it ends and both of its
// output pipes are closed, or until the deadline.
ProgramResult RunProgram(const std::vector<std::string>& argv, const Environment& environment,
                         std::chrono::milliseconds deadline = kProgramDeadline);

}  // namespace test_support

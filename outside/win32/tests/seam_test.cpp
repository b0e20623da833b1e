// The platform seam's check (cmake/check_platform_seam.sh) on small source trees: each
// kind of breach is named by file and line with exit 1, what is exempt passes.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using test_support::TempDir;

const std::string kScript = std::string(DIST_SOURCE_DIR) + "/cmake/check_platform_seam.sh";

void Put(const TempDir& root, const std::string& relative, const std::string& content) {
  std::string path = root / relative;
  for (size_t slash = path.find('/', root.path().size() + 1); slash != std::string::npos;
       slash = path.find('/', slash + 1))
    mkdir(path.substr(0, slash).c_str(), 0700);
  ASSERT_TRUE(test_support::WriteFile(path, content));
}

// A tree that keeps to the seam, with the files the rule exempts.
void CleanTree(const TempDir& root) {
  Put(root, "launcher/shell/shell.cpp", "// shell\n#include <cstdio>\n#include \"win32.h\"\n#include \"recfile.h\"\n");
  Put(root, "launcher/shell/shell_linux.cpp", "#include <unistd.h>\n#include \"win32_linux.h\"\n");
  Put(root, "launcher/shell/tests/shell_test.cpp", "#include <sys/wait.h>\n#include \"win32_linux.h\"\n");
  Put(root, "launcher/cache/fake/fake_cache.cpp", "#include <fcntl.h>\n");
  Put(root, "bridge/telvarolog.cpp",
      "#include \"win32.h\"\n#include \"win32_export.h\"\n// #include <dlfcn.h>\n#include \"myunistd.h\"\n");
  Put(root, "bridge/README.md", "#include <unistd.h>\n");  // not source
}

test_support::ProgramResult Check(const TempDir& root) {
  return test_support::RunProgram({"/bin/bash", kScript, root.path()}, test_support::CurrentEnvironment());
}

TEST(PlatformSeam, ATreeThatKeepsToItPasses) {
  TempDir root;
  CleanTree(root);
  auto result = Check(root);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("2 files under launcher/ and bridge/ keep to the platform seam"), std::string::npos)
      << result.out;
}

TEST(PlatformSeam, EachBreachIsNamedByFileAndLine) {
  struct Case {
    std::string file;
    std::string content;
    std::string named;  // what the report must say
  };
  const Case cases[] = {
      {"launcher/dispatch/dispatch.cpp", "#include \"win32.h\"\n\n#include <unistd.h>\n",
       "launcher/dispatch/dispatch.cpp:3: includes <unistd.h>"},
      {"launcher/cache/cache.cpp", "  #  include <sys/stat.h>\n", "launcher/cache/cache.cpp:1: includes <sys/stat.h>"},
      {"launcher/shell/shell.h", "#include \"win32_linux.h\"\n", "launcher/shell/shell.h:1: includes <win32_linux.h>"},
      {"launcher/shell/window.cpp", "#include \"../../outside/win32/win32_linux.h\"\n",
       "launcher/shell/window.cpp:1: includes <../../outside/win32/win32_linux.h>"},
      {"launcher/shell/signals.cpp", "#include <csignal>\n", "launcher/shell/signals.cpp:1: includes <csignal>"},
      {"bridge/loader.h", "#include <dlfcn.h>", "bridge/loader.h:1: includes <dlfcn.h>"},  // no final newline
      {"launcher/state/state_linux.h", "#include <pthread.h>\n",  // only *_linux.cpp files are exempt
       "launcher/state/state_linux.h:1: includes <pthread.h>"},
      {"launcher/shell/notify.cpp", "#include <systemd/sd-daemon.h>\n",
       "launcher/shell/notify.cpp:1: includes <systemd/sd-daemon.h>"},
      // The Windows side keeps to the rule like a portable file.
      {"launcher/shell/shell_win32.cpp", "#include \"win32.h\"\n#include <unistd.h>\n",
       "launcher/shell/shell_win32.cpp:2: includes <unistd.h>"},
      {"bridge/wintest/check.cpp", "#include <dlfcn.h>\n", "bridge/wintest/check.cpp:1: includes <dlfcn.h>"},
  };
  for (const Case& c : cases) {
    TempDir root;
    CleanTree(root);
    Put(root, c.file, c.content);
    auto result = Check(root);
    EXPECT_EQ(result.exitCode, 1) << c.file;
    EXPECT_NE(result.out.find(c.named), std::string::npos) << c.file << ": " << result.out;
    EXPECT_NE(result.err.find("1 include(s) break the platform seam"), std::string::npos) << result.err;
  }
}

// A library of outside/ is held to the rule once it has a Windows side; until then its
// portable files may still reach POSIX, and the subset's own implementation always may.
TEST(PlatformSeam, AnOutsideLibraryWithAWindowsSideIsHeldToIt) {
  TempDir root;
  CleanTree(root);
  Put(root, "outside/util/unc.cpp", "#include <unistd.h>\n");
  Put(root, "outside/win32/win32_process.cpp", "#include <spawn.h>\n");
  Put(root, "outside/base/path.cpp", "#include \"base.h\"\n");
  Put(root, "outside/base/files_linux.cpp", "#include <sys/stat.h>\n");
  auto before = Check(root);
  EXPECT_EQ(before.exitCode, 0) << before.out << before.err;
  EXPECT_NE(before.out.find("2 files under launcher/ and bridge/ keep"), std::string::npos) << before.out;

  Put(root, "outside/base/files_win32.cpp", "#include \"win32.h\"\n");
  auto clean = Check(root);
  EXPECT_EQ(clean.exitCode, 0) << clean.out << clean.err;
  EXPECT_NE(clean.out.find("4 files under launcher/, bridge/ and outside/base/ keep"), std::string::npos)
      << clean.out;

  Put(root, "outside/base/dirfind.cpp", "#include <dirent.h>\n");
  auto broken = Check(root);
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_NE(broken.out.find("outside/base/dirfind.cpp:1: includes <dirent.h>"), std::string::npos) << broken.out;
}

TEST(PlatformSeam, ARootThatIsNoSourceTreeIsRefused) {
  TempDir root;
  auto result = Check(root);
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_NE(result.err.find("neither launcher/ nor bridge/"), std::string::npos) << result.err;
}

}  // namespace

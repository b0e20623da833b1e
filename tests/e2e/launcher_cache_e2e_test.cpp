// launcher_cache_e2e_test.cpp: the built launcher, run as the service's user (uid 65534
// when the tests run as root, through setpriv), on a primary cache file that an
// operator's command run as root left owned by root with mode 0600: the cycle shows the
// message for a primary that does not open and starts no agent, the launcher says once
// what stands in its way, and the file with its items is left exactly as it was - not
// kept aside, not replaced by an empty one.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

namespace fs = std::filesystem;
using LauncherCacheE2E = e2e::E2ETest;

constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr uid_t kServiceUser = 65534;

using test_support::Count;

TEST_F(LauncherCacheE2E, APrimaryLeftOwnedByRootIsLeftAsItIsAndToldOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to leave a file owned by root";
  if (::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "needs " << kSetpriv;
  SetSetting("Agents", "TERMINATE", "1");
  AddSite("ALPHA");
  const uint32_t job = AddJob("ALPHA", e2e::JobCommand("--rc 0"));
  const std::string before = JobState(job);
  ASSERT_TRUE(e2e::WriteSecondary(LocalDir(), "DISTDATA.DAT",
                                  {e2e::MakeItem("DEFAULT", 1, 1), e2e::MakeItem("DEFAULT", 2, 2)}));
  // The whole environment is the service user's, but for the primary.
  ::chmod(dir_.path().c_str(), 0755);
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    ASSERT_EQ(::chown(entry.path().c_str(), kServiceUser, kServiceUser), 0) << entry.path();
  }
  ASSERT_EQ(::chown(dir_.path().c_str(), kServiceUser, kServiceUser), 0);
  ASSERT_EQ(::chown(PrimaryPath().c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(PrimaryPath().c_str(), 0600), 0);
  const std::string original = test_support::ReadFile(PrimaryPath());

  const test_support::ProgramResult run = test_support::RunProgram(
      {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", e2e::kLauncher},
      LauncherEnvironment(dir_ / "rt"));
  ASSERT_FALSE(run.timedOut);
  // A one-shot run whose cycle failed on message 1009: a later try may succeed.
  EXPECT_EQ(run.exitCode, 75) << run.err;
  EXPECT_EQ(Count(run.err, "Unable to open the primary cache file."), 1u) << run.err;
  EXPECT_EQ(Count(run.err, "launcher: DISTDATA.DAT: permission denied (owner root, mode 0600); "
                           "the cache is left as it is\n"),
            1u)
      << run.err;
  EXPECT_EQ(test_support::ReadFile(PrimaryPath()), original);
  struct stat st{};
  ASSERT_EQ(::stat(PrimaryPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(e2e::CacheFileNames(LocalDir()), std::vector<std::string>{"DISTDATA.DAT"});
  for (const auto& entry : fs::directory_iterator(LocalDir()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("KEPT-")) << entry.path();
  EXPECT_EQ(JobState(job), before) << "no agent was started in that cycle";
}

}  // namespace

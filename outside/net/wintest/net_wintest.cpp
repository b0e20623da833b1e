// net_wintest: the network library on Windows, run under Wine by the Windows build's
// checks: the local date and time (localtime_s) against the platform's own clock, and
// the directory test of NetAttach. Prints each failed check; exits 0 when all hold.
#include <string>

#include "net.h"
#include "win32.h"
#include "wintest_support.h"

namespace {

using wintest::Check;
using wintest::CheckEqual;

void TestDateTime() {
  // Read between two readings of the platform's local time; taken again when a minute
  // turned meanwhile, so that the readings can be compared to the minute.
  for (int attempt = 0; attempt < 3; ++attempt) {
    SYSTEMTIME before, after;
    uint8_t out[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    GetLocalTime(&before);
    const uint16_t status = NetGetDateTime(0, out);
    GetLocalTime(&after);
    if (before.wMinute != after.wMinute) continue;
    CheckEqual(status, NET_OK, "NetGetDateTime");
    CheckEqual(out[0], before.wYear - 1900, "the year byte counts from 1900");
    CheckEqual(out[1], before.wMonth, "month");
    CheckEqual(out[2], before.wDay, "day");
    CheckEqual(out[3], before.wHour, "hour (local time)");
    CheckEqual(out[4], before.wMinute, "minute");
    Check(out[5] >= before.wSecond && out[5] <= after.wSecond, "second", out[5], before.wSecond);
    uint8_t untouched[6] = {1, 2, 3, 4, 5, 6};
    CheckEqual(NetGetDateTime(1, untouched), NET_FAILED, "another server is refused");
    CheckEqual(untouched[0], 1, "a refused call leaves the bytes");
    return;
  }
  Check(false, "the clock kept turning the minute");
}

void TestAttach(const std::string& dir) {
  const std::string file = dir + "\\FILE";
  HANDLE handle = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  CloseHandle(handle);
  CheckEqual(NetAttach(0, 0, 0, dir.c_str()), NET_NOT_STARTED, "attach before the start-up");
  CheckEqual(NetStartup(1), NET_OK, "start-up");
  CheckEqual(NetAttach(0, 0, 0, dir.c_str()), NET_OK, "attach a directory");
  CheckEqual(NetAttach(0, 0, 0, file.c_str()), NET_NO_DIRECTORY, "a file is no directory");
  CheckEqual(NetAttach(0, 0, 0, (dir + "\\MISSING").c_str()), NET_NO_DIRECTORY, "a missing directory");
  CheckEqual(NetAttachmentCount(), 1, "one attachment counted");
  CheckEqual(NetCleanup(0), NET_OK, "clean-up");
  CheckEqual(NetAttachmentCount(), 0, "the last clean-up drops the attachments");
}

}  // namespace

int main() {
  const std::string dir = wintest::MakeScratchFolder("net_wintest");
  TestDateTime();
  TestAttach(dir);
  wintest::RemoveTree(dir);
  return wintest::Verdict("net_wintest");
}

// call_log.h: one process-wide log of calls, in the order they were made, that the
// recording fakes of the outside libraries and of the launcher's subsystems write into,
// so that a test can check the order of calls across several of them ("ConfClose(1)"
// before "NetCleanup(0)" before "Shell_NotifyIconA(2)").
//
// An entry is the operation's name and its arguments as the fake chooses to show them:
// "PrimaryCache::Open(7)". Tests clear the log in their set-up.
#pragma once

#include <string>
#include <vector>

namespace test_support {

std::vector<std::string>& CallLog();
void LogCall(std::string entry);
void ClearCallLog();
// The entries that begin with `prefix`, in order.
std::vector<std::string> CallsStartingWith(const std::string& prefix);

}  // namespace test_support

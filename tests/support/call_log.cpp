// call_log.cpp: the process-wide call log of the recording fakes.
#include "call_log.h"

#include <utility>

namespace test_support {

std::vector<std::string>& CallLog() {
  static std::vector<std::string> log;
  return log;
}

void LogCall(std::string entry) { CallLog().push_back(std::move(entry)); }

void ClearCallLog() { CallLog().clear(); }

std::vector<std::string> CallsStartingWith(const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& entry : CallLog()) {
    if (entry.compare(0, prefix.size(), prefix) == 0) out.push_back(entry);
  }
  return out;
}

}  // namespace test_support

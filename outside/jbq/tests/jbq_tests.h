// jbq_tests.h: what several test files of the queue library share — running jbq_probe as
// a user whom permission bits bind, and reading the status it printed.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace jbq_tests {

// The status that jbq_probe printed, or -1 when it printed none.
inline int ProbeStatus(const test_support::ProgramResult& r) {
  const size_t at = r.out.find("status=");
  return at == std::string::npos ? -1 : std::stoi(r.out.substr(at + 7));
}

// The command that runs a program as a user whom permission bits bind: ourselves when we
// are not root, nobody (through setpriv) when we are. Empty, with the reason, when
// neither is possible.
inline std::vector<std::string> UnprivilegedRunner(std::string* whyNot) {
  if (::geteuid() != 0) return {};
  for (const char* setpriv : {"/usr/bin/setpriv", "/bin/setpriv"})
    if (::access(setpriv, X_OK) == 0)
      return {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
  *whyNot = "running as root without setpriv: no unprivileged user to run the case as";
  return {};
}

}  // namespace jbq_tests

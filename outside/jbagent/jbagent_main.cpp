// jbagent_main.cpp: the entry point of JBAGENT32.EXE, a console program (see jbagent.h).
// `--version` and `--help`, alone, answer and exit; everything else is the agent's.
#include <cstdio>
#include <cstring>

#include "jbagent.h"
#include "jbagent_platform.h"

int main(int argc, char** argv) {
  jbagent::PrepareAgentProcess();
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("JBAGENT32.EXE %s\n", DIST_VERSION);
    return 0;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf(
        "usage: JBAGENT32.EXE /SERVERAGENT /SERVERNAME:\"name\" /TERMINATE\n\n"
        "The server agent: runs the pending jobs of one server from the distribution\n"
        "database that the settings name (as the launcher finds it), records their state,\n"
        "return code and log, and publishes one secondary cache file DISTDATA.<pid>-<token>\n"
        "in the local data directory. Exit codes: 0 it ran, 1 the database or the local\n"
        "data directory could not be reached, 2 bad arguments.\n");
    return 0;
  }
  return RunServerAgent(argc, argv);
}

// distctl: the operator's command-line tool. Each group of subcommands lives in a file
// of its own (cmd_*.cpp) and hands main its table; main only dispatches and prints help.
#pragma once

#include <cstddef>
#include <span>

struct ToolCommand {
  const char* name;   // the subcommand, e.g. "dump"
  const char* args;   // one-line argument synopsis, e.g. "<file>"
  const char* help;   // one-line description
  int (*run)(int argc, char** argv);  // argv[0] is the subcommand; returns the exit code
};

// Tables of the groups; a group's file defines its function.
std::span<const ToolCommand> RecfileCommands();  // cmd_recfile.cpp
std::span<const ToolCommand> EnvCommands();      // cmd_env.cpp

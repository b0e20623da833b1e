// launcher_linux.cpp: the launcher program's usage, registered with the Linux entry of
// the Win32 layer, which answers --help and --version and refuses every other
// argument; the launcher itself reads no command line, only its settings.
#include "win32_linux.h"

namespace {

constexpr char kUsage[] =
    "usage: launcher [--help | --version]\n"
    "\n"
    "Starts one server agent (JBAGENT32.EXE, beside the launcher) per site of its site\n"
    "key, once at start and then once per poll period, and keeps the job cache\n"
    "DISTDATA.DAT in its local data directory pruned and merged. It runs in the\n"
    "foreground; SIGTERM or Ctrl-C is an orderly stop (the running cycle and its agents\n"
    "finish, then a last cache pass). Messages are lines on standard error. The exit\n"
    "code is 0 on every path.\n"
    "\n"
    "Settings come from the configuration library, first usable value wins:\n"
    "  1. the environment (TELVARO_AGENTS_WPOLLDELAY, TELVARO_DIRECTORIES_DATABASEDIR, ...)\n"
    "  2. $TELVARO_USER_SETTINGS (default ~/.config/telvaro/TELVARO.INI)\n"
    "  3. $TELVARO_MACHINE_SETTINGS (default /etc/telvaro/HKLM.INI)\n"
    "  4. $TELVARO_SETTINGS (default /etc/telvaro/TELVARO.INI)\n"
    "\n"
    "One launcher runs per user and runtime directory (W32_RUNTIME_DIR) and one per local\n"
    "data directory; a second one says it is already running and exits.\n";

struct RegisterLauncherUsage {
  RegisterLauncherUsage() { W32_RegisterUsage("launcher", kUsage); }
};

const RegisterLauncherUsage registerLauncherUsage;

}  // namespace

// launcher_linux.cpp: the launcher program's usage, registered with the Linux entry of
// the Win32 layer, which answers --help and --version and refuses every other
// argument; the launcher itself reads no command line, only its settings.
#include <signal.h>

#include "shell.h"
#include "win32_linux.h"

namespace {

constexpr char kUsage[] =
    "usage: launcher [--help | --version]\n"
    "\n"
    "Starts one server agent (JBAGENT32.EXE, beside the launcher) per site of its site\n"
    "key, once at start and then once per poll period, and keeps the job cache\n"
    "DISTDATA.DAT in its local data directory pruned and merged. It runs in the\n"
    "foreground. Messages are lines on standard error (with their priority, \"<3>\", when\n"
    "standard error is the journal).\n"
    "\n"
    "Signals:\n"
    "  SIGTERM, SIGINT (Ctrl-C), SIGHUP  orderly stop: the running cycle and its agents\n"
    "                                   finish, then a last cache pass\n"
    "  SIGUSR1                          a cycle now (dropped, with a line, during a cycle);\n"
    "                                   the poll countdown goes on as it stands\n"
    "  SIGUSR2, SIGALRM                 ignored\n"
    "\n"
    "Exit codes:\n"
    "  0   the run ended in order; also a second launcher, which names the running one,\n"
    "      and a run whose jobs or agents failed (their outcome is in the queue)\n"
    "  70  the launcher could not make what it needs (message 1007, no window)\n"
    "  75  a one-shot run (TERMINATE=1) whose cycle failed (messages 1005, 1008, 1009)\n"
    "  78  the configuration refused the start (message 1004)\n"
    "\n"
    "Settings come from the configuration library, first usable value wins:\n"
    "  1. the environment (TELVARO_AGENTS_WPOLLDELAY, TELVARO_DIRECTORIES_DATABASEDIR, ...)\n"
    "  2. $TELVARO_USER_SETTINGS (default ~/.config/telvaro/TELVARO.INI)\n"
    "  3. $TELVARO_MACHINE_SETTINGS (default /etc/telvaro/HKLM.INI)\n"
    "  4. $TELVARO_SETTINGS (default /etc/telvaro/TELVARO.INI)\n"
    "\n"
    "One launcher runs per user and runtime directory (W32_RUNTIME_DIR) and one per local\n"
    "data directory; a second one says it is already running and exits.\n";

// The signals of a long-running program: SIGUSR1 asks for a cycle now; SIGUSR2 and
// SIGALRM, which no one sends this program on purpose, are ignored instead of ending it
// without its final pass. (SIGTERM, SIGINT and SIGHUP are close requests through the
// Win32 layer; SIGQUIT keeps its default, a core dump for debugging.) Job programs get
// the default handling of every one of them back.
struct RegisterLauncherUsage {
  RegisterLauncherUsage() {
    W32_RegisterUsage("launcher", kUsage);
    W32_SetSignalMessage(SIGUSR1, WM_LAUNCHER_CYCLE_NOW);
    signal(SIGUSR2, SIG_IGN);
    signal(SIGALRM, SIG_IGN);
  }
};

const RegisterLauncherUsage registerLauncherUsage;

}  // namespace

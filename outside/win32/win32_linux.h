// win32_linux.h: what only the Linux implementation of the Win32 subset has: operator
// hooks that let tests play the person at the screen, the registration of a program's
// resources and usage, and the layer's own settings. Nothing here exists on the real
// platform; code that must also build for Windows keeps calls to it in *_linux.cpp
// files. (The export macro and the search path separator, which every platform needs,
// are in win32_export.h.)
//
// How the Linux implementation of win32.h differs from the platform, and why:
//
// Windows and messages
// - Classes are process-wide (the instance handle is not part of a class's identity);
//   class names compare without regard to ASCII case.
// - Nothing is drawn: no WM_PAINT, UpdateWindow only checks the handle. ShowWindow
//   sends WM_SHOWWINDOW when the visibility changes and, when a minimized window is to
//   be restored, WM_QUERYOPEN first (0 keeps it minimized).
// - GetWindowTextA reads the title directly instead of sending WM_GETTEXT.
//   DefWindowProcA answers WM_NCCREATE with TRUE and handles WM_SETTEXT / WM_GETTEXT.
// - SendMessageA and DispatchMessageA only reach windows of the calling thread (there
//   is no cross-thread marshalling); PostMessageA works from any thread.
// - WM_QUIT is returned whatever the window and range filters are, so that a nested
//   filtered loop also ends. Messages still posted to a destroyed window are dropped.
// - DestroyWindow works on windows of the calling thread only; called again for a
//   window being destroyed it returns TRUE and sends nothing more.
// - Timers run at most every 10 ms; SetTimer on a window with identifier 0 returns 1.
//   A timer keeps its pace: each tick is due one period after the previous one was due
//   (not after it was taken), and periods the thread missed are skipped, never made up
//   in a burst. The test-only W32_TEST_TIMER_DIVISOR (below) divides every period.
// - FindWindowA also returns windows of other processes of the user. Such a foreign
//   HWND may be compared and passed to IsWindow and GetWindowTextA; every other call
//   fails on it with ERROR_INVALID_WINDOW_HANDLE (no messages cross processes). An
//   atom as class name finds windows of this process only.
// - A window destroyed while its process runs on is gone for other processes at once.
// - GetWindowThreadProcessId gives the owner's process id also for a window of another
//   process; as the thread id it returns the process id too (threads of another process
//   are not known).
// - SIGTERM, SIGINT and SIGHUP: from the first top-level window on, each of them posts
//   WM_CLOSE to every top-level window of the process (the handler only writes to an
//   eventfd; the thread that wakes in GetMessageA/PeekMessageA does the posting). A
//   closing terminal (SIGHUP) is thus an orderly close too. W32_SetSignalMessage turns
//   another signal into a message of the program's own.
//
// Single instance (FindWindowA and CreateMutexA)
// - Each live top-level window is a file "wnd-<pid>-<serial>-<nonce>" in the runtime
//   directory (class and title inside), flock'ed by its owner; a file that can be
//   locked belongs to a dead process and is removed by the scanner that finds it. A new
//   title is written over the old one in place (the class line never changes), so that
//   another process finds the window at every moment while its title changes.
// - A named mutex is the file "mtx-<name>": its creator holds an exclusive flock on it
//   for the handle's life, so a later CreateMutexA of the name, in any process of the
//   user, gets a handle and ERROR_ALREADY_EXISTS until the holder closes it or ends.
//   bInitialOwner does not matter for a named mutex. Unlike the platform, once the
//   holder is gone the next creator is first again even if other handles to the name
//   are still open. The files are never removed (removing one would let two processes
//   lock two files of one name).
// - Test-then-create is racy; a single-instance program takes the mutex first and then
//   asks FindWindowA: of two programs started together exactly one gets the mutex.
//
// Processes
// - A POSIX exit status has 8 bits: a child's exit(259) reads as 3. An end by a signal
//   reads as 128 + the signal, except the SIGKILL of TerminateProcess, which reads as
//   the code given to it (259 included; WaitForSingleObject still tells it has ended).
// - The command line is split on spaces and tabs only, as the platform's runtime does;
//   its first word (the program) by the same rules as the others (the runtime reads it
//   more simply: up to the closing quote, backslashes literal), which differs only for
//   a quoted program path with a backslash before its closing quote.
// - The program of a command line is searched beside the calling program, then along
//   PATH (never the current directory, no system directories, no ".exe" added, names
//   are case-sensitive). Of the STARTUPINFOA only STARTF_USESTDHANDLES and its three
//   handles are used; the creation flags are not. Only descriptors 0, 1 and 2 reach the
//   child: bInheritHandles passes no other inheritable handle (a Linux child would not
//   know its descriptor numbers). Where the platform would start a child whose
//   standard handles do not work (STARTF_USESTDHANDLES with bInheritHandles FALSE, or
//   a handle that is not inheritable), the call fails with ERROR_INVALID_PARAMETER.
//   The child starts with an empty signal mask and the default handling of SIGTERM,
//   SIGINT, SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2 and SIGALRM, whatever the caller ignores
//   or handles: a job program's shell pipeline ("yes | head -1") ends as it does
//   anywhere else.
// - Each child leads a process group of its own, so that a terminal's Ctrl-C (SIGINT
//   to the terminal's foreground process group) reaches the program alone, as its
//   close request, and not the children it waits for. A child that reads the terminal
//   from its background group is stopped by SIGTTIN; this system's programs do not.
// - hThread is a second handle to the process (it waits as the process does and
//   answers none of the process calls); dwThreadId is the process id. Each of the two
//   handles keeps the process waitable until it is itself closed. When the last one is
//   closed while the child runs, a thread waits for the child, so that no zombie is
//   left behind.
//
// Environment and modules
// - Names that differ only in letter case are one variable for every call of the
//   layer: GetEnvironmentVariableA, SetEnvironmentVariableA, the program search of
//   CreateProcessA, the library search of LoadLibraryA, the layer's own settings, and
//   the environment given to a child (inherited or passed as a block). A process may
//   inherit several spellings (env PATH=/a path=/b): the one that wins is the spelling
//   whose first differing letter is a capital, whatever their order, so an all-capitals
//   spelling beats every other ("PATH" beats "Path", "Path" beats "path"); a child is
//   given the winning spelling only. SetEnvironmentVariableA removes every other
//   spelling and keeps the winner's (a new variable takes the caller's spelling), so
//   that POSIX programs, which look names up by exact case, see the value set; the
//   search path is always written as PATH, whatever the caller's spelling.
// - LoadLibraryA with a bare name: the program's directory, then PATH (empty entries are
//   skipped); file names are case-sensitive. GetModuleHandleA(name) knows the libraries
//   loaded by LoadLibraryA. GetProcAddress by ordinal is not supported.
//   GetModuleFileNameA with nSize 0 returns 0 and ERROR_INSUFFICIENT_BUFFER.
//
// Strings and code pages
// - lstrcmpA compares bytes (-1, 0, 1), not linguistically. lstrcmpiA and _mbsicmp fold
//   ASCII letters; under 1252 (and 28591) also its Latin letters; under 65001 Latin-1,
//   Latin Extended-A, Greek and Cyrillic; double-byte characters of 932/936/949/950 are
//   compared as units. The order is that of the folded character values.
// - OemToCharA/CharToOemA never write more than the source's length and a terminator:
//   a conversion that would grow is cut on a character boundary and returns FALSE. A
//   character the target lacks becomes '?' (no best-fit mapping); with no converter
//   for a code page the text is copied unchanged and the call returns FALSE.
// - LoadStringA with cchBufferMax 0 (the platform's read-only pointer form, which only
//   LoadStringW has) is refused: 0, ERROR_INVALID_PARAMETER, nothing written. A cut
//   string keeps whole characters of the ANSI code page.
//
// Files
// - CreateFileA opens files only (a directory is ERROR_ACCESS_DENIED); the share mode,
//   the flags and attributes and the template are not used: nothing keeps other
//   processes out of an open file. Only synchronous calls: ReadFile and WriteFile
//   refuse an OVERLAPPED with ERROR_INVALID_PARAMETER. A ReadFile reads the whole count
//   unless the file ends first; a WriteFile writes it all or fails.
// - FILE_ATTRIBUTE_READONLY means that the owner's write permission is missing; other
//   attributes (hidden, system, archive) are never reported.
// - MoveFileExA with MOVEFILE_WRITE_THROUGH syncs the file (fsync) before the rename and
//   the directories of both names after it. Without MOVEFILE_REPLACE_EXISTING an
//   existing name is never replaced (atomically, RENAME_NOREPLACE). A missing new name
//   (a deletion at the next start) and MOVEFILE_DELAY_UNTIL_REBOOT / CREATE_HARDLINK /
//   FAIL_IF_NOT_TRACKABLE are refused with ERROR_INVALID_PARAMETER. Across file systems
//   a file moves only with MOVEFILE_COPY_ALLOWED (copied as CopyFileA does, then the
//   original removed), else ERROR_NOT_SAME_DEVICE.
// - CopyFileA writes a new file beside the destination (".<name>.w32copy-XXXXXX"),
//   syncs it and renames it into place, then syncs the directory: the destination is
//   the old file or the whole copy, never a part (on the platform a failed copy may
//   leave a part). The copy takes the source's permission bits. Copying a file onto
//   itself is refused with ERROR_SHARING_VIOLATION, so that it is not emptied.
// - Errors of the kernel map to the platform's codes: a missing directory on the way is
//   ERROR_PATH_NOT_FOUND, a full disk ERROR_DISK_FULL, a file beyond the process's
//   file size limit ERROR_FILE_TOO_LARGE (SIGXFSZ must be ignored for the call to
//   return at all).
//
// Program entry (win32_main)
// - SIGPIPE is ignored before WinMain runs (the platform has no such signal): a write
//   to a pipe or socket whose reader is gone fails with EPIPE (ERROR_NO_DATA from
//   WriteFile) instead of killing the program. This system's console programs
//   (JBAGENT32.EXE, distctl) ignore it in their main() too. A program of its own main
//   that writes to pipes must do the same, or a closed pipe ends it.
// - A program that registers its usage (W32_RegisterUsage, below) answers --help and
//   --version and refuses other arguments before WinMain, so that its own code reads no
//   command line; on the platform such a program would get them in lpCmdLine.
//
// Shell
// - Shell_NotifyIconA without a hook keeps as much of the tip as the record's size
//   says the shell reads: 63 characters for the first form (NOTIFYICONDATAA_V1_SIZE),
//   and for the whole record 127; a size below the first form's is refused.
// - MessageBoxA without a hook: a null caption reads "Error". TrackPopupMenu ignores a
//   pick of an item that is missing or grayed. LoadIconA knows IDI_APPLICATION and the
//   registered icons; LoadCursorA only IDC_ARROW. The cursor position is the layer's.
#pragma once

#include "win32.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------------
// Resources. A program registers its string table and icons once, before the first
// LoadStringA / LoadIconA (a static initializer of its resources does this). A null
// module stands for the program itself.

typedef struct W32StringResource {
  UINT id;
  const char* text;
} W32StringResource;

void W32_RegisterStrings(HINSTANCE module, const W32StringResource* table, size_t count);
void W32_RegisterIcon(HINSTANCE module, UINT id);

// ---------------------------------------------------------------------------------
// Operator hooks. Each hook runs on the thread that made the call, while the box or
// menu "is shown"; it may pump messages (as a real modal loop does). Passing a null
// hook restores the default behaviour.

// MessageBoxA: the hook decides when the box closes and what it returns (IDOK, ...).
// Without a hook the box is one line "caption: text" on standard error and IDOK.
typedef int (*W32MessageBoxHook)(void* context, HWND owner, LPCSTR text, LPCSTR caption, UINT type);
void W32_SetMessageBoxHook(W32MessageBoxHook hook, void* context);

// TrackPopupMenu: the hook sees the menu (inspect it with GetMenuItemCount,
// GetMenuItemID, GetMenuStringA) and returns the command identifier the operator
// picks, or 0 for none. A picked command reaches the owner window as WM_COMMAND
// (or is returned, with TPM_RETURNCMD). Without a hook nothing is picked.
typedef UINT (*W32TrackPopupMenuHook)(void* context, HMENU menu, UINT flags, int x, int y, HWND owner);
void W32_SetTrackPopupMenuHook(W32TrackPopupMenuHook hook, void* context);

// Shell_NotifyIconA: the hook sees every call and decides its result. Without a hook
// the call succeeds and the layer keeps the set of shown icons (queried below).
typedef BOOL (*W32NotifyIconHook)(void* context, DWORD message, const NOTIFYICONDATAA* data);
void W32_SetNotifyIconHook(W32NotifyIconHook hook, void* context);

// Icons currently in the notification area of this process (added and not deleted).
// Copies up to `capacity` records into `out` and returns how many are shown.
size_t W32_GetShownNotifyIcons(NOTIFYICONDATAA* out, size_t capacity);

// ---------------------------------------------------------------------------------
// Processes. GetExitCodeProcess answers 128 + n for a child that signal n ended, so
// exit(143) and a kill by SIGTERM read alike; this query tells them apart.

// TRUE once the process has ended: *signalNumber is the signal that ended it (SIGKILL
// for TerminateProcess), 0 when it exited by itself, whatever its code. FALSE with
// ERROR_INVALID_PARAMETER while it runs, ERROR_INVALID_HANDLE for a handle that is no
// process's (a thread handle included).
BOOL W32_GetProcessEndSignal(HANDLE hProcess, int* signalNumber);

// The descriptor behind a file or pipe handle (CreateFileA, CreatePipe, GetStdHandle),
// for waiting on several with poll(): a program that reads a child's output and error
// while it watches the child's end. -1 with ERROR_INVALID_HANDLE for any other handle.
// The descriptor stays the handle's: it is closed by CloseHandle, never by the caller.
int W32_GetHandleDescriptor(HANDLE hFile);

// ---------------------------------------------------------------------------------
// The command line of a program whose main() comes from win32_main.

// A program that answers --help and --version registers its name and usage once,
// before main() (a static initializer of its *_linux.cpp does this). Then main()
// answers without calling WinMain: "--help" or "-h" alone prints usageText to standard
// output and exits 0; "--version" alone prints "<programName> <version>" (the
// project's version) and exits 0; any other command line prints one line to standard
// error (the refused argument, then the usage's first line, which is therefore its
// synopsis) and exits 2. Without arguments WinMain runs as usual (its command line is
// empty). Without a registration every argument is passed on to WinMain. Both strings
// must live for the whole run (string literals).
void W32_RegisterUsage(const char* programName, const char* usageText);

// ---------------------------------------------------------------------------------
// Layer settings.

// ANSI and OEM code pages of the layer. At first use they are read from the
// environment variables WIN32_ACP and WIN32_OEMCP (numbers, e.g. 1252, 437, 932);
// both default to 65001 (UTF-8), so that no path is ever converted lossily.
void W32_SetCodePages(UINT ansiCodePage, UINT oemCodePage);

// The per-user directory where live windows and named mutexes are registered
// (FindWindowA, CreateMutexA): $W32_RUNTIME_DIR, else $XDG_RUNTIME_DIR/win32, else
// /tmp/win32-<uid>, read at first use. It is created with mode 0700 and refused if it
// is not a directory of the calling user. Returns the path (static storage). Tests
// that create windows set W32_RUNTIME_DIR to a directory of their own, so that
// programs tested side by side do not see each other's windows.
const char* W32_RuntimeDirectory(void);

// ---------------------------------------------------------------------------------
// Signals as messages.

// From now on, signal `signo` posts `message` (wParam: the signal's number, lParam 0)
// to every top-level window of the process, as the close request does with WM_CLOSE:
// the handler only records it, and the thread that wakes in GetMessageA/PeekMessageA
// posts it. Several of one signal before the message is posted are one message. A
// message of 0 gives the signal its default handling back. FALSE (nothing changed) for
// SIGKILL, SIGSTOP, the three close signals, or a number that is no signal.
BOOL W32_SetSignalMessage(int signo, UINT message);

// ---------------------------------------------------------------------------------
// Standard error and the journal.

// Syslog priorities of the lines a program writes on standard error.
#define W32_PRIORITY_ERROR 3
#define W32_PRIORITY_WARNING 4
#define W32_PRIORITY_NOTICE 5
#define W32_PRIORITY_INFO 6

// Writes one line ("\n" added) on standard error in a single write, retried after an
// interruption, so that lines of several threads or processes never interleave. When
// standard error is the journal, the line starts with its priority as "<N>", which the
// journal takes as the line's priority and strips; elsewhere the line is written as it
// is. Standard error is the journal when JOURNAL_STREAM holds "<device>:<inode>" of
// descriptor 2 (the rule systemd documents for services whose output it reads; a
// descriptor inherited by a child that redirected it no longer matches). MessageBoxA
// writes its line through here too, with the priority of its icon: MB_ICONERROR 3,
// MB_ICONWARNING 4, MB_ICONQUESTION or none 5, MB_ICONINFORMATION 6.
void W32_WriteStderrLine(int priority, const char* line);

// True when standard error is the journal (above), asked anew at every call.
int W32_StderrIsJournal(void);

// The period a timer asked for `milliseconds` really gets from SetTimer: never
// below 10 ms, and divided by the test-only divisor below when one is set. Code that measures
// waits in timer periods (the launcher's poll period) asks here, so that a test's
// divisor speeds those up too.
UINT W32_TimerPeriod(UINT milliseconds);

// For tests only: the number of kernel-object handles (processes, threads, files, pipes,
// mutexes) open in the process now, so that a test can tell a component that closes
// every handle it opens from one that leaks them.
size_t W32_TestLiveHandleCount(void);

// For tests only, never for production: W32_TEST_TIMER_DIVISOR=N (a whole number from
// 1 to 1000) divides the period of every SetTimer by N, down to the 10 ms floor, so
// that end-to-end tests see a program's slow timers (a 30 s poll tick) come within
// seconds. Read once, at the first SetTimer; any other value is ignored with one line
// on standard error.

#ifdef __cplusplus
}  // extern "C"
#endif

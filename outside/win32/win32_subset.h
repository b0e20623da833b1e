// win32_subset.h: the subset's own declarations of the Win32 types, constants and
// functions, included by win32.h on Linux. Nothing here may differ from the platform's
// headers in name, value, width, signedness or calling convention: the platform check
// (outside/win32/check) compiles these declarations beside the platform's in the Windows
// build and compares every one.
//
// The declarations come in three kinds, each of which can be asked for on its own,
// because the check reads them twice: once whole in a namespace of its own, to compare
// our types and constants with the platform's, and once only the function prototypes
// and function pointer types, in another namespace where the platform's types are in
// scope, so that each prototype is read with the platform's types and compared with
// the platform's declaration of the same function.
//   W32_SUBSET_TYPES      the scalar and handle types and the records (structs)
//   W32_SUBSET_CONSTANTS  the macros: calling conventions, constants, helper macros
//   W32_SUBSET_FUNCTIONS  the function pointer types and the function prototypes
// By default (win32.h) all three are declared, with C linkage. A reader that defines
// W32_SUBSET_NAMESPACE includes this file inside a namespace of its own, and the
// functions get no C linkage (they would clash with the platform's of the same name).
// No include guard: the check includes it more than once.

#if !defined(W32_SUBSET_TYPES) && !defined(W32_SUBSET_CONSTANTS) && !defined(W32_SUBSET_FUNCTIONS)
#define W32_SUBSET_TYPES 1
#define W32_SUBSET_CONSTANTS 1
#define W32_SUBSET_FUNCTIONS 1
#endif
#ifndef W32_SUBSET_TYPES
#define W32_SUBSET_TYPES 0
#endif
#ifndef W32_SUBSET_CONSTANTS
#define W32_SUBSET_CONSTANTS 0
#endif
#ifndef W32_SUBSET_FUNCTIONS
#define W32_SUBSET_FUNCTIONS 0
#endif

#if defined(__cplusplus) && !defined(W32_SUBSET_NAMESPACE)
extern "C" {
#endif

// ---------------------------------------------------------------------------------
// Calling conventions and basic types. Handles are pointer-sized, as on the platform.

// The platform's functions and callbacks are __stdcall on 32-bit Windows, where the
// check reads these declarations; Linux has one calling convention.
#if W32_SUBSET_CONSTANTS
#if defined(_WIN32)
#define WINAPI __stdcall
#define CALLBACK __stdcall
#define APIENTRY __stdcall
#else
#define WINAPI
#define CALLBACK
#define APIENTRY
#endif
#define CONST const
#endif

#if W32_SUBSET_TYPES
typedef int BOOL;
typedef unsigned char BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef unsigned int UINT;
typedef char CHAR;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef DWORD* LPDWORD;
typedef BYTE* LPBYTE;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t INT_PTR;
typedef uintptr_t DWORD_PTR;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef WORD ATOM;

typedef void* HANDLE;
typedef HANDLE* LPHANDLE;
// A handle type of its own for each kind of object, so that one kind is not passed
// for another.
#define W32_DECLARE_HANDLE(name) \
  struct name##__ {              \
    int unused;                  \
  };                             \
  typedef struct name##__* name
W32_DECLARE_HANDLE(HWND);
W32_DECLARE_HANDLE(HINSTANCE);
W32_DECLARE_HANDLE(HMENU);
W32_DECLARE_HANDLE(HICON);
W32_DECLARE_HANDLE(HBRUSH);
W32_DECLARE_HANDLE(HKEY);
typedef HINSTANCE HMODULE;
typedef HICON HCURSOR;
typedef void* HGDIOBJ;
#endif

#if W32_SUBSET_CONSTANTS
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#define MAX_PATH 260

#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
#define MAKELONG(a, b) ((LONG)(((WORD)(((DWORD_PTR)(a)) & 0xffff)) | ((DWORD)((WORD)(((DWORD_PTR)(b)) & 0xffff))) << 16))
#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCE MAKEINTRESOURCEA
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#endif

#if W32_SUBSET_TYPES
typedef struct tagPOINT {
  LONG x;
  LONG y;
} POINT, *LPPOINT;

typedef struct tagRECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
} RECT, *LPRECT;

typedef const RECT* LPCRECT;
#endif

// ---------------------------------------------------------------------------------
// Errors (kernel32)

#if W32_SUBSET_CONSTANTS
#define ERROR_INVALID_FUNCTION 1
#define ERROR_SUCCESS 0
#define NO_ERROR 0
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_TOO_MANY_OPEN_FILES 4
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_NOT_SAME_DEVICE 17
#define ERROR_GEN_FAILURE 31
#define ERROR_SHARING_VIOLATION 32
#define ERROR_FILE_EXISTS 80
#define ERROR_INVALID_PARAMETER 87
#define ERROR_BROKEN_PIPE 109
#define ERROR_DISK_FULL 112
#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_MOD_NOT_FOUND 126
#define ERROR_PROC_NOT_FOUND 127
#define ERROR_ALREADY_EXISTS 183
#define ERROR_DIR_NOT_EMPTY 145
#define ERROR_ENVVAR_NOT_FOUND 203
#define ERROR_FILENAME_EXCED_RANGE 206
#define ERROR_FILE_TOO_LARGE 223
#define ERROR_NO_DATA 232
#define ERROR_INVALID_WINDOW_HANDLE 1400
#define ERROR_INVALID_MENU_HANDLE 1401
#define ERROR_CANNOT_FIND_WND_CLASS 1407
#define ERROR_CLASS_ALREADY_EXISTS 1410
#define ERROR_CLASS_DOES_NOT_EXIST 1411
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814
#endif

DWORD WINAPI GetLastError(void);
void WINAPI SetLastError(DWORD dwErrCode);

// ---------------------------------------------------------------------------------
// Windows, classes and messages (user32)

typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef void(CALLBACK* TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);

#if W32_SUBSET_TYPES
typedef struct tagWNDCLASSA {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
} WNDCLASSA, *LPWNDCLASSA;

typedef struct tagMSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
} MSG, *LPMSG;

typedef struct tagCREATESTRUCTA {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCSTR lpszName;
  LPCSTR lpszClass;
  DWORD dwExStyle;
} CREATESTRUCTA, *LPCREATESTRUCTA;
#endif

#if W32_SUBSET_CONSTANTS
#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_MOVE 0x0003
#define WM_SIZE 0x0005
#define WM_ACTIVATE 0x0006
#define WM_SETTEXT 0x000C
#define WM_GETTEXT 0x000D
#define WM_PAINT 0x000F
#define WM_CLOSE 0x0010
#define WM_QUERYENDSESSION 0x0011
#define WM_QUIT 0x0012
#define WM_QUERYOPEN 0x0013
#define WM_ENDSESSION 0x0016
#define WM_SHOWWINDOW 0x0018
#define WM_NCCREATE 0x0081
#define WM_NCDESTROY 0x0082
#define WM_COMMAND 0x0111
#define WM_SYSCOMMAND 0x0112
#define WM_TIMER 0x0113
#define WM_MOUSEMOVE 0x0200
#define WM_LBUTTONDOWN 0x0201
#define WM_LBUTTONUP 0x0202
#define WM_LBUTTONDBLCLK 0x0203
#define WM_RBUTTONDOWN 0x0204
#define WM_RBUTTONUP 0x0205
#define WM_RBUTTONDBLCLK 0x0206
#define WM_USER 0x0400

#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001

#define WS_OVERLAPPED 0x00000000
#define WS_MAXIMIZEBOX 0x00010000
#define WS_MINIMIZEBOX 0x00020000
#define WS_THICKFRAME 0x00040000
#define WS_SYSMENU 0x00080000
#define WS_CAPTION 0x00C00000
#define WS_VISIBLE 0x10000000
#define WS_MINIMIZE 0x20000000
#define WS_CHILD 0x40000000
#define WS_POPUP 0x80000000
#define WS_OVERLAPPEDWINDOW \
  (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)

#define CW_USEDEFAULT ((int)0x80000000)

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWMINNOACTIVE 7
#define SW_RESTORE 9
#define SW_SHOWDEFAULT 10

#define IDC_ARROW MAKEINTRESOURCEA(32512)
#define IDI_APPLICATION MAKEINTRESOURCEA(32512)
#endif

ATOM WINAPI RegisterClassA(const WNDCLASSA* lpWndClass);
BOOL WINAPI UnregisterClassA(LPCSTR lpClassName, HINSTANCE hInstance);
HWND WINAPI CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle,
                            int X, int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu,
                            HINSTANCE hInstance, LPVOID lpParam);
// Sends WM_DESTROY (and WM_NCDESTROY) before it returns and kills the window's timers.
BOOL WINAPI DestroyWindow(HWND hWnd);
BOOL WINAPI IsWindow(HWND hWnd);
DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);
BOOL WINAPI IsWindowVisible(HWND hWnd);
BOOL WINAPI IsIconic(HWND hWnd);
BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow);
BOOL WINAPI UpdateWindow(HWND hWnd);
BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable);
BOOL WINAPI IsWindowEnabled(HWND hWnd);
HWND WINAPI SetActiveWindow(HWND hWnd);
HWND WINAPI GetActiveWindow(void);
int WINAPI GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount);
// WM_CLOSE becomes DestroyWindow; WM_QUERYENDSESSION and WM_QUERYOPEN answer TRUE.
LRESULT WINAPI DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// FindWindowA with a class and no window name finds top-level windows of that class in
// every process of the same user (through a per-user runtime directory), not only in
// the calling process. A window name, when given, is compared with the title. A window
// of another process comes back as a handle that may only be compared and passed to
// IsWindow, GetWindowTextA and GetWindowThreadProcessId.
HWND WINAPI FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName);

// One message queue per thread. SendMessageA to a window of the calling thread calls
// its procedure directly (re-entrant); to a window of another thread it fails with 0.
BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
BOOL WINAPI GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
BOOL WINAPI PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
BOOL WINAPI TranslateMessage(const MSG* lpMsg);
LRESULT WINAPI DispatchMessageA(const MSG* lpMsg);
void WINAPI PostQuitMessage(int nExitCode);

// WM_TIMER is made when the queue is asked and a timer is due, at most one pending
// per timer, as on the platform. Each tick is due one period after the previous one was
// due, so a timer does not drift; periods missed are skipped.
UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc);
BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR uIDEvent);

// On Linux there is no operator at a screen: the box is one line "caption: text" on
// standard error and the call returns IDOK at once, unless a test has installed an
// operator hook (win32_linux.h).
#if W32_SUBSET_CONSTANTS
#define MB_OK 0x00000000
#define MB_OKCANCEL 0x00000001
#define MB_ICONHAND 0x00000010
#define MB_ICONSTOP MB_ICONHAND
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONQUESTION 0x00000020
#define MB_ICONEXCLAMATION 0x00000030
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONINFORMATION 0x00000040
#define MB_ICONASTERISK MB_ICONINFORMATION
#define MB_SYSTEMMODAL 0x00001000
#define MB_TASKMODAL 0x00002000
#define MB_SETFOREGROUND 0x00010000
#define IDOK 1
#define IDCANCEL 2
#endif
int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);

// Menus. TrackPopupMenu asks the operator hook (win32_linux.h) which item is chosen;
// without a hook nothing is chosen.
#if W32_SUBSET_CONSTANTS
#define MF_STRING 0x00000000
#define MF_BYCOMMAND 0x00000000
#define MF_ENABLED 0x00000000
#define MF_GRAYED 0x00000001
#define MF_DISABLED 0x00000002
#define MF_BYPOSITION 0x00000400
#define MF_SEPARATOR 0x00000800
#define TPM_LEFTBUTTON 0x0000
#define TPM_LEFTALIGN 0x0000
#define TPM_RIGHTBUTTON 0x0002
#define TPM_NONOTIFY 0x0080
#define TPM_RETURNCMD 0x0100
#endif
HMENU WINAPI CreatePopupMenu(void);
BOOL WINAPI AppendMenuA(HMENU hMenu, UINT uFlags, UINT_PTR uIDNewItem, LPCSTR lpNewItem);
BOOL WINAPI DestroyMenu(HMENU hMenu);
int WINAPI GetMenuItemCount(HMENU hMenu);
UINT WINAPI GetMenuItemID(HMENU hMenu, int nPos);
int WINAPI GetMenuStringA(HMENU hMenu, UINT uIDItem, LPSTR lpString, int cchMax, UINT flags);
BOOL WINAPI TrackPopupMenu(HMENU hMenu, UINT uFlags, int x, int y, int nReserved, HWND hWnd, LPCRECT prcRect);
BOOL WINAPI GetCursorPos(LPPOINT lpPoint);
BOOL WINAPI SetCursorPos(int X, int Y);

// Resources. The program's string table and icons are registered by its resources
// (win32_linux.h); a null module means the program itself.
// A cchBufferMax of 0 is refused (returns 0, writes nothing).
int WINAPI LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax);
HICON WINAPI LoadIconA(HINSTANCE hInstance, LPCSTR lpIconName);
HCURSOR WINAPI LoadCursorA(HINSTANCE hInstance, LPCSTR lpCursorName);

// ---------------------------------------------------------------------------------
// GDI (gdi32)

#if W32_SUBSET_CONSTANTS
#define WHITE_BRUSH 0
#define LTGRAY_BRUSH 1
#define GRAY_BRUSH 2
#define BLACK_BRUSH 4
#define NULL_BRUSH 5
#endif
HGDIOBJ WINAPI GetStockObject(int i);

// ---------------------------------------------------------------------------------
// Notification area (shell32). The record is the platform's whole one (508 bytes on
// the 32-bit platform, a 128-byte tip). Its first form is the part up to the 64th byte
// of the tip, NOTIFYICONDATAA_V1_SIZE bytes (88 on the 32-bit platform): a caller that
// puts that size in cbSize is read as far as that, its tip at most 63 characters.

#if W32_SUBSET_CONSTANTS
#define NIM_ADD 0x00000000
#define NIM_MODIFY 0x00000001
#define NIM_DELETE 0x00000002
#define NIF_MESSAGE 0x00000001
#define NIF_ICON 0x00000002
#define NIF_TIP 0x00000004
#endif

#if W32_SUBSET_TYPES
typedef struct _GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
} GUID;

// On 32-bit builds the platform packs the shell's records to single bytes.
#if UINTPTR_MAX == 0xFFFFFFFFu
#pragma pack(push, 1)
#endif
typedef struct _NOTIFYICONDATAA {
  DWORD cbSize;
  HWND hWnd;
  UINT uID;
  UINT uFlags;
  UINT uCallbackMessage;
  HICON hIcon;
  CHAR szTip[128];
  DWORD dwState;
  DWORD dwStateMask;
  CHAR szInfo[256];
  union {
    UINT uTimeout;
    UINT uVersion;
  };
  CHAR szInfoTitle[64];
  DWORD dwInfoFlags;
  GUID guidItem;
  HICON hBalloonIcon;
} NOTIFYICONDATAA, *PNOTIFYICONDATAA;
#if UINTPTR_MAX == 0xFFFFFFFFu
#pragma pack(pop)
#endif
#endif

#if W32_SUBSET_CONSTANTS
#define NOTIFYICONDATAA_V1_SIZE ((LONG)(offsetof(NOTIFYICONDATAA, szTip) + 64))
#endif

BOOL WINAPI Shell_NotifyIconA(DWORD dwMessage, PNOTIFYICONDATAA lpData);

// ---------------------------------------------------------------------------------
// Processes (kernel32)

#if W32_SUBSET_CONSTANTS
#define STILL_ACTIVE ((DWORD)259)
#define INFINITE 0xFFFFFFFF
#define WAIT_OBJECT_0 ((DWORD)0x00000000)
#define WAIT_TIMEOUT 258
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)
#define SEM_FAILCRITICALERRORS 0x0001
#define SEM_NOGPFAULTERRORBOX 0x0002
#define SEM_NOOPENFILEERRORBOX 0x8000
#endif

#if W32_SUBSET_TYPES
typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;
#endif

#if W32_SUBSET_CONSTANTS
#define STARTF_USESTDHANDLES 0x00000100
#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)
#define HANDLE_FLAG_INHERIT 0x00000001
#endif

#if W32_SUBSET_TYPES
typedef struct _STARTUPINFOA {
  DWORD cb;
  LPSTR lpReserved;
  LPSTR lpDesktop;
  LPSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
} STARTUPINFOA, *LPSTARTUPINFOA;

typedef struct _PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
} PROCESS_INFORMATION, *LPPROCESS_INFORMATION;
#endif

// The command line is split into argv by the platform's rules (spaces and tabs between
// arguments, quotes, backslashes before quotes); the program is started with
// posix_spawn in a process group of its own, inheriting environment and current
// directory unless given; no descriptor leaks into the child. hProcess and hThread
// each keep the process waitable until they are themselves closed.
// With STARTF_USESTDHANDLES in lpStartupInfo->dwFlags, hStdInput, hStdOutput and
// hStdError become the child's standard input, output and error; as on the platform
// they must be inheritable handles (made so by their SECURITY_ATTRIBUTES or by
// SetHandleInformation) and bInheritHandles must be TRUE, else the call fails with
// ERROR_INVALID_PARAMETER. A null or INVALID_HANDLE_VALUE member gives the child
// /dev/null there. Without the flag the child shares the caller's three.
BOOL WINAPI CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine,
                           LPSECURITY_ATTRIBUTES lpProcessAttributes,
                           LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                           DWORD dwCreationFlags, LPVOID lpEnvironment, LPCSTR lpCurrentDirectory,
                           LPSTARTUPINFOA lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation);
// STILL_ACTIVE while the child runs, its exit status after (128 + signal number when a
// signal ended it). A POSIX exit status has 8 bits; TerminateProcess's code is kept whole.
BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode);
DWORD WINAPI GetProcessId(HANDLE Process);
DWORD WINAPI GetCurrentProcessId(void);
BOOL WINAPI CloseHandle(HANDLE hObject);
UINT WINAPI SetErrorMode(UINT uMode);
void WINAPI Sleep(DWORD dwMilliseconds);
DWORD WINAPI GetTickCount(void);

// A named mutex is shared by the processes of the same user; the second creator of a
// name gets a handle and ERROR_ALREADY_EXISTS from GetLastError while the first one
// holds it (until CloseHandle or the end of its process).
HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName);

// An anonymous pipe: ReadFile on hReadPipe returns what is there (at least one byte,
// waiting for it), and fails with ERROR_BROKEN_PIPE once every write end is closed and
// the pipe is empty; WriteFile on hWritePipe fails with ERROR_NO_DATA once every read
// end is closed. lpPipeAttributes->bInheritHandle makes both handles inheritable.
// nSize is a hint and is not used.
BOOL WINAPI CreatePipe(LPHANDLE hReadPipe, LPHANDLE hWritePipe, LPSECURITY_ATTRIBUTES lpPipeAttributes,
                       DWORD nSize);
// The process's standard input, output or error (STD_*_HANDLE), inheritable; the same
// handle at every call until it is closed; null when the process has none (its
// descriptor is not open). INVALID_HANDLE_VALUE for another value.
HANDLE WINAPI GetStdHandle(DWORD nStdHandle);
// Only HANDLE_FLAG_INHERIT, on file and pipe handles.
BOOL WINAPI SetHandleInformation(HANDLE hObject, DWORD dwMask, DWORD dwFlags);

// ---------------------------------------------------------------------------------
// Environment, modules, files (kernel32)

// Names are matched without regard to case, as on the platform ("path" is PATH).
DWORD WINAPI GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize);
BOOL WINAPI SetEnvironmentVariableA(LPCSTR lpName, LPCSTR lpValue);

typedef INT_PTR(WINAPI* FARPROC)(void);
#if W32_SUBSET_CONSTANTS
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3
#endif

// A bare name is searched in the program's own directory, then in each PATH entry; a
// name with a separator is loaded as given.
HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName);
// Also finds an export asked for by its stdcall-decorated name ("_Name@4" finds "Name").
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
BOOL WINAPI FreeLibrary(HMODULE hLibModule);
HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName);
DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);

// ---------------------------------------------------------------------------------
// Files (kernel32). A file handle is closed with CloseHandle, as a process handle is.

#if W32_SUBSET_CONSTANTS
#define GENERIC_READ 0x80000000
#define GENERIC_WRITE 0x40000000
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)
#define MOVEFILE_REPLACE_EXISTING 0x00000001
#define MOVEFILE_COPY_ALLOWED 0x00000002
#define MOVEFILE_WRITE_THROUGH 0x00000008
#endif

#if W32_SUBSET_TYPES
typedef struct _OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    LPVOID Pointer;
  };
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;
#endif

// The share mode is not enforced: other processes are not kept out of an open file.
// Only synchronous use: lpOverlapped must be null. INVALID_HANDLE_VALUE on failure.
HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped);
BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
BOOL WINAPI FlushFileBuffers(HANDLE hFile);
DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
DWORD WINAPI GetFileAttributesA(LPCSTR lpFileName);
BOOL WINAPI DeleteFileA(LPCSTR lpFileName);
// With MOVEFILE_WRITE_THROUGH the file's data, and then its new name, are on disk when
// the call returns.
BOOL WINAPI MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags);
// The copy's data are on disk when the call returns; the destination is replaced whole
// or not at all.
BOOL WINAPI CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists);
// A second name for an existing file. ERROR_ALREADY_EXISTS when the name is taken,
// ERROR_NOT_SAME_DEVICE across file systems, ERROR_INVALID_FUNCTION where the file
// system has no hard links; the security attributes are not used.
BOOL WINAPI CreateHardLinkA(LPCSTR lpFileName, LPCSTR lpExistingFileName,
                            LPSECURITY_ATTRIBUTES lpSecurityAttributes);
BOOL WINAPI CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
DWORD WINAPI GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer);

// ---------------------------------------------------------------------------------
// Strings and code pages (kernel32, user32)

#if W32_SUBSET_CONSTANTS
#define CP_ACP 0
#define CP_OEMCP 1
#define CP_UTF8 65001
#endif

int WINAPI lstrcmpA(LPCSTR lpString1, LPCSTR lpString2);
// Case-blind comparison character by character under the ANSI code page.
int WINAPI lstrcmpiA(LPCSTR lpString1, LPCSTR lpString2);
int WINAPI lstrlenA(LPCSTR lpString);
UINT WINAPI GetACP(void);
UINT WINAPI GetOEMCP(void);
BOOL WINAPI IsDBCSLeadByte(BYTE TestChar);
BOOL WINAPI IsDBCSLeadByteEx(UINT CodePage, BYTE TestChar);
// Convert with iconv, in place allowed; never more than strlen(pSrc) + 1 bytes are
// written: a conversion that would grow is cut on a character boundary and gives FALSE.
BOOL WINAPI OemToCharA(LPCSTR pSrc, LPSTR pDst);
BOOL WINAPI CharToOemA(LPCSTR pSrc, LPSTR pDst);
LPSTR WINAPI CharNextA(LPCSTR lpsz);
LPSTR WINAPI CharPrevA(LPCSTR lpszStart, LPCSTR lpszCurrent);

// The C runtime's case-blind multibyte comparison (<mbstring.h> on the platform).
int _mbsicmp(const unsigned char* string1, const unsigned char* string2);

// The program's entry point. On Linux the win32_main library supplies main(), which
// calls WinMain with the program's module handle, no previous instance, the command
// line after the program name, and SW_SHOWDEFAULT.
int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpCmdLine, int nShowCmd);

#if defined(__cplusplus) && !defined(W32_SUBSET_NAMESPACE)
}  // extern "C"
#endif

// win32_window.cpp: window classes, windows, the per-thread message queues and timers.
// Other processes' windows come from the registry (win32_window_registry.cpp); the
// close request of SIGTERM/SIGINT is made in win32_signal.cpp and posted here.
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "win32_internal.h"

namespace w32 {
namespace {

// ---------------------------------------------------------------------------------
// Message queues: one per thread, reachable from other threads through the windows
// it owns, woken through an eventfd.

struct Timer {
  HWND hwnd;
  UINT_PTR id;
  UINT period;
  TIMERPROC proc;
  uint64_t due;
};

struct Queue {
  std::mutex mutex;
  std::deque<MSG> posted;
  std::vector<Timer> timers;
  bool quit = false;
  int quitCode = 0;
  int wakeFd;
  // Set before each write to wakeFd, so that a loop of PeekMessageA reads the
  // descriptor only when it can have been written.
  std::atomic<bool> wakeFdWritten{false};

  Queue() : wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Queue() {
    if (wakeFd >= 0) close(wakeFd);
  }
  void Wake() {
    wakeFdWritten.store(true);
    uint64_t one = 1;
    ssize_t n = write(wakeFd, &one, sizeof(one));
    (void)n;  // a full counter is still readable, which is all a wake-up needs
  }
};

thread_local std::shared_ptr<Queue> threadQueue;

const std::shared_ptr<Queue>& MyQueue() {
  if (!threadQueue) threadQueue = std::make_shared<Queue>();
  return threadQueue;
}

// Takes the queue's pending wake-ups: reads wakeFd only when it was written since the
// last call, or always when `known` (a poll reported it readable). The flag is cleared
// before the read: a Wake() that comes in between sets it again, and its write stays
// readable for the next wait, so no wake-up is lost; the messages themselves are in the
// queue, which the caller looks at after this.
void DrainWakeFd(Queue& queue, bool known) {
  if (!queue.wakeFdWritten.exchange(false) && !known) return;
  DrainEventFd(queue.wakeFd);
}

// ---------------------------------------------------------------------------------
// Classes and windows.

struct WindowClass {
  std::string name;
  ATOM atom;
  WNDPROC proc;
  HINSTANCE instance;
};

struct Window {
  HWND handle = nullptr;
  uint32_t serial = 0;
  std::string className;
  ATOM atom = 0;
  WNDPROC proc = nullptr;
  std::string title;
  DWORD style = 0;
  HWND parent = nullptr;
  std::shared_ptr<Queue> queue;
  bool visible = false;
  bool iconic = false;
  bool enabled = true;
  bool destroying = false;
  WindowRegistration registration;

  bool TopLevel() const { return (style & WS_CHILD) == 0; }
};

std::mutex windowMutex;
std::map<uintptr_t, std::shared_ptr<Window>>& Windows() {
  static auto* windows = new std::map<uintptr_t, std::shared_ptr<Window>>;
  return *windows;
}
std::map<std::string, WindowClass>& Classes() {
  static auto* classes = new std::map<std::string, WindowClass>;
  return *classes;
}
uint32_t nextSerial = 1;
ATOM nextAtom = 0xC000;
HWND activeWindow = nullptr;

std::string ClassKey(const char* name) {
  std::string key = name;
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return key;
}

HWND LocalHandle(uint32_t serial) {
  return reinterpret_cast<HWND>(static_cast<uintptr_t>(0x10000u) + static_cast<uintptr_t>(serial) * 4u);
}

std::shared_ptr<Window> FindWindowObject(HWND hwnd) {
  std::lock_guard<std::mutex> lock(windowMutex);
  auto it = Windows().find(reinterpret_cast<uintptr_t>(hwnd));
  if (it == Windows().end()) return nullptr;
  return it->second;
}

// The window, when it belongs to the calling thread; else null with the error set.
std::shared_ptr<Window> OwnWindow(HWND hwnd) {
  auto window = FindWindowObject(hwnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if (window->queue != MyQueue()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return window;
}

LRESULT CallProcedure(const std::shared_ptr<Window>& window, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (window->proc == nullptr) return DefWindowProcA(window->handle, msg, wParam, lParam);
  return window->proc(window->handle, msg, wParam, lParam);
}

// ---------------------------------------------------------------------------------
// The close request of a termination signal: WM_CLOSE to every top-level window; a
// registered signal's message likewise, with the signal's number as wParam.

void PostToTopLevelWindows(UINT message, WPARAM wParam) {
  std::vector<HWND> targets;
  {
    std::lock_guard<std::mutex> lock(windowMutex);
    for (auto& [value, window] : Windows()) {
      if (window->TopLevel() && !window->destroying) targets.push_back(window->handle);
    }
  }
  for (HWND hwnd : targets) PostMessageA(hwnd, message, wParam, 0);
}

void ProcessCloseRequest() {
  if (TakeCloseRequest()) PostToTopLevelWindows(WM_CLOSE, 0);
  int signo = 0;
  while (UINT message = TakeSignalMessage(&signo)) PostToTopLevelWindows(message, static_cast<WPARAM>(signo));
}

// ---------------------------------------------------------------------------------
// Timers. End-to-end tests may speed every timer up by a divisor of the layer's own,
// so that a launcher's poll ticks come in seconds.

constexpr UINT kTimerFloorMs = 10;
constexpr unsigned long kTimerDivisorMax = 1000;

UINT ReadTimerDivisor() {
  std::string text;
  if (!LookupEnvironment("W32_TEST_TIMER_DIVISOR", &text) || text.empty()) return 1;
  char* end = nullptr;
  unsigned long value = strtoul(text.c_str(), &end, 10);
  if (text[0] < '0' || text[0] > '9' || *end != '\0' || value < 1 || value > kTimerDivisorMax) {
    for (char& c : text)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';  // nothing reaches the terminal raw
    fprintf(stderr, "W32_TEST_TIMER_DIVISOR=%s ignored: not a whole number from 1 to %lu\n", text.c_str(),
            kTimerDivisorMax);
    return 1;
  }
  return static_cast<UINT>(value);
}

UINT TimerDivisor() {
  static const UINT divisor = ReadTimerDivisor();
  return divisor;
}

// ---------------------------------------------------------------------------------
// Taking messages from a queue.

bool InRange(UINT msg, UINT min, UINT max) {
  if (min == 0 && max == 0) return true;
  return msg >= min && msg <= max;
}

bool WindowMatches(HWND messageWindow, HWND filter) {
  if (filter == nullptr) return true;
  if (filter == reinterpret_cast<HWND>(static_cast<intptr_t>(-1))) return messageWindow == nullptr;
  return messageWindow == filter;
}

MSG MakeMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  MSG m;
  m.hwnd = hwnd;
  m.message = msg;
  m.wParam = wParam;
  m.lParam = lParam;
  m.time = GetTickCount();
  GetCursorPos(&m.pt);
  return m;
}

// With the queue locked: the next message for the filter, in the platform's order:
// posted messages, then the quit request, then a due timer.
bool TakeMessage(Queue& queue, MSG* out, HWND filter, UINT min, UINT max, bool remove) {
  for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
    if (WindowMatches(it->hwnd, filter) && InRange(it->message, min, max)) {
      *out = *it;
      if (remove) queue.posted.erase(it);
      return true;
    }
  }
  if (queue.quit) {
    // The quit request ends every loop, whatever it filters.
    *out = MakeMessage(nullptr, WM_QUIT, static_cast<WPARAM>(queue.quitCode), 0);
    if (remove) queue.quit = false;
    return true;
  }
  if (!InRange(WM_TIMER, min, max)) return false;
  uint64_t now = MonotonicMs();
  Timer* due = nullptr;
  for (Timer& timer : queue.timers) {
    if (timer.due <= now && WindowMatches(timer.hwnd, filter) && (due == nullptr || timer.due < due->due))
      due = &timer;
  }
  if (due == nullptr) return false;
  *out = MakeMessage(due->hwnd, WM_TIMER, due->id, reinterpret_cast<LPARAM>(due->proc));
  if (remove) {
    // The next tick is due one period after this one was due, not after it was taken,
    // so a late tick does not push every later one back. However long the thread did
    // not ask, the timer yields this one message: missed periods are skipped.
    uint64_t next = due->due + due->period;
    if (next <= now) next += ((now - next) / due->period + 1) * due->period;
    due->due = next;
  }
  return true;
}

// Milliseconds until the next timer the filter can take; -1 when there is none.
int WaitTimeout(Queue& queue, HWND filter, UINT min, UINT max) {
  if (!InRange(WM_TIMER, min, max)) return -1;
  uint64_t now = MonotonicMs();
  int64_t best = -1;
  for (const Timer& timer : queue.timers) {
    if (!WindowMatches(timer.hwnd, filter)) continue;
    int64_t wait = timer.due > now ? static_cast<int64_t>(timer.due - now) : 0;
    if (best < 0 || wait < best) best = wait;
  }
  return best < 0 ? -1 : static_cast<int>(best > 0x7FFFFFFF ? 0x7FFFFFFF : best);
}

void WaitForWork(Queue& queue, int timeout) {
  struct pollfd fds[2];
  int count = 0;
  fds[count++] = {queue.wakeFd, POLLIN, 0};
  int signalFd = CloseSignalFd();
  if (signalFd >= 0) fds[count++] = {signalFd, POLLIN, 0};
  int rc = poll(fds, static_cast<nfds_t>(count), timeout);
  if (rc > 0) {
    if (fds[0].revents & POLLIN) DrainWakeFd(queue, true);
    // Drained by whoever wakes; the request itself is the flag, taken exactly once.
    if (count > 1 && (fds[1].revents & POLLIN)) DrainCloseSignalFd(true);
  }
}

void KillWindowTimers(const std::shared_ptr<Window>& window) {
  std::lock_guard<std::mutex> lock(window->queue->mutex);
  auto& timers = window->queue->timers;
  for (auto it = timers.begin(); it != timers.end();) {
    it = it->hwnd == window->handle ? timers.erase(it) : it + 1;
  }
}

void DiscardPostedMessages(const std::shared_ptr<Window>& window) {
  std::lock_guard<std::mutex> lock(window->queue->mutex);
  auto& posted = window->queue->posted;
  for (auto it = posted.begin(); it != posted.end();) {
    it = it->hwnd == window->handle ? posted.erase(it) : it + 1;
  }
}

bool IsRestoreCommand(int cmd) {
  return cmd == SW_SHOWNORMAL || cmd == SW_RESTORE || cmd == SW_SHOWMAXIMIZED || cmd == SW_SHOWDEFAULT;
}

void SetTitle(const std::shared_ptr<Window>& window, const char* text) {
  std::lock_guard<std::mutex> lock(windowMutex);
  window->title = text ? text : "";
  UpdateWindowFile(&window->registration, window->className, window->title);
}

}  // namespace
}  // namespace w32

using namespace w32;

extern "C" {

ATOM WINAPI RegisterClassA(const WNDCLASSA* lpWndClass) {
  if (lpWndClass == nullptr || lpWndClass->lpszClassName == nullptr || IS_INTRESOURCE(lpWndClass->lpszClassName) ||
      lpWndClass->lpszClassName[0] == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::mutex> lock(windowMutex);
  std::string key = ClassKey(lpWndClass->lpszClassName);
  if (Classes().count(key) != 0) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  ATOM atom = nextAtom++;
  if (nextAtom == 0) nextAtom = 0xC000;
  Classes()[key] = WindowClass{lpWndClass->lpszClassName, atom, lpWndClass->lpfnWndProc, lpWndClass->hInstance};
  return atom;
}

BOOL WINAPI UnregisterClassA(LPCSTR lpClassName, HINSTANCE hInstance) {
  (void)hInstance;
  std::lock_guard<std::mutex> lock(windowMutex);
  auto& classes = Classes();
  for (auto it = classes.begin(); it != classes.end(); ++it) {
    bool byAtom = IS_INTRESOURCE(lpClassName) && it->second.atom == reinterpret_cast<uintptr_t>(lpClassName);
    bool byName = !IS_INTRESOURCE(lpClassName) && it->first == ClassKey(lpClassName);
    if (byAtom || byName) {
      classes.erase(it);
      return TRUE;
    }
  }
  SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
  return FALSE;
}

HWND WINAPI CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X,
                            int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                            LPVOID lpParam) {
  auto window = std::make_shared<Window>();
  {
    std::lock_guard<std::mutex> lock(windowMutex);
    const WindowClass* cls = nullptr;
    for (auto& [key, entry] : Classes()) {
      if (IS_INTRESOURCE(lpClassName) ? entry.atom == reinterpret_cast<uintptr_t>(lpClassName)
                                      : (lpClassName != nullptr && key == ClassKey(lpClassName))) {
        cls = &entry;
        break;
      }
    }
    if (cls == nullptr) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    if ((dwStyle & WS_CHILD) && Windows().count(reinterpret_cast<uintptr_t>(hWndParent)) == 0) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    window->serial = nextSerial++;
    window->handle = LocalHandle(window->serial);
    window->className = cls->name;
    window->atom = cls->atom;
    window->proc = cls->proc;
    window->title = lpWindowName ? lpWindowName : "";
    window->style = dwStyle;
    window->parent = hWndParent;
    window->queue = MyQueue();
    window->visible = (dwStyle & WS_VISIBLE) != 0;
    window->iconic = (dwStyle & WS_MINIMIZE) != 0;
    Windows()[reinterpret_cast<uintptr_t>(window->handle)] = window;
  }
  if (window->TopLevel()) {
    InstallCloseSignalHandler();
    std::lock_guard<std::mutex> lock(windowMutex);
    RegisterWindowFile(window->serial, window->className, window->title, &window->registration);
  }
  CREATESTRUCTA cs;
  cs.lpCreateParams = lpParam;
  cs.hInstance = hInstance;
  cs.hMenu = hMenu;
  cs.hwndParent = hWndParent;
  cs.cy = nHeight;
  cs.cx = nWidth;
  cs.y = Y;
  cs.x = X;
  cs.style = static_cast<LONG>(dwStyle);
  cs.lpszName = lpWindowName;
  cs.lpszClass = lpClassName;
  cs.dwExStyle = dwExStyle;
  if (CallProcedure(window, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs)) == 0) {
    std::lock_guard<std::mutex> lock(windowMutex);
    UnregisterWindowFile(&window->registration);
    Windows().erase(reinterpret_cast<uintptr_t>(window->handle));
    return nullptr;
  }
  if (CallProcedure(window, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyWindow(window->handle);
    return nullptr;
  }
  return window->handle;
}

BOOL WINAPI DestroyWindow(HWND hWnd) {
  auto window = OwnWindow(hWnd);
  if (!window) return FALSE;
  {
    std::lock_guard<std::mutex> lock(windowMutex);
    // A handler of WM_DESTROY that destroys its window again changes nothing.
    if (window->destroying) return TRUE;
    window->destroying = true;
    window->visible = false;
    if (activeWindow == hWnd) activeWindow = nullptr;
  }
  KillWindowTimers(window);
  CallProcedure(window, WM_DESTROY, 0, 0);
  std::vector<HWND> children;
  {
    std::lock_guard<std::mutex> lock(windowMutex);
    for (auto& [value, other] : Windows()) {
      if (other->parent == hWnd && (other->style & WS_CHILD)) children.push_back(other->handle);
    }
  }
  for (HWND child : children) DestroyWindow(child);
  CallProcedure(window, WM_NCDESTROY, 0, 0);
  KillWindowTimers(window);  // also those a WM_DESTROY handler may have set
  {
    std::lock_guard<std::mutex> lock(windowMutex);
    UnregisterWindowFile(&window->registration);
    Windows().erase(reinterpret_cast<uintptr_t>(hWnd));
  }
  DiscardPostedMessages(window);
  return TRUE;
}

BOOL WINAPI IsWindow(HWND hWnd) {
  if (hWnd == nullptr) return FALSE;
  if (IsForeignWindowHandle(hWnd)) {
    ForeignWindow file;
    return ReadForeignWindow(hWnd, &file) ? TRUE : FALSE;
  }
  return FindWindowObject(hWnd) ? TRUE : FALSE;
}

DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
  DWORD pid = 0;
  if (IsForeignWindowHandle(hWnd)) {
    ForeignWindow file;
    if (ReadForeignWindow(hWnd, &file)) pid = static_cast<DWORD>(file.pid);
  } else if (hWnd != nullptr && FindWindowObject(hWnd)) {
    pid = static_cast<DWORD>(getpid());
  }
  if (pid == 0) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  if (lpdwProcessId != nullptr) *lpdwProcessId = pid;
  return pid;
}

BOOL WINAPI IsWindowVisible(HWND hWnd) {
  auto window = FindWindowObject(hWnd);
  if (!window) return FALSE;
  std::lock_guard<std::mutex> lock(windowMutex);
  return window->visible ? TRUE : FALSE;
}

BOOL WINAPI IsIconic(HWND hWnd) {
  auto window = FindWindowObject(hWnd);
  if (!window) return FALSE;
  std::lock_guard<std::mutex> lock(windowMutex);
  return window->iconic ? TRUE : FALSE;
}

BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow) {
  auto window = OwnWindow(hWnd);
  if (!window) return FALSE;
  bool wasVisible, iconic;
  {
    std::lock_guard<std::mutex> lock(windowMutex);
    wasVisible = window->visible;
    iconic = window->iconic;
  }
  bool visible = nCmdShow != SW_HIDE;
  if (nCmdShow == SW_SHOWMINIMIZED || nCmdShow == SW_MINIMIZE || nCmdShow == SW_SHOWMINNOACTIVE) {
    iconic = true;
  } else if (iconic && IsRestoreCommand(nCmdShow)) {
    // A minimized window is opened only if it agrees.
    if (CallProcedure(window, WM_QUERYOPEN, 0, 0) != 0) iconic = false;
  }
  {
    std::lock_guard<std::mutex> lock(windowMutex);
    window->visible = visible;
    window->iconic = iconic;
  }
  if (visible != wasVisible) CallProcedure(window, WM_SHOWWINDOW, visible ? TRUE : FALSE, 0);
  return wasVisible ? TRUE : FALSE;
}

BOOL WINAPI UpdateWindow(HWND hWnd) {
  // Nothing is ever painted, so there is never an update region to paint.
  if (!FindWindowObject(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable) {
  auto window = FindWindowObject(hWnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(windowMutex);
  bool wasDisabled = !window->enabled;
  window->enabled = bEnable != FALSE;
  return wasDisabled ? TRUE : FALSE;
}

BOOL WINAPI IsWindowEnabled(HWND hWnd) {
  auto window = FindWindowObject(hWnd);
  if (!window) return FALSE;
  std::lock_guard<std::mutex> lock(windowMutex);
  return window->enabled ? TRUE : FALSE;
}

HWND WINAPI SetActiveWindow(HWND hWnd) {
  auto window = FindWindowObject(hWnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(windowMutex);
  HWND previous = activeWindow;
  activeWindow = hWnd;
  return previous;
}

HWND WINAPI GetActiveWindow(void) {
  std::lock_guard<std::mutex> lock(windowMutex);
  return activeWindow;
}

int WINAPI GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount) {
  std::string title;
  if (IsForeignWindowHandle(hWnd)) {
    ForeignWindow file;
    if (!ReadForeignWindow(hWnd, &file)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    title = file.title;
  } else {
    auto window = FindWindowObject(hWnd);
    if (!window) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    std::lock_guard<std::mutex> lock(windowMutex);
    title = window->title;
  }
  return CopyTruncated(title, lpString, nMaxCount);
}

LRESULT WINAPI DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  switch (Msg) {
    case WM_NCCREATE:
      return TRUE;
    case WM_CLOSE:
      DestroyWindow(hWnd);
      return 0;
    case WM_QUERYENDSESSION:
    case WM_QUERYOPEN:
      return TRUE;
    case WM_SETTEXT: {
      auto window = FindWindowObject(hWnd);
      if (!window) return FALSE;
      SetTitle(window, reinterpret_cast<const char*>(lParam));
      return TRUE;
    }
    case WM_GETTEXT:
      return GetWindowTextA(hWnd, reinterpret_cast<LPSTR>(lParam), static_cast<int>(wParam));
    default:
      return 0;
  }
}

HWND WINAPI FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName) {
  auto classMatches = [&](const std::string& name, ATOM atom) {
    if (lpClassName == nullptr) return true;
    if (IS_INTRESOURCE(lpClassName)) return atom == reinterpret_cast<uintptr_t>(lpClassName);
    return EqualsNoCaseAscii(name.c_str(), lpClassName);
  };
  auto titleMatches = [&](const std::string& title) {
    return lpWindowName == nullptr || lstrcmpiA(title.c_str(), lpWindowName) == 0;
  };
  {
    std::lock_guard<std::mutex> lock(windowMutex);
    for (auto& [value, window] : Windows()) {
      if (window->TopLevel() && !window->destroying && classMatches(window->className, window->atom) &&
          titleMatches(window->title))
        return window->handle;
    }
  }
  // Atoms are private to a process; other processes' windows are found by name only.
  if (lpClassName != nullptr && IS_INTRESOURCE(lpClassName)) return nullptr;
  HWND found = nullptr;
  ScanForeignWindows([&](const ForeignWindow& file) {
    if (!classMatches(file.className, 0) || !titleMatches(file.title)) return false;
    found = ForeignWindowHandle(file.pid, file.serial);
    return true;
  });
  return found;
}

BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<Queue> queue;
  if (hWnd == nullptr) {
    queue = MyQueue();  // a message for the thread itself
  } else {
    auto window = FindWindowObject(hWnd);
    if (!window) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    queue = window->queue;
  }
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->posted.push_back(MakeMessage(hWnd, Msg, wParam, lParam));
  }
  queue->Wake();
  return TRUE;
}

LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  auto window = OwnWindow(hWnd);
  if (!window) return 0;
  return CallProcedure(window, Msg, wParam, lParam);
}

BOOL WINAPI GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  if (lpMsg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  const std::shared_ptr<Queue>& queue = MyQueue();
  for (;;) {
    // A loop filtered on a window that is gone ends, as on the platform, instead of
    // waiting for ever.
    if (hWnd != nullptr && hWnd != reinterpret_cast<HWND>(-1) && !FindWindowObject(hWnd)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return -1;
    }
    ProcessCloseRequest();
    int timeout;
    {
      std::lock_guard<std::mutex> lock(queue->mutex);
      if (TakeMessage(*queue, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true))
        return lpMsg->message == WM_QUIT ? FALSE : TRUE;
      timeout = WaitTimeout(*queue, hWnd, wMsgFilterMin, wMsgFilterMax);
    }
    WaitForWork(*queue, timeout);
  }
}

BOOL WINAPI PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  if (lpMsg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::shared_ptr<Queue>& queue = MyQueue();
  // A loop of PeekMessageA never polls: take pending wake-ups here so that the
  // descriptors do not stay readable for nothing (read only when written since).
  DrainWakeFd(*queue, false);
  DrainCloseSignalFd(false);
  ProcessCloseRequest();
  std::lock_guard<std::mutex> lock(queue->mutex);
  return TakeMessage(*queue, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0) ? TRUE
                                                                                                       : FALSE;
}

BOOL WINAPI TranslateMessage(const MSG* lpMsg) {
  (void)lpMsg;  // there is no keyboard, so no character messages to make
  return FALSE;
}

LRESULT WINAPI DispatchMessageA(const MSG* lpMsg) {
  if (lpMsg == nullptr) return 0;
  if (lpMsg->message == WM_TIMER && lpMsg->lParam != 0) {
    auto proc = reinterpret_cast<TIMERPROC>(lpMsg->lParam);
    proc(lpMsg->hwnd, WM_TIMER, lpMsg->wParam, GetTickCount());
    return 0;
  }
  if (lpMsg->hwnd == nullptr) return 0;
  auto window = OwnWindow(lpMsg->hwnd);
  if (!window) return 0;
  return CallProcedure(window, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

void WINAPI PostQuitMessage(int nExitCode) {
  const std::shared_ptr<Queue>& queue = MyQueue();
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->quit = true;
    queue->quitCode = nExitCode;
  }
  queue->Wake();
}

UINT W32_TimerPeriod(UINT milliseconds) {
  // The platform's limits: no timer runs faster than every 10 ms.
  UINT period = milliseconds > 0x7FFFFFFF ? 0x7FFFFFFF : milliseconds;
  period /= TimerDivisor();
  return period < kTimerFloorMs ? kTimerFloorMs : period;
}

UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
  std::shared_ptr<Queue> queue;
  if (hWnd != nullptr) {
    auto window = FindWindowObject(hWnd);
    if (!window) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    queue = window->queue;
  } else {
    queue = MyQueue();
  }
  const UINT period = W32_TimerPeriod(uElapse);
  UINT_PTR id;
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    auto& timers = queue->timers;
    Timer* existing = nullptr;
    for (Timer& timer : timers) {
      if (timer.hwnd == hWnd && timer.id == nIDEvent) existing = &timer;
    }
    if (existing == nullptr && hWnd == nullptr) {
      // A thread timer gets an identifier of its own, unlike any the thread holds.
      static std::atomic<UINT_PTR> nextThreadTimer{0x7F00};
      bool used;
      do {
        nIDEvent = nextThreadTimer++;
        used = false;
        for (const Timer& timer : timers) used = used || (timer.hwnd == nullptr && timer.id == nIDEvent);
      } while (used || nIDEvent == 0);
    }
    uint64_t due = MonotonicMs() + period;
    if (existing != nullptr) {
      existing->period = period;
      existing->proc = lpTimerFunc;
      existing->due = due;
    } else {
      timers.push_back(Timer{hWnd, nIDEvent, period, lpTimerFunc, due});
    }
    id = nIDEvent;
  }
  queue->Wake();  // a waiting GetMessageA recomputes its timeout
  return id != 0 ? id : 1;
}

BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
  std::shared_ptr<Queue> queue;
  if (hWnd != nullptr) {
    auto window = FindWindowObject(hWnd);
    if (!window) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    queue = window->queue;
  } else {
    queue = MyQueue();
  }
  std::lock_guard<std::mutex> lock(queue->mutex);
  auto& timers = queue->timers;
  for (auto it = timers.begin(); it != timers.end(); ++it) {
    if (it->hwnd == hWnd && it->id == uIDEvent) {
      timers.erase(it);
      return TRUE;
    }
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

}  // extern "C"

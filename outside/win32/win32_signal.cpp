// win32_signal.cpp: SIGTERM, SIGINT and SIGHUP as a close request, and signals that a
// program turns into a message of its own (W32_SetSignalMessage). The handler only
// records the request and writes to an eventfd that every waiting message queue polls;
// the thread that wakes posts WM_CLOSE, or the signal's message, to the process's
// top-level windows (win32_window.cpp), so that a service manager's stop, a terminal's
// Ctrl-C or a closing terminal is an orderly close.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "win32_internal.h"

namespace w32 {
namespace {

std::atomic<int> closeRequested{0};
std::atomic<int> signalFd{-1};
// Set before each write to the eventfd, so that a message loop reads the descriptor
// only when it can have been written (a lock-free atomic is safe in a handler).
std::atomic<bool> signalFdWritten{false};
static_assert(std::atomic<bool>::is_always_lock_free);
std::once_flag signalOnce;
std::once_flag signalFdOnce;

// The messages of signals that a program registered, and whether one is pending.
constexpr int kMaxSignal = 65;
std::atomic<UINT> signalMessages[kMaxSignal];
std::atomic<bool> signalPending[kMaxSignal];
static_assert(std::atomic<UINT>::is_always_lock_free);

void Wake() {
  signalFdWritten.store(true);
  uint64_t one = 1;
  ssize_t n = write(signalFd.load(), &one, sizeof(one));
  (void)n;  // a full counter is still readable, which is all a wake-up needs
}

void OnTerminationSignal(int) {
  int saved = errno;
  closeRequested.store(1);
  Wake();
  errno = saved;
}

void OnMessageSignal(int signo) {
  int saved = errno;
  if (signo > 0 && signo < kMaxSignal) signalPending[signo].store(true);
  Wake();
  errno = saved;
}

void MakeSignalFd() {
  std::call_once(signalFdOnce, [] {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd >= 0) signalFd.store(fd);
  });
}

void Handle(int signo, void (*handler)(int)) {
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signo, &action, nullptr);
}

}  // namespace

void InstallCloseSignalHandler() {
  std::call_once(signalOnce, [] {
    MakeSignalFd();
    if (signalFd.load() < 0) return;
    Handle(SIGTERM, OnTerminationSignal);
    Handle(SIGINT, OnTerminationSignal);
    Handle(SIGHUP, OnTerminationSignal);
  });
}

UINT TakeSignalMessage(int* signo) {
  for (int s = 1; s < kMaxSignal; ++s) {
    if (signalPending[s].load() && signalPending[s].exchange(false)) {
      *signo = s;
      return signalMessages[s].load();
    }
  }
  return 0;
}

int CloseSignalFd() { return signalFd.load(); }

void DrainCloseSignalFd(bool known) {
  // The flag is cleared before the read: a signal that comes in between sets it again
  // and its write stays readable for the next wait.
  if (!signalFdWritten.exchange(false) && !known) return;
  int fd = signalFd.load();
  if (fd >= 0) DrainEventFd(fd);
}

void DrainEventFd(int fd) {
  // An eventfd read takes the whole counter at once.
  uint64_t value;
  ssize_t n = read(fd, &value, sizeof(value));
  (void)n;  // EAGAIN: nothing was pending
}

bool TakeCloseRequest() { return closeRequested.exchange(0) != 0; }

}  // namespace w32

BOOL W32_SetSignalMessage(int signo, UINT message) {
  using namespace w32;
  if (signo <= 0 || signo >= kMaxSignal || signo == SIGKILL || signo == SIGSTOP || signo == SIGTERM ||
      signo == SIGINT || signo == SIGHUP)
    return FALSE;
  MakeSignalFd();
  if (signalFd.load() < 0) return FALSE;
  signalMessages[signo].store(message);
  Handle(signo, message != 0 ? OnMessageSignal : SIG_DFL);
  return TRUE;
}

// win32_signal.cpp: SIGTERM and SIGINT as a close request. The handler only records
// the request and writes to an eventfd that every waiting message queue polls; the
// thread that wakes posts WM_CLOSE to the process's top-level windows (win32_window.cpp),
// so that a service manager's stop or a terminal's Ctrl-C is an orderly close.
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

void OnTerminationSignal(int) {
  int saved = errno;
  closeRequested.store(1);
  signalFdWritten.store(true);
  uint64_t one = 1;
  ssize_t n = write(signalFd.load(), &one, sizeof(one));
  (void)n;  // a full counter is still readable, which is all a wake-up needs
  errno = saved;
}

}  // namespace

void InstallCloseSignalHandler() {
  std::call_once(signalOnce, [] {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return;
    signalFd.store(fd);
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
  });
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

// poll_tick_linux.cpp: the length of the launcher's poll tick as the Win32 layer's
// SetTimer makes it, which a test's timer divisor shortens (W32_TimerPeriod).
#include "dispatch_internal.h"
#include "launcher_state.h"
#include "win32_linux.h"

uint32_t PollTickMilliseconds() { return W32_TimerPeriod(kPollTickMilliseconds); }

// poll_tick_win32.cpp: the length of the launcher's poll tick on Windows, where SetTimer
// keeps the period it is given.
#include "dispatch_internal.h"
#include "launcher_state.h"

uint32_t PollTickMilliseconds() { return kPollTickMilliseconds; }

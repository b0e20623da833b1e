// cycle_line.cpp: the line the launcher tells after every cycle: when it began, what it
// did, how long it took, and when the next periodic cycle comes.
#include <chrono>
#include <cstdio>

#include "launcher_state.h"
#include "shell.h"

namespace {

// The six bytes of NetGetDateTime (year byte first) moved by `seconds`, as text.
void FormatDateTime(const uint8_t at[6], uint32_t seconds, char* out, size_t size) {
  using namespace std::chrono;
  const sys_days day{year{1900 + at[0]} / month{at[1]} / std::chrono::day{at[2]}};
  const sys_seconds moment = day + hours{at[3]} + minutes{at[4]} + std::chrono::seconds{at[5]} +
                             std::chrono::seconds{seconds};
  const sys_days newDay = floor<days>(moment);
  const year_month_day date{newDay};
  const hh_mm_ss<std::chrono::seconds> time{moment - newDay};
  std::snprintf(out, size, "%04d-%02u-%02u %02ld:%02ld:%02ld", int(date.year()), unsigned(date.month()),
                unsigned(date.day()), long(time.hours().count()), long(time.minutes().count()),
                long(time.seconds().count()));
}

}  // namespace

uint32_t SecondsToNextCycle(uint32_t countdown, uint32_t pollDelayMinutes, uint32_t msToNextTick) {
  // A tick requests a cycle when the count is not 0 and holds the poll period; every
  // other tick adds 30 seconds to the count. So the count must reach the period, and
  // at least one tick.
  const uint32_t due = std::max<uint32_t>(pollDelayMinutes * 60u, kPollTickSeconds);
  const uint32_t ticksToGo = countdown >= due ? 0 : (due - countdown + kPollTickSeconds - 1) / kPollTickSeconds;
  return (msToNextTick + 999u) / 1000u + ticksToGo * kPollTickSeconds;
}

void TellCycleLine(const uint8_t began[6], uint32_t tookMs, const char* next) {
  const launcher::CycleReport& cycle = launcher::lastCycle;
  char at[32];
  FormatDateTime(began, 0, at, sizeof at);
  if (!cycle.queueOpened) {
    launcher::LauncherInfo("cycle at %s: the distribution database did not open, took %u.%01u s; %s", at,
                           tookMs / 1000u, (tookMs % 1000u) / 100u, next);
    return;
  }
  launcher::LauncherInfo(
      "cycle at %s: %u sites, %u agents started, %u launch failures, %u items merged, %u pruned, "
      "took %u.%01u s; %s",
      at, cycle.sites, cycle.agentsStarted, cycle.launchFailures, cycle.itemsMerged, cycle.itemsPruned,
      tookMs / 1000u, (tookMs % 1000u) / 100u, next);
}

void DescribeNextCycle(const uint8_t now[6], uint32_t secondsToNext, char* out, size_t size) {
  char at[32];
  FormatDateTime(now, secondsToNext, at, sizeof at);
  std::snprintf(out, size, "next cycle at %s", at);
}

// datetime.cpp: date and time values of cache items and the duration between two
// moments (DateValue, TimeValue, DateTimeDuration), on the calendar of std::chrono.
#include <chrono>

#include "util.h"

namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Day 0 of the count: 31 December 1899, so that 1 January 1900 is day 1.
constexpr sys_days kDayZero = std::chrono::year{1899} / std::chrono::December / 31;

constexpr seconds kDay = days{1};

constexpr int YearOf(uint8_t yearByte) { return yearByte < 80 ? 2000 + yearByte : 1900 + yearByte; }

}  // namespace

extern "C" uint32_t DateValue(const DateRec* date) {
  if (date == nullptr) return DATE_VALUE_INVALID;
  // ok() refuses a month outside 1-12 and a day past the month's last (30 February, 29
  // February of a common year) by the proleptic Gregorian rules.
  const year_month_day ymd{std::chrono::year{YearOf(date->year)},
                           std::chrono::month{date->month}, std::chrono::day{date->day}};
  if (!ymd.ok()) return DATE_VALUE_INVALID;
  return static_cast<uint32_t>((sys_days{ymd} - kDayZero).count());
}

extern "C" uint32_t TimeValue(const TimeRec* time) {
  if (time == nullptr || time->hour > 23 || time->minute > 59 || time->second > 59) return TIME_VALUE_INVALID;
  const seconds since = hours{time->hour} + minutes{time->minute} + seconds{time->second};
  return static_cast<uint32_t>(since.count());
}

extern "C" uint16_t DateTimeDuration(uint32_t startDate, uint32_t startTime, uint32_t endDate,
                                     uint32_t endTime, DurationRec* out) {
  if (out == nullptr) return UTIL_FAILED;
  *out = DurationRec{0, 0, 0, 0};
  auto badTime = [](uint32_t t) { return seconds{t} >= kDay; };
  if (startDate == DATE_VALUE_INVALID || endDate == DATE_VALUE_INVALID || badTime(startTime) ||
      badTime(endTime))
    return UTIL_FAILED;
  // Wall-clock arithmetic: a day is 86400 seconds here, whatever daylight saving did.
  const seconds elapsed = (days{endDate} + seconds{endTime}) - (days{startDate} + seconds{startTime});
  if (elapsed <= seconds::zero()) return UTIL_OK;  // an end before the start: no age
  const days whole = std::chrono::floor<days>(elapsed);
  const std::chrono::hh_mm_ss<seconds> rest{elapsed - whole};
  out->days = static_cast<uint16_t>(whole.count() > DURATION_MAX_DAYS ? DURATION_MAX_DAYS : whole.count());
  out->hours = static_cast<uint8_t>(rest.hours().count());
  out->minutes = static_cast<uint8_t>(rest.minutes().count());
  out->seconds = static_cast<uint8_t>(rest.seconds().count());
  return UTIL_OK;
}

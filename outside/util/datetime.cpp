// datetime.cpp: date and time values of cache items and the duration between two
// moments (DateValue, TimeValue, DateTimeDuration).
#include "util.h"

namespace {

constexpr int64_t kSecondsPerDay = 86400;

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

int YearOf(uint8_t yearByte) { return yearByte < 80 ? 2000 + yearByte : 1900 + yearByte; }

// Days from 1 January 1900 (day 0) to the given date, by the proleptic Gregorian rules.
int64_t DaysSince1900(int year, int month, int day) {
  // Count from March so that the leap day ends a year (the civil-from-days method).
  int y = month <= 2 ? year - 1 : year;
  int era = y / 400;  // years here are never negative
  int yearOfEra = y - era * 400;
  int monthFromMarch = month > 2 ? month - 3 : month + 9;
  int dayOfYear = (153 * monthFromMarch + 2) / 5 + day - 1;
  int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  int64_t daysSince0000 = static_cast<int64_t>(era) * 146097 + dayOfEra;
  constexpr int64_t k1900 = 693901;  // the same count for 1 January 1900
  return daysSince0000 - k1900;
}

}  // namespace

extern "C" uint32_t DateValue(const DateRec* date) {
  if (date == nullptr) return DATE_VALUE_INVALID;
  int year = YearOf(date->year);
  if (date->month < 1 || date->month > 12) return DATE_VALUE_INVALID;
  if (date->day < 1 || date->day > DaysInMonth(year, date->month)) return DATE_VALUE_INVALID;
  return static_cast<uint32_t>(DaysSince1900(year, date->month, date->day) + 1);
}

extern "C" uint32_t TimeValue(const TimeRec* time) {
  if (time == nullptr || time->hour > 23 || time->minute > 59 || time->second > 59) return TIME_VALUE_INVALID;
  return time->hour * 3600u + time->minute * 60u + time->second;
}

extern "C" uint16_t DateTimeDuration(uint32_t startDate, uint32_t startTime, uint32_t endDate,
                                     uint32_t endTime, DurationRec* out) {
  if (out == nullptr) return UTIL_FAILED;
  *out = DurationRec{0, 0, 0, 0};
  auto badTime = [](uint32_t t) { return t >= kSecondsPerDay; };
  if (startDate == DATE_VALUE_INVALID || endDate == DATE_VALUE_INVALID || badTime(startTime) ||
      badTime(endTime))
    return UTIL_FAILED;
  int64_t seconds = (static_cast<int64_t>(endDate) - startDate) * kSecondsPerDay +
                    (static_cast<int64_t>(endTime) - startTime);
  if (seconds <= 0) return UTIL_OK;  // an end before the start: no age
  int64_t days = seconds / kSecondsPerDay;
  int64_t rest = seconds % kSecondsPerDay;
  out->days = static_cast<uint16_t>(days > DURATION_MAX_DAYS ? DURATION_MAX_DAYS : days);
  out->hours = static_cast<uint8_t>(rest / 3600);
  out->minutes = static_cast<uint8_t>(rest % 3600 / 60);
  out->seconds = static_cast<uint8_t>(rest % 60);
  return UTIL_OK;
}

// util.h: the utility library: the resource message box (ShowResourceMessage), the
// UNC test for paths (PathNeedsUNC) and the date and time values with their
// difference (DateValue, TimeValue, DateTimeDuration).
//
// Decisions:
//
// ShowResourceMessage(module, flag, captionId, textId, ...): loads the caption (a
// 256-byte buffer) and the text (a 1024-byte buffer) from the module's string table
// with LoadStringA, formats the text printf-style with the further arguments and shows
// it with MessageBoxA, owned by the active window (none when there is none). The
// format is always the text from the string table, never caller data. Flag 1 (and any
// other non-zero flag) makes an error box (MB_ICONSTOP), 0 an information box
// (MB_ICONINFORMATION); both have the single OK button. A text longer than its buffer
// is cut at a character boundary. A string that is missing from the table (or empty)
// is shown as "[string <id>]", so the operator still sees which message was meant; the
// arguments are then not used. Returns what MessageBoxA returned.
//
// PathNeedsUNC: Linux mounts network shares into the one tree, so no path ever needs a
// UNC form: always 0.
//
// Dates and times are the records the cache items carry:
// - DateRec: month (1-12), day (1-31), year byte. The year byte counts years since
//   1900, read with a window: y < 80 is 2000 + y, y >= 80 is 1900 + y. So 126 and 26
//   are both 2026 (the launcher folds 100-179 to 0-79 before it asks; either form
//   gives the same date), 99 is 1999, 180 is 2080, 255 is 2155.
// - TimeRec: hour (0-23), minute (0-59), second (0-59).
// - DateValue: days since 31 December 1899 (1 January 1900 is day 1); an invalid date
//   (month or day out of range, 30 February, 29 February of a common year) gives
//   DATE_VALUE_INVALID, 0.
// - TimeValue: seconds since midnight, 0-86399; an invalid time gives
//   TIME_VALUE_INVALID (0xFFFFFFFF).
// - DurationRec: whole days, then the hours, minutes and seconds of the remainder.
//   Wall-clock arithmetic: a day is 86400 seconds, whatever daylight saving did.
// - DateTimeDuration: the time from start to end. An end before the start gives a zero
//   duration (status 0). More than 65535 days saturates the day count at 65535 (the
//   further fields then hold the remainder of the real difference). An invalid date or
//   time value, or no record, gives UTIL_FAILED with the record (if any) zeroed, so a
//   damaged time stamp never reads as a great age.
// The launcher's cache retention is a count of days, compared with DurationRec.days.
// The calendar is std::chrono's (year_month_day, sys_days): the day count and the
// validity of a date are its, not a table of month lengths kept here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "win32.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UTIL_OK ((uint16_t)0)
#define UTIL_FAILED ((uint16_t)0xFFFF)

int ShowResourceMessage(HINSTANCE module, uint16_t flag, UINT captionId, UINT textId, ...);

uint32_t PathNeedsUNC(const char* path);

#pragma pack(push, 1)
typedef struct DateRec {
  uint8_t month;
  uint8_t day;
  uint8_t year;  // years since 1900, windowed: < 80 means 2000 + year
} DateRec;

typedef struct TimeRec {
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
} TimeRec;

typedef struct DurationRec {
  uint16_t days;
  uint8_t hours;
  uint8_t minutes;
  uint8_t seconds;
} DurationRec;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(DateRec) == 3 && sizeof(TimeRec) == 3, "three bytes each");
static_assert(sizeof(DurationRec) == 5, "DurationRec is 5 bytes");
static_assert(offsetof(DurationRec, hours) == 2, "days first");
#endif

#define DATE_VALUE_INVALID 0u
#define TIME_VALUE_INVALID 0xFFFFFFFFu
#define DURATION_MAX_DAYS 65535u

uint32_t DateValue(const DateRec* date);
uint32_t TimeValue(const TimeRec* time);
uint16_t DateTimeDuration(uint32_t startDate, uint32_t startTime, uint32_t endDate, uint32_t endTime,
                          DurationRec* out);

#ifdef __cplusplus
}  // extern "C"
#endif

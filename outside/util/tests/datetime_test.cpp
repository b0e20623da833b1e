// datetime_test.cpp: DateValue, TimeValue and DateTimeDuration: the year byte window,
// leap years, durations across month and year ends, and invalid input.
#include <gtest/gtest.h>

#include "util.h"

namespace {

struct DateCase {
  DateRec date;
  uint32_t expected;  // days since 31 Dec 1899, worked out with a calendar apart from this code
};

void PrintTo(const DateCase& c, std::ostream* os) {
  *os << int{c.date.month} << "/" << int{c.date.day} << "/" << int{c.date.year};
}

const DateCase kDates[] = {
    {{1, 1, 80}, 29220},                 // 1980: the first year the window gives
    {{12, 31, 99}, 36524},               // 1999
    {{1, 1, 0}, 36525},                  // 2000, as the launcher's fold leaves it
    {{1, 1, 100}, 36525},                // 2000, unfolded: the same day
    {{2, 29, 124}, 45350},               // 2024 is a leap year
    {{7, 4, 26}, 46206},                 // 2026 folded
    {{7, 4, 126}, 46206},                // 2026 as NetGetDateTime gives it
    {{12, 31, 79}, 65744},               // 2079, the last folded year
    {{1, 1, 180}, 65745},                // 2080: 180 is not folded and still reads as 2080
    {{12, 31, 255}, 93502},              // 2155, the last year the byte holds
    {{2, 29, 0}, 36525 + 59},            // 2000 is a leap year (divisible by 400)
    {{2, 29, 125}, DATE_VALUE_INVALID},  // 2025 is not
    {{2, 29, 200}, DATE_VALUE_INVALID},  // 2100 is not (divisible by 100)
    {{4, 31, 126}, DATE_VALUE_INVALID},
    {{13, 1, 126}, DATE_VALUE_INVALID},
    {{0, 1, 126}, DATE_VALUE_INVALID},
    {{1, 0, 126}, DATE_VALUE_INVALID},
    // Edges of the calendar and of the year byte.
    {{12, 31, 179}, 65744},              // the year 2079 unfolded: the same day as 79
    {{2, 29, 80}, 29279},                // 1980, the first year of the window, is a leap year
    {{2, 29, 196}, 71648},               // the year 2096 is a leap year
    {{2, 28, 200}, 73108},               // 2100: the last day of its February...
    {{3, 1, 200}, 73109},                // ...and the next day
    {{1, 31, 126}, 46052},               // the longest month's last day is taken
    {{1, 32, 126}, DATE_VALUE_INVALID},  // one more is refused
    {{12, 32, 255}, DATE_VALUE_INVALID}, // past the last day the byte holds
    {{4, 30, 126}, 46141},
    {{255, 1, 126}, DATE_VALUE_INVALID},
    {{1, 255, 126}, DATE_VALUE_INVALID},
};

class DateValueTable : public ::testing::TestWithParam<DateCase> {};

TEST_P(DateValueTable, CountsDaysWithTheYearWindow) {
  EXPECT_EQ(DateValue(&GetParam().date), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(DateTime, DateValueTable, ::testing::ValuesIn(kDates));

TEST(TimeValue, CountsSecondsAndRefusesImpossibleTimes) {
  const TimeRec midnight{0, 0, 0}, last{23, 59, 59}, noon{12, 30, 15};
  EXPECT_EQ(TimeValue(&midnight), 0u);
  EXPECT_EQ(TimeValue(&last), 86399u);
  EXPECT_EQ(TimeValue(&noon), 45015u);
  for (TimeRec bad : {TimeRec{24, 0, 0}, TimeRec{12, 60, 0}, TimeRec{12, 0, 60}, TimeRec{255, 255, 255}})
    EXPECT_EQ(TimeValue(&bad), TIME_VALUE_INVALID);
  EXPECT_EQ(TimeValue(nullptr), TIME_VALUE_INVALID);
  EXPECT_EQ(DateValue(nullptr), DATE_VALUE_INVALID);
}

struct DurationCase {
  const char* label;
  DateRec startDate;
  TimeRec startTime;
  DateRec endDate;
  TimeRec endTime;
  DurationRec expected;
};

void PrintTo(const DurationCase& c, std::ostream* os) { *os << c.label; }

const DurationCase kDurations[] = {
    {"across the year end", {12, 31, 125}, {23, 0, 0}, {1, 1, 126}, {1, 30, 0}, {0, 2, 30, 0}},
    {"across the year end, folded end", {12, 31, 125}, {23, 0, 0}, {1, 1, 26}, {1, 30, 0}, {0, 2, 30, 0}},
    {"across the century window", {12, 31, 99}, {12, 0, 0}, {1, 1, 0}, {12, 0, 0}, {1, 0, 0, 0}},
    {"leap February", {2, 28, 124}, {12, 0, 0}, {3, 1, 124}, {12, 0, 0}, {2, 0, 0, 0}},
    {"common February", {2, 28, 125}, {12, 0, 0}, {3, 1, 125}, {12, 0, 0}, {1, 0, 0, 0}},
    {"a second short of a day", {1, 31, 126}, {10, 0, 0}, {2, 1, 126}, {9, 59, 59}, {0, 23, 59, 59}},
    {"whole days exactly", {1, 1, 126}, {8, 15, 0}, {1, 11, 126}, {8, 15, 0}, {10, 0, 0, 0}},
    {"a year", {3, 1, 125}, {0, 0, 0}, {3, 1, 126}, {0, 0, 1}, {365, 0, 0, 1}},
    {"same moment", {7, 4, 126}, {9, 0, 0}, {7, 4, 126}, {9, 0, 0}, {0, 0, 0, 0}},
    {"end before start", {1, 2, 126}, {0, 0, 0}, {1, 1, 126}, {23, 59, 59}, {0, 0, 0, 0}},
    {"end a day before start", {1, 3, 126}, {12, 0, 0}, {1, 2, 126}, {12, 0, 0}, {0, 0, 0, 0}},
    {"across a century's leap day", {2, 28, 100}, {0, 0, 0}, {3, 1, 100}, {0, 0, 0}, {2, 0, 0, 0}},
    {"across 2100's February", {2, 28, 200}, {0, 0, 0}, {3, 1, 200}, {0, 0, 0}, {1, 0, 0, 0}},
    {"from the last folded year into 2080", {12, 31, 79}, {12, 0, 0}, {1, 1, 180}, {12, 0, 0},
     {1, 0, 0, 0}},
    {"the window does not wrap: 2079 to 1980 is no age", {12, 31, 79}, {0, 0, 0}, {1, 1, 80},
     {0, 0, 0}, {0, 0, 0, 0}},
    {"the longest span the year byte holds: 1980 to the end of 2155", {1, 1, 80}, {0, 0, 0},
     {12, 31, 255}, {23, 59, 59}, {64282, 23, 59, 59}},
};

class DurationTable : public ::testing::TestWithParam<DurationCase> {};

TEST_P(DurationTable, GivesDaysThenTheRest) {
  const DurationCase& c = GetParam();
  DurationRec out{0xFFFF, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(DateTimeDuration(DateValue(&c.startDate), TimeValue(&c.startTime), DateValue(&c.endDate),
                             TimeValue(&c.endTime), &out),
            UTIL_OK);
  EXPECT_EQ(out.days, c.expected.days);
  EXPECT_EQ(out.hours, c.expected.hours);
  EXPECT_EQ(out.minutes, c.expected.minutes);
  EXPECT_EQ(out.seconds, c.expected.seconds);
}

INSTANTIATE_TEST_SUITE_P(DateTime, DurationTable, ::testing::ValuesIn(kDurations));

TEST(DateTimeDuration, SaturatesTheDayCount) {
  DurationRec out{};
  ASSERT_EQ(DateTimeDuration(1, 0, 70001, 3661, &out), UTIL_OK);
  EXPECT_EQ(out.days, 65535);
  EXPECT_EQ(out.hours, 1);
  EXPECT_EQ(out.minutes, 1);
  EXPECT_EQ(out.seconds, 1);
  ASSERT_EQ(DateTimeDuration(1, 0, 65536, 0, &out), UTIL_OK);
  EXPECT_EQ(out.days, 65535);  // exactly 65535 days: not yet saturated, the same count
  ASSERT_EQ(DateTimeDuration(1, 0, 65535, 86399, &out), UTIL_OK);
  EXPECT_EQ(out.days, 65534);
}

// A damaged time stamp must not read as a great age (it would make an item expire).
TEST(DateTimeDuration, RefusesInvalidValuesWithAZeroDuration) {
  const DateRec badDate{2, 30, 126};
  const TimeRec badTime{25, 0, 0};
  struct Args {
    uint32_t startDate, startTime, endDate, endTime;
  };
  for (Args a : {Args{DateValue(&badDate), 0, 46206, 0}, Args{46000, 0, DATE_VALUE_INVALID, 0},
                 Args{46000, TimeValue(&badTime), 46206, 0}, Args{46000, 0, 46206, 86400}}) {
    DurationRec out{0xFFFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(DateTimeDuration(a.startDate, a.startTime, a.endDate, a.endTime, &out), UTIL_FAILED);
    EXPECT_EQ(out.days, 0);
    EXPECT_EQ(out.hours | out.minutes | out.seconds, 0);
  }
  EXPECT_EQ(DateTimeDuration(46000, 0, 46206, 0, nullptr), UTIL_FAILED);
}

}  // namespace

// Wall-clock time as the client stores it (seconds since 2000-01-01 UTC in
// 64.64 fixed point) and its conversion to the proleptic Gregorian calendar,
// without time zones or leap seconds.
#include <sys/time.h>

#include "lib/v3.h"

namespace {

constexpr int64_t kUnixTo2000 = 946684800;  // seconds from 1970-01-01 to 2000-01-01
constexpr uint64_t kFractionPerMicrosecond = 18446744073709;  // floor(2^64 / 10^6)
static_assert(kFractionPerMicrosecond == 0x10C6F7A0B5ED);

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kDaysPer400Years = 146097;
// 2000-03-01 is day 60: counting years from March puts the leap day last,
// and 2000 starts a 400-year cycle.
constexpr int64_t kMarchFirst2000 = 31 + 29;

constexpr uint32_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

uint32_t MonthLength(int64_t year, uint32_t month) {
  return kMonthDays[month] + (month == 1 && IsLeapYear(year) ? 1 : 0);
}

}  // namespace

int v3TimeNow(v3Time* now) {
  if (now == nullptr) return -1;
  timeval tv{};
  if (gettimeofday(&tv, nullptr) != 0) return -1;
  now->seconds = static_cast<int64_t>(tv.tv_sec) - kUnixTo2000;
  now->fraction = static_cast<uint64_t>(tv.tv_usec) * kFractionPerMicrosecond;
  return 0;
}

int v3TimeToDate(v3Date* date, const v3Time* time) {
  if (date == nullptr || time == nullptr) return -1;
  const int64_t days = FloorDiv(time->seconds, kSecondsPerDay);
  // Taken from the remainder: days * 86400 overflows for the earliest times.
  int64_t clock = time->seconds % kSecondsPerDay;
  if (clock < 0) clock += kSecondsPerDay;  // 0..86399

  // Split the days since 2000-03-01 into 400-year cycles, years within the
  // cycle (March to February) and days within that year.
  const int64_t shifted = days - kMarchFirst2000;
  const int64_t cycle = FloorDiv(shifted, kDaysPer400Years);
  const int64_t day_of_cycle = shifted - cycle * kDaysPer400Years;  // 0..146096
  const int64_t year_of_cycle =
      (day_of_cycle - day_of_cycle / 1460 + day_of_cycle / 36524 - day_of_cycle / 146096) / 365;
  const int64_t day_of_year =
      day_of_cycle - (365 * year_of_cycle + year_of_cycle / 4 - year_of_cycle / 100);  // 0..365
  const int64_t month_from_march = (5 * day_of_year + 2) / 153;                       // 0..11
  const int64_t day = day_of_year - (153 * month_from_march + 2) / 5;
  const int64_t month = month_from_march < 10 ? month_from_march + 2 : month_from_march - 10;
  const int64_t year = 2000 + cycle * 400 + year_of_cycle + (month < 2 ? 1 : 0);

  if (month < 0 || month > 11 || day < 0) return -1;
  if (day >= MonthLength(year, static_cast<uint32_t>(month))) return -1;
  date->year = year;
  date->month = static_cast<uint32_t>(month);
  date->day = static_cast<uint32_t>(day);
  date->hour = static_cast<uint32_t>(clock / 3600);
  date->minute = static_cast<uint32_t>(clock / 60 % 60);
  date->second = static_cast<uint32_t>(clock % 60);
  date->fraction = time->fraction;
  return 0;
}

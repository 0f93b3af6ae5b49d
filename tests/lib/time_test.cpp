// v3TimeNow against gettimeofday, and v3TimeToDate against the C library's
// gmtime over the whole range the client prints.
#include <sys/time.h>
#include <time.h>

#include <random>

#include <gtest/gtest.h>

#include "lib/v3.h"

namespace {

// Compares v3TimeToDate with fixed dates and with gmtime_r, and brackets v3TimeNow between two
// gettimeofday readings. v3Time counts seconds from 2000 while the C library counts from 1970, so
// this constant, 10957 days of 86400 seconds, converts between them. Oracle builds the expected
// v3Date and ExpectDate compares it field by field, printing the seconds on a mismatch.
constexpr int64_t kUnixTo2000 = 946684800;
// One microsecond in units of 2^-64 second: 2^64 / 1000000, rounded down.
constexpr uint64_t kFractionPerMicrosecond = 18446744073709;

// The date gmtime gives for seconds since 2000, in v3Date's fields.
v3Date Oracle(int64_t seconds, uint64_t fraction) {
  // The sum must not overflow, so Oracle cannot serve seconds close to INT64_MAX.
  const time_t t = static_cast<time_t>(seconds + kUnixTo2000);
  tm parts{};
  gmtime_r(&t, &parts);
  // v3Date counts months and days from 0. tm_mon already does, but tm_mday starts at 1 and tm_year
  // counts from 1900.
  return v3Date{parts.tm_year + 1900,
                static_cast<uint32_t>(parts.tm_mon),
                static_cast<uint32_t>(parts.tm_mday - 1),
                static_cast<uint32_t>(parts.tm_hour),
                static_cast<uint32_t>(parts.tm_min),
                static_cast<uint32_t>(parts.tm_sec),
                fraction};
}

void ExpectDate(const v3Date& got, const v3Date& want, int64_t seconds) {
  EXPECT_EQ(got.year, want.year) << seconds;
  EXPECT_EQ(got.month, want.month) << seconds;
  EXPECT_EQ(got.day, want.day) << seconds;
  EXPECT_EQ(got.hour, want.hour) << seconds;
  EXPECT_EQ(got.minute, want.minute) << seconds;
  EXPECT_EQ(got.second, want.second) << seconds;
  EXPECT_EQ(got.fraction, want.fraction) << seconds;
}

TEST(TimeToDate, KnownDates) {
  struct Case {
    int64_t seconds;
    v3Date date;
  };
  // Months and days are zero-based, so {2000, 1, 28} is 29 February: 59 days * 86400 = 5097600.
  // The row for -1 shows that times before 2000 round down into the previous day.
  const Case cases[] = {
      {0, {2000, 0, 0, 0, 0, 0, 0}},
      {5097600, {2000, 1, 28, 0, 0, 0, 0}},            // 2000-02-29, a leap day
      {126230400, {2004, 0, 0, 0, 0, 0, 0}},           // 1461 days
      {86399, {2000, 0, 0, 23, 59, 59, 0}},
      {3160857599, {2100, 1, 27, 23, 59, 59, 0}},      // 2100-02-28, no leap day follows
      {3160857600, {2100, 2, 0, 0, 0, 0, 0}},          // 2100-03-01
      {-1, {1999, 11, 30, 23, 59, 59, 0}},
  };
  for (const Case& c : cases) {
    const v3Time t{c.seconds, 0};
    v3Date d{};
    ASSERT_EQ(v3TimeToDate(&d, &t), 0) << c.seconds;
    ExpectDate(d, c.date, c.seconds);
  }
}

TEST(TimeToDate, AgreesWithGmtimeOnEveryDayFrom2000To2100) {
  // The fixed seed makes every run try the same times, so a failure can be repeated.
  std::mt19937_64 random(20040101);
  std::uniform_int_distribution<int64_t> second_of_day(0, 86399);
  const int64_t end = 4102444800 - kUnixTo2000;  // 2100-01-01 00:00:00
  // Going 366 days past the start of 2100 covers that whole year, with its February of only 28
  // days.
  for (int64_t day_start = 0; day_start <= end + 366 * 86400; day_start += 86400) {
    // The first and last second of the day catch errors at midnight; the random one covers the
    // time of day between.
    for (const int64_t offset : {int64_t{0}, second_of_day(random), int64_t{86399}}) {
      const int64_t seconds = day_start + offset;
      const uint64_t fraction = random();
      const v3Time t{seconds, fraction};
      v3Date d{};
      ASSERT_EQ(v3TimeToDate(&d, &t), 0) << seconds;
      ExpectDate(d, Oracle(seconds, fraction), seconds);
      // One wrong rule would fail on thousands of days, so the first mismatch ends the test.
      if (HasFailure()) return;
    }
  }
}

TEST(TimeToDate, AgreesWithGmtimeFarBackAndFarAhead) {
  std::mt19937_64 random(19700101);
  std::uniform_int_distribution<int64_t> any(-kUnixTo2000 - (int64_t{400} << 32),
                                             int64_t{1} << 40);  // some 50000 years back, 35000 ahead
  for (int i = 0; i < 200000; ++i) {
    const int64_t seconds = any(random);
    const v3Time t{seconds, 0};
    v3Date d{};
    ASSERT_EQ(v3TimeToDate(&d, &t), 0) << seconds;
    ExpectDate(d, Oracle(seconds, 0), seconds);
    if (HasFailure()) return;
  }
}

TEST(TimeToDate, ExtremeSecondsStayConsistent) {
  // These years do not fit the int that gmtime_r stores them in, so there is nothing to compare
  // with and only the month and day ranges are checked.
  for (const int64_t seconds : {INT64_MIN, INT64_MAX}) {
    const v3Time t{seconds, 0};
    v3Date d{};
    ASSERT_EQ(v3TimeToDate(&d, &t), 0);
    EXPECT_LE(d.month, 11u);
    EXPECT_LE(d.day, 30u);
  }
}

TEST(TimeToDate, MissingRecordsFail) {
  const v3Time t{0, 0};
  v3Date d{};
  EXPECT_EQ(v3TimeToDate(nullptr, &t), -1);
  EXPECT_EQ(v3TimeToDate(&d, nullptr), -1);
}

TEST(TimeNow, SecondsSince2000AndMicrosecondsAsBinaryFraction) {
  timeval before{};
  timeval after{};
  v3Time now{};
  gettimeofday(&before, nullptr);
  ASSERT_EQ(v3TimeNow(&now), 0);
  gettimeofday(&after, nullptr);

  // A whole multiple means the division below recovers the microseconds exactly.
  EXPECT_EQ(now.fraction % kFractionPerMicrosecond, 0u);
  const uint64_t micros = now.fraction / kFractionPerMicrosecond;
  EXPECT_LT(micros, 1000000u);
  const auto as_micros = [](int64_t s, uint64_t us) { return s * 1000000 + static_cast<int64_t>(us); };
  const int64_t got = as_micros(now.seconds, micros);
  // The reading must lie between the two clock calls, which holds as long as the system clock is
  // not set back meanwhile.
  EXPECT_GE(got, as_micros(before.tv_sec - kUnixTo2000, static_cast<uint64_t>(before.tv_usec)));
  EXPECT_LE(got, as_micros(after.tv_sec - kUnixTo2000, static_cast<uint64_t>(after.tv_usec)));
  EXPECT_EQ(v3TimeNow(nullptr), -1);
}

}  // namespace

// The key and bundle tools count time in seconds since 2000-01-01 UTC and
// write dates as YYYY-MM-DDTHH:MM:SS. Tests render those dates with the C
// library, independently of the tools' own calendar code.
#ifndef TVX_TESTS_SUPPORT_TOOL_DATES_H
#define TVX_TESTS_SUPPORT_TOOL_DATES_H

#include <cstdint>
#include <ctime>
#include <string>

namespace tvxtest {

inline constexpr int64_t kDay = 86400;
inline constexpr int64_t kEpoch2000 = 946684800;

inline int64_t Now2000() { return static_cast<int64_t>(std::time(nullptr)) - kEpoch2000; }

// A moment (seconds since 2000) in the tools' date form.
inline std::string Utc(int64_t seconds_since_2000) {
  const time_t unix_time = static_cast<time_t>(seconds_since_2000 + kEpoch2000);
  tm parts{};
  gmtime_r(&unix_time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  return text;
}

// Midnight (UTC) of the day `days` from today, in seconds since 2000.
inline int64_t Midnight(int days) {
  const int64_t now = Now2000();
  return now - now % kDay + days * kDay;
}

}  // namespace tvxtest

#endif  // TVX_TESTS_SUPPORT_TOOL_DATES_H

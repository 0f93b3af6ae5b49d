// Calendar text for printed dates.
#include "local/dates.h"

namespace {

// Indexed by the zero-based month that DateOf's result carries: 8 gives "September".
constexpr const char* kMonthNames[12] = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December",
};

}  // namespace

const char* MonthName(uint32_t month) { return month < 12 ? kMonthNames[month] : ""; }

v3Date DateOf(v3Time time) {
  v3Date date{};
  // Clearing again discards whatever a refused conversion wrote into date.
  if (v3TimeToDate(&date, &time) != 0) date = v3Date{};
  return date;
}

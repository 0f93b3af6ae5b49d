// Calendar text for the dates the client prints: the log's long stamp, the
// queue listing and unitinfo.txt all show UTC dates with English month names
// in full and the day of the month counted from 1.
#ifndef TVX_LOCAL_DATES_H
#define TVX_LOCAL_DATES_H

#include "lib/v3.h"

// "January" .. "December"; a month outside 0..11 gives "".
const char* MonthName(uint32_t month);

// The calendar date of a stored time; a time the calendar conversion refuses
// gives an all-zero date rather than garbage.
v3Date DateOf(v3Time time);

#endif  // TVX_LOCAL_DATES_H

// The randomised doubling wait between retries of a failed conversation:
// one series for the whole process, started with its first delay, cap and
// jitter span, then one wait per call.
#ifndef TVX_NET_BACKOFF_H
#define TVX_NET_BACKOFF_H

#include <cstdint>

// What every caller passes to start a series.
constexpr uint32_t kBackoffFirstMs = 5000;
constexpr uint32_t kBackoffMaximumMs = 2880000;  // 48 minutes
constexpr uint32_t kBackoffJitterMs = 15000;

// All three non-zero and first <= maximum: start a series, return 0.
// Anything else (callers pass 0, 0, 0): sleep once through v3Sleep and
// return the number of waits since the series started.
uint32_t BackoffWait(uint32_t first_ms, uint32_t maximum_ms, uint32_t jitter_ms);

// Where the jitter comes from. Null (the default) is the built-in generator,
// seeded with the calendar time at each start; tests put a source of their
// own here to see or choose the values.
using BackoffRandom = uint32_t (*)();
void BackoffSetRandom(BackoffRandom source);

// Back to the state the program starts in (no series yet).
void BackoffReset();

#endif  // TVX_NET_BACKOFF_H

// Sleeping in milliseconds. Long waits go as whole seconds followed by the
// remainder in microseconds, so that no single wait ever asks for a million
// microseconds or more. Tests replace every sleep through the hook, which
// lets waits of hours or days run in no time.
#include <time.h>

#include <atomic>
#include <cerrno>

#include "lib/v3.h"

namespace {

std::atomic<v3SleepHook> g_sleep_hook{nullptr};

// Sleeps the whole span even when a signal handler interrupts it.
void SleepSpan(time_t seconds, long nanoseconds) {
  timespec left{seconds, nanoseconds};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

v3SleepParts v3SleepSplit(uint32_t milliseconds) {
  return v3SleepParts{milliseconds / 1000, (milliseconds % 1000) * 1000};
}

void v3SleepSetHook(v3SleepHook hook) { g_sleep_hook.store(hook); }

int v3Sleep(uint32_t milliseconds) {
  if (const v3SleepHook hook = g_sleep_hook.load()) {
    hook(milliseconds);
    return 0;
  }
  const v3SleepParts parts = v3SleepSplit(milliseconds);
  if (parts.seconds > 0) SleepSpan(static_cast<time_t>(parts.seconds), 0);
  if (parts.microseconds > 0) SleepSpan(0, static_cast<long>(parts.microseconds) * 1000);
  return 0;
}

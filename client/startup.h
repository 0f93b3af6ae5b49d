// The start-up sequence that main runs once the command line is accepted:
// the log, the banner and start-up lines, the settings (with the
// configuration dialogue while there are none), the machine-ID guard, the
// status page, the work directory and the work queue.
#ifndef TVX_CLIENT_STARTUP_H
#define TVX_CLIENT_STARTUP_H

#include <cstdint>

#include "client/client_state.h"

// Banner names of the client's editions, indexed by `edition` - 1. This
// build is edition 6. Each name begins and ends with a blank.
inline constexpr uint32_t kEditionCount = 9;
extern const char* const kEditionNames[kEditionCount];

// Runs the start-up steps; returns 0, or ends the process (-configonly,
// a machine-ID conflict, or a fatal error).
int StartUp(ClientState* state);

// The banner, into the log.
void PrintBanner();

#endif  // TVX_CLIENT_STARTUP_H

// The command line: the program name taken from argv[0], the option words
// turned into a run mode and the process-wide option flags, and the usage
// screen shown when they are refused.
#ifndef TVX_CLIENT_ARGS_H
#define TVX_CLIENT_ARGS_H

#include <cstddef>

#include "client/client_state.h"

// Results of ParseArgs.
enum : int {
  kArgsAccepted = 0,
  kArgsRefused = -1,  // the caller shows the usage screen and ends the run
};

// The last path component of argv[0] (after the last "/" or "\"); the
// default name when argv[0] is missing.
const char* ProgramNameOf(const char* argv0);

// Takes the words after argv[0] left to right into state and g_options.
// Ends the process itself for -license.
int ParseArgs(int argc, char** argv, ClientState* state);

// The usage screen on standard output.
void PrintUsage();

// The option words ParseArgs knows, in the order of its table; nullptr past
// the last. The manual page is checked against them.
const char* OptionNameAt(size_t index);

#endif  // TVX_CLIENT_ARGS_H

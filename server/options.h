// The server's command line and its configuration file (--config FILE):
// both go through one option table, the file's keys being the options'
// names without "--". Options on the command line override the file; a
// repeatable option (--fault, --faults) given on the command line replaces
// all of the file's values for it.
#ifndef TVX_SERVER_OPTIONS_H
#define TVX_SERVER_OPTIONS_H

#include <string>

#include "server/server_context.h"

namespace tvxserver {

enum class ParseOutcome { kRun, kHelp, kVersion, kError };

// Fills the configuration from argv (and the file it names); on kError
// *error says why, naming the file and line for a fault in the file.
ParseOutcome ParseOptions(int argc, char** argv, ServerConfig* config, std::string* error);

extern const char kUsage[];

}  // namespace tvxserver

#endif  // TVX_SERVER_OPTIONS_H

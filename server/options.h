// The server's command line.
#ifndef TVX_SERVER_OPTIONS_H
#define TVX_SERVER_OPTIONS_H

#include <string>

#include "server/server_context.h"

namespace tvxserver {

enum class ParseOutcome { kRun, kHelp, kVersion, kError };

// Fills the configuration from argv; on kError *error says why.
ParseOutcome ParseOptions(int argc, char** argv, ServerConfig* config, std::string* error);

extern const char kUsage[];

}  // namespace tvxserver

#endif  // TVX_SERVER_OPTIONS_H

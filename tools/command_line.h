// A small table-driven command-line reader for the tools: each option is a
// row (name, whether it takes a value, what to do with it); every other
// word is a positional argument. --help and --version are every tool's, and
// RunToolCommandLine answers them the same way for all.
#ifndef TVX_TOOLS_COMMAND_LINE_H
#define TVX_TOOLS_COMMAND_LINE_H

#include <functional>
#include <string>
#include <vector>

namespace tvxtools {

struct CommandOption {
  const char* name;  // "--name"
  bool takes_value;
  // Gets the value (empty for a flag); false with *error set refuses it.
  std::function<bool(const std::string& value, std::string* error)> apply;
};

enum class CommandLine { kRun, kHelp, kVersion, kError };

// kHelp or kVersion as soon as an option word is --help or --version;
// kError with *error set for an unknown option, a missing value, a refused
// value or a count of positional arguments other than `positional_count`.
CommandLine ReadCommandLine(int argc, char** argv, const std::vector<CommandOption>& options,
                            size_t positional_count, std::vector<std::string>* positional,
                            std::string* error);

// What a tool does with its command line before its own work: the usage on
// standard output for --help, "NAME VERSION" for --version (both then end
// with status 0), the problem and the usage on standard error for a refused
// line (status 2). Returns -1 when the tool is to go on with its work, else
// the exit status.
int RunToolCommandLine(const char* name, const char* usage, int argc, char** argv,
                       const std::vector<CommandOption>& options, size_t positional_count,
                       std::vector<std::string>* positional);

}  // namespace tvxtools

#endif  // TVX_TOOLS_COMMAND_LINE_H

// A small table-driven command-line reader for the tools: each option is a
// row (name, whether it takes a value, what to do with it); every other
// word is a positional argument.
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

// False with *error set for an unknown option, a missing value, a refused
// value or a count of positional arguments other than `positional_count`.
bool ReadCommandLine(int argc, char** argv, const std::vector<CommandOption>& options,
                     size_t positional_count, std::vector<std::string>* positional,
                     std::string* error);

}  // namespace tvxtools

#endif  // TVX_TOOLS_COMMAND_LINE_H

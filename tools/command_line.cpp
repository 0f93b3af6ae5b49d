// The tools' command-line reader.
#include "tools/command_line.h"

namespace tvxtools {

bool ReadCommandLine(int argc, char** argv, const std::vector<CommandOption>& options,
                     size_t positional_count, std::vector<std::string>* positional,
                     std::string* error) {
  positional->clear();
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word.rfind("--", 0) != 0) {
      positional->push_back(word);
      continue;
    }
    const CommandOption* option = nullptr;
    for (const CommandOption& row : options) {
      if (word == row.name) option = &row;
    }
    if (option == nullptr) {
      *error = "unknown option " + word;
      return false;
    }
    std::string value;
    if (option->takes_value) {
      if (i + 1 >= argc) {
        *error = word + " needs a value";
        return false;
      }
      value = argv[++i];
    }
    if (!option->apply(value, error)) return false;
  }
  if (positional->size() != positional_count) {
    *error = positional->size() < positional_count ? "missing arguments" : "too many arguments";
    return false;
  }
  return true;
}

}  // namespace tvxtools

// The tools' command-line reader.
#include "tools/command_line.h"

#include <cstdio>

namespace tvxtools {

CommandLine ReadCommandLine(int argc, char** argv, const std::vector<CommandOption>& options,
                            size_t positional_count, std::vector<std::string>* positional,
                            std::string* error) {
  positional->clear();
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    // Matches only at the start of the word. A single dash as in -x therefore counts as a
    // positional argument, and options may stand before, between or after the positional ones.
    if (word.rfind("--", 0) != 0) {
      positional->push_back(word);
      continue;
    }
    // Answers at once, without looking at later words or the argument count; options before it
    // have already been applied, and an error among them wins.
    if (word == "--help") return CommandLine::kHelp;
    if (word == "--version") return CommandLine::kVersion;
    const CommandOption* option = nullptr;
    for (const CommandOption& row : options) {
      if (word == row.name) option = &row;
    }
    if (option == nullptr) {
      *error = "unknown option " + word;
      return CommandLine::kError;
    }
    std::string value;
    if (option->takes_value) {
      if (i + 1 >= argc) {
        *error = word + " needs a value";
        return CommandLine::kError;
      }
      // The next word is taken whatever it looks like, even if it begins with two dashes, and the
      // increment keeps the loop from reading it again.
      value = argv[++i];
    }
    if (!option->apply(value, error)) return CommandLine::kError;
  }
  if (positional->size() != positional_count) {
    *error = positional->size() < positional_count ? "missing arguments" : "too many arguments";
    return CommandLine::kError;
  }
  return CommandLine::kRun;
}

int RunToolCommandLine(const char* name, const char* usage, int argc, char** argv,
                       const std::vector<CommandOption>& options, size_t positional_count,
                       std::vector<std::string>* positional) {
  std::string error;
  switch (ReadCommandLine(argc, argv, options, positional_count, positional, &error)) {
    case CommandLine::kRun:
      // -1 can't be confused with the exit statuses 0 and 2, so the caller goes on only when the
      // result is negative.
      return -1;
    case CommandLine::kHelp:
      std::fputs(usage, stdout);
      return 0;
    case CommandLine::kVersion:
      std::printf("%s %s\n", name, TVX_VERSION);
      return 0;
    case CommandLine::kError:
      break;
  }
  std::fprintf(stderr, "%s: %s\n%s", name, error.c_str(), usage);
  return 2;
}

}  // namespace tvxtools

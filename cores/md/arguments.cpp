// Command-line parsing: one table row per option.
#include "cores/md/arguments.h"

#include <charconv>
#include <climits>
#include <cstring>
#include <system_error>

namespace tvxcore {
namespace {

// Turns the argument words into an Arguments record by looking each one up in a constant table,
// whose row tells how to read the value and, for flags and numbers, which field receives it.
// ParseArguments walks the words and passes each value to the parser for its kind. It fills a
// local record and copies it out only after the whole line has passed, so a refused line leaves
// the caller's record as it was.
enum class Kind { kFlag, kNumber, kDirectory, kSuffix };

struct Option {
  const char* name;
  Kind kind;
  // Both bounds are inclusive and are read only for kNumber rows; the other rows carry zeros.
  long min;
  long max;
  // Exactly one of these points into the record, by kind.
  bool Arguments::*flag;
  long Arguments::*number;
};

// The directory and suffix rows leave both member pointers null, because ParseArguments stores
// those two strings by name.
constexpr Option kOptions[] = {
    {"-dir", Kind::kDirectory, 0, 0, nullptr, nullptr},
    {"-suffix", Kind::kSuffix, 0, 0, nullptr, nullptr},
    {"-cleanup", Kind::kFlag, 0, 0, &Arguments::cleanup, nullptr},
    {"-priority", Kind::kNumber, INT_MIN, INT_MAX, nullptr, &Arguments::priority},
    {"-cpu", Kind::kNumber, 1, 100, nullptr, &Arguments::cpu},
    {"-noassembly", Kind::kFlag, 0, 0, &Arguments::no_assembly, nullptr},
    {"-checkpoint", Kind::kNumber, 1, 1440, nullptr, &Arguments::checkpoint_minutes},
    {"-notermcheck", Kind::kFlag, 0, 0, &Arguments::no_term_check, nullptr},
    {"-forceasm", Kind::kFlag, 0, 0, &Arguments::force_asm, nullptr},
    {"-art", Kind::kFlag, 0, 0, &Arguments::art, nullptr},
    {"-verbose", Kind::kFlag, 0, 0, &Arguments::verbose, nullptr},
    // Process ids are positive; 0 or less would probe a whole process group.
    {"-lifeline", Kind::kNumber, 1, INT_MAX, nullptr, &Arguments::lifeline},
    {"-version", Kind::kNumber, 0, INT_MAX, nullptr, &Arguments::version},
};
constexpr size_t kOptionCount = std::size(kOptions);

bool ParseNumber(const char* text, long min, long max, long* out) {
  const char* end = text + std::strlen(text);
  long value = 0;
  const auto [ptr, ec] = std::from_chars(text, end, value, 10);
  // from_chars stops at the first character that does not fit, so "50x" ends short of end and is
  // refused, as is a number too large for long.
  if (ec != std::errc() || ptr != end || ptr == text) return false;
  if (value < min || value > max) return false;
  *out = value;
  return true;
}

// The suffix becomes part of file names, so it is held to what the client
// sends: two decimal digits, nothing that could reach another directory.
bool ParseSuffix(const char* text, std::string* out) {
  if (std::strlen(text) != 2) return false;
  if (text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9') return false;
  *out = text;
  return true;
}

bool ParseDirectory(const char* text, std::string* out) {
  if (*text == '\0') return false;
  *out = text;
  // "work" becomes "work/", while "work/" stays as it is; the test for an empty text above is what
  // makes back() valid.
  if (out->back() != '/') out->push_back('/');
  return true;
}

}  // namespace

const char* OptionNameAt(size_t index) { return index < kOptionCount ? kOptions[index].name : nullptr; }

bool ParseArguments(int argc, const char* const* argv, Arguments* out) {
  Arguments args;
  bool seen[kOptionCount] = {};
  for (int i = 1; i < argc; ++i) {
    size_t k = 0;
    while (k < kOptionCount && std::strcmp(argv[i], kOptions[k].name) != 0) ++k;
    if (k == kOptionCount || seen[k]) return false;
    seen[k] = true;
    const Option& option = kOptions[k];
    if (option.kind == Kind::kFlag) {
      args.*option.flag = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    // The next word is the value even when it starts with a dash, which is what lets "-priority
    // -5" through.
    const char* value = argv[++i];
    bool ok = false;
    switch (option.kind) {
      case Kind::kNumber: ok = ParseNumber(value, option.min, option.max, &(args.*option.number)); break;
      case Kind::kDirectory: ok = ParseDirectory(value, &args.dir); break;
      case Kind::kSuffix: ok = ParseSuffix(value, &args.suffix); break;
      case Kind::kFlag: break;
    }
    if (!ok) return false;
  }
  // Neither parser ever stores an empty string, so empty here means the option was not given.
  if (args.dir.empty() || args.suffix.empty()) return false;
  *out = args;
  return true;
}

}  // namespace tvxcore

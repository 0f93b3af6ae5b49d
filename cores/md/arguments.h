// The core's command line, as the client builds it:
//   -dir D -suffix NN [-cleanup] [-priority P] [-cpu C] [-noassembly]
//   -checkpoint M [-notermcheck] [-forceasm] [-art] [-verbose]
//   -lifeline PID -version V
#ifndef TVX_CORES_MD_ARGUMENTS_H
#define TVX_CORES_MD_ARGUMENTS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace tvxcore {

struct Arguments {
  std::string dir;               // the work directory, ending in '/'
  std::string suffix;            // the slot as two decimal digits
  bool cleanup = false;
  long priority = 0;             // 0: idle priority; any other value: low (nice 10)
  long cpu = 100;                // percent of one processor to use, 1..100
  long checkpoint_minutes = 15;  // 1..1440
  long lifeline = 0;             // process to outlive; 0 when not given
  long version = 0;              // the client's version number
  bool verbose = false;
  bool no_assembly = false;      // accepted: the core has no assembly code paths
  bool no_term_check = false;    // accepted: the core never checks a terminal
  bool force_asm = false;
  bool art = false;
};

// Parses argv[1..argc-1]. Options may come in any order, each at most once;
// -dir and -suffix are required. Returns false for anything else (an
// unknown option, a missing or malformed value, a value out of range).
bool ParseArguments(int argc, const char* const* argv, Arguments* out);

// The option words ParseArguments knows, in the order of its table; nullptr
// past the last. The manual page is checked against them.
const char* OptionNameAt(size_t index);

}  // namespace tvxcore

#endif  // TVX_CORES_MD_ARGUMENTS_H

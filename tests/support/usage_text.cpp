// The usage text of usage_text.h.
#include "support/usage_text.h"

namespace tvxtest {

std::string UsageText(const std::string& program_name) {
  return "Tarvex Version 5.04beta\n"
         "Usage:   " + program_name + " [-option1] [-option2] ...\n"
         "\n"
         "Options:\n"
         "  -config      Configure user information\n"
         "  -configonly  Configure user information, then exit\n"
         "  -help        Dispaly this usage screen\n"
         "  -queueinfo   Get information on queued work units\n"
         "  -delete x    Delete item #x from work queue\n"
         "  -send x      Send result #x to server then exit. Use x=all to send all results\n"
         "  -verbosity x Sets the output level, from 1 to 9 (max). The default is 3\n"
         "  -pause       Pause after finishing & trying to send current unit\n"
         "  -oneunit     Exit after completing one unit\n"
         "  -forceasm    Force core assembly optimizations to be used if available\n"
         "  -advmethods  Use new advanced scientific cores and/or work units if available\n"
         "  -freeBSD     Make brandelf system call on downloaded cores.\n"
         "  -openBSD     Make elf2olf system call on downloaded cores.\n"
         "\n";
}

}  // namespace tvxtest

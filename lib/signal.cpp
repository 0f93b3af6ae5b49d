// Process-wide signal dispositions: the two stop signals the client reacts
// to, and SIGPIPE, which must never end the process when a server closes a
// connection in the middle of a send.
#include <signal.h>

#include "lib/v3.h"

namespace {

int Install(int signal, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  return sigaction(signal, &action, nullptr) == 0 ? 0 : -1;
}

}  // namespace

int v3SignalCatch(int signal, v3SignalHandler handler) {
  if (signal != SIGINT && signal != SIGTERM) return -1;
  // Interrupted system calls resume, as they would with signal().
  return Install(signal, handler == nullptr ? SIG_DFL : handler, SA_RESTART);
}

int v3SignalIgnorePipe() { return Install(SIGPIPE, SIG_IGN, 0); }

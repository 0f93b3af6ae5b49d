// The asknet prompt and the end-of-network notice.
#include "net/asknet.h"

#include "lib/v3.h"
#include "local/log.h"
#include "local/settings.h"

std::atomic<bool> g_connection_open{false};

void AskBeforeConnect() {
  if (g_settings.ask_before_connect && !g_connection_open.load()) {
    // Keys pressed before the question was asked must not answer it.
    (void)v3KeyFlush();
    if (LogLevel(2)) LogPrintf("> Press \"c\" to connect to the server\n");
    for (;;) {
      char key = 0;
      const uint64_t got = v3KeyRead(&key, 1, kV3EchoOff);
      if (got == 1 && (key == 'c' || key == 'C')) break;
      // Once the console has gone (input ended, or it cannot be read), no
      // "c" can ever come; waiting would stop the client for good, so it
      // goes ahead as if the volunteer had allowed it.
      if (got != 1) break;
    }
    if (LogLevel(3)) LogPrintf("- Establishing connection\n");
  }
  g_connection_open.store(true);
}

void ConnectionsClosed() {
  if (g_settings.ask_before_connect) {
    if (LogLevel(2)) LogPrintf("+ Connections closed: You may now disconnect\n");
    g_connection_open.store(false);
  } else {
    if (LogLevel(3)) LogPrintf("+ Closed connections\n");
  }
}

// The autosend thread: every six hours it sweeps units past their deadline
// and returns finished results, so that results go back even while the work
// cycle is busy with a long unit.
#include "client/results.h"
#include "client/unit_sweeps.h"
#include "local/log.h"
#include "local/settings.h"
#include "net/asknet.h"

void AutosendPass(SharedQueue* queue) {
  QueueExpire(queue);
  // With asknet on, the background may use the network only on its first
  // pass or while the volunteer has allowed a connection.
  if (g_results.first_pass != 0 || !g_settings.ask_before_connect || g_connection_open) {
    if (LogLevel(6)) LogPrintf("- Autosending finished units...\n");
    SendAllUnits(queue);
    if (LogLevel(6)) LogPrintf("- Autosend completed\n");
  }
  g_results.first_pass = 0;
}

void AutosendThread(void* queue) {
  for (;;) {
    AutosendPass(static_cast<SharedQueue*>(queue));
    v3Sleep(kAutosendIntervalMs);
  }
}

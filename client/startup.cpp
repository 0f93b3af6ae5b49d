// The start-up sequence and the banner.
#include "client/startup.h"

#include <algorithm>
#include <csignal>
#include <cstring>

#include "client/load_settings.h"
#include "client/shutdown.h"
#include "client/unit_sweeps.h"
#include "deployment_values.h"
#include "lib/v3.h"
#include "local/configure.h"
#include "local/guard.h"
#include "local/log.h"
#include "local/options.h"
#include "local/own_directory.h"
#include "local/queue.h"
#include "local/settings.h"
#include "local/status_page.h"
#include "net/core_key.h"

const char* const kEditionNames[kEditionCount] = {
    " Windows Desktop Edition ",  " Windows Console Edition ", " Mac OS X Desktop Edition ",
    " Mac OS X Console Edition ", " Linux Desktop Edition ",   " Linux Console Edition ",
    " FreeBSD Console Edition ",  " OpenBSD Console Edition ", " Solaris Console Edition ",
};

namespace {

constexpr uint32_t kBannerWidth = 79;
constexpr char kWorkDirectory[] = "work/";

[[noreturn]] void EndFatally() { v3ProcessExit(-1); }

void PrintLaunchLines() {
  char directory[kV3PathMax];
  if (v3CwdGet(directory) == 0) LogRawPrintf("Launch directory: %s\n", directory);
  if (g_options.argc > 0 && g_options.argv != nullptr) LogRawPrintf("Executable: %s\n", g_options.argv[0]);
  if (g_options.argc > 1 && g_options.argv != nullptr) {
    LogRawPrintf("Arguments: ");
    for (int i = 1; i < g_options.argc; ++i) LogRawPrintf("%s ", g_options.argv[i]);
  }
  LogRawPrintf("\n\n");
}

void PrintForceAsmWarning() {
  LogRawPrintf("Warning:\n");
  LogRawPrintf(" By using the -forceasm flag, you are overriding\n");
  LogRawPrintf(" safeguards in the program. If you did not intend to\n");
  LogRawPrintf(" do this, please restart the program without -forceasm.\n");
  LogRawPrintf(" If work units are not completing fully (and particularly\n");
  LogRawPrintf(" if your machine is overclocked), then please discontinue\n");
  LogRawPrintf(" use of the flag.\n\n");
}

// Settings, with the configuration dialogue first when there are none or the
// volunteer asked for it, repeated until they load.
void SettleSettings(ClientState* state) {
  if (LoadSettings() != kSettingsLoaded) {
    (void)WriteDefaultSettings();
    state->RunMode = ClientMode::kConfigure;
  }
  if (state->RunMode != ClientMode::kConfigure) return;
  do {
    LogPrintf("Configuring Tarvex...\n\n");
    (void)RunConfiguration();
    LogRawPrintf("\n");
  } while (LoadSettings() != kSettingsLoaded);
  if (g_options.configure_only != 0) {
    if (LogLevel(3)) LogPrintf("-configonly flag given, so exiting.\n");
    // A configuration run ends by SIGTERM's default action, without the
    // shutdown line: the stop-signal handling of start-up steps aside for
    // it. This run has not taken the guard, and the release leaves alone a
    // guard file that another client wrote.
    (void)v3SignalCatch(SIGTERM, nullptr);
    Shutdown();
    v3ProcessExit(0);  // only if the signal was held up
  }
}

// A status page counts as present only when it exists and holds something.
void EnsureStatusPage() {
  v3FileStat info{};
  if (v3FileInfo(&info, kStatusPageFile) != 0 || info.size == 0) WriteStatusPage();
}

void EnsureWorkDirectory() {
  v3Dir dir{};
  if (v3DirOpen(&dir, kWorkDirectory, V3_DIR_EXISTS) == 0) return;
  if (LogLevel(3)) LogPrintf("Work directory not found. Creating...\n");
  v3Dir created{};
  if (v3DirOpen(&created, kWorkDirectory, V3_DIR_CREATE) != 0) {
    if (LogLevel(2)) LogPrintf("+ Could not access or create work directory, exiting.\n");
    EndFatally();
  }
}

void EnsureWorkQueue() {
  {
    QueueLock lock(&g_work_queue);
    if (!QueueLoad(&g_work_queue)) {
      if (LogLevel(3)) LogPrintf("Could not open work queue, generating new queue...\n");
      g_work_queue = WorkQueue{};
      g_work_queue.version = kQueueVersion;
      if (QueueSave(&g_work_queue) != 0) {
        if (LogLevel(6)) LogPrintf("Fatal: Could not save work queue to disk\n");
        EndFatally();
      }
    }
  }
  // Takes the queue mutex itself for each slot it deletes.
  QueueDropBroken(&g_work_queue);
}

}  // namespace

void PrintBanner() {
  // "\n", then 79 "#" and "\n"; the edition name overwrites the "#"s from
  // the second one on, so the visible line keeps its width.
  char line[1 + kBannerWidth + 1 + 1];
  line[0] = '\n';
  std::memset(line + 1, '#', kBannerWidth);
  line[1 + kBannerWidth] = '\n';
  line[2 + kBannerWidth] = '\0';
  if (g_options.edition >= 1 && g_options.edition <= kEditionCount) {
    const char* name = kEditionNames[g_options.edition - 1];
    const size_t room = kBannerWidth - 1;
    std::memcpy(line + 2, name, std::min(std::strlen(name), room));
  }
  LogRawPrintf("%s", line);
  LogRawPrintf("###############################################################################\n");
  LogRawPrintf("                       Tarvex Client Version %s\n", kClientVersion);
  LogRawPrintf("\n");
  LogRawPrintf("                          %s\n", TVX_BUILT_IN_HOME_PAGE);
  LogRawPrintf("\n");
  LogRawPrintf("###############################################################################\n");
  LogRawPrintf("###############################################################################\n");
  LogRawPrintf("\n");
}

int StartUp(ClientState* state) {
  // Ctrl-C or a service stop can come at any moment from here on: during a
  // user-ID request that waits for a server, during the benchmark. It must
  // end the client as it does later (guard removed, shutdown line, status
  // 0), not by the signal's default action. Should this fail, the work
  // cycle tries again and says so.
  (void)InstallSignalHandling();
  RefuseUnsafeWorkingDirectory();
  (void)OpenLogFile(nullptr);
  PrintBanner();
  PrintLaunchLines();
  LogCoreKey();
  if (g_options.force_asm != 0) PrintForceAsmWarning();
  SettleSettings(state);
  GuardMachineId(kGuardTake);
  EnsureStatusPage();
  EnsureWorkDirectory();
  EnsureWorkQueue();
  return 0;
}

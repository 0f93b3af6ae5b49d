// The entry point of tvx5: names the program, shows the licence notice and
// takes the command line (a refused command line ends the run here, after
// the usage screen and one key press); then the start-up sequence, the
// benchmark and the work cycle thread, while the main thread sleeps.
#include <csignal>
#include <cstdint>

#include "client/args.h"
#include "client/client_state.h"
#include "client/license.h"
#include "client/startup.h"
#include "client/work_cycle.h"
#include "lib/v3.h"
#include "local/log.h"
#include "local/options.h"

namespace {

// The level at which the shutdown reports the signal that caused it.
constexpr uint32_t kSignalMessageLevel = 6;

// The work cycle runs cores, talks to servers and unpacks bundles on its own
// stack; it asks for more than a thread gets by default on some systems.
constexpr uint64_t kWorkCycleStack = 0x500000;

// The longest single sleep the main thread asks for; it asks again for ever.
constexpr uint32_t kMainSleepMs = 0xFFFFFFF;

// After a refused command line: the usage screen, then one key press so that
// a window opened just for the client stays readable, then the words of an
// ordinary SIGTERM shutdown. No guard is held and no core runs yet, so the
// shutdown has nothing else to do.
void EndAfterBadArguments() {
  v3Printf("Bad Argument(s) received\n\n");
  PrintUsage();
  v3Printf("Please note the above recognized flags and try again.\n");
  v3Printf("Press any key to exit.\n");
  char key = 0;
  // Without a terminal on standard input the read returns at once.
  v3KeyRead(&key, 1, kV3EchoOff);
  if (g_options.verbosity >= kSignalMessageLevel) {
    v3Printf("***** Got a SIGTERM signal (%u)\n", static_cast<uint32_t>(SIGTERM));
  }
  v3Printf("\nTarvex Client Shutdown.\n");
}

}  // namespace

int main(int argc, char** argv) {
  g_options.argc = argc;
  g_options.argv = argv;
  g_options.program_name = ProgramNameOf(argc > 0 ? argv[0] : nullptr);

  ClientState state;
  state.RunMode = ClientMode::kWork;
  PrintLicenseNotice();
  g_options.edition = kEditionLinuxConsole;

  if (ParseArgs(argc, argv, &state) != kArgsAccepted) {
    EndAfterBadArguments();
    return 0;
  }

  g_log.console_echo = true;
  StartUp(&state);

  const bool measure = state.RunMode == ClientMode::kWork ||
                       (state.RunMode == ClientMode::kConfigure && g_options.configure_only == 0);
  if (measure) {
    if (LogLevel(3)) LogPrintf("+ Benchmarking ...\n");
    g_options.benchmark_result = v3Benchmark();
    if (LogLevel(4)) {
      LogPrintf("The benchmark result is %u\n", static_cast<uint32_t>(g_options.benchmark_result & 0xFFFFFFFFu));
    }
  }

  // main never returns, so the state outlives the thread that reads it.
  v3Thread cycle = 0;
  if (v3ThreadBegin(&cycle, WorkCycle, &state, kWorkCycleStack) != 0) {
    if (LogLevel(3)) LogPrintf("Error starting client thread\n");
    v3ProcessExit(-1);
  }
  // The process ends from the work cycle or from a signal.
  for (;;) v3Sleep(kMainSleepMs);
}

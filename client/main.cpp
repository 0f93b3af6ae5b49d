// The entry point of tvx5: names the program, shows the licence notice and
// takes the command line; a refused command line ends the run here, after
// the usage screen and one key press.
#include <csignal>
#include <cstdint>

#include "client/args.h"
#include "client/client_state.h"
#include "client/license.h"
#include "lib/v3.h"
#include "local/options.h"

namespace {

// The level at which the shutdown reports the signal that caused it.
constexpr uint32_t kSignalMessageLevel = 6;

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

  // The command line is accepted. The start-up sequence (log, banner,
  // settings, guard, work queue, benchmark, work cycle thread) is called
  // from here as StartUp(&state) once it exists; until then the run ends.
  return 0;
}

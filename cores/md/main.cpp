// TvxCore, the reference science core: started by the client on one unit
// in its work directory, it ends with a status that says what became of it.
#include "cores/md/arguments.h"
#include "cores/md/exit_status.h"
#include "cores/md/run.h"
#include "cores/md/system.h"

int main(int argc, char** argv) {
  tvxcore::Arguments args;
  if (!tvxcore::ParseArguments(argc, argv, &args)) return tvxcore::kBadArguments;
  if (args.cleanup) return tvxcore::CleanUpUnit(args);
  // A stop signal before the handler is in place ends the core at once;
  // from here on it ends with a checkpoint.
  if (!tvxcore::CatchStopSignals()) return tvxcore::kInternalError;
  return tvxcore::RunUnit(args);
}

// A real reference deployment for the work-cycle tests: tvx-server on free
// loopback ports with a fresh state directory, serving the reference core as
// a bundle signed with the development key, and the client's settings
// pointed at it. Units come from the server with GetWork and their results
// from a real run of the reference core, so the server takes them.
#ifndef TVX_TESTS_CLIENT_DEPLOYMENT_H
#define TVX_TESTS_CLIENT_DEPLOYMENT_H

#include <filesystem>
#include <string>
#include <vector>

#include "client/core_runner.h"
#include "cycle_fixture.h"
#include "net/work_download.h"
#include "server/server_harness.h"
#include "support/temp_dir.h"

namespace cycletest {

class Deployment {
 public:
  // Starts the server with the fault rules given and points the settings
  // at it. Unless told otherwise the reference core is also put in place as
  // TvxCore_78.exe.
  bool Start(const std::vector<std::string>& faults = {}, bool install_core = true);

  // A unit from the server in slot i, worked to its end by the reference
  // core: the slot is DONE with a result the server will take.
  bool FinishedUnit(uint32_t i);

  // The server's request log, one line per request it handled, without
  // the line of Start's own user-ID request (whenever the server wrote it).
  std::string Requests();
  uint16_t port() const { return server_.primary; }

 private:
  tvxtest::TempDir state_;
  std::string own_request_;  // what the log line of Start's user-ID request holds
  tvxtest::ServerProcess server_;
};

}  // namespace cycletest

#endif  // TVX_TESTS_CLIENT_DEPLOYMENT_H

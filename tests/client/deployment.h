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
  bool Start(const std::vector<std::string>& faults = {}, bool install_core = true) {
    std::vector<std::string> args = {"--state", state_.path(), "--core", TVX_BIN_DIR "/TvxCore", "--key",
                                     TVX_SOURCE_DIR "/deploy/dev-core-key.pem", "--unit-steps", "20",
                                     "--log", state_ / "requests.log"};
    for (const std::string& f : faults) {
      args.push_back("--fault");
      args.push_back(f);
    }
    if (!server_.Start(args)) return false;
    std::snprintf(g_settings.primary_host, sizeof g_settings.primary_host, "127.0.0.1");
    std::snprintf(g_settings.secondary_host, sizeof g_settings.secondary_host, "127.0.0.1");
    g_settings.primary_port = server_.primary;
    g_settings.secondary_port = server_.secondary;
    g_settings.user_id = 0x1234ABCD5678ull;
    g_settings.machine_id = 1;
    if (!install_core) return true;
    std::error_code ec;
    std::filesystem::copy_file(TVX_BIN_DIR "/TvxCore", kCoreFile,
                               std::filesystem::copy_options::overwrite_existing, ec);
    return !ec;
  }

  // A unit from the server in slot i, worked to its end by the reference
  // core: the slot is DONE with a result the server will take.
  bool FinishedUnit(uint32_t i) {
    char data[64];
    std::snprintf(data, sizeof data, "work/wudata_%02u.dat", i);
    if (GetWork(&g_work_queue.slots[i], data, &g_work_queue) != 0) return false;
    char suffix[3];
    std::snprintf(suffix, sizeof suffix, "%02u", i);
    if (RunCore(kCoreFile, "work/", suffix, false) != kCoreFinished) return false;
    QueueLock lock(&g_work_queue);
    g_work_queue.slots[i].status = kSlotDone;
    v3TimeNow(&g_work_queue.slots[i].finish_time);
    return true;
  }

  // The server's request log: one line per request it handled.
  std::string Requests() { return ReadFile(state_ / "requests.log"); }
  uint16_t port() const { return server_.primary; }

 private:
  tvxtest::TempDir state_;
  tvxtest::ServerProcess server_;
};

}  // namespace cycletest

#endif  // TVX_TESTS_CLIENT_DEPLOYMENT_H

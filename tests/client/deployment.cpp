// The in-process deployment of deployment.h.
#include "deployment.h"

namespace cycletest {

bool Deployment::Start(const std::vector<std::string>& faults, bool install_core) {
  std::vector<std::string> args = {"--state", state_.path(), "--core", TVX_BIN_DIR "/TvxCore", "--key",
                                   TVX_SOURCE_DIR "/deploy/dev-core-key.pem", "--unit-steps", "20",
                                   "--log", state_ / "requests.log"};
  // Each rule becomes its own --fault pair, so several can be given.
  for (const std::string& f : faults) {
    args.push_back("--fault");
    args.push_back(f);
  }
  if (!server_.Start(args)) return false;
  std::snprintf(g_settings.primary_host, sizeof g_settings.primary_host, "127.0.0.1");
  std::snprintf(g_settings.secondary_host, sizeof g_settings.secondary_host, "127.0.0.1");
  // The ports are read only after the server has started. A failed start leaves the settings
  // untouched.
  g_settings.primary_port = server_.primary;
  g_settings.secondary_port = server_.secondary;
  g_settings.user_id = 0x1234ABCD5678ull;
  g_settings.machine_id = 1;
  if (!install_core) return true;
  std::error_code ec;
  // Replaces a core already in the working directory. A failed copy is returned through ec as
  // false, not thrown.
  std::filesystem::copy_file(TVX_BIN_DIR "/TvxCore", kCoreFile,
                             std::filesystem::copy_options::overwrite_existing, ec);
  return !ec;
}

// Needs the core that Start installs, since it runs kCoreFile from the working directory.
bool Deployment::FinishedUnit(uint32_t i) {
  char data[64];
  std::snprintf(data, sizeof data, "work/wudata_%02u.dat", i);
  if (GetWork(&g_work_queue.slots[i], data, &g_work_queue) != 0) return false;
  // Room for two digits and the terminator, as in "07".
  char suffix[3];
  std::snprintf(suffix, sizeof suffix, "%02u", i);
  if (RunCore(kCoreFile, "work/", suffix, false) != kCoreFinished) return false;
  // The slot becomes DONE only after the core has finished; an earlier failure returns before
  // this.
  QueueLock lock(&g_work_queue);
  g_work_queue.slots[i].status = kSlotDone;
  v3TimeNow(&g_work_queue.slots[i].finish_time);
  return true;
}
}  // namespace cycletest

// The in-process deployment of deployment.h.
#include "deployment.h"

namespace cycletest {

// Writes into g_settings, which the fixture's SetUp clears, so it must be called after SetUp. A
// failed step gives false and can leave the settings partly filled.
bool Deployment::Start(const std::vector<std::string>& faults, bool install_core) {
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
  // The server gives work only to user IDs it issued: ask for one, as a
  // client does at its first start.
  const tvxtest::Response id = tvxtest::Post(server_.primary, tvxtest::AssignmentRequestBytes(11, 0, 0));
  if (id.status != 200 || id.body.size() != 8) return false;
  g_settings.user_id = tvxtest::Get64(id.body, 0);
  // The ID is padded to sixteen hex digits, so 0x1A is looked for as 000000000000001A. Requests
  // drops the log lines that hold this text.
  char own[64];
  std::snprintf(own, sizeof own, " userid 200 8 user %016llX",
                static_cast<unsigned long long>(g_settings.user_id));
  own_request_ = own;
  g_settings.machine_id = 1;
  if (!install_core) return true;
  std::error_code ec;
  std::filesystem::copy_file(TVX_BIN_DIR "/TvxCore", kCoreFile,
                             std::filesystem::copy_options::overwrite_existing, ec);
  return !ec;
}

// Needs a successful Start and a core under kCoreFile. The slot is marked done only after the core
// has finished, so a failed run never leaves it marked done here.
bool Deployment::FinishedUnit(uint32_t i) {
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

std::string Deployment::Requests() {
  const std::string log = ReadFile(state_ / "requests.log");
  std::string others;
  // Only lines that end in a newline are taken, so one the server is still writing is left out.
  for (size_t start = 0, nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = log.substr(start, nl + 1 - start);
    if (line.find(own_request_) == std::string::npos) others += line;
  }
  return others;
}

}  // namespace cycletest

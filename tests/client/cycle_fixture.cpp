// The work-cycle fixture of cycle_fixture.h.
#include "cycle_fixture.h"

#include <cstdlib>

namespace cycletest {

namespace {

// No sleep is real here, so a client that retries without end would spin
// at full speed until the test's time limit. No test asks for more than a
// few dozen waits: past this many the test program ends at once and says
// where it was.
constexpr size_t kMostSleeps = 1000;

// Runs on the thread that asked for the wait, and names the current test and prints the end of its
// log before the process ends.
[[noreturn]] void EndTheSpin(uint32_t ms) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::fprintf(stderr,
               "\n%s.%s: the client asked for more than %zu waits (the last %u ms); it retries without end\n",
               test != nullptr ? test->test_suite_name() : "?", test != nullptr ? test->name() : "?",
               kMostSleeps, static_cast<unsigned>(ms));
  if (g_log.stream != nullptr) {
    // The log is read back through a second stream, which would miss whatever is still in this
    // one's buffer.
    std::fflush(g_log.stream);
    const std::string log = ReadFile("TVXlog.txt");
    const size_t tail = log.size() > 2000 ? log.size() - 2000 : 0;
    std::fprintf(stderr, "the end of its log:\n%s\n", log.c_str() + tail);
  }
  std::fflush(stderr);
  // Unlike exit, this runs no static destructors or atexit handlers, which could pull shared state
  // from under threads that are still running.
  std::_Exit(1);
}

}  // namespace

void RecordSleep(uint32_t ms) {
  if (IsCorePoll(ms)) return;
  SleepRecord& r = Recorded();
  size_t count = 0;
  {
    std::lock_guard<std::mutex> hold(r.mutex);
    r.sleeps.push_back(ms);
    count = r.sleeps.size();
  }
  if (count > kMostSleeps) EndTheSpin(ms);
  r.changed.notify_all();
  // fetch_sub returns the value before the subtraction: with 1 free pass the first autosend sleep
  // gets 1 and returns, the second gets 0 and parks. The record and the notify come first, so
  // WaitForSleeps also counts the sleep that never returns.
  if (ms == kAutosendIntervalMs && g_autosend_passes_free.fetch_sub(1) <= 0) {
    for (;;) pause();
  }
}

// Counts over the whole record since the last ClearSleeps, so sleeps asked for before this call
// count too. Gives false if 60 real seconds pass first.
bool WaitForSleeps(uint32_t ms, size_t count) {
  SleepRecord& r = Recorded();
  std::unique_lock<std::mutex> hold(r.mutex);
  return r.changed.wait_for(hold, std::chrono::seconds(60), [&] {
    size_t n = 0;
    for (uint32_t s : r.sleeps) n += s == ms ? 1 : 0;
    return n >= count;
  });
}

void BlockSigterm(bool block) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

bool TakePendingSigterm() {
  sigset_t pending;
  sigemptyset(&pending);
  // sigwait blocks when nothing is pending, so the pending set is looked at first.
  if (sigpending(&pending) != 0 || sigismember(&pending, SIGTERM) != 1) return false;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  int got = 0;
  return sigwait(&set, &got) == 0 && got == SIGTERM;
}

// A missing file and an empty one both give an empty string, so Runs returns no lines before the
// first core run.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The script takes the argument after -suffix as the unit's suffix. It deletes each code from
// codes.txt as it uses it: with only 114 listed, the first normal run ends with 114 and the second
// with 100.
void WriteStandInCore(const std::string& file) {
  WriteFile(file,
            "#!/bin/sh\n"
            "suffix=; cleanup=; restart=; prev=\n"
            "for a in \"$@\"; do\n"
            "  [ \"$prev\" = -suffix ] && suffix=$a\n"
            "  [ \"$a\" = -cleanup ] && cleanup=1\n"
            "  [ \"$a\" = -notermcheck ] && restart=' -notermcheck'\n"
            "  prev=$a\n"
            "done\n"
            "if [ -n \"$cleanup\" ]; then\n"
            "  echo \"cleanup $suffix\" >> runs.txt\n"
            "  rm -f work/wudata_$suffix.dat work/wuresults_$suffix.dat work/wuinfo_$suffix.dat\n"
            "  exit 101\n"
            "fi\n"
            "echo \"run $suffix$restart\" >> runs.txt\n"
            "code=$(head -n 1 codes.txt 2>/dev/null)\n"
            "if [ -n \"$code\" ]; then sed -i 1d codes.txt; else code=100; fi\n"
            "case $code in 100|114) echo result > work/wuresults_$suffix.dat ;; esac\n"
            "exit $code\n");
  chmod(file.c_str(), 0755);
}

// Replaces the digits wherever they stand, even inside a longer number: with port 4100, 41000
// becomes PORT0. The loop ends because PORT holds no digits.
std::string MaskPort(std::string text, uint16_t port) {
  const std::string number = std::to_string(port);
  for (size_t at; (at = text.find(number)) != std::string::npos;) text.replace(at, number.size(), "PORT");
  return text;
}

std::string WithToday(std::string text) {
  v3Time now{};
  v3TimeNow(&now);
  const v3Date date = DateOf(now);
  const std::string today = std::string(MonthName(date.month)) + " " + std::to_string(date.day + 1);
  for (size_t at; (at = text.find("TODAY")) != std::string::npos;) text.replace(at, 5, today);
  return text;
}

void SetCodes(const std::vector<int>& codes) {
  std::string text;
  for (int c : codes) text += std::to_string(c) + "\n";
  WriteFile("codes.txt", text);
}

std::vector<std::string> Runs() {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile("runs.txt"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string SlotFile(const char* kind, uint32_t i) {
  char name[64];
  std::snprintf(name, sizeof name, "work/%s_%02u.dat", kind, i);
  return name;
}

std::string DownloadsFail() {
  std::string text = "[T] - Attempting to download new core...\n";
  for (int attempt = 1; attempt <= 21; ++attempt) {
    text += "[T] + Downloading new core: TvxCore_78.exe\n";
    text += "[T] - Error: HTTP GET returned error code 0\n";
    text += "[T] + Error: Could not download core\n";
    // The number is that of the coming attempt, from #2 to #21; the last failure has no retry
    // line.
    if (attempt < 21) text += "[T] + Core download error (#" + std::to_string(attempt + 1) + "), waiting before retry...\n\n";
  }
  return text + "[T] - Giving up on downloading core, trying new work unit instead\n";
}

std::vector<uint32_t> DownloadWaitsThenPause() {
  std::vector<uint32_t> waits;
  uint32_t delay = 5000;
  for (int i = 0; i < 20; ++i) {
    waits.push_back(delay);
    // The first ten waits double from 5000 to 2560000; the next would be 5120000, so the other ten
    // are held at 2880000.
    delay = std::min<uint32_t>(delay * 2, 2880000);
  }
  waits.push_back(kTurnPauseMs);
  return waits;
}

void CycleTest::SetUp() {
  ASSERT_EQ(mkdir("work", 0755), 0);
  ASSERT_NE(refused_.port(), 0);
  g_options.Reset();
  g_settings = SettingsValues{};
  g_runner.Reset();
  g_results.Reset();
  g_cycle.Reset();
  BackoffReset();
  g_connection_open = false;
  {
    QueueLock lock(&g_work_queue);
    g_work_queue = WorkQueue{};
    g_work_queue.version = kQueueVersion;
  }
  // Shutdown releases the machine-ID guard: it must be this test's own.
  g_guard.Reset();
  std::snprintf(g_guard.directory, sizeof g_guard.directory, "%s/", dir_.path().c_str());
  // No console: a prompt for network use goes ahead at once.
  const int null_input = open("/dev/null", O_RDONLY);
  ASSERT_GE(null_input, 0);
  ASSERT_EQ(dup2(null_input, 0), 0);
  close(null_input);
  g_log.stream = std::fopen("TVXlog.txt", "w+");
  ASSERT_NE(g_log.stream, nullptr);
  g_log.console_echo = false;
  g_log.line_start = true;
  ClearSleeps();
  // With no free passes, the first six-hour sleep parks the autosend thread.
  g_autosend_passes_free = 0;
  v3SleepSetHook(RecordSleep);
}

void CycleTest::TearDown() {
  // A SIGTERM that a failed test left pending must not end the program.
  TakePendingSigterm();
  // Comes after the pending signal is taken, because unblocking would deliver it.
  BlockSigterm(false);
  v3SleepSetHook(nullptr);
  if (g_log.stream != nullptr) std::fclose(g_log.stream);
  g_log.stream = nullptr;
}

void CycleTest::PutUnit(uint32_t i, uint32_t status, int64_t download_seconds, uint32_t cs_ip) {
  QueueLock lock(&g_work_queue);
  QueueEntry& e = g_work_queue.slots[i];
  e = QueueEntry{};
  e.status = status;
  // By default higher slots are later downloads: slot 0 gets 86400, slot 3 gets 86580.
  e.download_time.seconds = download_seconds != 0 ? download_seconds : 86400 + 60 * i;
  e.assignment.type = 500;
  e.assignment.core_number = kCore;
  e.assignment.ws_ip = kLoopback;
  e.assignment.ws_port = refused_.port();
  e.assignment.cs_ip = cs_ip;
  std::memcpy(e.assignment.core_name, "Stand-in", 9);
  std::snprintf(e.core_url, sizeof e.core_url, "127.0.0.1:%u/cores", refused_.port());
  e.packet_limit = kPacketLimitSmall;
  WriteFile(SlotFile("wudata", i), "unit data\n");
  if (status == kSlotDone) WriteFile(SlotFile("wuresults", i), "result\n");
}

void CycleTest::ClearLog() {
  // The flush keeps buffered text from landing in the emptied file. Truncating does not move the
  // stream's position, so without the rewind the next write would leave a gap of zero bytes at the
  // front.
  std::fflush(g_log.stream);
  ASSERT_EQ(ftruncate(fileno(g_log.stream), 0), 0);
  std::rewind(g_log.stream);
  g_log.line_start = true;
}
}  // namespace cycletest

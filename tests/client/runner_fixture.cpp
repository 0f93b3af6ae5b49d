// The core-runner fixture of runner_fixture.h.
#include "runner_fixture.h"

namespace tvxtest {

std::string DateText(v3Time t, bool seconds) {
  static const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
  // 946684800 is the number of seconds from 1970 to 2000 (10957 days of 86400), so a stored time
  // of 0 reads "January 1 00:00". The calendar is UTC.
  const time_t unix_time = static_cast<time_t>(t.seconds + 946684800);
  std::tm tm{};
  gmtime_r(&unix_time, &tm);
  char text[64];
  if (seconds) {
    std::snprintf(text, sizeof text, "%s %d %02d:%02d:%02d", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
  } else {
    std::snprintf(text, sizeof text, "%s %d %02d:%02d", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min);
  }
  return text;
}

v3Time SecondsFromNow(int64_t delta) {
  v3Time now{};
  v3TimeNow(&now);
  return v3Time{now.seconds + delta, 0};
}

// A non-blocking open for writing fails with ENXIO as long as the FIFO has no reader, so only that
// error is polled; another error, such as a missing file, ends the wait at once with -1.
int OpenWhenRead(const std::string& fifo) {
  int fd = -1;
  WaitFor([&] {
    fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    return fd >= 0 || errno != ENXIO;
  });
  return fd;
}

void Release(const std::string& fifo) {
  const int fd = OpenWhenRead(fifo);
  ASSERT_GE(fd, 0) << fifo;
  ASSERT_EQ(write(fd, "x\n", 2), 2);
  close(fd);
}

// A single try: without a reader the open fails and nothing is done.
void ReleaseIfWaiting(const std::string& fifo) {
  const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd < 0) return;
  (void)!write(fd, "x\n", 2);
  close(fd);
}

// A future that Get() has used is no longer valid, and there is nothing to wait for. Otherwise the
// FIFOs are released over and over, since the script may reach the next one only after an earlier
// one let it go.
BackgroundRun::~BackgroundRun() {
  if (!result_.valid()) return;
  while (result_.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    for (const std::string& fifo : fifos_) ReleaseIfWaiting(fifo);
  }
}

ChildCommand::ChildCommand(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // execv needs the list to end with a null pointer. The list is built before fork, so the child
  // has nothing to allocate.
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    execv(args[0], args.data());
    // Reached only when execv failed. _exit skips the exit handlers and stdio buffers copied from
    // the test process; Wait() then returns 127.
    _exit(127);
  }
}

// A child nobody waited for is killed and then reaped, so it stays neither running nor as a
// zombie.
ChildCommand::~ChildCommand() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    Wait();
  }
}

int ChildCommand::Wait() {
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  // An exit status of 3 gives 3, an end by SIGKILL (9) gives 1009; exit statuses stop at 255, so
  // the two cannot be confused.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

void RunnerTest::SetUp() {
  g_options.Reset();
  g_settings = SettingsValues{};
  g_runner.Reset();
  g_guard.Reset();
  g_work_queue = WorkQueue{};
  g_work_queue.version = kQueueVersion;
  std::filesystem::create_directory(dir_ / "work");
  log_path_ = dir_ / "client-log.txt";
  g_log.console_echo = false;
  g_log.line_start = true;
  // Append mode puts each write at the current end of the file, even after a test has emptied it.
  g_log.stream = std::fopen(log_path_.c_str(), "a");
  ASSERT_NE(g_log.stream, nullptr);
  g_end_of_file_waits = 0;
  v3SleepSetHook(QuickSleep);
}

// This also runs when SetUp failed, so the stream may be null. Taking the hook out gives later
// tests their real sleeps back.
void RunnerTest::TearDown() {
  v3SleepSetHook(nullptr);
  if (g_log.stream != nullptr) std::fclose(g_log.stream);
  g_log.stream = nullptr;
}

void RunnerTest::WriteCore(const std::string& name, const std::string& body) const {
  const std::string path = dir_ / name;
  WriteBytes(path, "#!/bin/sh\n" + body);
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}
}  // namespace tvxtest

// Child processes through /bin/sh -c, the hand-over of caught signals to a
// waiting thread, and whole-file access that refuses symbolic links.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "lib/v3.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace {

using tvxtest::ReadBytes;
using tvxtest::TempDir;
using tvxtest::WriteBytes;

// Starts the command and waits for its end. A failed start gives 1000, which no exit code (0 to
// 255) can equal, so it is not mistaken for a result of the command.
uint32_t RunShell(const std::string& command, std::atomic<uint32_t>* running = nullptr) {
  uint64_t pid = 0;
  if (v3ChildStart(&pid, command.c_str()) != 0) return 1000;
  EXPECT_NE(pid, 0u);
  // Set before the wait, so a 0 seen afterwards proves that the wait cleared it.
  if (running != nullptr) running->store(1);
  return v3ChildWait(pid, running);
}

TEST(ChildProcess, ExitCodeOfTheShellComesBack) {
  struct Row {
    const char* command;
    uint32_t code;
  };
  // An exit status keeps the low eight bits, so 256 comes back as 0. A shell that ends by a signal
  // is also reported as 0, so callers cannot tell it from success by the code. The shell itself
  // gives 127 for a program it cannot find, and a line feed at the end of a command changes
  // nothing.
  const Row rows[] = {
      {"exit 0", 0},     {"exit 1", 1},       {"exit 98", 98},      {"exit 100", 100},
      {"exit 102", 102}, {"exit 255", 255},   {"exit 256", 0},      {"kill -9 $$", 0},
      {"kill -15 $$", 0}, {"/nonexistent/core 2>/dev/null", 127}, {"true\n", 0}, {"exit 117\n", 117},
  };
  for (const Row& row : rows) {
    std::atomic<uint32_t> running{0};
    EXPECT_EQ(RunShell(row.command, &running), row.code) << row.command;
    EXPECT_EQ(running.load(), 0u) << row.command;
  }
}

TEST(ChildProcess, WaitForSomethingNotOurChildFails) {
  // Forced into a 32-bit pid, ~0 would become -1, which waitpid takes as any child, and 2^33 would
  // become 0, any child of the process group. Such values must be refused instead of collecting
  // somebody else's child.
  for (const uint64_t pid : {uint64_t{0}, uint64_t{1}, ~uint64_t{0}, uint64_t{1} << 33}) {
    std::atomic<uint32_t> running{1};
    EXPECT_EQ(v3ChildWait(pid, &running), kV3ChildFailed) << pid;
    // The flag is cleared on failure too, so nobody who watches it goes on believing that a child
    // runs.
    EXPECT_EQ(running.load(), 0u) << pid;
  }
  EXPECT_EQ(v3ChildStart(nullptr, "true"), -1);
  uint64_t pid = 7;
  EXPECT_EQ(v3ChildStart(&pid, nullptr), -1);
  EXPECT_EQ(pid, 7u);
}

// The caller's blocked and ignored signals must not reach the program: a
// core that inherited them could not be stopped.
TEST(ChildProcess, ChildStartsWithNoSignalBlockedOrIgnored) {
  TempDir dir;
  const std::string out = dir / "status";
  struct sigaction ignore {}, old_pipe {};
  // An ignored signal and a blocked signal both survive fork and exec, so the start has to undo
  // them in the child.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old_mask);

  // With exec, grep takes the place of the shell, and /proc/self is then grep's own entry, showing
  // what it inherited through the shell.
  const uint32_t code = RunShell("exec grep -E 'SigBlk|SigIgn' /proc/self/status > " + out);
  // The mask and the handler are put back before the checks, so later tests in this process do not
  // run with them changed.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);

  EXPECT_EQ(code, 0u);
  // Each line is a bit mask with one bit for a signal; sixteen zeros mean that none is set.
  EXPECT_EQ(ReadBytes(out), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// Runs in signal context, where few calls are allowed, so it does nothing but pass the number on.
void PostFromHandler(int signal) { v3SignalRelayPost(signal); }

TEST(SignalRelay, CaughtSignalsReachTheWaitingThreadInOrder) {
  ASSERT_EQ(v3SignalRelayOpen(), 0);
  ASSERT_EQ(v3SignalRelayOpen(), 0);  // a second open keeps the same relay
  ASSERT_EQ(v3SignalCatch(SIGINT, PostFromHandler), 0);
  ASSERT_EQ(v3SignalCatch(SIGTERM, PostFromHandler), 0);
  auto waiter = std::async(std::launch::async, [] {
    // Two statements fix which wait comes first; inside one expression the operands could be
    // evaluated in either order.
    const int first = v3SignalRelayWait();
    const int second = v3SignalRelayWait();
    return std::to_string(first) + "," + std::to_string(second);
  });
  // raise() delivers to this thread before it returns, so the order holds.
  ASSERT_EQ(raise(SIGTERM), 0);
  ASSERT_EQ(raise(SIGINT), 0);
  EXPECT_EQ(waiter.get(), std::to_string(SIGTERM) + "," + std::to_string(SIGINT));
  EXPECT_EQ(v3SignalCatch(SIGINT, nullptr), 0);
  EXPECT_EQ(v3SignalCatch(SIGTERM, nullptr), 0);
}

TEST(SignalRelay, PostKeepsTheInterruptedCodesErrno) {
  ASSERT_EQ(v3SignalRelayOpen(), 0);
  // A handler can run between a failing call and the caller's look at errno, so the post has to
  // leave the value as it found it.
  errno = ENOSPC;
  v3SignalRelayPost(SIGTERM);
  EXPECT_EQ(errno, ENOSPC);
  // This also empties the relay: a number left in it would be the first one a later wait receives.
  EXPECT_EQ(v3SignalRelayWait(), SIGTERM);
}

TEST(NoFollowFiles, RegularFileIsWrittenReadWithinItsBoundAndDeleted) {
  TempDir dir;
  const std::string path = dir / "f3";
  WriteBytes(path, std::string(600, 'x'));  // longer than what is written next
  // The 13 bytes replace 600, so the write has to cut the file, or old x characters would follow
  // the text.
  ASSERT_EQ(v3FileWriteNoFollow(path.c_str(), "1234\n/home/a\n", 13), kV3FileOk);
  EXPECT_EQ(ReadBytes(path), "1234\n/home/a\n");

  char buffer[8] = {};
  // Starts at a value that no read here returns, so the count is known to come from the call.
  uint64_t count = 99;
  ASSERT_EQ(v3FileReadNoFollow(path.c_str(), buffer, 5, &count), kV3FileOk);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(std::string(buffer, 5), "1234\n");
  // The bound is the room in the buffer, not the length of the file: 8 of the 13 bytes arrive and
  // the call still succeeds.
  ASSERT_EQ(v3FileReadNoFollow(path.c_str(), buffer, sizeof buffer, &count), kV3FileOk);
  EXPECT_EQ(std::string(buffer, count), "1234\n/ho");

  ASSERT_EQ(v3FileDeleteNoFollow(path.c_str()), kV3FileOk);
  EXPECT_FALSE(std::filesystem::exists(path));
  // Deleting a name that is already gone counts as success, while reading it gives kV3FileNotFound
  // and sets the count to 0.
  EXPECT_EQ(v3FileDeleteNoFollow(path.c_str()), kV3FileOk);
  EXPECT_EQ(v3FileReadNoFollow(path.c_str(), buffer, sizeof buffer, &count), kV3FileNotFound);
  EXPECT_EQ(count, 0u);
}

// A link planted at the path, to a file or to nowhere, and a second name of
// somebody's file: none is read, written, wiped or removed.
TEST(NoFollowFiles, LinksAreRefusedAndTheirTargetsLeftAlone) {
  TempDir dir;
  const std::string victim = dir / "victim";
  WriteBytes(victim, "4242\nprecious\n");
  const std::string soft = dir / "soft";
  const std::string dangling = dir / "dangling";
  const std::string hard = dir / "hard";
  std::filesystem::create_symlink(victim, soft);
  std::filesystem::create_symlink(dir / "nowhere", dangling);
  std::filesystem::create_hard_link(victim, hard);

  char buffer[64];
  uint64_t count = 0;
  EXPECT_EQ(v3FileReadNoFollow(soft.c_str(), buffer, sizeof buffer, &count), kV3FileFailed);
  EXPECT_EQ(count, 0u);
  // The hard link is a regular file to the system, so refusing symbolic links at the open would
  // not be enough to stop it.
  for (const std::string& path : {soft, dangling, hard}) {
    EXPECT_EQ(v3FileWriteNoFollow(path.c_str(), "1\n", 2), kV3FileFailed) << path;
    EXPECT_EQ(v3FileDeleteNoFollow(path.c_str()), kV3FileFailed) << path;
  }
  EXPECT_EQ(ReadBytes(victim), "4242\nprecious\n");
  EXPECT_TRUE(std::filesystem::is_symlink(soft));
  EXPECT_TRUE(std::filesystem::is_symlink(dangling));
  // An ordinary creating open follows a dangling link and makes its target, so the target must
  // still be absent.
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  EXPECT_EQ(ReadBytes(hard), "4242\nprecious\n");
}

// A FIFO at the path would hold an ordinary open for ever.
TEST(NoFollowFiles, FifoAtThePathIsRefusedWithoutBlocking) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  char buffer[8];
  uint64_t count = 0;
  EXPECT_EQ(v3FileReadNoFollow(fifo.c_str(), buffer, sizeof buffer, &count), kV3FileFailed);
  // The delete also refuses what is not a regular file, and the FIFO stays where it was.
  EXPECT_EQ(v3FileDeleteNoFollow(fifo.c_str()), kV3FileFailed);
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

}  // namespace

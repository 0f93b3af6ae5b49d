// A child process on a real pseudo-terminal, for tests of everything that
// talks to the console: the child's standard input, output and error are the
// terminal, and the test plays both the keyboard and the screen.
//
//   tvxtest::Pty pty;
//   ASSERT_TRUE(pty.StartProgram({TVX_BIN_DIR "/tvx5", "-config"}, dir.path()));
//   ASSERT_TRUE(pty.WaitFor("User name [Anonymous]? "));
//   pty.Write("alice\n");
//   EXPECT_EQ(pty.Wait(), 0);
//   EXPECT_EQ(pty.output(), "...the whole screen...");
//
// The terminal starts in its usual settings (line mode, echo, "\n" written as
// "\r\n"), 80 columns by 24 lines. Every wait has a deadline and waits on the
// descriptors with poll(); nothing sleeps for a fixed time. A child still
// running when the Pty goes away is killed and reaped.
#ifndef TVX_TESTS_SUPPORT_PTY_H
#define TVX_TESTS_SUPPORT_PTY_H

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tvxtest {

class Pty {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{20000};
  // What Wait() returns when the child did not end in time.
  static constexpr int kStillRunning = -1;

  Pty() = default;
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // Starts the program argv[0] (a path, not searched for) with its
  // arguments, in `directory` when one is given. The environment is
  // inherited. The real client (kClientProgram) is started with the test's
  // private /tmp/tvx (private_tmp.h). False when the terminal or the process could not be made;
  // a program that cannot be executed ends with status 127.
  bool StartProgram(const std::vector<std::string>& argv, const std::string& directory = "");
  // Runs `body` in a forked copy of the test process; its result becomes
  // the exit status (standard streams are flushed first).
  bool StartFunction(const std::function<int()>& body);

  // Types `keys` (use "\n" for Enter, "\x04" for end of input at the start
  // of a line in line mode). False when the terminal is gone.
  bool Write(std::string_view keys);

  // Reads the child's output until `text` appears after the end of the last
  // match, and consumes up to the end of this match. False when the child
  // closed the terminal or the deadline passed first.
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = kDefaultTimeout);
  // Reads until the child (and everything it started) has closed the
  // terminal. False when the deadline passed first.
  bool ReadToEnd(std::chrono::milliseconds timeout = kDefaultTimeout);
  // Everything the child has written so far, including the terminal's echo
  // of the keys, exactly as the terminal delivered it.
  const std::string& output() const { return output_; }

  // Waits until the terminal's current settings satisfy `ready`: how a test
  // knows that the child has switched echo or line mode before it types
  // keys whose echo depends on it. The settings are looked at every
  // millisecond; False when the child ended or the deadline passed first.
  bool WaitForMode(const std::function<bool(const termios&)>& ready,
                   std::chrono::milliseconds timeout = kDefaultTimeout);

  // Waits for the child to end, reading its output meanwhile so that it
  // never blocks on a full terminal. Returns its exit status, 128 + the
  // signal number when a signal ended it, or kStillRunning after the
  // deadline (the child is left running; the destructor kills it).
  int Wait(std::chrono::milliseconds timeout = kDefaultTimeout);

  pid_t pid() const { return pid_; }

 private:
  bool Start(const std::function<void()>& in_child);
  // Reads what is available now (up to one poll of `wait_ms`); false once
  // the terminal is closed.
  bool Pump(int wait_ms);
  bool Reap(bool block);

  int master_ = -1;
  int pidfd_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool closed_ = false;
  int status_ = 0;
  std::string output_;
  size_t consumed_ = 0;
};

}  // namespace tvxtest

#endif  // TVX_TESTS_SUPPORT_PTY_H

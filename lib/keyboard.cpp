// Console keyboard input: single key presses and typed lines, each read with
// the terminal switched to the mode the question needs and put back exactly
// as it was found afterwards.
//
// Keys are read straight from descriptor 0, one byte per read, so no stream
// buffer ever holds typed-ahead input back from the terminal's own queue;
// what the volunteer typed beyond the answer is discarded with that queue.
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "lib/v3.h"

namespace {

constexpr int kStdin = 0;

// One byte from standard input; false once the input has ended (end of
// file, or a terminal that hung up).
bool ReadByte(char* c) {
  for (;;) {
    const ssize_t n = read(kStdin, c, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// The terminal mode for one read. The constructor switches echo (newline
// echo always on) and, for key presses, line mode off; the destructor puts
// the saved settings back and drops input that was typed but not read.
// Standard input that is not a terminal has no echo: a read that needs echo
// is refused, one that hides it goes ahead untouched.
class ReadMode {
 public:
  ReadMode(bool keys, bool echo) {
    if (tcgetattr(kStdin, &saved_) != 0) {
      usable_ = !echo;
      return;
    }
    termios wanted = saved_;
    if (keys) {
      wanted.c_lflag &= ~static_cast<tcflag_t>(ICANON);
      wanted.c_cc[VMIN] = 1;  // each read waits for one key, however long
      wanted.c_cc[VTIME] = 0;
    }
    wanted.c_lflag |= ECHONL;
    if (echo) {
      wanted.c_lflag |= ECHO;
    } else {
      wanted.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    }
    tcsetattr(kStdin, TCSANOW, &wanted);
    termios now{};
    usable_ = tcgetattr(kStdin, &now) == 0 && ((now.c_lflag & ECHO) != 0) == echo;
    if (usable_) {
      restore_ = true;
    } else {
      tcsetattr(kStdin, TCSANOW, &saved_);
    }
  }
  ~ReadMode() {
    if (restore_) tcsetattr(kStdin, TCSAFLUSH, &saved_);
  }
  ReadMode(const ReadMode&) = delete;
  ReadMode& operator=(const ReadMode&) = delete;

  bool usable() const { return usable_; }

 private:
  termios saved_{};
  bool usable_ = false;
  bool restore_ = false;
};

}  // namespace

uint64_t v3KeyRead(char* buffer, uint64_t count, uint32_t echo) {
  if (buffer == nullptr || count == 0 || (echo != kV3EchoOn && echo != kV3EchoOff)) return 0;
  const ReadMode mode(/*keys=*/true, echo == kV3EchoOn);
  if (!mode.usable()) return 0;
  uint64_t read = 0;
  while (read < count && ReadByte(&buffer[read])) ++read;
  return read == 0 ? kV3InputEnded : read;
}

uint64_t v3LineRead(char* buffer, uint64_t size, uint32_t echo) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  uint64_t stored = 0;
  bool any = false;
  {
    const ReadMode mode(/*keys=*/false, echo != kV3EchoOff);
    if (!mode.usable()) return 0;
    char c = 0;
    while (ReadByte(&c)) {
      any = true;
      if (c == '\n') break;
      // The rest of an over-long line is read and dropped with it.
      if (stored < size - 1) buffer[stored++] = c;
    }
  }
  buffer[stored] = '\0';
  return any ? stored : kV3InputEnded;
}

int v3KeyFlush() { return tcflush(kStdin, TCIOFLUSH) == 0 ? 0 : -1; }

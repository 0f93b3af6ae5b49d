// SIGHUP reopens the request log at its path, the way logrotate expects:
// after the file is moved aside, the signal starts a new file there and
// every later line goes to it; when the path cannot be opened, the server
// writes on to the old file and says so there. The server is a real child
// process with a real signal.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server_fixture.h"

namespace tvxtest {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines of a log without their time stamps ("2026-01-02T03:04:05Z ").
std::vector<std::string> LogLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    const size_t space = line.find(' ');
    lines.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return lines;
}

// Watches a directory from before the signal is sent, so that a change the
// server makes at once is not missed: each creation or write in it wakes
// the wait, which then looks at the file again.
class DirectoryWatch {
 public:
  explicit DirectoryWatch(const std::string& dir) : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO);
  }
  ~DirectoryWatch() {
    if (fd_ >= 0) close(fd_);
  }
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  // True once the file holds a line ending in text; false when ten seconds
  // pass without it (a server that never reacts).
  bool WaitForLine(const std::string& path, const std::string& text) {
    for (;;) {
      for (const std::string& line : LogLines(path)) {
        if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) {
          return true;
        }
      }
      pollfd p{fd_, POLLIN, 0};
      if (fd_ < 0 || poll(&p, 1, 10000) != 1) return false;
      char events[4096];
      while (read(fd_, events, sizeof events) > 0) {
      }
    }
  }

 private:
  int fd_;
};

TEST_F(ServerTest, HangupStartsANewLogFileAtThePath) {
  const std::string log = dir_ / "requests.log";
  const std::string rotated = dir_ / "requests.log.1";
  StartServer({"--log", log});
  NewUserId();
  ASSERT_EQ(std::rename(log.c_str(), rotated.c_str()), 0);
  // Until the signal the server writes on to the moved file.
  NewUserId();

  DirectoryWatch watch(dir_.path());
  ASSERT_EQ(kill(server_.pid(), SIGHUP), 0);
  ASSERT_TRUE(watch.WaitForLine(log, "log reopened")) << ReadFile(log);
  NewUserId();

  const std::vector<std::string> before = LogLines(rotated);
  ASSERT_EQ(before.size(), 2u) << ReadFile(rotated);
  for (const std::string& line : before) {
    EXPECT_NE(line.find(" primary POST / userid 200 8"), std::string::npos) << line;
  }
  const std::vector<std::string> after = LogLines(log);
  ASSERT_EQ(after.size(), 2u) << ReadFile(log);
  EXPECT_EQ(after[0], "log reopened");
  EXPECT_NE(after[1].find(" primary POST / userid 200 8"), std::string::npos) << after[1];
}

TEST_F(ServerTest, HangupThatCannotOpenThePathKeepsTheOldFile) {
  const std::string log = dir_ / "requests.log";
  const std::string rotated = dir_ / "requests.log.1";
  StartServer({"--log", log});
  NewUserId();
  ASSERT_EQ(std::rename(log.c_str(), rotated.c_str()), 0);
  // A directory where the log should be: the path cannot be opened.
  ASSERT_EQ(mkdir(log.c_str(), 0700), 0);

  const std::string refused =
      "log not reopened: cannot open " + log + ": Is a directory; writing on to the old file";
  {
    DirectoryWatch watch(dir_.path());
    ASSERT_EQ(kill(server_.pid(), SIGHUP), 0);
    ASSERT_TRUE(watch.WaitForLine(rotated, refused)) << ReadFile(rotated);
  }
  NewUserId();
  std::vector<std::string> old_lines = LogLines(rotated);
  ASSERT_EQ(old_lines.size(), 3u) << ReadFile(rotated);
  EXPECT_EQ(old_lines[1], refused);
  EXPECT_NE(old_lines[2].find(" primary POST / userid 200 8"), std::string::npos) << old_lines[2];

  // Once the path is free again, the next signal takes it.
  ASSERT_EQ(rmdir(log.c_str()), 0);
  {
    DirectoryWatch watch(dir_.path());
    ASSERT_EQ(kill(server_.pid(), SIGHUP), 0);
    ASSERT_TRUE(watch.WaitForLine(log, "log reopened")) << ReadFile(log);
  }
  NewUserId();
  EXPECT_EQ(LogLines(rotated).size(), 3u) << ReadFile(rotated);
  const std::vector<std::string> fresh = LogLines(log);
  ASSERT_EQ(fresh.size(), 2u) << ReadFile(log);
  EXPECT_NE(fresh[1].find(" primary POST / userid 200 8"), std::string::npos) << fresh[1];
}

}  // namespace
}  // namespace tvxtest

// Runs a program to its end and keeps what it wrote to standard output and
// its exit status: for tests of the small programs that print and exit.
// Standard error is left to the test's own unless the options ask for it
// too; the options can also give the program /dev/null as its input and add
// variables to its environment.
#ifndef TVX_TESTS_SUPPORT_RUN_PROGRAM_H
#define TVX_TESTS_SUPPORT_RUN_PROGRAM_H

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace tvxtest {

struct ProgramResult {
  std::string out;
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string err;  // standard error, when ProgramOptions::capture_err asked for it
};

struct ProgramOptions {
  bool capture_err = false;            // keep standard error in ProgramResult::err
  bool null_input = false;             // standard input from /dev/null, not the test's
  std::vector<std::string> extra_env;  // NAME=VALUE, added before the test's environment
};

// argv[0] is searched on PATH unless it holds a slash.
inline ProgramResult RunProgram(const std::vector<std::string>& argv, const ProgramOptions& options) {
  ProgramResult result;
  if (argv.empty()) return result;
  // Everything the child needs is built before the fork: after it, a
  // multi-threaded test process may only make calls that are safe there.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const std::string& e : options.extra_env) env.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(nullptr);

  int out_fds[2] = {-1, -1};
  int err_fds[2] = {-1, -1};
  if (pipe2(out_fds, O_CLOEXEC) != 0) return result;
  if (options.capture_err && pipe2(err_fds, O_CLOEXEC) != 0) {
    close(out_fds[0]);
    close(out_fds[1]);
    return result;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fds[1], 1);
    if (options.capture_err) dup2(err_fds[1], 2);
    if (options.null_input) {
      const int null = open("/dev/null", O_RDONLY);
      if (null < 0 || dup2(null, 0) < 0) _exit(127);
    }
    execvpe(args[0], args.data(), env.data());
    _exit(127);
  }
  close(out_fds[1]);
  if (err_fds[1] >= 0) close(err_fds[1]);
  if (pid < 0) {
    close(out_fds[0]);
    if (err_fds[0] >= 0) close(err_fds[0]);
    return result;
  }
  // Both streams are read as they fill: a program that writes much to one
  // while the test waits on the other must never block.
  struct Stream {
    int fd;
    std::string* text;
  };
  std::vector<Stream> open_streams = {{out_fds[0], &result.out}};
  if (err_fds[0] >= 0) open_streams.push_back({err_fds[0], &result.err});
  char buffer[4096];
  while (!open_streams.empty()) {
    std::vector<pollfd> waiting;
    for (const Stream& s : open_streams) waiting.push_back({s.fd, POLLIN, 0});
    if (poll(waiting.data(), waiting.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = waiting.size(); i-- > 0;) {
      if (waiting[i].revents == 0) continue;
      const ssize_t got = read(waiting[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) {
        open_streams[i].text->append(buffer, static_cast<size_t>(got));
        continue;
      }
      close(waiting[i].fd);
      open_streams.erase(open_streams.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  for (const Stream& s : open_streams) close(s.fd);
  int status = 0;
  pid_t waited = -1;
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  result.status = waited == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline ProgramResult RunProgram(const std::vector<std::string>& argv) { return RunProgram(argv, {}); }

// One word for /bin/sh, whatever it holds.
inline std::string ShellQuoted(const std::string& word) {
  std::string out = "'";
  for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace tvxtest

#endif  // TVX_TESTS_SUPPORT_RUN_PROGRAM_H

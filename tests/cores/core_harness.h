// Runs the real TvxCore (and tvx-mkunit) as child processes in a fresh
// directory, the way the client does: the core linked into the directory
// under its TvxCore_%x.exe name, started there with the client's command
// line.
#ifndef TVX_TESTS_CORES_CORE_HARNESS_H
#define TVX_TESTS_CORES_CORE_HARNESS_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cores/md/progress.h"
#include "cores/md/unit_format.h"
#include "support/temp_dir.h"

namespace tvxtest {

using Bytes = std::vector<unsigned char>;

inline Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteBytes(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// A child process, stopped and reaped by its owner at the latest.
class Child {
 public:
  // Starts `argv` (argv[0] is the program path) in `cwd`; with `out` set,
  // standard output goes to that file.
  Child(const std::string& cwd, const std::vector<std::string>& argv, const std::string& out = "") {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (!out.empty()) {
        FILE* f = std::fopen(out.c_str(), "w");
        if (f == nullptr || dup2(fileno(f), 1) < 0) _exit(126);
      }
      if (chdir(cwd.c_str()) != 0) _exit(126);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  // A child that only waits to be killed: a stand-in for the client.
  static Child Idle() { return Child(); }

  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& other) noexcept : pid_(other.pid_), reaped_(other.reaped_) { other.pid_ = -1; }

  pid_t pid() const { return pid_; }

  // The exit status, or 1000 + signal number when a signal ended it.
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }

  // Waits at most `timeout`; nothing when the child is still running then.
  std::optional<int> WaitFor(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void Signal(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
  }

 private:
  Child() : pid_(fork()) {
    if (pid_ == 0) {
      for (;;) pause();
    }
  }
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Polls `ready` until it holds or `timeout` passes; for events the core
// shows only through its files.
template <typename Pred>
bool WaitUntil(Pred ready, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline tvxcore::UnitRecord Unit(const char* name, uint32_t particles, uint32_t steps) {
  tvxcore::UnitRecord u = tvxcore::DefaultUnit();
  std::strncpy(u.name, name, tvxcore::kNameSize - 1);
  u.particles = particles;
  u.steps = steps;
  if (particles <= 32) {
    u.box = 4.4;
    u.cutoff = 2.2;
  }
  return u;
}

// One slot's work directory with the core beside it, as the client has it.
class CoreSlot {
 public:
  explicit CoreSlot(std::string suffix = "04") : suffix_(std::move(suffix)) {
    std::filesystem::create_directory(dir_ / "work");
    std::filesystem::create_symlink(TVX_BIN_DIR "/TvxCore", dir_ / "TvxCore_78.exe");
  }

  const std::string& root() const { return dir_.path(); }
  std::string File(const std::string& stem, const std::string& ext = ".dat") const {
    return dir_ / ("work/" + stem + "_" + suffix_ + ext);
  }
  std::string unit() const { return File("wudata"); }
  std::string result() const { return File("wuresults"); }
  std::string progress() const { return File("wuinfo"); }
  std::string checkpoint() const { return File("wucheckpoint"); }
  std::string log() const { return File("logfile", ".txt"); }

  // Writes the unit and returns its bytes.
  tvxcore::UnitBytes Put(const tvxcore::UnitRecord& unit) const {
    const tvxcore::UnitBytes bytes = tvxcore::EncodeUnit(unit);
    WriteBytes(this->unit(), bytes.data(), bytes.size());
    return bytes;
  }

  // The client's command line; `extra` goes before -checkpoint, where the
  // client puts the optional flags.
  std::vector<std::string> Command(const std::vector<std::string>& extra = {},
                                   long lifeline = getpid()) const {
    std::vector<std::string> argv = {"./TvxCore_78.exe", "-dir", "work/", "-suffix", suffix_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    for (const char* a : {"-checkpoint", "15", "-lifeline"}) argv.push_back(a);
    argv.push_back(std::to_string(lifeline));
    argv.push_back("-version");
    argv.push_back("504");
    return argv;
  }

  Child Start(const std::vector<std::string>& argv) const { return Child(root(), argv); }
  int Run(const std::vector<std::string>& argv) const { return Start(argv).Wait(); }
  int Run() const { return Run(Command()); }

  // The progress record as the client reads it: nothing when it is shorter
  // than 512 bytes.
  std::optional<tvxcore::ProgressRecord> Progress() const {
    const Bytes b = ReadBytes(progress());
    if (b.size() < sizeof(tvxcore::ProgressRecord)) return std::nullopt;
    tvxcore::ProgressRecord p;
    std::memcpy(&p, b.data(), sizeof(p));
    return p;
  }

 private:
  TempDir dir_;
  std::string suffix_;
};

// Runs a unit start to end in a slot of its own and returns the result.
inline Bytes ReferenceResult(const tvxcore::UnitRecord& unit) {
  CoreSlot slot;
  slot.Put(unit);
  EXPECT_EQ(slot.Run(), 100);
  return ReadBytes(slot.result());
}

}  // namespace tvxtest

#endif  // TVX_TESTS_CORES_CORE_HARNESS_H

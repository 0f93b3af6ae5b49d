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

std::string ReadText(const std::string& path);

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
  Child(const std::string& cwd, const std::vector<std::string>& argv, const std::string& out = "");
  // A child that only waits to be killed: a stand-in for the client.
  static Child Idle() { return Child(); }

  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& other) noexcept : pid_(other.pid_), reaped_(other.reaped_) { other.pid_ = -1; }

  pid_t pid() const { return pid_; }

  // The exit status, or 1000 + signal number when a signal ended it.
  int Wait();

  // Waits at most `timeout`; nothing when the child is still running then.
  std::optional<int> WaitFor(std::chrono::milliseconds timeout);

  void Signal(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
  }

 private:
  Child();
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

tvxcore::UnitRecord Unit(const char* name, uint32_t particles, uint32_t steps);

inline const std::string kReferenceCore = TVX_BIN_DIR "/TvxCore";
// The reference core's sources built to return results one bit off, sealed
// and signed as honest ones are.
inline const std::string kWrongResultCore = TVX_TEST_BIN_DIR "/tvx-wrong-core";

// One slot's work directory with the core beside it, as the client has it.
class CoreSlot {
 public:
  // `core` is the program linked in as TvxCore_78.exe: the reference core
  // unless a test names another.
  explicit CoreSlot(std::string suffix = "04", const std::string& core = kReferenceCore)
      : suffix_(std::move(suffix)) {
    std::filesystem::create_directory(dir_ / "work");
    std::filesystem::create_symlink(core, dir_ / "TvxCore_78.exe");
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
  tvxcore::UnitBytes Put(const tvxcore::UnitRecord& unit) const;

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
  std::optional<tvxcore::ProgressRecord> Progress() const;

 private:
  TempDir dir_;
  std::string suffix_;
};

// Runs a unit start to end in a slot of its own and returns the result.
Bytes ReferenceResult(const tvxcore::UnitRecord& unit, const std::string& core = kReferenceCore);

}  // namespace tvxtest

#endif  // TVX_TESTS_CORES_CORE_HARNESS_H

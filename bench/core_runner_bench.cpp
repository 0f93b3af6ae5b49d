// What following a core costs the client: its own CPU time (getrusage of
// the client process, children excluded) while RunCore runs the reference
// core on a unit of a few seconds, as a ratio of one core's time over the
// same wall-clock span. The core's own CPU time over the span is reported
// beside it as the reference (close to 1: the core keeps one core busy).
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "client/core_runner.h"
#include "local/log.h"

namespace {

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// A working directory of its own with the reference core and one unit.
class BenchDir {
 public:
  BenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tvx-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    if (getcwd(old_, sizeof old_) == nullptr || chdir(path_.c_str()) != 0) return;
    std::filesystem::create_directory("work");
    std::filesystem::create_symlink(TVX_BIN_DIR "/TvxCore", "TvxCore_78.exe");
    const std::string mkunit = std::string(TVX_BIN_DIR "/tvx-mkunit") +
                               " work/wudata_04.dat --particles 108 --steps 18000 >/dev/null";
    ready_ = std::system(mkunit.c_str()) == 0;
  }
  ~BenchDir() {
    if (old_[0] != '\0' && chdir(old_) != 0) std::perror("chdir");
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  bool ready() const { return ready_; }

 private:
  std::string path_;
  char old_[4096] = {};
  bool ready_ = false;
};

void BM_ClientCpuWhileCoreRuns(benchmark::State& state) {
  BenchDir dir;
  if (!dir.ready()) {
    state.SkipWithError("could not set up the unit");
    return;
  }
  g_log.console_echo = false;
  g_log.stream = std::fopen("TVXlog.txt", "a");
  double client_cpu = 0;
  double core_cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    const double client_before = CpuSeconds(RUSAGE_SELF);
    const double core_before = CpuSeconds(RUSAGE_CHILDREN);
    const auto start = std::chrono::steady_clock::now();
    const uint32_t code = RunCore("TvxCore_78.exe", kWorkDirectory, "04", false);
    const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (code != kCoreFinished) state.SkipWithError("the core did not finish its unit");
    state.SetIterationTime(span);
    wall += span;
    client_cpu += CpuSeconds(RUSAGE_SELF) - client_before;
    core_cpu += CpuSeconds(RUSAGE_CHILDREN) - core_before;
    std::filesystem::remove("work/wuresults_04.dat");
  }
  if (g_log.stream != nullptr) std::fclose(g_log.stream);
  g_log.stream = nullptr;
  state.counters["client_cpu_per_core"] = wall > 0 ? client_cpu / wall : 0;
  state.counters["core_cpu_per_core"] = wall > 0 ? core_cpu / wall : 0;
}
BENCHMARK(BM_ClientCpuWhileCoreRuns)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

// MD5 and SHA-1 throughput of our hash kinds against OpenSSL's EVP digests,
// measured in the same run; the summary prints our throughput as a
// fraction of OpenSSL's for every input size. SHA-1 is measured on the
// block function this processor uses ("tvx") and on each other block
// function it can run, through the whole hash. To compare the paths
// without the SHA instructions fairly, run with OpenSSL's SHA extension
// masked (bench/README.md).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "crypto/sha1_blocks.h"

namespace {

using tvxcrypto::SHA1BlocksAccelerated;
using tvxcrypto::SHA1BlocksPortable;
using tvxcrypto::SHA1BlocksVector;
using tvxcrypto::SHA1BlocksVectorBMI;
using tvxcrypto::SHA1EndWith;
using tvxcrypto::SHA1UpdateWith;

// One of our hash kinds on one of its block functions ("tvx" is the
// shipped choice), and the OpenSSL digest it is measured against.
struct Kind {
  const char* name;
  const char* path;
  v3HashBeginProc begin;
  v3HashUpdateProc update;
  v3HashEndProc end;
  const EVP_MD* (*reference)();
  bool (*available)();
};

bool Always() { return true; }

const Kind kKinds[] = {
    {"MD5", "tvx", v3MD5Begin, v3MD5Update, v3MD5End, EVP_md5, Always},
    {"SHA1", "tvx", v3SHA1Begin, v3SHA1Update, v3SHA1End, EVP_sha1, Always},
    {"SHA1", "tvx-portable", v3SHA1Begin, SHA1UpdateWith<SHA1BlocksPortable>,
     SHA1EndWith<SHA1BlocksPortable>, EVP_sha1, Always},
    {"SHA1", "tvx-vector", v3SHA1Begin, SHA1UpdateWith<SHA1BlocksVector>,
     SHA1EndWith<SHA1BlocksVector>, EVP_sha1, tvxcrypto::SHA1VectorAvailable},
    {"SHA1", "tvx-vector-bmi", v3SHA1Begin, SHA1UpdateWith<SHA1BlocksVectorBMI>,
     SHA1EndWith<SHA1BlocksVectorBMI>, EVP_sha1, tvxcrypto::SHA1VectorBMIAvailable},
    {"SHA1", "tvx-accelerated", v3SHA1Begin, SHA1UpdateWith<SHA1BlocksAccelerated>,
     SHA1EndWith<SHA1BlocksAccelerated>, EVP_sha1, tvxcrypto::SHA1AcceleratedAvailable},
};

const std::vector<uint8_t>& Input(size_t length) {
  static std::map<size_t, std::vector<uint8_t>> inputs;
  auto& data = inputs[length];
  if (data.size() != length) {
    data.resize(length);
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  }
  return data;
}

void Ours(benchmark::State& state, const Kind& kind) {
  const auto& data = Input(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    v3Hash hash{};
    v3Digest digest;
    v3HashBegin(&hash, kind.begin, kind.update, kind.end);
    v3HashUpdate(&hash, data.data(), data.size());
    v3HashEnd(&digest, &hash);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Reference(benchmark::State& state, const Kind& kind) {
  const auto& data = Input(static_cast<size_t>(state.range(0)));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = kind.reference();
  for (auto _ : state) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, digest, &length);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// One of our benchmarks beside the OpenSSL one it is compared with.
struct Pairing {
  std::string ours;
  std::string reference;
  int64_t bytes;
};

// Collects the processor time per iteration of every benchmark, keyed by
// its name. Processor time, not wall time: on a shared machine the wall
// clock also counts the turns of other programs. With
// --benchmark_repetitions the shortest time of a benchmark counts, the run
// least disturbed; the "min" statistic carries it when only aggregates are
// reported (that statistic's rate column is the slowest rate, not the
// fastest: read the summary instead).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const bool single = run.run_type == Run::RT_Iteration;
      if (!single && run.aggregate_name != "min") continue;
      const double time = run.GetAdjustedCPUTime() * ToNanoseconds(run.time_unit);
      const auto [at, fresh] = times_.emplace(run.run_name.str(), time);
      if (!fresh && time < at->second) at->second = time;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios(const std::vector<Pairing>& pairings) const {
    std::printf("\nbest processor time of each; MB/s is 10^6 bytes per second\n");
    std::printf("  %-30s %10s %10s %8s   (goal: at least 0.80)\n", "", "ours MB/s", "OpenSSL",
                "ratio");
    for (const Pairing& p : pairings) {
      const auto ours = times_.find(p.ours);
      const auto reference = times_.find(p.reference);
      if (ours == times_.end() || reference == times_.end() || ours->second <= 0) continue;
      std::printf("  %-30s %10.0f %10.0f %8.2f\n", p.ours.c_str(), 1e3 * p.bytes / ours->second,
                  1e3 * p.bytes / reference->second, reference->second / ours->second);
    }
  }

 private:
  static double ToNanoseconds(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond:
        return 1e9;
      case benchmark::kMillisecond:
        return 1e6;
      case benchmark::kMicrosecond:
        return 1e3;
      default:
        return 1;
    }
  }

  std::map<std::string, double> times_;
};

double Shortest(const std::vector<double>& times) {
  return times.empty() ? 0 : *std::min_element(times.begin(), times.end());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Pairing> pairings;
  for (int64_t size : {64, 1024, 16384, 1 << 20}) {
    std::set<std::string> referenced;
    for (const Kind& kind : kKinds) {
      if (!kind.available()) continue;
      const std::string ours = std::string(kind.name) + "/" + kind.path;
      const std::string reference = std::string(kind.name) + "/openssl";
      benchmark::RegisterBenchmark(ours.c_str(), Ours, kind)
          ->Arg(size)
          ->ComputeStatistics("min", Shortest);
      const std::string suffix = "/" + std::to_string(size);
      pairings.push_back({ours + suffix, reference + suffix, size});
      // Each OpenSSL digest once per size, right after the first of ours.
      if (!referenced.insert(kind.name).second) continue;
      benchmark::RegisterBenchmark(reference.c_str(), Reference, kind)
          ->Arg(size)
          ->ComputeStatistics("min", Shortest);
    }
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios(pairings);
  benchmark::Shutdown();
  return 0;
}

// Unpacking a 64 MiB core: UnzipCore (verification, decompression into
// memory, crash-safe replacement of the core file) against `bzip2 -dc` of
// the same payload into a file, both timed in this run.
// "time_vs_bzip2" is UnzipCore's time over the command's; the goal is at
// most 1.2.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "local/log.h"
#include "net/core_bundle.h"
#include "tools/bundle_writer.h"
#include "wire/core_bundle_format.h"
#include "wire/key_records.h"

namespace {

constexpr size_t kCoreSize = size_t{64} << 20;
constexpr size_t kUnzipPiece = kCoreBundleUnpackRead;
constexpr size_t kSignatureSize = v3SignatureRecordSize(1024);

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Machine-code-like bytes: a small vocabulary of instruction-sized words
// with seeded noise, which bzip2 packs to roughly a third, as it does real
// executables.
tvxtools::Bytes CoreBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  uint32_t vocabulary[256];
  for (uint32_t& word : vocabulary) word = random();
  tvxtools::Bytes out(size);
  for (size_t i = 0; i + 4 <= size; i += 4) {
    const uint32_t pick = random();
    const uint32_t word = (pick & 0x700) == 0 ? pick : vocabulary[pick & 0xFF];
    for (int b = 0; b < 4; ++b) out[i + b] = static_cast<uint8_t>(word >> (8 * b));
  }
  return out;
}

// The bundle and its bare payload, made once for the whole run.
struct Fixture {
  std::filesystem::path dir;
  std::string bundle_path;
  std::string payload_path;
  std::string core_path;
  bool ready = false;

  Fixture() {
    char pattern[] = "/tmp/tvx-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir = pattern;
    bundle_path = (dir / "Core_78.tvx").string();
    payload_path = (dir / "payload.bz2").string();
    core_path = (dir / "TvxCore_78.exe").string();

    tvxtools::BundleRequest request;
    request.private_key_pem = ReadFile(TVX_SOURCE_DIR "/deploy/dev-core-key.pem");
    const std::string record = ReadFile(TVX_SOURCE_DIR "/deploy/dev-core-key.pub");
    request.key_record.assign(record.begin(), record.end());
    // The signature record must end within the read that holds the end of
    // the compressed stream; another seed moves the end if it does not.
    for (uint32_t seed = 1; seed < 16 && !ready; ++seed) {
      request.executable = CoreBytes(kCoreSize, seed);
      tvxtools::Bytes bundle;
      std::string error;
      if (!tvxtools::MakeCoreBundle(request, &bundle, &error)) {
        std::fprintf(stderr, "bundle: %s\n", error.c_str());
        return;
      }
      const size_t payload = bundle.size() - kCoreBundleHeaderSize - kSignatureSize;
      if (payload % kUnzipPiece + kSignatureSize > kUnzipPiece) continue;
      WriteFile(bundle_path, bundle.data(), bundle.size());
      WriteFile(payload_path, bundle.data() + kCoreBundleHeaderSize, payload);
      ready = true;
    }
  }
  ~Fixture() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

double g_bzip2_seconds = 0;  // seconds per run of the command

void BM_Bzip2Command(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ready) {
    state.SkipWithError("no bundle");
    return;
  }
  const std::string command = "bzip2 -dc '" + f.payload_path + "' > '" + (f.dir / "out").string() + "'";
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("bzip2 failed");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  g_bzip2_seconds = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Bzip2Command)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnzipCore(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ready) {
    state.SkipWithError("no bundle");
    return;
  }
  g_log.console_echo = false;  // the log lines are not what is measured
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (UnzipCore(f.bundle_path.c_str(), f.core_path.c_str()) != 0) state.SkipWithError("UnzipCore failed");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double seconds = total / static_cast<double>(state.iterations());
  state.counters["time_vs_bzip2"] = g_bzip2_seconds > 0 ? seconds / g_bzip2_seconds : 0;
}
BENCHMARK(BM_UnzipCore)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Small pieces the fuzz targets share: reading control values off the front
// of an input, a fault that stops the run with a message, a scratch
// directory for the parsers that read files, and running a codec on the
// encoder pipeline in pieces.
#ifndef TVX_FUZZ_FUZZ_SUPPORT_H
#define TVX_FUZZ_FUZZ_SUPPORT_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "lib/v3.h"

namespace tvxfuzz {

// A property of the code under test does not hold: libFuzzer keeps the input
// that led here.
[[noreturn]] inline void Fault(const char* what) {
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}
inline void Expect(bool holds, const char* what) {
  if (!holds) Fault(what);
}

// Takes control bytes from the front of the input; an input that runs out
// gives zeros, so every input is usable.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  const uint8_t* rest() const { return data_ + pos_; }
  size_t rest_size() const { return size_ - pos_; }
  std::string_view RestText() const { return {reinterpret_cast<const char*>(rest()), rest_size()}; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// A fresh directory for the files of the whole run, removed with its
// contents when the process ends normally.
class ScratchDir {
 public:
  static const std::string& Path() {
    static ScratchDir dir;
    return dir.path_;
  }
  static std::string File(const char* name) { return Path() + "/" + name; }

 private:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tvx-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) Fault("no scratch directory");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string path_;
};

// The scratch directory as the working directory for one input, for the
// parsers that read a fixed name there. It is left again before libFuzzer
// writes anything: the corpus and crash paths it was given are relative to
// where it was started.
class InScratchDir {
 public:
  InScratchDir() {
    if (getcwd(old_, sizeof old_) == nullptr || chdir(ScratchDir::Path().c_str()) != 0) {
      Fault("cannot enter the scratch directory");
    }
  }
  ~InScratchDir() {
    if (chdir(old_) != 0) Fault("cannot leave the scratch directory");
  }
  InScratchDir(const InScratchDir&) = delete;
  InScratchDir& operator=(const InScratchDir&) = delete;

 private:
  char old_[4096] = {};
};

// Writes bytes to a file, replacing it.
inline void WriteFile(const std::string& path, const void* bytes, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) Fault("cannot write the input file");
  if (size > 0 && std::fwrite(bytes, 1, size, f) != size) Fault("short write of the input file");
  std::fclose(f);
}

// A codec run on the pipeline: the results of the start, of every step and
// of the end, and everything produced.
struct PipelineRun {
  int started = 0;
  int first_failed_step = 0;  // result of the first step that failed, 0 if none
  int ended = 0;
  bool capped = false;  // feeding stopped because the output passed the cap
  std::string output;
};

// Starts the codec with start(out, encoder), feeds the bytes in pieces of
// `piece` bytes (all at once when 0) until a step fails or the output has
// passed output_cap bytes, ends it, and drains the output. Nothing of the
// pipeline outlives the call.
template <typename Start>
PipelineRun RunPipeline(Start start, const void* bytes, size_t size, size_t piece,
                        uint64_t output_cap = ~uint64_t{0}) {
  PipelineRun run;
  v3Buffer out{};
  v3Encoder encoder{};
  run.started = start(&out, &encoder);
  if (run.started != 0) return run;
  const auto* at = static_cast<const uint8_t*>(bytes);
  size_t left = size;
  do {
    const size_t n = piece == 0 || piece > left ? left : piece;
    const int r = v3EncoderUpdate(&out, &encoder, at, n);
    at += n;
    left -= n;
    if (r != 0) {
      run.first_failed_step = r;
      break;
    }
    if (v3BufferLength(&out) > output_cap) {
      run.capped = true;
      break;
    }
  } while (left > 0);
  run.ended = v3EncoderEnd(&out, &encoder);
  // A failed end leaves the codec's state for a second end to release.
  if (run.ended != 0 && v3EncoderEnd(&out, &encoder) != 0) Fault("second end did not release");
  const uint8_t* data = v3BufferData(&out);
  if (data != nullptr) run.output.assign(reinterpret_cast<const char*>(data), v3BufferLength(&out));
  v3BufferFree(&out);
  return run;
}

}  // namespace tvxfuzz

#endif  // TVX_FUZZ_FUZZ_SUPPORT_H

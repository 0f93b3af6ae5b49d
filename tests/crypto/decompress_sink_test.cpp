// The decoder that hands its output to a sink as it is made: the output
// arrives whole and in order, never more than one 64 KiB scratch area at a
// time, while the pipeline's buffer stays empty; a sink that refuses fails
// the step. Streams are made with libbz2's own one-shot compressor.
#include <bzlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "crypto/compress.h"

namespace {

std::string Compressed(const std::string& data) {
  unsigned int length = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  std::string out(length, '\0');
  static char nothing = 0;
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &length, data.empty() ? &nothing : const_cast<char*>(data.data()),
                                     static_cast<unsigned int>(data.size()), 9, 0, 0),
            BZ_OK);
  out.resize(length);
  return out;
}

std::string Noise(size_t length) {
  std::mt19937 random(5);
  std::string out(length, '\0');
  for (char& c : out) c = static_cast<char>(random() % 7 == 0 ? random() : 'x');
  return out;
}

struct Collected {
  std::string bytes;
  uint64_t largest = 0;
  uint64_t calls = 0;
  uint64_t refuse_at = 0;  // 0: never
};

bool Collect(void* context, const void* bytes, uint64_t length) {
  auto* c = static_cast<Collected*>(context);
  ++c->calls;
  if (c->refuse_at != 0 && c->calls == c->refuse_at) return false;
  c->bytes.append(static_cast<const char*>(bytes), length);
  c->largest = std::max(c->largest, length);
  return true;
}

struct Row {
  const char* name;
  std::string data;
  size_t feed;  // input bytes per step
};

TEST(DecompressSink, OutputGoesToTheSinkInScratchSizedPiecesAndNeverToTheBuffer) {
  const Row rows[] = {
      {"empty", "", 4096},
      {"one byte", "a", 1},
      {"one scratch area", Noise(65536), 4096},
      {"one byte more", Noise(65537), 131072},
      {"noise in byte steps", Noise(300000), 1},
      {"twenty MiB of zeros at once", std::string(20u << 20, '\0'), 1u << 20},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string stream = Compressed(row.data);
    Collected got;
    const v3DecompressSink sink{Collect, &got};
    v3Buffer out{};
    v3Encoder pipeline{};
    ASSERT_EQ(v3DecompressInitToSink(&out, &pipeline, &sink), 0);
    for (size_t at = 0; at < stream.size(); at += row.feed) {
      ASSERT_EQ(v3Decompress(&out, &pipeline, stream.data() + at, std::min(row.feed, stream.size() - at)), 0);
      EXPECT_EQ(v3BufferLength(&out), 0u);
    }
    EXPECT_EQ(v3DecompressEnd(&out, &pipeline), 0);
    EXPECT_EQ(v3BufferLength(&out), 0u);
    v3BufferFree(&out);
    EXPECT_TRUE(got.bytes == row.data) << got.bytes.size() << " bytes of " << row.data.size();
    EXPECT_LE(got.largest, kV3CompressScratch);
  }
}

TEST(DecompressSink, ASinkThatRefusesFailsTheStep) {
  const std::string data(1u << 20, 'z');
  const std::string stream = Compressed(data);
  Collected got;
  got.refuse_at = 3;
  const v3DecompressSink sink{Collect, &got};
  v3Buffer out{};
  v3Encoder pipeline{};
  ASSERT_EQ(v3DecompressInitToSink(&out, &pipeline, &sink), 0);
  EXPECT_EQ(v3Decompress(&out, &pipeline, stream.data(), stream.size()), kV3CompressSinkRefused);
  EXPECT_EQ(got.calls, 3u);
  EXPECT_EQ(got.bytes, data.substr(0, 2 * kV3CompressScratch));
  // Ending a failed pipeline still releases the codec (the result may say
  // it failed); the buffer is freed as always.
  (void)v3DecompressEnd(&out, &pipeline);
  v3BufferFree(&out);
}

TEST(DecompressSink, ASinkWithoutAWriterIsRefused) {
  const v3DecompressSink sink{nullptr, nullptr};
  v3Buffer out{};
  v3Encoder pipeline{};
  EXPECT_NE(v3DecompressInitToSink(&out, &pipeline, &sink), 0);
  EXPECT_NE(v3DecompressInitToSink(&out, &pipeline, nullptr), 0);
}

}  // namespace

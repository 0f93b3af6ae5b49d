// The bzip2 codec on the pipeline: round trips, streams fed in every way,
// and what happens with garbage, trailing bytes and streams cut short.
// libbz2's own one-call functions serve as the independent side.
#include "crypto/compress.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Stands in for the data of an empty vector, whose data() may be null, so that empty input still
// has a valid address.
const uint8_t kNoBytes = 0;
const uint8_t* At(const Bytes& b, size_t offset = 0) { return b.empty() ? &kNoBytes : b.data() + offset; }

// A pipeline object with its output buffer, released however a test ends.
struct Pipeline {
  // Buffer and encoder start zeroed and are handed together to every codec call: one Init, any
  // number of steps, then End. The destructor frees the buffer; the state of libbz2 is released by
  // End.
  v3Buffer out{};
  v3Encoder encoder{};
  Pipeline() = default;
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline() { v3BufferFree(&out); }

  Bytes Output() {
    Bytes bytes(v3BufferLength(&out));
    // The buffer must deliver exactly the length it reported.
    EXPECT_EQ(v3BufferTake(bytes.data(), bytes.size(), &out), bytes.size());
    return bytes;
  }
};

Bytes Sample(size_t length, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(length);
  // Runs and a small alphabet with some noise: compresses, but not to nothing.
  for (size_t i = 0; i < length; ++i) {
    // One byte in five is random; the others form runs of seven letters from 'a' to 'k', so the
    // pattern repeats after 77 bytes. The same length and seed give the same data.
    bytes[i] = random() % 5 == 0 ? static_cast<uint8_t>(random()) : static_cast<uint8_t>('a' + (i / 7) % 11);
  }
  return bytes;
}

Bytes LibraryCompress(const Bytes& data, int block_size) {
  // libbz2 guarantees that its output fits into the input size plus 1 percent plus 600 bytes. The
  // variable goes in as capacity and comes back as the length written.
  unsigned int length = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  Bytes out(length);
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &length,
                                     const_cast<char*>(reinterpret_cast<const char*>(At(data))),
                                     static_cast<unsigned int>(data.size()), block_size, 0, 0),
            BZ_OK);
  out.resize(length);
  return out;
}

Bytes LibraryDecompress(const Bytes& data, size_t expected_length) {
  // One spare byte keeps the buffer non-empty when nothing is expected, and lets a stream that
  // decodes to one byte too many show up in the comparison.
  unsigned int length = static_cast<unsigned int>(expected_length + 1);
  Bytes out(length);
  EXPECT_EQ(BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &length,
                                       const_cast<char*>(reinterpret_cast<const char*>(At(data))),
                                       static_cast<unsigned int>(data.size()), 0, 0),
            BZ_OK);
  out.resize(length);
  return out;
}

// Decodes `stream` fed in steps of `step` bytes (0: all in one step).
Bytes Decode(const Bytes& stream, size_t step) {
  Pipeline p;
  EXPECT_EQ(v3DecompressInit(&p.out, &p.encoder), kV3CompressOk);
  // The extra 1 keeps the step above zero for an empty stream too, and the loop below needs that
  // to advance.
  if (step == 0) step = stream.size() + 1;
  for (size_t at = 0; at < stream.size(); at += step) {
    const size_t piece = std::min(step, stream.size() - at);
    EXPECT_EQ(v3Decompress(&p.out, &p.encoder, At(stream, at), piece), kV3CompressOk) << at;
  }
  // Output is collected only after End, so whatever the pipeline still holds has reached the
  // buffer.
  EXPECT_EQ(v3DecompressEnd(&p.out, &p.encoder), kV3CompressOk);
  return p.Output();
}

// Empty data makes no v3Compress call at all, so Init and End alone must yield a complete stream.
Bytes Encode(const Bytes& data, uint32_t block_size, size_t step) {
  Pipeline p;
  EXPECT_EQ(v3CompressInit(&p.out, &p.encoder, block_size), kV3CompressOk);
  if (step == 0) step = data.size() + 1;
  for (size_t at = 0; at < data.size(); at += step) {
    const size_t piece = std::min(step, data.size() - at);
    EXPECT_EQ(v3Compress(&p.out, &p.encoder, At(data, at), piece), kV3CompressOk);
  }
  // The end of a bzip2 stream can be written only when no more input follows, so taking the output
  // before this call would give an incomplete stream.
  EXPECT_EQ(v3CompressEnd(&p.out, &p.encoder), kV3CompressOk);
  return p.Output();
}

TEST(Bzip2Codec, RoundTripsAgreeWithLibbz2) {
  struct Case {
    size_t length;
    uint32_t block_size;
    size_t step;
  };
  // A block size of n stands for n times 100 kB. The steps are deliberately unrelated to the
  // blocks: 1000 bytes in steps of 7 take 143 calls, the last with 6 bytes.
  const Case cases[] = {
      {0, 9, 0},         {1, 9, 0},         {1000, 1, 7},
      {150000, 9, 0},    {350000, 1, 4096},  // several 100 kB blocks
      {3000000, 9, 131072},
  };
  for (const Case& c : cases) {
    const Bytes data = Sample(c.length, static_cast<unsigned>(c.length));
    const Bytes ours = Encode(data, c.block_size, c.step);
    EXPECT_EQ(LibraryDecompress(ours, data.size()), data) << c.length << " bytes encoded by us";
    // The step now cuts the compressed stream, so its pieces do not line up with those used for
    // encoding.
    EXPECT_EQ(Decode(ours, c.step), data) << c.length << " bytes round trip";
    const Bytes theirs = LibraryCompress(data, static_cast<int>(c.block_size));
    EXPECT_EQ(Decode(theirs, 0), data) << c.length << " bytes encoded by libbz2";
  }
}

// 20 MB of one byte compress to a few dozen bytes: every step produces far
// more than one 64 KiB scratch area, whichever way the stream is cut.
TEST(Bzip2Codec, OneStepByteByByteAndSplitGiveTheSameOutput) {
  // The buffer is filled with the letter z, not with zero bytes.
  const Bytes zeros(20 * 1000 * 1000, 'z');
  const Bytes stream = LibraryCompress(zeros, 9);
  EXPECT_EQ(Decode(stream, 0), zeros);
  EXPECT_EQ(Decode(stream, 1), zeros);
  // Leaves the very last byte for a second step, so the stream ends in a call that brings almost
  // no input.
  EXPECT_EQ(Decode(stream, stream.size() - 1), zeros);
  const Bytes text = Sample(400000, 3);
  const Bytes text_stream = LibraryCompress(text, 1);
  EXPECT_EQ(Decode(text_stream, 1), text);
  EXPECT_EQ(Decode(text_stream, 333), text);
}

// A bzip2 stream has to begin with "BZh", so this text is refused at once and the encoder
// remembers the failure in its status.
TEST(Bzip2Codec, GarbageFailsTheFirstStep) {
  const std::string garbage = "this is not a bzip2 stream at all";
  Pipeline p;
  ASSERT_EQ(v3DecompressInit(&p.out, &p.encoder), kV3CompressOk);
  EXPECT_EQ(v3Decompress(&p.out, &p.encoder, garbage.data(), garbage.size()), kV3CompressLibrary);
  EXPECT_EQ(p.encoder.status, kV3EncoderFailed);
  // Ending a failed pipeline still releases libbz2's memory and succeeds.
  EXPECT_EQ(v3DecompressEnd(&p.out, &p.encoder), kV3CompressOk);
  EXPECT_EQ(p.encoder.state, nullptr);
}

TEST(Bzip2Codec, BytesAfterTheStreamAreIgnoredInTheSameStepAndRefusedLater) {
  const Bytes data = Sample(5000, 9);
  Bytes stream = LibraryCompress(data, 9);
  const size_t stream_length = stream.size();
  const Bytes trailer(162, 0xA5);  // as a signature record follows a core's stream
  stream.insert(stream.end(), trailer.begin(), trailer.end());
  // A step of 0 feeds stream and trailer in one call, where the surplus is dropped without an
  // error.
  EXPECT_EQ(Decode(stream, 0), data);

  Pipeline p;
  ASSERT_EQ(v3DecompressInit(&p.out, &p.encoder), kV3CompressOk);
  // Here the step stops exactly at the end of the stream; the length was saved before the trailer
  // was appended. The following step then holds nothing that belongs to the stream and fails, so a
  // caller reading in pieces must not hand over a trailer on its own.
  ASSERT_EQ(v3Decompress(&p.out, &p.encoder, stream.data(), stream_length), kV3CompressOk);
  EXPECT_EQ(v3Decompress(&p.out, &p.encoder, trailer.data(), trailer.size()), kV3CompressLibrary);
  EXPECT_EQ(v3DecompressEnd(&p.out, &p.encoder), kV3CompressOk);
  EXPECT_EQ(p.Output(), data) << "what was decoded before the refused step stays";
}

TEST(Bzip2Codec, AStreamCutShortDecodesWhatItHolds) {
  const Bytes data = Sample(350000, 4);  // four blocks of 100 kB
  const Bytes stream = LibraryCompress(data, 1);
  // The data fills about 3.5 blocks, and three quarters of that is about 2.6, which leaves two
  // whole blocks. A bzip2 block can be decoded only once all of it has arrived.
  const Bytes cut(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(stream.size() * 3 / 4));
  Pipeline p;
  ASSERT_EQ(v3DecompressInit(&p.out, &p.encoder), kV3CompressOk);
  ASSERT_EQ(v3Decompress(&p.out, &p.encoder, cut.data(), cut.size()), kV3CompressOk);
  // End reports success for an unfinished stream as well, so a caller can notice the loss only by
  // checking the output, for example its length.
  EXPECT_EQ(v3DecompressEnd(&p.out, &p.encoder), kV3CompressOk);
  const Bytes output = p.Output();
  EXPECT_GE(output.size(), 200000u) << "the whole blocks before the cut";
  // Must hold before the next line, which uses the output length to take a prefix of the data.
  ASSERT_LT(output.size(), data.size());
  EXPECT_EQ(output, Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(output.size())));
}

// A caller may hand over nothing, for example the empty tail of a file read
// in pieces; the stream must come out as if the step had not been made.
TEST(Bzip2Codec, AnEmptyStepIsNoError) {
  const Bytes data = Sample(3000, 5);
  Pipeline packing;
  ASSERT_EQ(v3CompressInit(&packing.out, &packing.encoder, 9), kV3CompressOk);
  // libbz2 answers a compress call that brings no input with a parameter error, so the codec has
  // to handle an empty step itself.
  EXPECT_EQ(v3Compress(&packing.out, &packing.encoder, &kNoBytes, 0), kV3CompressOk) << "before any data";
  EXPECT_EQ(v3Compress(&packing.out, &packing.encoder, data.data(), data.size()), kV3CompressOk);
  EXPECT_EQ(v3Compress(&packing.out, &packing.encoder, &kNoBytes, 0), kV3CompressOk) << "after the data";
  ASSERT_EQ(v3CompressEnd(&packing.out, &packing.encoder), kV3CompressOk);
  const Bytes stream = packing.Output();
  EXPECT_EQ(LibraryDecompress(stream, data.size()), data);

  Pipeline unpacking;
  ASSERT_EQ(v3DecompressInit(&unpacking.out, &unpacking.encoder), kV3CompressOk);
  // Made before the first byte of the stream, when the decoder has not even seen the signature.
  EXPECT_EQ(v3Decompress(&unpacking.out, &unpacking.encoder, &kNoBytes, 0), kV3CompressOk);
  EXPECT_EQ(v3Decompress(&unpacking.out, &unpacking.encoder, stream.data(), stream.size()), kV3CompressOk);
  EXPECT_EQ(v3DecompressEnd(&unpacking.out, &unpacking.encoder), kV3CompressOk);
  EXPECT_EQ(unpacking.Output(), data);
}

TEST(Bzip2Codec, BlockSizeOutsideOneToNineIsRefused) {
  // 0 and 10 lie directly beside the valid range; the largest value would turn into -1 if it were
  // converted to int before the check.
  for (uint32_t size : {0u, 10u, 0xFFFFFFFFu}) {
    Pipeline p;
    EXPECT_EQ(v3CompressInit(&p.out, &p.encoder, size), kV3CompressBadBlockSize) << size;
    // A refused Init leaves no libbz2 state behind, so no End call is needed.
    EXPECT_EQ(p.encoder.state, nullptr);
  }
  for (uint32_t size : {1u, 9u}) {
    Pipeline p;
    ASSERT_EQ(v3CompressInit(&p.out, &p.encoder, size), kV3CompressOk) << size;
    EXPECT_EQ(v3CompressEnd(&p.out, &p.encoder), kV3CompressOk);
    // With no data between Init and End, both limits must still produce a valid stream that
    // decodes to nothing.
    EXPECT_EQ(LibraryDecompress(p.Output(), 0), Bytes{}) << size;
  }
}

}  // namespace

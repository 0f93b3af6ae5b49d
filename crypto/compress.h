// The bzip2 codec on the encoder pipeline: decompression (what the client
// uses to unpack cores) and compression, both through libbz2's stream
// interface. Everything the codec produces is appended to the pipeline's
// output buffer, which the caller drains and frees.
#ifndef TVX_CRYPTO_COMPRESS_H
#define TVX_CRYPTO_COMPRESS_H

#include <cstdint>

#include "lib/v3.h"

// Results of the codec's callbacks, returned through the pipeline.
enum : int {
  kV3CompressOk = 0,
  kV3CompressNoRecord = -2,      // the decoder's stream record could not be allocated
  kV3CompressNoMemory = -3,      // scratch area, stream record, append or libbz2 memory
  kV3CompressLibrary = -4,       // libbz2 refused: not a bzip2 stream, damaged, or ended
  kV3CompressBadBlockSize = -5,  // compression block size outside 1..9
  kV3CompressSinkRefused = -6,   // the decoder's sink refused its output
};

// libbz2 writes into a scratch area of this size per call; input is handed
// to it in pieces of at most kV3CompressPiece bytes.
constexpr uint64_t kV3CompressScratch = 65536;
constexpr uint64_t kV3CompressPiece = 0x40000000;

// Calling order, as for every pipeline: zeroed buffer record and object ->
// Init -> any number of steps -> End once -> read the buffer -> v3BufferFree.
// The stream ends the decoding: the rest of the step that holds its end is
// ignored, and a later step fails.
int v3DecompressInit(v3Buffer* out, v3Encoder* encoder);
// A decoder whose output goes to the sink as it is made, at most one
// scratch area (64 KiB) at a time, instead of collecting in the buffer: a
// few bytes of input can stand for gigabytes of output, and this way the
// caller decides where they go and when to stop. A sink that returns false
// fails the step with kV3CompressSinkRefused. The sink must outlive the
// decoder; the buffer stays empty.
struct v3DecompressSink {
  bool (*write)(void* context, const void* bytes, uint64_t length);
  void* context;
};
int v3DecompressInitToSink(v3Buffer* out, v3Encoder* encoder, const v3DecompressSink* sink);
int v3Decompress(v3Buffer* out, v3Encoder* encoder, const void* bytes, uint64_t length);
int v3DecompressEnd(v3Buffer* out, v3Encoder* encoder);

int v3CompressInit(v3Buffer* out, v3Encoder* encoder, uint32_t block_size);
int v3Compress(v3Buffer* out, v3Encoder* encoder, const void* bytes, uint64_t length);
int v3CompressEnd(v3Buffer* out, v3Encoder* encoder);

// A decompression owned by a scope: its output buffer and pipeline object
// are released however the scope ends.
class v3Decompression {
 public:
  v3Decompression() = default;
  ~v3Decompression() {
    // An end whose final step failed leaves the codec's state attached; the
    // second end releases it.
    if (started_ && !ended_ && v3DecompressEnd(&out_, &pipeline_) != 0) {
      (void)v3DecompressEnd(&out_, &pipeline_);
    }
    v3BufferFree(&out_);
  }
  v3Decompression(const v3Decompression&) = delete;
  v3Decompression& operator=(const v3Decompression&) = delete;

  bool Init() {
    started_ = v3DecompressInit(&out_, &pipeline_) == 0;
    return started_;
  }
  // Output goes to the sink instead of out(), which then stays empty.
  bool Init(const v3DecompressSink* sink) {
    started_ = v3DecompressInitToSink(&out_, &pipeline_, sink) == 0;
    return started_;
  }
  bool Feed(const void* bytes, uint64_t length) {
    return v3Decompress(&out_, &pipeline_, bytes, length) == 0;
  }
  bool End() {
    ended_ = v3DecompressEnd(&out_, &pipeline_) == 0;
    return ended_;
  }
  const v3Buffer& out() const { return out_; }

 private:
  v3Buffer out_{};
  v3Encoder pipeline_{};
  bool started_ = false;
  bool ended_ = false;
};

#endif  // TVX_CRYPTO_COMPRESS_H

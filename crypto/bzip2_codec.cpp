// The six bzip2 callbacks of the pipeline and the operations that start,
// feed and end it. The stream record is the codec state; libbz2 allocates
// its own working memory with its default allocators, released by the
// final callbacks.
#include <bzlib.h>

#include <cstddef>
#include <cstring>

#include "crypto/compress.h"

namespace {

constexpr uint32_t kMinBlockSize = 1;
constexpr uint32_t kMaxBlockSize = 9;

bz_stream* Stream(v3Encoder* encoder) { return static_cast<bz_stream*>(encoder->state); }

// A decoder's state: libbz2's stream record first (so Stream() applies to
// it as to an encoder's), then where its output goes.
struct DecodeState {
  bz_stream stream;
  const v3DecompressSink* sink;  // null: into the pipeline's buffer
};
static_assert(offsetof(DecodeState, stream) == 0);


// The 64 KiB output area of one update or final call.
char* Bytes(const v3MemBlock& scratch) { return reinterpret_cast<char*>(scratch.get()); }

// Which results of a libbz2 step let the loop go on, and which one ends it.
struct StepRule {
  int action;       // BZ_RUN or BZ_FINISH; -1 for decompression
  int go_on;        // BZ_OK, BZ_RUN_OK or BZ_FINISH_OK
  int stream_end;   // BZ_STREAM_END, or go_on when the step never ends the stream
};

constexpr StepRule kDecodeStep{-1, BZ_OK, BZ_STREAM_END};
constexpr StepRule kEncodeStep{BZ_RUN, BZ_RUN_OK, BZ_RUN_OK};
constexpr StepRule kFinishStep{BZ_FINISH, BZ_FINISH_OK, BZ_STREAM_END};

// Feeds one piece of input (possibly none) and appends whatever libbz2
// produces after every call. It goes on while input is left, and also
// while a call filled the whole scratch area, so that output libbz2 still
// holds is never left behind; for the finish step it goes on until the
// stream is complete. Sets *ended when libbz2 reports the end of the stream.
int RunPiece(v3Buffer* out, bz_stream* stream, const v3DecompressSink* sink, const v3MemBlock& scratch,
             const StepRule& rule, const void* bytes, unsigned int length, bool* ended) {
  stream->next_in = const_cast<char*>(static_cast<const char*>(bytes));
  stream->avail_in = length;
  for (;;) {
    stream->next_out = Bytes(scratch);
    stream->avail_out = static_cast<unsigned int>(kV3CompressScratch);
    const int rc = rule.action < 0 ? BZ2_bzDecompress(stream) : BZ2_bzCompress(stream, rule.action);
    if (rc != rule.go_on && rc != rule.stream_end) return kV3CompressLibrary;
    const uint64_t produced = kV3CompressScratch - stream->avail_out;
    if (produced != 0 && sink != nullptr) {
      if (!sink->write(sink->context, Bytes(scratch), produced)) return kV3CompressSinkRefused;
    } else if (produced != 0 && v3BufferPut(out, Bytes(scratch), produced) != kV3BufferOk) {
      return kV3CompressNoMemory;
    }
    if (rc == BZ_STREAM_END) {
      *ended = true;
      return kV3CompressOk;
    }
    const bool output_full = stream->avail_out == 0;
    const bool finishing = rule.action == BZ_FINISH;
    if (stream->avail_in == 0 && !output_full && !finishing) return kV3CompressOk;
  }
}

int RunStep(v3Buffer* out, v3Encoder* encoder, const StepRule& rule, const void* bytes,
            uint64_t length) {
  bz_stream* stream = Stream(encoder);
  if (stream == nullptr) return kV3CompressLibrary;
  const v3DecompressSink* sink = rule.action < 0 ? reinterpret_cast<DecodeState*>(stream)->sink : nullptr;
  v3MemBlock scratch(kV3CompressScratch);
  if (!scratch) return kV3CompressNoMemory;
  const char* at = static_cast<const char*>(bytes);
  bool ended = false;
  do {
    const uint64_t piece = length < kV3CompressPiece ? length : kV3CompressPiece;
    const int rc = RunPiece(out, stream, sink, scratch, rule, at, static_cast<unsigned int>(piece), &ended);
    if (rc != kV3CompressOk) return rc;
    at += piece;
    length -= piece;
    // Whatever follows the end of the stream in this step is not ours.
  } while (length != 0 && !ended);
  return kV3CompressOk;
}

// Allocates the stream record, lets libbz2 set it up with `start`, and
// stores it as the codec state; on failure nothing is left allocated.
template <typename Start>
int StartStream(v3Encoder* encoder, uint64_t record_size, int no_record, Start start) {
  auto* stream = static_cast<bz_stream*>(v3MemAlloc(record_size, kV3MemOrdinary));
  if (stream == nullptr) return no_record;
  std::memset(stream, 0, record_size);
  const int rc = start(stream);
  if (rc != BZ_OK) {
    v3MemFree(stream);
    return rc == BZ_MEM_ERROR ? kV3CompressNoMemory : kV3CompressLibrary;
  }
  encoder->state = stream;
  return kV3CompressOk;
}

// The fast decoder (small = 0), silent (verbosity 0); extra is the sink or null.
int DecodeInit(v3Encoder* encoder, uint32_t, void* extra) {
  const int rc = StartStream(encoder, sizeof(DecodeState), kV3CompressNoRecord,
                             [](bz_stream* stream) { return BZ2_bzDecompressInit(stream, 0, 0); });
  if (rc == kV3CompressOk) {
    reinterpret_cast<DecodeState*>(Stream(encoder))->sink = static_cast<const v3DecompressSink*>(extra);
  }
  return rc;
}

int DecodeUpdate(v3Buffer* out, v3Encoder* encoder, const void* bytes, uint64_t length) {
  return RunStep(out, encoder, kDecodeStep, bytes, length);
}

// Releases libbz2's memory only: a stream cut short is not an error here.
int DecodeFinal(v3Buffer*, v3Encoder* encoder) {
  bz_stream* stream = Stream(encoder);
  if (stream == nullptr) return kV3CompressLibrary;
  return BZ2_bzDecompressEnd(stream) == BZ_OK ? kV3CompressOk : kV3CompressLibrary;
}

int EncodeInit(v3Encoder* encoder, uint32_t block_size, void*) {
  if (block_size < kMinBlockSize || block_size > kMaxBlockSize) return kV3CompressBadBlockSize;
  // Verbosity 0, work factor 0 (libbz2's default).
  return StartStream(encoder, sizeof(bz_stream), kV3CompressNoMemory, [block_size](bz_stream* stream) {
    return BZ2_bzCompressInit(stream, static_cast<int>(block_size), 0, 0);
  });
}

int EncodeUpdate(v3Buffer* out, v3Encoder* encoder, const void* bytes, uint64_t length) {
  // libbz2 answers a run step that moves nothing with a parameter error; an
  // empty step has nothing to add and is no error.
  if (length == 0) return Stream(encoder) != nullptr ? kV3CompressOk : kV3CompressLibrary;
  return RunStep(out, encoder, kEncodeStep, bytes, length);
}

// Drains the compressor and releases libbz2's memory, also after a failed
// drain, so that nothing of libbz2 outlives the pipeline.
int EncodeFinal(v3Buffer* out, v3Encoder* encoder) {
  bz_stream* stream = Stream(encoder);
  if (stream == nullptr) return kV3CompressLibrary;
  static const char kNothing = 0;
  const int drained = RunStep(out, encoder, kFinishStep, &kNothing, 0);
  const int ended = BZ2_bzCompressEnd(stream);
  if (drained != kV3CompressOk) return drained;
  return ended == BZ_OK ? kV3CompressOk : kV3CompressLibrary;
}

}  // namespace

int v3DecompressInit(v3Buffer* out, v3Encoder* encoder) {
  return v3EncoderInit(out, encoder, EncodeInit, EncodeUpdate, EncodeFinal, DecodeInit,
                       DecodeUpdate, DecodeFinal, kV3EncoderDecode, 0, nullptr);
}

int v3DecompressInitToSink(v3Buffer* out, v3Encoder* encoder, const v3DecompressSink* sink) {
  if (sink == nullptr || sink->write == nullptr) return kV3EncoderBadArgument;
  return v3EncoderInit(out, encoder, EncodeInit, EncodeUpdate, EncodeFinal, DecodeInit,
                       DecodeUpdate, DecodeFinal, kV3EncoderDecode, 0, const_cast<v3DecompressSink*>(sink));
}

int v3Decompress(v3Buffer* out, v3Encoder* encoder, const void* bytes, uint64_t length) {
  return v3EncoderUpdate(out, encoder, bytes, length);
}

int v3DecompressEnd(v3Buffer* out, v3Encoder* encoder) { return v3EncoderEnd(out, encoder); }

int v3CompressInit(v3Buffer* out, v3Encoder* encoder, uint32_t block_size) {
  return v3EncoderInit(out, encoder, EncodeInit, EncodeUpdate, EncodeFinal, DecodeInit,
                       DecodeUpdate, DecodeFinal, kV3EncoderEncode, block_size, nullptr);
}

int v3Compress(v3Buffer* out, v3Encoder* encoder, const void* bytes, uint64_t length) {
  return v3EncoderUpdate(out, encoder, bytes, length);
}

int v3CompressEnd(v3Buffer* out, v3Encoder* encoder) { return v3EncoderEnd(out, encoder); }

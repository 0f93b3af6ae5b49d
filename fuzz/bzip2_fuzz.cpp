// The bzip2 codec on the encoder pipeline. The first input byte picks the
// mode (bit 7) and the piece size the rest is fed in (bits 0..6, 0 for all
// at once).
// - Decoding: the rest is taken as a compressed stream. Where libbz2's own
//   one-call decoder accepts it, the pipeline must produce the same bytes.
//   Output is capped: a few bytes of bzip2 can stand for many megabytes.
// - Round trip: the rest is compressed (block size from the second byte)
//   and decoded again, both through the pipeline; the compressed form must
//   also decode with libbz2's one-call decoder.
#include <bzlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/compress.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr uint64_t kOutputCap = 1u << 20;
constexpr unsigned int kOracleCap = 1u << 20;

int StartDecompress(v3Buffer* out, v3Encoder* encoder) { return v3DecompressInit(out, encoder); }

// libbz2's one-call decoder; false when it refuses or the output would
// pass kOracleCap.
bool OracleDecode(const uint8_t* bytes, size_t size, std::string* out) {
  static std::vector<char> buffer(kOracleCap);
  unsigned int length = kOracleCap;
  const int rc = BZ2_bzBuffToBuffDecompress(buffer.data(), &length,
                                            const_cast<char*>(reinterpret_cast<const char*>(bytes)),
                                            static_cast<unsigned int>(size), 0, 0);
  if (rc != BZ_OK) return false;
  out->assign(buffer.data(), length);
  return true;
}

void Decode(const uint8_t* bytes, size_t size, size_t piece) {
  const tvxfuzz::PipelineRun run =
      tvxfuzz::RunPipeline(StartDecompress, bytes, size, piece, kOutputCap);
  tvxfuzz::Expect(run.started == 0, "the decoder starts");
  std::string expected;
  if (!run.capped && OracleDecode(bytes, size, &expected)) {
    tvxfuzz::Expect(run.output == expected, "the pipeline decodes like libbz2");
  }
}

void RoundTrip(const uint8_t* bytes, size_t size, size_t piece, uint32_t block_size) {
  const tvxfuzz::PipelineRun packed = tvxfuzz::RunPipeline(
      [block_size](v3Buffer* out, v3Encoder* encoder) {
        return v3CompressInit(out, encoder, block_size);
      },
      bytes, size, piece);
  tvxfuzz::Expect(packed.started == 0 && packed.first_failed_step == 0 && packed.ended == 0,
                  "compression succeeds");
  const tvxfuzz::PipelineRun unpacked =
      tvxfuzz::RunPipeline(StartDecompress, packed.output.data(), packed.output.size(), piece);
  tvxfuzz::Expect(unpacked.first_failed_step == 0 && unpacked.ended == 0,
                  "decoding its output succeeds");
  const std::string original(reinterpret_cast<const char*>(bytes), size);
  tvxfuzz::Expect(unpacked.output == original, "the round trip gives the input back");
  std::string oracle;
  tvxfuzz::Expect(OracleDecode(reinterpret_cast<const uint8_t*>(packed.output.data()),
                               packed.output.size(), &oracle) &&
                      oracle == original,
                  "libbz2 reads what the pipeline wrote");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tvxfuzz::InputReader in(data, size);
  const uint8_t control = in.Byte();
  const size_t piece = control & 0x7F;
  if ((control & 0x80) == 0) {
    Decode(in.rest(), in.rest_size(), piece);
  } else {
    const uint32_t block_size = 1 + in.Byte() % 9;
    RoundTrip(in.rest(), in.rest_size(), piece, block_size);
  }
  return 0;
}

// Base64 decoding on the encoder pipeline. The first input byte picks the
// piece size the text is fed in; the rest is the text. Properties:
// - feeding in pieces gives the same results and bytes as feeding it whole;
// - the decoder ends incomplete exactly when the characters it keeps (the
//   alphabet and "=") do not make whole groups of four;
// - encoding what was decoded and decoding that again gives the same bytes;
// - text of whole groups without "=" comes back character for character
//   once the characters outside the alphabet are left out.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "lib/v3.h"

namespace {

int StartDecoder(v3Buffer* out, v3Encoder* encoder) {
  return v3EncoderInit(out, encoder, v3Base64EncodeInit, v3Base64EncodeUpdate, v3Base64EncodeFinal,
                       v3Base64DecodeInit, v3Base64DecodeUpdate, v3Base64DecodeFinal,
                       kV3EncoderDecode, 0, nullptr);
}

int StartEncoder(v3Buffer* out, v3Encoder* encoder) {
  return v3EncoderInit(out, encoder, v3Base64EncodeInit, v3Base64EncodeUpdate, v3Base64EncodeFinal,
                       v3Base64DecodeInit, v3Base64DecodeUpdate, v3Base64DecodeFinal,
                       kV3EncoderEncode, 0, nullptr);
}

bool InAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tvxfuzz::InputReader in(data, size);
  const size_t piece = in.Byte();  // 0: the whole text in one step
  const std::string text(in.RestText());

  const tvxfuzz::PipelineRun whole =
      tvxfuzz::RunPipeline(StartDecoder, text.data(), text.size(), 0);
  const tvxfuzz::PipelineRun pieces =
      tvxfuzz::RunPipeline(StartDecoder, text.data(), text.size(), piece);
  tvxfuzz::Expect(whole.started == 0 && whole.first_failed_step == 0, "decoding steps succeed");
  tvxfuzz::Expect(
      pieces.first_failed_step == 0 && pieces.ended == whole.ended && pieces.output == whole.output,
      "pieces decode like the whole text");

  std::string kept;
  bool padded = false;
  for (char c : text) {
    if (InAlphabet(c)) kept += c;
    if (c == '=') padded = true;
  }
  size_t counted = kept.size();
  for (char c : text) counted += c == '=' ? 1 : 0;
  tvxfuzz::Expect((whole.ended == kV3Base64Incomplete) == (counted % 4 != 0),
                  "incomplete exactly when a group of four is cut");
  tvxfuzz::Expect(whole.ended == 0 || whole.ended == kV3Base64Incomplete, "only the end may fail");
  tvxfuzz::Expect(whole.output.size() <= counted / 4 * 3, "at most three bytes per group");

  const tvxfuzz::PipelineRun encoded =
      tvxfuzz::RunPipeline(StartEncoder, whole.output.data(), whole.output.size(), piece);
  tvxfuzz::Expect(encoded.first_failed_step == 0 && encoded.ended == 0, "encoding succeeds");
  tvxfuzz::Expect(encoded.output.size() == (whole.output.size() + 2) / 3 * 4,
                  "four characters per three bytes, the last group padded");
  const tvxfuzz::PipelineRun again =
      tvxfuzz::RunPipeline(StartDecoder, encoded.output.data(), encoded.output.size(), 0);
  tvxfuzz::Expect(again.ended == 0 && again.output == whole.output,
                  "the bytes survive a round trip");
  if (!padded && counted % 4 == 0) {
    tvxfuzz::Expect(encoded.output == kept, "unpadded whole groups come back as they were");
  }
  return 0;
}

// Starts the encoder pipeline with the Base64 codec in one direction.
#ifndef TVX_TESTS_SUPPORT_BASE64_PIPELINE_H
#define TVX_TESTS_SUPPORT_BASE64_PIPELINE_H

#include "lib/v3.h"

namespace tvxtest {

inline int StartBase64(v3Buffer* out, v3Encoder* e, uint32_t direction) {
  return v3EncoderInit(out, e, v3Base64EncodeInit, v3Base64EncodeUpdate, v3Base64EncodeFinal,
                       v3Base64DecodeInit, v3Base64DecodeUpdate, v3Base64DecodeFinal, direction, 0,
                       nullptr);
}

}  // namespace tvxtest

#endif  // TVX_TESTS_SUPPORT_BASE64_PIPELINE_H

// The Base64 codec for the encoder pipeline: standard alphabet with "="
// padding and no line breaks. Encoding works in 57-byte groups (76
// characters each); decoding skips every character outside the alphabet.
#include "lib/v3.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint32_t kGroupBytes = 57;
constexpr uint32_t kGroupChars = 76;
constexpr uint8_t kPad = '=';

// The codec's state block. Encoding keeps up to 56 pending input bytes;
// decoding keeps the characters accepted in the current group of four, their
// six-bit values gathered in the accumulator and the "=" seen in the group.
struct Base64State {
  uint32_t pending;
  uint32_t accumulator;
  uint8_t bytes[80];
};
static_assert(sizeof(Base64State) == 88);

// Six-bit value of each byte, -1 outside the alphabet, -2 for the padding.
struct DecodeTable {
  int8_t value[256];
  constexpr DecodeTable() : value() {
    for (int i = 0; i < 256; ++i) value[i] = -1;
    for (int i = 0; i < 64; ++i) value[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    value[kPad] = -2;
  }
};
constexpr DecodeTable kDecode;

Base64State* StateOf(v3Encoder* encoder) { return static_cast<Base64State*>(encoder->state); }

// Writes the characters of one to three input bytes; returns 4.
uint32_t EncodeTriple(char* out, const uint8_t* in, uint32_t count) {
  const uint32_t v = (uint32_t{in[0]} << 16) | (count > 1 ? uint32_t{in[1]} << 8 : 0) |
                     (count > 2 ? uint32_t{in[2]} : 0);
  out[0] = kAlphabet[(v >> 18) & 63];
  out[1] = kAlphabet[(v >> 12) & 63];
  out[2] = count > 1 ? kAlphabet[(v >> 6) & 63] : static_cast<char>(kPad);
  out[3] = count > 2 ? kAlphabet[v & 63] : static_cast<char>(kPad);
  return 4;
}

// Encodes count input bytes (a whole number of triples, except for the
// last); returns the number of characters written.
uint32_t EncodeRun(char* out, const uint8_t* in, uint32_t count) {
  uint32_t written = 0;
  for (uint32_t i = 0; i < count; i += 3) {
    written += EncodeTriple(out + written, in + i, count - i < 3 ? count - i : 3);
  }
  return written;
}

int AllocateState(v3Encoder* encoder) {
  encoder->state = v3MemAlloc(sizeof(Base64State), kV3MemOrdinary);
  return encoder->state == nullptr ? -1 : 0;
}

}  // namespace

int v3Base64EncodeInit(v3Encoder* encoder, uint32_t, void*) {
  return AllocateState(encoder) == 0 ? 0 : kV3Base64NoMemory;
}

int v3Base64EncodeUpdate(v3Buffer* out, v3Encoder* encoder, const void* bytes, uint64_t length) {
  Base64State* st = StateOf(encoder);
  const auto* in = static_cast<const uint8_t*>(bytes);
  if (st->pending + length < kGroupBytes) {
    v3MemCopy(st->bytes + st->pending, in, length);
    st->pending += static_cast<uint32_t>(length);
    return 0;
  }
  char chars[kGroupChars];
  while (st->pending + length >= kGroupBytes) {
    const uint32_t top_up = kGroupBytes - st->pending;
    v3MemCopy(st->bytes + st->pending, in, top_up);
    in += top_up;
    length -= top_up;
    st->pending = 0;
    EncodeRun(chars, st->bytes, kGroupBytes);
    if (v3BufferPut(out, chars, kGroupChars) != kV3BufferOk) return kV3Base64NoMemory;
  }
  v3MemCopy(st->bytes, in, length);
  st->pending = static_cast<uint32_t>(length);
  return 0;
}

int v3Base64EncodeFinal(v3Buffer* out, v3Encoder* encoder) {
  Base64State* st = StateOf(encoder);
  if (st->pending == 0) return 0;
  char chars[kGroupChars];
  const uint32_t n = EncodeRun(chars, st->bytes, st->pending);
  st->pending = 0;
  return v3BufferPut(out, chars, n) == kV3BufferOk ? 0 : kV3Base64NoMemory;
}

int v3Base64DecodeInit(v3Encoder* encoder, uint32_t, void*) {
  return AllocateState(encoder) == 0 ? 0 : kV3Base64DecodeNoMemory;
}

int v3Base64DecodeUpdate(v3Buffer* out, v3Encoder* encoder, const void* bytes, uint64_t length) {
  Base64State* st = StateOf(encoder);
  const auto* in = static_cast<const uint8_t*>(bytes);
  uint8_t decoded[3 * 256];
  uint32_t held = 0;
  for (uint64_t i = 0; i < length; ++i) {
    const int8_t v = kDecode.value[in[i]];
    if (v == -1) continue;
    uint8_t& pads = st->bytes[0];
    if (v == -2) ++pads;
    st->accumulator = (st->accumulator << 6) | static_cast<uint32_t>(v < 0 ? 0 : v);
    if (++st->pending < 4) continue;
    const uint32_t a = st->accumulator;
    const uint8_t group[3] = {static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
                              static_cast<uint8_t>(a)};
    const uint32_t n = pads >= 3 ? 0 : 3u - pads;
    v3MemCopy(decoded + held, group, n);
    held += n;
    st->pending = 0;
    st->accumulator = 0;
    pads = 0;
    if (held + 3 > sizeof decoded) {
      if (v3BufferPut(out, decoded, held) != kV3BufferOk) return kV3Base64NoMemory;
      held = 0;
    }
  }
  if (held > 0 && v3BufferPut(out, decoded, held) != kV3BufferOk) return kV3Base64NoMemory;
  return 0;
}

int v3Base64DecodeFinal(v3Buffer*, v3Encoder* encoder) {
  return StateOf(encoder)->pending != 0 ? kV3Base64Incomplete : 0;
}

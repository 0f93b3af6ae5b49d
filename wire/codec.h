// The one codec behind every fixed-layout record that crosses the wire or
// a file: big- and little-endian words, fixed text fields, and the table
// walker that moves a record between its host-order struct and its bytes.
//
// A record's member offsets equal its byte offsets (each format's header
// pins them with static_assert), so a record is described by a table of its
// named fields (offset, size, coding) and one routine moves it in either
// direction. Bytes no row names are zero in the bytes and in a decoded
// record. A received buffer is never cast to a record.
#ifndef TVX_WIRE_CODEC_H
#define TVX_WIRE_CODEC_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "lib/v3.h"

// ---------------------------------------------------------------------------
// Field helpers
// ---------------------------------------------------------------------------

// Copies text into a fixed field when it fits with its terminator; the rest
// of the field is zero-filled. Too long (or missing): the field is left as
// it was and false is returned.
inline bool SetTextField(char* field, size_t field_size, const char* text) {
  if (text == nullptr || field_size == 0) return false;
  size_t length = ::strnlen(text, field_size);
  if (length >= field_size) return false;
  std::memcpy(field, text, length);
  std::memset(field + length, 0, field_size - length);
  return true;
}
template <size_t N>
bool SetTextField(char (&field)[N], const char* text) {
  return SetTextField(field, N, text);
}

// The text of a received field: up to its first NUL, never past its end,
// so a peer that leaves out the terminator cannot make a reader overrun.
inline std::string_view TextFieldView(const char* field, size_t field_size) {
  return std::string_view(field, ::strnlen(field, field_size));
}
template <size_t N>
std::string_view TextFieldView(const char (&field)[N]) {
  return TextFieldView(field, N);
}

// Little-endian words: only the work assignment's ws_ip, ws_port and cs_ip
// arrive in this order.
inline uint32_t WireLoadLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void WireStoreLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint16_t WireLoadBE16(const uint8_t* p) {
  uint16_t v = 0;
  v3LoadBE16(&v, p);
  return v;
}
inline uint32_t WireLoadBE32(const uint8_t* p) {
  uint32_t v = 0;
  v3LoadBE32(&v, p);
  return v;
}
inline uint64_t WireLoadBE64(const uint8_t* p) {
  uint64_t v = 0;
  v3LoadBE64(&v, p);
  return v;
}
inline void WireStoreBE16(uint8_t* p, uint16_t v) { v3StoreBE16(p, &v); }
inline void WireStoreBE32(uint8_t* p, uint32_t v) { v3StoreBE32(p, &v); }
inline void WireStoreBE64(uint8_t* p, uint64_t v) { v3StoreBE64(p, &v); }

// ---------------------------------------------------------------------------
// One codec for every record
// ---------------------------------------------------------------------------

enum class FieldCoding : uint8_t { kBigEndian, kLittleEndian, kBytes };

struct WireField {
  uint16_t offset;
  uint16_t size;
  FieldCoding coding;
};

#define TVX_WIRE_FIELD(record, member, coding) \
  WireField { offsetof(record, member), sizeof(record::member), FieldCoding::coding }

// wire_size is the record's length in bytes; it is sizeof(Record) except
// for a record whose last members leave alignment padding behind them.
template <typename Record, size_t N>
void EncodeWireFields(const Record& record, const WireField (&fields)[N], uint8_t* out,
                      size_t wire_size = sizeof(Record)) {
  static_assert(std::is_trivially_copyable_v<Record>);
  const auto* in = reinterpret_cast<const uint8_t*>(&record);
  std::memset(out, 0, wire_size);
  for (const WireField& f : fields) {
    const uint8_t* from = in + f.offset;
    uint8_t* to = out + f.offset;
    if (f.coding == FieldCoding::kBytes) {
      std::memcpy(to, from, f.size);
    } else if (f.coding == FieldCoding::kLittleEndian) {
      uint32_t v;
      std::memcpy(&v, from, sizeof v);
      WireStoreLE32(to, v);
    } else if (f.size == 1) {
      *to = *from;
    } else if (f.size == 2) {
      uint16_t v;
      std::memcpy(&v, from, sizeof v);
      WireStoreBE16(to, v);
    } else if (f.size == 4) {
      uint32_t v;
      std::memcpy(&v, from, sizeof v);
      WireStoreBE32(to, v);
    } else {
      uint64_t v;
      std::memcpy(&v, from, sizeof v);
      WireStoreBE64(to, v);
    }
  }
}

template <typename Record, size_t N>
void DecodeWireFields(const uint8_t* in, const WireField (&fields)[N], Record* record) {
  static_assert(std::is_trivially_copyable_v<Record>);
  auto* out = reinterpret_cast<uint8_t*>(record);
  std::memset(out, 0, sizeof(Record));
  for (const WireField& f : fields) {
    const uint8_t* from = in + f.offset;
    uint8_t* to = out + f.offset;
    if (f.coding == FieldCoding::kBytes) {
      std::memcpy(to, from, f.size);
    } else if (f.coding == FieldCoding::kLittleEndian) {
      const uint32_t v = WireLoadLE32(from);
      std::memcpy(to, &v, sizeof v);
    } else if (f.size == 1) {
      *to = *from;
    } else if (f.size == 2) {
      const uint16_t v = WireLoadBE16(from);
      std::memcpy(to, &v, sizeof v);
    } else if (f.size == 4) {
      const uint32_t v = WireLoadBE32(from);
      std::memcpy(to, &v, sizeof v);
    } else {
      const uint64_t v = WireLoadBE64(from);
      std::memcpy(to, &v, sizeof v);
    }
  }
}

#endif  // TVX_WIRE_CODEC_H

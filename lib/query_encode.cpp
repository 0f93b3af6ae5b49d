// Percent-encoding of a URL's query text (see v3QueryEncode in v3.h): one
// definition for the links the client writes and the pages that read them.
#include "lib/v3.h"

uint64_t v3QueryEncode(const char* text, uint64_t count, char* out, uint64_t size) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  uint64_t length = 0;
  auto put = [&](char c) {
    if (size != 0 && length < size - 1) out[length] = c;
    ++length;
  };
  for (uint64_t i = 0; i < count; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                            (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      put(static_cast<char>(b));
    } else {
      put('%');
      put(kHex[b >> 4]);
      put(kHex[b & 0x0F]);
    }
  }
  if (size != 0) out[length < size ? length : size - 1] = '\0';
  return length;
}

// Server text for the console and the log: control bytes replaced.
#include "local/server_text.h"

namespace {

constexpr char kStandIn = '?';

bool IsControl(unsigned char b) { return b < 0x20 || b == 0x7F; }

}  // namespace

size_t ServerTextCopy(char* out, size_t out_size, const void* field, size_t field_size) {
  if (out == nullptr || out_size == 0) return 0;
  const auto* text = static_cast<const unsigned char*>(field);
  size_t n = 0;
  if (text != nullptr) {
    for (; n < field_size && n + 1 < out_size && text[n] != '\0'; ++n) {
      out[n] = IsControl(text[n]) ? kStandIn : static_cast<char>(text[n]);
    }
  }
  out[n] = '\0';
  return n;
}

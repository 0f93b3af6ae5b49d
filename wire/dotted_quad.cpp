// Printing an IPv4 address in its dotted form.
#include "wire/dotted_quad.h"

#include "lib/v3.h"

DottedQuad FormatDottedQuad(uint32_t ip) {
  DottedQuad out{};
  v3Snprintf(out.text, sizeof out.text, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF,
             (ip >> 8) & 0xFF, ip & 0xFF);
  return out;
}

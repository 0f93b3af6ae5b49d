// IPv4 addresses as the wire and the queue hold them: a 32-bit number whose
// most significant byte is the first of the dotted form. This is the one
// place that prints them.
#ifndef TVX_WIRE_DOTTED_QUAD_H
#define TVX_WIRE_DOTTED_QUAD_H

#include <cstddef>
#include <cstdint>

// "255.255.255.255" and its terminator.
constexpr size_t kDottedQuadSize = 16;

struct DottedQuad {
  char text[kDottedQuadSize];
};

// The dotted text of ip, most significant byte first.
DottedQuad FormatDottedQuad(uint32_t ip);

#endif  // TVX_WIRE_DOTTED_QUAD_H

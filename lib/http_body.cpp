// HTTP response bodies: handing out the body in pieces of the caller's size,
// by length, by chunks, or until the server closes the connection.
#include "lib/http_internal.h"

namespace {

constexpr uint32_t kChunkLineMax = 15;
constexpr uint32_t kLineEndLength = 2;  // CR LF

// Reads the next chunk-size line into remaining; a size of 0 also takes the
// body's final CR LF. False (and the connection dropped) on any fault.
bool ReadChunkSize(v3HTTPConnection* c, uint32_t time_limit_ms) {
  char line[kChunkLineMax + 1];
  uint32_t length = 0;
  do {
    length = 0;
    char byte = 0;
    do {
      if (length == kChunkLineMax || !v3http::ReceiveByte(c, &byte, time_limit_ms)) {
        v3http::Drop(c);
        return false;
      }
      line[length++] = byte;
    } while (byte != '\n');
    // A bare CR LF is the end of the previous chunk's data (or a stray one
    // in front of the body).
  } while (length == kLineEndLength);
  line[length] = '\0';
  uint32_t size = 0;
  // A bare LF is a line too short to end in CR LF. A line without hex
  // digits reads as the size 0, the end of the body; a size too large for
  // the count of remaining bytes is refused.
  if (length < kLineEndLength || line[length - 2] != '\r' ||
      (v3http::NumberFollows(line, 16) && v3TextToInt(&size, 4, nullptr, line, 16) != 0)) {
    v3http::Drop(c);
    return false;
  }
  c->remaining = size;
  if (size == 0) {
    char end[kLineEndLength];
    uint64_t got = 0;
    v3SocketRecv(end, &got, &c->socket, kLineEndLength, time_limit_ms);
    if (got != kLineEndLength) {
      v3http::Drop(c);
      return false;
    }
  }
  return true;
}

uint64_t Smaller(uint64_t a, uint64_t b) { return a < b ? a : b; }

uint64_t ReadLength(v3HTTPConnection* c, uint8_t* out, uint64_t wanted, uint32_t limit) {
  if (c->remaining == 0) {
    // The body is complete: the connection may carry the next request.
    c->phase = kV3HTTPPhaseReady;
    return 0;
  }
  const uint64_t got = v3http::Receive(c, out, Smaller(c->remaining, wanted), limit);
  c->remaining -= static_cast<uint32_t>(got);
  return got;
}

uint64_t ReadChunked(v3HTTPConnection* c, uint8_t* out, uint64_t wanted, uint32_t limit) {
  uint64_t delivered = 0;
  for (;;) {
    // A used-up chunk is followed by the next size line at once, so that a
    // body whose last chunk fills the caller's count is already complete.
    if (c->remaining == 0) {
      if (!ReadChunkSize(c, limit)) break;
      if (c->remaining == 0) {
        c->phase = kV3HTTPPhaseReady;
        break;
      }
    }
    if (delivered == wanted) break;
    const uint64_t piece = Smaller(c->remaining, wanted - delivered);
    const uint64_t got = v3http::Receive(c, out + delivered, piece, limit);
    delivered += got;
    c->remaining -= static_cast<uint32_t>(got);
    if (got < piece) break;
  }
  return delivered;
}

}  // namespace

uint64_t v3http::Receive(v3HTTPConnection* c, void* destination, uint64_t count,
                         uint32_t time_limit_ms) {
  if (count == 0) return 0;
  uint64_t got = 0;
  if (v3SocketRecv(destination, &got, &c->socket, count, time_limit_ms) != kV3SocketOk &&
      got == 0) {
    Drop(c);
  }
  return got;
}

int v3HTTPRead(void* buffer, uint64_t* delivered, v3HTTPConnection* connection, uint64_t wanted,
               uint32_t time_limit_ms) {
  if (delivered != nullptr) *delivered = 0;
  if (connection == nullptr || delivered == nullptr || (buffer == nullptr && wanted > 0)) {
    return kV3HTTPBadArgument;
  }
  if (connection->phase != kV3HTTPPhaseBody) return kV3HTTPWrongPhase;
  auto* out = static_cast<uint8_t*>(buffer);
  switch (connection->body_mode) {
    case kV3HTTPBodyLength:
      *delivered = ReadLength(connection, out, wanted, time_limit_ms);
      break;
    case kV3HTTPBodyChunked:
      *delivered = ReadChunked(connection, out, wanted, time_limit_ms);
      break;
    case kV3HTTPBodyRaw:
      // The bytes consumed while looking for a head come first.
      *delivered = v3BufferTake(out, wanted, &connection->head);
      [[fallthrough]];
    default:
      if (*delivered < wanted) {
        *delivered +=
            v3http::Receive(connection, out + *delivered, wanted - *delivered, time_limit_ms);
      }
      break;
  }
  return kV3HTTPOk;
}

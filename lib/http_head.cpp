// HTTP response heads: the version prefix (or none, for a server that
// answers with plain bytes), the status, the head up to its empty line, and
// from it how the body ends.
#include "lib/http_internal.h"

namespace {

constexpr uint64_t kHeadBufferSize = 1024;
constexpr uint64_t kHeadBufferStep = 1024;
// A byte of the version prefix matches when it equals either text's byte.
constexpr char kVersion11[] = "HTTP/1.1";
constexpr char kVersion10[] = "http/1.0";
constexpr uint32_t kVersionLength = 8;
constexpr uint32_t kStatusLength = 4;  // the blank and three digits
constexpr uint32_t kRawStatus = 200;
constexpr char kContentLength[] = "Content-Length: ";
constexpr char kChunked[] = "Transfer-Encoding: chunked";
constexpr char kClosing[] = "Connection: close";

bool Append(v3HTTPConnection* c, const void* bytes, uint64_t count) {
  return v3BufferPut(&c->head, bytes, count) == kV3BufferOk;
}

int Fail(v3HTTPConnection* c) {
  v3http::Drop(c);
  return kV3HTTPRequestFailed;
}

// Reads the head's lines up to and including the empty line, byte by byte so
// that no body byte is consumed.
int ReadLines(v3HTTPConnection* c, uint32_t time_limit_ms) {
  uint32_t seen = 0;  // CR LF CR LF bytes seen in a row
  while (seen < 4) {
    // The head is capped: a peer that never ends its head must not exhaust memory.
    if (v3BufferLength(&c->head) >= kV3HTTPHeadMax) return Fail(c);
    char byte = 0;
    if (!v3http::ReceiveByte(c, &byte, time_limit_ms)) return Fail(c);
    if (!Append(c, &byte, 1)) return Fail(c);
    const bool next = (byte == '\r' && seen % 2 == 0) || (byte == '\n' && seen % 2 == 1);
    seen = next ? seen + 1 : 0;
  }
  return kV3HTTPOk;
}

// Length, chunked or until close, from the finished head text. A length
// line without a number says nothing about the body and is passed over; a
// number too large for the count of remaining bytes fails the request
// rather than framing the body wrongly.
int DecideBodyMode(v3HTTPConnection* c) {
  const char* text = reinterpret_cast<const char*>(v3BufferData(&c->head));
  const uint64_t size = v3BufferLength(&c->head);
  const char* length = v3StrFind(text, kContentLength, size);
  if (length != nullptr && !v3http::NumberFollows(length + sizeof kContentLength - 1, 10)) length = nullptr;
  if (length != nullptr) {
    uint32_t value = 0;
    if (v3TextToInt(&value, 4, nullptr, length + sizeof kContentLength - 1, 10) != 0) {
      return Fail(c);
    }
    c->body_mode = kV3HTTPBodyLength;
    c->remaining = value;
  } else if (v3StrFind(text, kChunked, size) != nullptr) {
    c->body_mode = kV3HTTPBodyChunked;
    c->remaining = 0;
  } else {
    c->body_mode = kV3HTTPBodyUntilClose;
    c->reusable = 0;
  }
  // A server (or proxy) that says it closes the connection after this
  // response cannot carry the next request on it.
  if (v3StrFind(text, kClosing, size) != nullptr) c->reusable = 0;
  return kV3HTTPOk;
}

}  // namespace

bool v3http::NumberFollows(const char* text, int base) {
  while (v3CharClass(static_cast<unsigned char>(*text)) == kV3CharSpace) ++text;
  if (*text == '+') ++text;
  const int digit = v3CharClass(static_cast<unsigned char>(*text));
  return digit >= 0 && digit < base;
}

bool v3http::ReceiveByte(v3HTTPConnection* c, char* byte, uint32_t time_limit_ms) {
  uint64_t got = 0;
  v3SocketRecv(byte, &got, &c->socket, 1, time_limit_ms);
  return got == 1;
}

int v3http::ReadHead(v3HTTPConnection* c, uint32_t time_limit_ms) {
  if (c->head_present) v3BufferFree(&c->head);
  c->head_present = 0;
  if (v3BufferInit(&c->head, kHeadBufferSize, kV3BufferFifo, kHeadBufferStep, nullptr, 0) !=
      kV3BufferOk) {
    return kV3HTTPNoMemory;
  }
  c->head_present = 1;

  char prefix[kVersionLength];
  uint32_t consumed = 0;
  bool raw = false;
  for (uint32_t i = 0; i < kVersionLength && !raw; ++i) {
    if (!ReceiveByte(c, &prefix[i], time_limit_ms)) {
      if (i == 0) return Fail(c);
      raw = true;
      break;
    }
    ++consumed;
    raw = prefix[i] != kVersion11[i] && prefix[i] != kVersion10[i];
    if (i == kVersionLength - 1) c->reusable = prefix[i] == '1' ? 1 : 0;
  }
  if (!Append(c, prefix, consumed)) return Fail(c);
  if (raw) {
    // No HTTP head: the bytes read so far are the start of the body.
    c->body_mode = kV3HTTPBodyRaw;
    c->reusable = 0;
    c->status = kRawStatus;
    c->phase = kV3HTTPPhaseBody;
    return kV3HTTPOk;
  }

  char status_text[kStatusLength + 1] = {};
  uint64_t got = 0;
  v3SocketRecv(status_text, &got, &c->socket, kStatusLength, time_limit_ms);
  if (got != kStatusLength || !Append(c, status_text, kStatusLength)) return Fail(c);
  uint32_t status = 0;
  c->status = v3TextToInt(&status, 4, nullptr, status_text, 10) == 0 ? status : 0;

  if (const int r = ReadLines(c, time_limit_ms); r != kV3HTTPOk) return r;
  if (!Append(c, "", 1)) return Fail(c);
  if (const int r = DecideBodyMode(c); r != kV3HTTPOk) return r;
  c->phase = kV3HTTPPhaseBody;
  return kV3HTTPOk;
}

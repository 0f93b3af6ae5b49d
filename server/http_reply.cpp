// Wire forms of replies (see http_reply.h).
#include "server/http_reply.h"

#include <array>
#include <cstdio>

#include "wire/packets.h"

namespace tvxserver {
namespace {

// Builds a reply's bytes from one shared head and the length framing that the fault kind selects.
// FormKeepsConnection and FormatReply switch on the same kinds and must agree: a form that
// announces a close, or has no head to say so, must be reported as not keeping the connection.
// SpoilAnswer edits the reply's body in place, so it has to run before FormatReply copies that
// body into its result.
constexpr unsigned kDefaultChunk = 64;

struct ReasonRow {
  unsigned status;
  const char* reason;
};
constexpr std::array<ReasonRow, 9> kReasons{{
    {200, "OK"},
    {400, "Bad Request"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {413, "Payload Too Large"},
    {500, "Internal Server Error"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
}};

const char* Reason(unsigned status) {
  for (const ReasonRow& row : kReasons) {
    if (row.status == status) return row.reason;
  }
  // A status outside the table still gets a phrase, so the status line keeps its three parts.
  return "Status";
}

// Stops short of the blank line, so each caller adds its framing headers and ends the head.
// reply.headers must be empty or whole lines ending in CRLF, because the next header is appended
// directly to it.
std::string Head(const char* version, const Reply& reply) {
  char line[64];
  std::snprintf(line, sizeof line, "%s %u %s\r\n", version, reply.status, Reason(reply.status));
  return std::string(line) + "Server: tvx-server\r\nContent-Type: " + reply.content_type + "\r\n" +
         reply.headers;
}

std::string LengthHeader(size_t length) {
  return "Content-Length: " + std::to_string(length) + "\r\n";
}

}  // namespace

bool FormKeepsConnection(const Fault& fault) {
  switch (fault.kind) {
    case FaultKind::kClose:
    case FaultKind::kCrlf:
    case FaultKind::kChunked:
    case FaultKind::kHttp10:
    case FaultKind::kNoHead:
    case FaultKind::kShort:
      return false;
    // Kinds not listed count as the normal form; a new delivery form that ends the connection
    // needs a case here too.
    default:
      return true;
  }
}

std::string FormatReply(const Reply& reply, const Fault& fault, bool keep_open) {
  const std::string& body = reply.body;
  switch (fault.kind) {
    case FaultKind::kCrlf:
      // The extra CRLF comes after the blank line and so counts as body: 512 bytes are announced
      // as 514.
      return Head("HTTP/1.1", reply) + LengthHeader(body.size() + 2) +
             "Connection: close\r\n\r\n\r\n" + body;
    case FaultKind::kChunked: {
      // Zero selects the default and also must not reach the loop, whose step it would be.
      const size_t chunk = fault.argument != 0 ? fault.argument : kDefaultChunk;
      std::string out = Head("HTTP/1.1", reply) +
                        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
      // With chunks of 64, a body of 150 bytes goes out as 64, 64 and 22, under the hexadecimal
      // sizes 40, 40 and 16. An empty body skips the loop and leaves only the terminating zero
      // chunk.
      for (size_t at = 0; at < body.size(); at += chunk) {
        const size_t n = std::min(chunk, body.size() - at);
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        out += size_line;
        out.append(body, at, n);
        out += "\r\n";
      }
      return out + "0\r\n\r\n";
    }
    case FaultKind::kHttp10:
      // No length: an HTTP/1.0 body ends where the connection does.
      return Head("HTTP/1.0", reply) + "Connection: close\r\n\r\n" + body;
    case FaultKind::kNoHead:
      return body;
    case FaultKind::kShort: {
      // The head below announces the full size whatever is kept. Without an argument, 512 bytes
      // are cut to 256; an argument past the end is clamped and sends the whole body.
      const size_t keep = fault.argument != 0 ? std::min<size_t>(fault.argument, body.size())
                                              : body.size() / 2;
      return Head("HTTP/1.1", reply) + LengthHeader(body.size()) + "Connection: close\r\n\r\n" +
             body.substr(0, keep);
    }
    default:
      // HTTP/1.1 keeps a connection unless a side says otherwise: a kept
      // one needs no header of its own.
      return Head("HTTP/1.1", reply) + LengthHeader(body.size()) +
             (keep_open ? "\r\n" : "Connection: close\r\n\r\n") + body;
  }
}

void SpoilAnswer(Reply* reply) {
  // The size is the only test for an assignment reply; it also ensures the decoder has a whole
  // packet to read.
  if (reply->body.size() != kAssignmentReplySize) return;
  auto* packet = reinterpret_cast<uint8_t*>(reply->body.data());
  AssignmentReply decoded;
  DecodeAssignmentReply(packet, &decoded);
  // One more than the right answer, stepping over the fixed acceptance
  // value: neither of the two values a client accepts.
  uint32_t wrong = decoded.answer + 1;
  if (wrong == kAuthAcceptance) wrong += 1;
  WireStoreBE32(packet + offsetof(AssignmentReply, answer), wrong);
  reply->note += " (answer spoiled)";
}

Reply TypeOnlyReply(uint32_t type) {
  uint8_t packet[kPacketHeaderSize] = {};
  WireStoreBE32(packet, type);
  char note[32];
  std::snprintf(note, sizeof note, "forced type %u", type);
  return PacketReply(packet, sizeof packet, note);
}

}  // namespace tvxserver

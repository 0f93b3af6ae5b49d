// Fault injection: rules that make chosen requests misbehave, so that the
// client's handling of broken servers can be tested against a real one.
//
// One rule per line (from --fault or a --faults file; "#" starts a comment):
//
//   KIND[@primary|@secondary] OCCURRENCE FAULT [ARGUMENT]
//
// KIND is a request kind (userid, assignment, work, result, collect, core,
// status, other) or "any"; OCCURRENCE is N (the N-th matching request,
// counted from 1 per rule) or "*" (every one). Faults:
//
//   close           close the connection without a reply; the request is not handled
//   stall MS        wait MS milliseconds, then answer normally
//   wrong-answer    assignment reply with a wrong challenge answer
//   status CODE     HTTP status CODE with an empty body; the request is not handled
//   crlf            a stray CR LF before the body
//   chunked [SIZE]  the body in chunks of SIZE bytes (default 64)
//   http10          an HTTP/1.0 reply without a length, ended by closing
//   no-head         the body alone, no HTTP head at all
//   short [BYTES]   only BYTES bytes of the body (default half), then close
//   type CODE       a 512-byte packet of type CODE (460 for a work request,
//                   a refusal code for a result); the request is not handled
//
// Faults that change only how the reply travels (stall, crlf, chunked,
// http10, no-head, short, wrong-answer) come after the request was handled,
// like a reply lost on the way; close, status and type replace the handling.
#ifndef TVX_SERVER_FAULTS_H
#define TVX_SERVER_FAULTS_H

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/request_kind.h"

namespace tvxserver {

enum class FaultKind {
  kNone,
  kClose,
  kStall,
  kWrongAnswer,
  kStatus,
  kCrlf,
  kChunked,
  kHttp10,
  kNoHead,
  kShort,
  kType,
};

struct Fault {
  FaultKind kind = FaultKind::kNone;
  uint32_t argument = 0;  // 0 when the fault takes none or it was left out
};

std::string_view FaultName(FaultKind kind);

class FaultPlan {
 public:
  // Adds one rule; false with a reason for a malformed line. Blank lines
  // and comments are accepted and add nothing.
  bool AddRule(std::string_view line, std::string* error);
  bool LoadFile(const std::string& path, std::string* error);

  // The fault for the next request of this kind on this port (kNone when no
  // rule fires). Every matching rule counts the request.
  Fault Pick(RequestKind kind, PortRole role);

 private:
  struct Rule {
    std::optional<RequestKind> kind;  // none: any kind
    std::optional<PortRole> role;     // none: either port
    uint64_t occurrence = 0;          // 0: every matching request
    Fault fault;
    uint64_t seen = 0;
  };

  std::mutex mutex_;  // guards rules_ (their counters); taken per request
  std::vector<Rule> rules_;
};

}  // namespace tvxserver

#endif  // TVX_SERVER_FAULTS_H

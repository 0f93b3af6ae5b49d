// The work units the server hands out and the results it takes back, in
// the reference core's formats: unit generation and result reading are the
// server's only contact with what a unit means.
#ifndef TVX_SERVER_UNIT_SOURCE_H
#define TVX_SERVER_UNIT_SOURCE_H

#include <cstdint>
#include <string>
#include <string_view>

namespace tvxserver {

struct MadeUnit {
  std::string data;         // the unit file's bytes, sent after the work assignment
  std::string digest;       // what a result for it must carry, in hexadecimal
  uint64_t result_size = 0; // exact size of a result for it
};

// A fresh unit; unit_id makes it (and so its digest) unique.
MadeUnit MakeUnit(uint64_t unit_id, uint32_t steps);

enum class ResultFault {
  kNone,
  kSize,      // not the size a result has
  kDamaged,   // its seal does not match its bytes
  kForeign,   // not a result of this core's format
};

struct ResultSummary {
  ResultFault fault = ResultFault::kNone;
  std::string unit_digest;  // set when fault is kNone
};

ResultSummary ReadResult(std::string_view payload);

}  // namespace tvxserver

#endif  // TVX_SERVER_UNIT_SOURCE_H

// The work units the server hands out and the results it takes back, in
// the reference core's formats: unit generation and result reading are the
// server's only contact with what a unit means.
//
// Every unit is of the version with a secret: a random seed, and a secret
// derived from the server's key and the unit's number. The core keys its
// result's MAC with that secret, so only someone who was sent the unit can
// make a result the server accepts, and the unit's digest (which covers
// both) cannot be worked out from the unit's number. The secret is derived
// rather than stored so that the unit record needs nothing new: the key
// stays the one secret of the state, and any server process sharing that
// state can check any unit's result.
#ifndef TVX_SERVER_UNIT_SOURCE_H
#define TVX_SERVER_UNIT_SOURCE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cores/md/unit_format.h"

namespace tvxserver {

struct MadeUnit {
  std::string data;         // the unit file's bytes, sent after the work assignment
  std::string digest;       // what a result for it must carry, in hexadecimal
  uint64_t result_size = 0; // exact size of a result for it
};

using UnitSecret = unsigned char[tvxcore::kUnitSecretSize];

// The secret of unit `unit_id`: HMAC-SHA-1 of a label and the unit number
// under the server's key, two blocks of it. False only when the hash could
// not run.
bool UnitSecretFor(const std::string& key, uint64_t unit_id, UnitSecret& out);

// What every instance of one workunit shares: the science. The rest of a
// unit (the reference core's defaults) is the same for all units.
struct UnitScience {
  uint64_t workunit_id = 0;  // names the unit, so every instance's result carries the same name
  uint32_t steps = 0;
  uint64_t seed = 0;
};

// The particle count of every unit made here.
uint32_t UnitParticles();

// A fresh workunit's science with a random seed (the trajectory, and with
// it the result, cannot be worked out ahead of the unit); nothing when the
// system's random source failed.
std::optional<UnitScience> FreshScience(uint64_t workunit_id, uint32_t steps);

// Instance `unit_id` of a workunit: its science, with the instance's own
// secret. Nothing when the hash failed (no unit may go out with a
// guessable secret).
std::optional<MadeUnit> MakeUnit(const std::string& key, uint64_t unit_id,
                                 const UnitScience& science);

enum class ResultFault {
  kNone,
  kSize,      // not the size a result has
  kDamaged,   // its checksum does not match its bytes
  kForeign,   // not a result of this core's format
};

struct ResultSummary {
  ResultFault fault = ResultFault::kNone;
  std::string unit_digest;  // set when fault is kNone
};

// Reads what a result says without its unit; its MAC is ResultSealedBy's.
ResultSummary ReadResult(std::string_view payload);

// True when the payload is a result whose MAC was made with this unit's
// secret. A unit handed out before units had secrets (its result_size is
// that of a version 1 result) has no MAC to check: ReadResult's checksum
// is all there is, and true is returned for a version 1 result.
bool ResultSealedBy(const std::string& key, uint64_t unit_id, uint64_t unit_result_size,
                    std::string_view payload);

}  // namespace tvxserver

#endif  // TVX_SERVER_UNIT_SOURCE_H

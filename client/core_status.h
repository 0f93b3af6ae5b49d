// What the work cycle does with each exit status of a core run: the
// message it writes, how much the run adds to the failure score, whether
// the unit is to be deleted, and the few codes that need more than that.
#ifndef TVX_CLIENT_CORE_STATUS_H
#define TVX_CLIENT_CORE_STATUS_H

#include <cstdint>

enum class CoreReaction : uint8_t {
  kNone,                // the message, the score and the delete flag say it all
  kRestart,             // start the core again at once, with -notermcheck
  kStartFailed,         // names the unit's core in its message
  kFinished,            // a normal completion: returned and counted
  kEndedEarly,          // returned, but not counted as a normal completion
  kInterrupted,         // a deadline interrupt, or the volunteer stopping the client
  kOutOfDate,           // a second time after a fresh core: give up on the unit
  kCommunicationError,  // a code the core contract does not know
};

struct CoreStatusRow {
  uint32_t code;
  const char* message;  // level 3; null when the reaction writes its own or none
  const char* second;   // a second line, or null
  uint32_t score;       // added to the failure score
  bool delete_unit;
  CoreReaction reaction;
};

// The row for a code; codes outside the table get the communication-error
// row (score 1, delete).
const CoreStatusRow& CoreStatusFor(uint32_t code);

#endif  // TVX_CLIENT_CORE_STATUS_H

// The exit-status reaction table of the work cycle.
#include "client/core_status.h"

#include "client/core_runner.h"

namespace {

// In these rows a unit is deleted only where the score is 0, and a run that adds 1 or 3 keeps its
// unit. A null message goes with a reaction other than kNone. Code 101 has two names, so a
// -cleanup run that removed its files would match the internal error row here.
constexpr CoreStatusRow kCoreStatusTable[] = {
    {kCoreRestart, "+ Restarting core (settings changed) \n", nullptr, 0, false, CoreReaction::kRestart},
    {kCoreStartFailed, nullptr, nullptr, 1, false, CoreReaction::kStartFailed},
    {kCoreFinished, nullptr, nullptr, 0, false, CoreReaction::kFinished},
    {kCoreEndedEarly, nullptr, nullptr, 0, false, CoreReaction::kEndedEarly},
    {kCoreInternalError, "Core internal error: SPECIAL_EXIT\n", nullptr, 1, false, CoreReaction::kNone},
    {kCoreInterrupted, nullptr, nullptr, 0, false, CoreReaction::kInterrupted},
    {kCoreOutOfDate, "+ Core out of date. Auto updating...\n", nullptr, 3, false, CoreReaction::kOutOfDate},
    {kCoreBadFormat, "+ The core could not recognize the format of the provided work file.\n", nullptr, 0, true,
     CoreReaction::kNone},
    {kCoreInvalidUnit, "+ The core could not validate the current work unit for processing.\n", nullptr, 0, true,
     CoreReaction::kNone},
    {kCoreCorruptFiles, "+ Work unit files corrupt\n", "Possibly received incorrectly.\n", 0, true,
     CoreReaction::kNone},
    {kCoreBadArguments, "Client internal error: Core did not recognize client arguments.\n", nullptr, 1, false,
     CoreReaction::kNone},
    {kCoreNoWorkFiles, "The core could not find the work files specified. Removing from queue\n", nullptr, 0, true,
     CoreReaction::kNone},
    {kCoreFileError, "Error opening or reading from a file.\n", nullptr, 0, true, CoreReaction::kNone},
    {kCoreMissing, "- Core is not present or corrupted.\n", nullptr, 3, false, CoreReaction::kNone},
};

// The 0 in the code field is a filler: this row answers for any unlisted code, so the real status
// has to come from the caller's own value.
constexpr CoreStatusRow kUnknownStatus = {0, nullptr, nullptr, 1, true, CoreReaction::kCommunicationError};

}  // namespace

// The reference points into constant tables that last for the whole run, so it can be kept and
// read from any thread without a lock. For example, 113 gives score 0 with deletion, while 105
// falls through to score 1 with deletion.
const CoreStatusRow& CoreStatusFor(uint32_t code) {
  for (const CoreStatusRow& row : kCoreStatusTable) {
    // The first match wins, so a second row for the same code would never be reached.
    if (row.code == code) return row;
  }
  return kUnknownStatus;
}

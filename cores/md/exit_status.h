// The exit statuses the core ends with; the client reacts to each one
// (restart, retry, delete the unit, return the result).
#ifndef TVX_CORES_MD_EXIT_STATUS_H
#define TVX_CORES_MD_EXIT_STATUS_H

namespace tvxcore {

enum ExitStatus : int {
  kRestart = 98,          // settings changed, start again at once
  kFinished = 100,        // result written
  kInternalError = 101,   // also: the files were removed, in a -cleanup run
  kCleanedUp = 101,
  kInterrupted = 102,     // stopped by a signal (or a vanished client); checkpoint written
  kOutOfDate = 110,       // the unit is of a later format than this core
  kBadFormat = 111,       // not a unit, or values outside the limits
  kCorruptUnit = 113,     // the unit's checksum does not match
  kEndedEarly = 114,      // result written, but the unit did not run all its steps
  kBadArguments = 115,    // the command line was not understood
  kNoWorkFiles = 116,     // no unit file
  kFileError = 117,       // a file could not be read or written
};

}  // namespace tvxcore

#endif  // TVX_CORES_MD_EXIT_STATUS_H

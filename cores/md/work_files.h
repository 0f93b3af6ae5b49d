// The files of one unit in the work directory, named by the slot suffix,
// and the bounded reading and removal of them.
#ifndef TVX_CORES_MD_WORK_FILES_H
#define TVX_CORES_MD_WORK_FILES_H

#include <cstddef>
#include <string>
#include <vector>

namespace tvxcore {

struct WorkFiles {
  std::string unit;        // wudata_NN.dat, written by the client
  std::string result;      // wuresults_NN.dat
  std::string progress;    // wuinfo_NN.dat
  std::string log;         // logfile_NN.txt
  std::string checkpoint;  // wucheckpoint_NN.dat
};

// `dir` ends in '/', `suffix` is two decimal digits.
WorkFiles WorkFilesFor(const std::string& dir, const std::string& suffix);

enum class ReadStatus { kOk, kMissing, kTooLarge, kError };

// Reads a whole file of at most `limit` bytes; a longer one is kTooLarge
// and is never read into memory past limit + 1 bytes.
ReadStatus ReadFileBounded(const std::string& path, size_t limit, std::vector<unsigned char>* out);

// Removes the unit's files (all but the log, which is the client's to
// delete) and any temporary file a crash left beside them. A file that is
// already gone is no error; false when one could not be removed.
bool RemoveUnitFiles(const WorkFiles& files);

}  // namespace tvxcore

#endif  // TVX_CORES_MD_WORK_FILES_H

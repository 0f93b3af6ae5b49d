// Paths, bounded reads and removal of a unit's work files.
#include "cores/md/work_files.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace tvxcore {

// Builds the names of a unit's files from directory and slot suffix, reads a file under a size
// limit, and deletes the set. The directory is joined as it stands, with no separator added.
// RemoveUnitFiles works from the names built here.
WorkFiles WorkFilesFor(const std::string& dir, const std::string& suffix) {
  WorkFiles f;
  f.unit = dir + "wudata_" + suffix + ".dat";
  f.result = dir + "wuresults_" + suffix + ".dat";
  f.progress = dir + "wuinfo_" + suffix + ".dat";
  f.log = dir + "logfile_" + suffix + ".txt";
  f.checkpoint = dir + "wucheckpoint_" + suffix + ".dat";
  return f;
}

ReadStatus ReadFileBounded(const std::string& path, size_t limit, std::vector<unsigned char>* out) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // Tested before ec, which may be set for a missing file too.
  if (status.type() == std::filesystem::file_type::not_found) return ReadStatus::kMissing;
  if (ec || !std::filesystem::is_regular_file(status)) return ReadStatus::kError;
  std::ifstream in(path, std::ios::binary);
  if (!in) return ReadStatus::kError;
  // The spare byte reveals an oversized file without trusting its reported size: with a limit of
  // 152, reading 153 bytes means kTooLarge.
  std::vector<unsigned char> data(limit + 1);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // Reaching the end early sets eof and fail but not bad, so a short file is no error.
  if (in.bad()) return ReadStatus::kError;
  const auto got = static_cast<size_t>(in.gcount());
  if (got > limit) return ReadStatus::kTooLarge;
  data.resize(got);
  *out = std::move(data);
  return ReadStatus::kOk;
}

bool RemoveUnitFiles(const WorkFiles& files) {
  bool ok = true;
  for (const std::string* path : {&files.unit, &files.result, &files.progress, &files.checkpoint}) {
    for (const std::string& name : {*path, *path + ".tmp"}) {
      std::error_code ec;
      std::filesystem::remove(name, ec);  // false without error when absent
      // Remembers the failure and carries on, so one stubborn file does not keep the others.
      if (ec) ok = false;
    }
  }
  return ok;
}

}  // namespace tvxcore

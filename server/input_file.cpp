// Reading the operator's input files (see input_file.h).
#include "server/input_file.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace tvxserver {

bool ReadInputFile(const std::string& path, uint64_t limit, const char* what, std::string* content,
                   std::string* error) {
  const auto fail = [&](const std::string& reason) {
    *error = std::string("cannot read ") + what + " " + path + " (" + reason + ")";
    return false;
  };
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return fail("missing");
  // Only a regular file: opening a FIFO or a device could block the start
  // for ever or read without end.
  if (!std::filesystem::is_regular_file(status)) return fail("not a regular file");
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return fail("unreadable");
  if (size > limit) return fail("larger than " + std::to_string(limit) + " bytes");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("unreadable");
  // Read at most one byte beyond the limit, so a file that grows while it is
  // read is still caught.
  std::string bytes;
  bytes.resize(static_cast<size_t>(size) + 1);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return fail("unreadable");
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.size() > limit) return fail("larger than " + std::to_string(limit) + " bytes");
  if (bytes.size() != size) return fail("changed while it was read");
  *content = std::move(bytes);
  return true;
}

}  // namespace tvxserver

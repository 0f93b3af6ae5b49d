// Loading a configuration file: the whole file is read under a shared lock
// and split in place into sections and entries. A malformed file never fails
// the load; parsing stops at the first line it cannot read and keeps what
// came before.
#include <cstring>

#include "lib/config_records.h"
#include "lib/v3.h"

namespace {

constexpr int kParsed = 0;
constexpr int kOutOfMemory = -1;

// Every search below ends at a zero byte, and the text always ends with one,
// so no search can leave the loaded bytes. A zero byte inside the file thus
// ends the parse like the end of the text does.
int Parse(v3Config* config) {
  char* pos = config->text;
  for (;;) {
    char* opening = std::strchr(pos, '[');
    if (opening == nullptr) return kParsed;
    char* closing = std::strchr(opening + 1, ']');
    if (closing == nullptr) return kParsed;  // a header that never closes is no section
    *closing = '\0';
    char* name = opening + 1;
    // Over the bracket and its line end, but never past the end of the text.
    pos = closing + 1;
    if (*pos != '\0') ++pos;
    if (!config_records::AppendSection(config, name,
                                       static_cast<uint32_t>(closing - name) + 1,
                                       kV3ConfigInText)) {
      return kOutOfMemory;
    }
    v3ConfigSection* section = &config->sections[config->section_count - 1];
    while (*pos != '[') {
      char* line_end = std::strchr(pos, '\n');
      if (line_end == nullptr) return kParsed;  // a last line without its line end
      *line_end = '\0';
      char* equals = std::strchr(pos, '=');
      if (equals == nullptr) return kParsed;  // an empty or comment line ends the parse
      *equals = '\0';
      char* key = pos;
      char* value = equals + 1;
      pos = line_end + 1;
      while (*pos == '\n') ++pos;
      const auto size = static_cast<uint32_t>((equals - key) + (line_end - value) + 2);
      if (!config_records::AppendEntry(section, key, value, size, kV3ConfigInText)) {
        return kOutOfMemory;
      }
    }
  }
}

}  // namespace

int v3ConfigLoad(v3Config* config, const char* path) {
  if (config == nullptr) return -1;
  v3MutexGuard hold(&config->lock);
  if (path == nullptr) {
    if (config->section_count != 0) return -1;
    config_records::Clear(config);
    return 0;
  }

  // A writer holds an exclusive lock while it replaces the file: we are
  // refused rather than shown half a file.
  v3File file{};
  if (const int r = v3FileOpen(&file, path, V3_FILE_READ, V3_LOCK_SHARED); r != kV3FileOk) {
    return r;
  }
  v3FileGuard closing(&file);
  uint64_t length = 0;
  if (const int r = v3FileLength(&length, &file); r != kV3FileOk) return r;

  config_records::Clear(config);
  if (length == 0 || length >= kV3FileSizeLimit) return -1;
  auto* text = static_cast<char*>(v3MemAlloc(length + 1, kV3MemOrdinary));
  if (text == nullptr) return -1;
  // Only the length asked for is read: a file that grows meanwhile cannot
  // overrun the buffer, and its terminating zero stays.
  uint64_t total = 0;
  while (total < length) {
    uint64_t got = 0;
    if (v3FileRead(text + total, &got, &file, length - total) != kV3FileOk || got == 0) break;
    total += got;
  }
  if (total < length) {
    v3MemFree(text);
    return -1;
  }
  text[length] = '\0';
  v3FileClose(&file);
  config->text = text;
  return Parse(config) == kParsed ? 0 : -1;
}

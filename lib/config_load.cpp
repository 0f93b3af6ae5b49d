// Loading a configuration file: the whole file is read under a shared lock
// and split in place into sections, entries and comment lines. A malformed
// file never fails the load; parsing stops at the first line it cannot read
// and keeps what came before, and the rest of the text is kept unread.
#include <cstring>

#include "lib/config_records.h"
#include "lib/v3.h"

namespace {

constexpr int kParsed = 0;
constexpr int kOutOfMemory = -1;

bool IsCommentLine(const char* line) { return *line == '#' || *line == ';'; }

// The parse over one loaded text. It splits the text in place, but never
// writes into the lines it does not take in: those are kept as they were
// read, for the save to write back.
class Parser {
 public:
  Parser(v3Config* config, uint64_t length) : config_(config), end_(config->text + length) {}

  // Every search below ends at a zero byte, and the text always ends with
  // one, so no search can leave the loaded bytes. A zero byte inside the
  // file thus ends the parse like the end of the text does.
  int Run() {
    char* pos = config_->text;
    char* opening = std::strchr(pos, '[');
    if (opening == nullptr) {
      // No section at all; a zero byte in the file hides whatever follows
      // it from the parse, and that stays unread.
      char* stop = pos + std::strlen(pos);
      config_->lead_length = static_cast<uint64_t>(stop - pos);
      if (stop != end_) Stop(kV3ConfigNoSection, stop, stop);
      return kParsed;
    }
    config_->lead_length = static_cast<uint64_t>(opening - pos);
    char* kept_from = opening;  // where an unread rest would begin
    uint32_t section_index = kV3ConfigNoSection;
    for (;;) {
      opening = std::strchr(pos, '[');
      if (opening == nullptr) return kParsed;  // only reached at the end of the text
      char* closing = std::strchr(opening + 1, ']');
      if (closing == nullptr) {
        // A header that never closes is no section.
        Stop(section_index, kept_from, opening);
        return kParsed;
      }
      *closing = '\0';
      char* name = opening + 1;
      // Over the bracket and its line end, but never past the end of the text.
      pos = closing + 1;
      if (*pos != '\0') ++pos;
      if (!config_records::AppendSection(config_, name, static_cast<uint32_t>(closing - name) + 1,
                                         kV3ConfigInText)) {
        return kOutOfMemory;
      }
      section_index = config_->section_count - 1;
      v3ConfigSection* section = &config_->sections[section_index];
      kept_from = pos;
      while (*pos != '[') {
        if (pos == end_) return kParsed;  // the text ends after a whole line
        char* line_end = std::strchr(pos, '\n');
        const bool comment = IsCommentLine(pos);
        char* equals = nullptr;
        if (line_end != nullptr && !comment) {
          equals = static_cast<char*>(std::memchr(pos, '=', static_cast<size_t>(line_end - pos)));
        }
        if (line_end == nullptr || (!comment && equals == nullptr)) {
          // A last line without its line end, or a line that is neither a
          // comment nor an entry (an empty line directly after a header, a
          // carriage return left from a header's line end).
          Stop(section_index, kept_from, pos);
          return kParsed;
        }
        *line_end = '\0';
        ++line_ends_split_;
        bool appended = false;
        if (comment) {
          const auto size = static_cast<uint32_t>(line_end - pos) + 1;
          appended = config_records::AppendEntry(section, pos, nullptr, size, kV3ConfigInText);
        } else {
          *equals = '\0';
          const auto size = static_cast<uint32_t>((equals - pos) + (line_end - equals - 1) + 2);
          appended = config_records::AppendEntry(section, pos, equals + 1, size, kV3ConfigInText);
        }
        if (!appended) return kOutOfMemory;
        pos = line_end + 1;
        kept_from = pos;
        while (*pos == '\n') ++pos;
      }
    }
  }

 private:
  // The rest from kept_from on (the empty lines before the line the parse
  // stopped at, that line, and everything after it) stays unread and kept.
  void Stop(uint32_t section_index, const char* kept_from, const char* stop) {
    config_->tail = kept_from;
    config_->tail_length = static_cast<uint64_t>(end_ - kept_from);
    config_->tail_section = section_index;
    config_->tail_records =
        section_index == kV3ConfigNoSection ? 0 : config_->sections[section_index].entry_count;
    // The line ends the parse split are zero bytes now; they are counted
    // as they were split.
    uint64_t line = 1 + line_ends_split_;
    for (const char* p = config_->text; p < stop; ++p) line += *p == '\n' ? 1 : 0;
    config_->stop_line = line > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(line);
  }

  v3Config* config_;
  const char* end_;
  uint64_t line_ends_split_ = 0;
};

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
  return Parser(config, length).Run() == kParsed ? 0 : -1;
}

// Saving a configuration file. The file is locked exclusively (refused at
// once when another process holds it), the text is written to a new file
// beside it and renamed over it while the lock is still held: a client
// killed mid-save leaves the old settings or the new ones, never an empty
// or half-written file.
#include <sys/stat.h>

#include <cstdarg>
#include <cstring>

#include "lib/file_open.h"
#include "lib/file_replace.h"
#include "lib/v3.h"

namespace {

// The text is produced twice through the same routine: once to measure it,
// once into a buffer of exactly that size.
struct TextSink {
  char* buffer;  // none while measuring
  uint64_t used;
};

void PutChar(void* context, char c) {
  auto* sink = static_cast<TextSink*>(context);
  if (sink->buffer != nullptr) sink->buffer[sink->used] = c;
  ++sink->used;
}

void Emit(TextSink* sink, const char* format, ...) {
  va_list args;
  va_start(args, format);
  v3FormatCore(PutChar, sink, kV3Unlimited, format, args);
  va_end(args);
}

void EmitBytes(TextSink* sink, const char* bytes, uint64_t length) {
  for (uint64_t i = 0; i < length; ++i) PutChar(sink, bytes[i]);
}

// A header is one byte longer than its brackets: the parse takes any byte
// after the "]" as the line's end. Written where it was read, a header of
// the file ends with the byte it had (a carriage return, or the first byte
// of text on the same line), so that the line comes back as it was; a
// header written anywhere else ends its line.
enum class HeaderEnd { kAsRead, kLineEnd };

void EmitHeader(TextSink* sink, const v3ConfigSection& section, HeaderEnd end) {
  char last = '\n';
  if (end == HeaderEnd::kAsRead && section.origin == kV3ConfigInText && section.name[section.size] != '\0') {
    last = section.name[section.size];
  }
  Emit(sink, "[%.*s]%c", section.size - 1, section.name, last);
}

void EmitRecords(TextSink* sink, const v3ConfigSection& section) {
  for (uint32_t j = 0; j < section.entry_count; ++j) {
    const v3ConfigEntry& entry = section.entries[j];
    const auto key_length = static_cast<uint32_t>(std::strlen(entry.key));
    if (entry.value == nullptr) {
      Emit(sink, "%.*s\n", key_length, entry.key);  // a comment line, as it was read
    } else {
      Emit(sink, "%.*s=%.*s\n", key_length, entry.key, static_cast<uint32_t>(std::strlen(entry.value)),
           entry.value);
    }
  }
}

// The text before the first section comes first. Sections without records
// are left out, except the one the unread tail followed: it goes last, with
// the tail right after its records, so that sections made since the load
// come before the tail and are read by the next load. When that section had
// no records of its own, the tail's first line was the one after its header
// (an empty line, say); the records set since then go into a section of the
// same name before it, so that the tail still follows a bare header and the
// next load stops where this one did.
//
// The first header of a file may stand in the middle of a line, after text
// the parse ignores. When another header is written first (a section made
// since the load, or the file had none), that text is ended by a line end
// of its own: glued to the front of another header, the volunteer's line
// would silently become a different one.
void EmitConfig(const v3Config* config, TextSink* sink) {
  EmitBytes(sink, config->text, config->lead_length);
  bool lead_open = config->lead_length != 0 && config->text[config->lead_length - 1] != '\n';
  auto header = [&](uint32_t index, HeaderEnd end) {
    const bool lead_header = index == 0 && config->sections[0].origin == kV3ConfigInText;
    if (lead_open && !lead_header) Emit(sink, "\n");
    lead_open = false;
    EmitHeader(sink, config->sections[index], end);
  };
  const bool has_tail = config->tail != nullptr;
  for (uint32_t i = 0; i < config->section_count; ++i) {
    if (has_tail && i == config->tail_section) continue;
    const v3ConfigSection& section = config->sections[i];
    if (section.entry_count == 0) continue;
    header(i, HeaderEnd::kAsRead);
    EmitRecords(sink, section);
    Emit(sink, "\n");
  }
  if (!has_tail) return;
  if (config->tail_section < config->section_count) {
    const v3ConfigSection& section = config->sections[config->tail_section];
    if (config->tail_records == 0 && section.entry_count != 0) {
      header(config->tail_section, HeaderEnd::kLineEnd);
      EmitRecords(sink, section);
      Emit(sink, "\n");
      EmitHeader(sink, section, HeaderEnd::kAsRead);
    } else {
      header(config->tail_section, HeaderEnd::kAsRead);
      EmitRecords(sink, section);
    }
  }
  EmitBytes(sink, config->tail, config->tail_length);
}

// Permission bits of the open file being replaced, so that the new file has
// the same.
uint32_t PermissionBits(const v3File* file) {
  struct stat st;
  if (fstat(static_cast<int>(file->descriptor), &st) != 0) return 0600;  // the safe guess
  return static_cast<uint32_t>(st.st_mode & 07777);
}

}  // namespace

int v3ConfigSave(v3Config* config, const char* path, uint32_t create_bits) {
  if (config == nullptr || path == nullptr) return -1;

  // The file is opened for writing only to hold its lock; it is never
  // written through. A missing file is not created empty first: until the
  // rename there is simply no file, which readers already handle.
  v3File held{};
  uint32_t bits = create_bits;
  file_replace::Bits how = file_replace::Bits::kLessUmask;
  // A link or somebody else's file at the name is not followed: its bits
  // are not copied, and the rename puts our own file in its place.
  const int opened =
      file_open::Open(&held, path, V3_FILE_WRITE, V3_LOCK_EXCLUSIVE,
                      file_open::Links::kOwnPlainFile);
  if (opened == kV3FileOk) {
    bits = PermissionBits(&held);
    how = file_replace::Bits::kExact;
  } else if (opened != kV3FileNotFound && opened != file_open::kSymbolicLink &&
             opened != file_open::kNotPlainFile) {
    return opened;
  }
  v3FileGuard closing(&held);

  char* text = nullptr;
  uint64_t length = 0;
  {
    v3MutexGuard hold(&config->lock);
    TextSink measure{nullptr, 0};
    EmitConfig(config, &measure);
    length = measure.used;
    if (length != 0) {
      text = static_cast<char*>(v3MemAlloc(length, kV3MemOrdinary));
      if (text == nullptr) return -1;
      TextSink fill{text, 0};
      EmitConfig(config, &fill);
    }
  }
  const int replaced = file_replace::Replace(path, text, length, bits, how);
  v3MemFree(text);
  return replaced;
}

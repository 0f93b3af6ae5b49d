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

// Sections without entries are left out.
void EmitConfig(const v3Config* config, TextSink* sink) {
  for (uint32_t i = 0; i < config->section_count; ++i) {
    const v3ConfigSection& section = config->sections[i];
    for (uint32_t j = 0; j < section.entry_count; ++j) {
      if (j == 0) Emit(sink, "[%.*s]\n", section.size - 1, section.name);
      const v3ConfigEntry& entry = section.entries[j];
      Emit(sink, "%.*s=%.*s\n", static_cast<uint32_t>(std::strlen(entry.key)), entry.key,
           static_cast<uint32_t>(std::strlen(entry.value)), entry.value);
    }
    if (section.entry_count != 0) Emit(sink, "\n");
  }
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

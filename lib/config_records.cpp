// The record arrays of a v3Config.
#include "lib/config_records.h"

#include <cstring>

namespace config_records {

namespace {

// Grows an array by one record; null when memory cannot be had, in which
// case the old array is untouched.
template <typename Record>
Record* GrowByOne(Record* array, uint32_t count) {
  if (count == UINT32_MAX) return nullptr;
  // The count is widened before the addition and multiplication, so neither can wrap in 32 bits.
  const uint64_t bytes = (uint64_t{count} + 1) * sizeof(Record);
  return static_cast<Record*>(v3MemRealloc(array, bytes, kV3MemOrdinary));
}

}  // namespace

// The name pointer is stored, not copied; on failure it stays with the caller. Growing may move
// the array, so section pointers obtained earlier must be fetched again.
bool AppendSection(v3Config* config, char* name, uint32_t size, uint32_t origin) {
  v3ConfigSection* grown = GrowByOne(config->sections, config->section_count);
  if (grown == nullptr) return false;
  grown[config->section_count] = v3ConfigSection{size, origin, name, nullptr, 0};
  config->sections = grown;
  ++config->section_count;
  return true;
}

// A null value marks a comment line. With own storage, key must be the start of the block that
// also holds value, since Clear frees only key.
bool AppendEntry(v3ConfigSection* section, char* key, char* value, uint32_t size,
                 uint32_t origin) {
  v3ConfigEntry* grown = GrowByOne(section->entries, section->entry_count);
  if (grown == nullptr) return false;
  grown[section->entry_count] = v3ConfigEntry{size, origin, key, value};
  section->entries = grown;
  ++section->entry_count;
  return true;
}

// Passing the last match's index plus one continues the search: after a hit at 2, from = 3. A
// start at or past the count gives null.
v3ConfigSection* FindSection(v3Config* config, const char* name, uint32_t from) {
  for (uint32_t i = from; i < config->section_count; ++i) {
    if (std::strcmp(config->sections[i].name, name) == 0) return &config->sections[i];
  }
  return nullptr;
}

v3ConfigEntry* FindEntry(v3ConfigSection* section, const char* key) {
  for (uint32_t i = 0; i < section->entry_count; ++i) {
    v3ConfigEntry& entry = section->entries[i];
    if (entry.value == nullptr) continue;  // a comment line
    if (std::strcmp(entry.key, key) == 0) return &entry;
  }
  return nullptr;
}

void Clear(v3Config* config) {
  for (uint32_t i = 0; i < config->section_count; ++i) {
    v3ConfigSection& section = config->sections[i];
    for (uint32_t j = 0; j < section.entry_count; ++j) {
      // Entries with another origin point into the text, which is released as one block below.
      if (section.entries[j].origin == kV3ConfigOwnStorage) v3MemFree(section.entries[j].key);
    }
    v3MemFree(section.entries);
    if (section.origin == kV3ConfigOwnStorage) v3MemFree(section.name);
  }
  v3MemFree(config->sections);
  v3MemFree(config->text);
  config->sections = nullptr;
  config->section_count = 0;
  config->text = nullptr;
  config->lead_length = 0;
  config->tail = nullptr;
  config->tail_length = 0;
  // Zero would be a valid section index, so "none" needs its own value.
  config->tail_section = kV3ConfigNoSection;
  config->tail_records = 0;
  config->stop_line = 0;
}

}  // namespace config_records

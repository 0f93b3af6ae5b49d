// Looking up and changing values of a v3Config in memory. A value that fits
// its old place is changed there; one that does not moves to storage of its
// own, key first, then a zero byte, then the value.
#include <cstring>

#include "lib/config_records.h"
#include "lib/v3.h"

namespace {

// Storage of its own for key and value: key, zero, value, zero.
char* MakeEntryStorage(const char* key, uint64_t key_length, const char* value,
                       uint64_t value_length) {
  auto* storage =
      static_cast<char*>(v3MemAlloc(key_length + 1 + value_length + 1, kV3MemOrdinary));
  if (storage == nullptr) return nullptr;
  std::memcpy(storage, key, key_length + 1);
  std::memcpy(storage + key_length + 1, value, value_length + 1);
  return storage;
}

}  // namespace

const char* v3ConfigGet(v3Config* config, const char* section, const char* key) {
  if (config == nullptr || section == nullptr || key == nullptr) return nullptr;
  v3MutexGuard hold(&config->lock);
  // Repeated sections are searched in turn: the first entry of the key in
  // any section of that name wins.
  for (uint32_t from = 0; from < config->section_count;) {
    v3ConfigSection* found = config_records::FindSection(config, section, from);
    if (found == nullptr) break;
    if (v3ConfigEntry* entry = config_records::FindEntry(found, key)) return entry->value;
    from = static_cast<uint32_t>(found - config->sections) + 1;
  }
  return nullptr;
}

int v3ConfigSet(v3Config* config, const char* section, const char* key, const char* value) {
  if (config == nullptr || section == nullptr || key == nullptr) return -1;
  if (value == nullptr) value = "";
  const uint64_t key_length = std::strlen(key);
  const uint64_t value_length = std::strlen(value);
  const uint64_t needed = key_length + 1 + value_length + 1;
  const uint64_t name_size = std::strlen(section) + 1;
  if (needed > UINT32_MAX || name_size > UINT32_MAX) return -1;
  const auto needed32 = static_cast<uint32_t>(needed);

  v3MutexGuard hold(&config->lock);
  v3ConfigSection* found = config_records::FindSection(config, section, 0);
  v3ConfigEntry* entry = found != nullptr ? config_records::FindEntry(found, key) : nullptr;

  if (entry != nullptr) {
    if (needed < entry->size) {
      // memmove: the new value may be a piece of the old one.
      std::memmove(entry->value, value, value_length + 1);
      return 0;
    }
    // Built beside the old storage and swapped in, so that a value taken
    // from this very entry stays readable while it is copied.
    char* storage = MakeEntryStorage(entry->key, key_length, value, value_length);
    if (storage == nullptr) return -1;
    if (entry->origin == kV3ConfigOwnStorage) {
      v3MemFree(entry->key);  // the recorded size stays: it is a lower bound of the storage
    } else {
      entry->origin = kV3ConfigOwnStorage;
      entry->size = needed32;
    }
    entry->key = storage;
    entry->value = storage + key_length + 1;
    return 0;
  }

  char* storage = MakeEntryStorage(key, key_length, value, value_length);
  if (storage == nullptr) return -1;
  if (found != nullptr) {
    if (config_records::AppendEntry(found, storage, storage + key_length + 1, needed32,
                                    kV3ConfigOwnStorage)) {
      return 0;
    }
    v3MemFree(storage);
    return -1;
  }

  auto* name = static_cast<char*>(v3MemAlloc(name_size, kV3MemOrdinary));
  if (name != nullptr) {
    std::memcpy(name, section, name_size);
    v3ConfigSection fresh{static_cast<uint32_t>(name_size), kV3ConfigOwnStorage, name, nullptr, 0};
    if (config_records::AppendEntry(&fresh, storage, storage + key_length + 1, needed32,
                                    kV3ConfigOwnStorage)) {
      if (config_records::AppendSection(config, name, fresh.size, kV3ConfigOwnStorage)) {
        v3ConfigSection& added = config->sections[config->section_count - 1];
        added.entries = fresh.entries;
        added.entry_count = fresh.entry_count;
        return 0;
      }
      v3MemFree(fresh.entries);
    }
    v3MemFree(name);
  }
  v3MemFree(storage);
  return -1;
}

void v3ConfigFree(v3Config* config) {
  if (config == nullptr) return;
  v3MutexGuard hold(&config->lock);
  config_records::Clear(config);
}

// The record arrays of a v3Config: appending sections and entries, finding
// the first of a name, and releasing everything. Shared by the sources of
// the configuration engine only; callers hold the config's lock.
#ifndef TVX_LIB_CONFIG_RECORDS_H
#define TVX_LIB_CONFIG_RECORDS_H

#include "lib/v3.h"

namespace config_records {

// Each append grows its array by one record and returns false, leaving the
// config unchanged, when memory cannot be had.
bool AppendSection(v3Config* config, char* name, uint32_t size, uint32_t origin);
bool AppendEntry(v3ConfigSection* section, char* key, char* value, uint32_t size,
                 uint32_t origin);

v3ConfigSection* FindSection(v3Config* config, const char* name, uint32_t from);
// Comment lines are passed over.
v3ConfigEntry* FindEntry(v3ConfigSection* section, const char* key);

// Frees the text, every record array and every piece of own storage.
void Clear(v3Config* config);

}  // namespace config_records

#endif  // TVX_LIB_CONFIG_RECORDS_H

// unitinfo.txt: the volunteer's view of the unit being worked on, made from
// the core's progress record and the slot's times, rewritten as a whole at
// each progress report of the core.
#ifndef TVX_CLIENT_UNIT_INFO_H
#define TVX_CLIENT_UNIT_INFO_H

#include <cstddef>
#include <cstdint>

#include "lib/v3.h"
#include "wire/progress_record.h"

inline constexpr char kUnitInfoFile[] = "unitinfo.txt";

// The text of unitinfo.txt into out (size bytes); returns its length.
// progress holds kProgressRecordSize bytes of the progress record.
// deadline is null when the unit has none.
size_t FormatUnitInfo(char* out, size_t size, const unsigned char* progress, v3Time download_time,
                      const v3Time* deadline);

// Writes unitinfo.txt in the working directory; nothing when it cannot be
// created.
void WriteUnitInfo(const unsigned char* progress, v3Time download_time, const v3Time* deadline);

#endif  // TVX_CLIENT_UNIT_INFO_H

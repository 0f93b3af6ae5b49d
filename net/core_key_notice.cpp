// The start-up lines about the built-in core key. A client built with the
// published development key runs any core its private half signed, and
// that private half is in the repository: such a build must say so every
// time it starts, so that it is never mistaken for one to give volunteers.
#include <cstring>

#include "lib/v3.h"
#include "local/log.h"
#include "net/core_key.h"

void LogCoreKey() {
  if (kCoreKeyIsDevelopment && LogLevel(3)) LogPrintf("+ Built with the development core key: for testing only\n");
  if (!LogLevel(6)) return;
  v3KeyRecordHead head;
  std::memcpy(&head, kCoreKeyRecord, sizeof head);
  uint64_t key_id = 0;
  v3LoadBE64(&key_id, head.key_id);
  LogPrintf("- Core key id: %016llx\n", static_cast<unsigned long long>(key_id));
}

// The start-up lines about the built-in core key. A client built with the
// published development key runs any core its private half signed, and
// that private half is in the repository: such a build must say so every
// time it starts, so that it is never mistaken for one to give volunteers.
#include "lib/v3.h"
#include "local/log.h"
#include "net/core_key.h"
#include "wire/key_records.h"

void LogCoreKey() {
  if (kCoreKeyIsDevelopment && LogLevel(3)) LogPrintf("+ Built with the development core key: for testing only\n");
  if (!LogLevel(6)) return;
  KeyRecordHead head;
  LoadKeyRecordHead(kCoreKeyRecord, &head);
  LogPrintf("- Core key id: %016llx\n", static_cast<unsigned long long>(head.key_id));
}

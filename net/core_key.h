// The project's public key, built into the client: the one key record that
// core bundles must be signed for. Its bytes come from the key record file
// the build was configured with (deploy/dev-core-key.pub unless a
// deployment names its own), so that changing the key never means editing
// code.
#ifndef TVX_NET_CORE_KEY_H
#define TVX_NET_CORE_KEY_H

#include <cstddef>
#include <cstdint>

#include "crypto/signature.h"

// A public key record for a 1024-bit modulus.
inline constexpr size_t kCoreKeyRecordSize = 176;
static_assert(kCoreKeyRecordSize == v3KeyRecordSize(1024));

extern const uint8_t kCoreKeyRecord[kCoreKeyRecordSize];
// True when the record is the published development key (decided when the
// build was configured, by comparing its bytes).
extern const bool kCoreKeyIsDevelopment;

// Says at start-up which key the client trusts: a warning at level 3 when
// it is the development key, and the key's id at level 6.
void LogCoreKey();

#endif  // TVX_NET_CORE_KEY_H

// The state directory as earlier servers left it: one "key=value" text
// file per user (users/) and per unit (units/), named by the ID in
// hexadecimal, and the ticket key in ticket.key. On the first start with a
// database it is read once, imported, and moved aside into legacy-files/,
// so that a later start neither imports it again nor mistakes it for
// current state.
#ifndef TVX_SERVER_LEGACY_STATE_H
#define TVX_SERVER_LEGACY_STATE_H

#include <string>

#include "server/storage.h"

namespace tvxserver {

// Where the old files go once they are imported.
constexpr char kLegacyDir[] = "legacy-files";

// True when dir holds any of the old layout's files.
bool HasLegacyState(const std::string& dir);

// Reads all of it. A record that cannot be read stops the import: going on
// without it would hand out its ID again or forget an acknowledged result.
// This is the one time the server holds a whole state in memory: once, at
// the first start on an old directory, and no more than the old server
// itself held for as long as it ran. Every later start reads only the
// database's counters and answers each question with a lookup.
bool ReadLegacyState(const std::string& dir, ImportedState* state, std::string* error);

// Moves the old files into dir/legacy-files/ (each rename is atomic, and a
// start interrupted half way finishes the move the next time).
bool MoveLegacyStateAside(const std::string& dir, std::string* error);

}  // namespace tvxserver

#endif  // TVX_SERVER_LEGACY_STATE_H

// The embedded storage backend: one SQLite database in the state
// directory, in write-ahead-log mode with a full sync at every commit, so a
// change is on disk before the request that made it is answered. One
// connection writes (the group-commit writer's); reads take a connection of
// their own from a small pool and, thanks to the log, never wait for a
// commit. Uniqueness (user and unit IDs, unit digests, one accepted result
// per unit) is kept by the schema's constraints.
#ifndef TVX_SERVER_SQLITE_STORE_H
#define TVX_SERVER_SQLITE_STORE_H

#include <memory>
#include <string>

#include "server/storage.h"

namespace tvxserver {

// The database's name inside the state directory.
constexpr char kSqliteFileName[] = "state.db";

// The schema this server writes; a database of an older version is
// upgraded in place when it is opened, one of any other version is refused.
constexpr int kSqliteSchemaVersion = 3;

// Opens (or creates) the database at path; nullptr with the reason in
// *error when it cannot be used.
std::unique_ptr<Storage> OpenSqliteStore(const std::string& path, std::string* error);

}  // namespace tvxserver

#endif  // TVX_SERVER_SQLITE_STORE_H

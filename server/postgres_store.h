// The shared storage backend: a PostgreSQL database that several server
// processes, on one machine or many, use at once. Everything that must hold
// across those processes is the database's to keep, never a lock of ours:
// IDs come from sequences, and uniqueness (user and unit IDs, unit digests,
// one accepted result per unit) is kept by the schema's constraints, so a
// result uploaded to two processes at the same moment is accepted once.
//
// Each commit waits for PostgreSQL's own flush of its log (the connection
// insists on synchronous_commit=on and refuses a server running with fsync
// off), so an acknowledged change survives a crash of the server process
// and of PostgreSQL. One connection writes (the group-commit writer's);
// reads take a connection of their own from a small pool, so they never
// wait for a commit. Every wait on the database is bounded: a database
// that hangs makes a request fail, never hang for ever.
#ifndef TVX_SERVER_POSTGRES_STORE_H
#define TVX_SERVER_POSTGRES_STORE_H

#include <memory>
#include <string>

#include "server/storage.h"

namespace tvxserver {

// The schema this server writes; a database of an older version is
// upgraded in place when it is opened, one of any other version is refused.
constexpr int kPostgresSchemaVersion = 3;

// How long the store waits for the database. A database that hangs makes
// the request waiting for it fail after these, never hang.
struct PostgresLimits {
  int connect_seconds = 10;     // one connection attempt (the library waits at least 2)
  int statement_millis = 15000;  // one statement, enforced by the database as well
  int answer_millis = 20000;     // any answer at all, or a free reader connection
};

// Opens the database at url (postgresql://...), creating our tables when
// they are absent; nullptr with the reason in *error (the URL's password
// masked) when it cannot be used.
std::unique_ptr<Storage> OpenPostgresStore(const std::string& url, std::string* error,
                                           const PostgresLimits& limits = PostgresLimits());

}  // namespace tvxserver

#endif  // TVX_SERVER_POSTGRES_STORE_H

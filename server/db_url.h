// The database a server is told to use (--db URL): which backend its
// scheme names, and the URL as a message may show it. A URL may carry a
// password (postgresql://user:secret@host/db, or ?password=secret), and
// messages and logs are read by more people than the configuration file,
// so every message names the URL only through MaskedDbUrl.
#ifndef TVX_SERVER_DB_URL_H
#define TVX_SERVER_DB_URL_H

#include <string>
#include <string_view>

namespace tvxserver {

// True for postgresql://... and postgres://..., the two spellings
// PostgreSQL's own client library takes.
bool IsPostgresUrl(std::string_view url);

// The URL with its password, wherever it is, replaced by "***".
std::string MaskedDbUrl(std::string_view url);

}  // namespace tvxserver

#endif  // TVX_SERVER_DB_URL_H

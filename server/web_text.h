// Text as the project's pages write and read it: HTML escaping of every
// outside text (names, teams, the project's description), percent-encoding
// of the values put into links, and the decoding of a query string as the
// client's status page and browsers write it.
#ifndef TVX_SERVER_WEB_TEXT_H
#define TVX_SERVER_WEB_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace tvxserver {

// &, <, >, " and ' as entities; every other byte as it stands.
std::string HtmlEscaped(std::string_view text);

// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~")
// as %XX with upper-case digits: what the client's status page writes, and
// safe inside an attribute without further escaping.
std::string QueryEncoded(std::string_view text);

// Decodes one query value: %XX (either case) to its byte and "+" to a
// blank. False for a "%" without two hexadecimal digits, or when the
// decoded text would be longer than `limit` bytes.
bool QueryDecoded(std::string_view text, size_t limit, std::string* out);

}  // namespace tvxserver

#endif  // TVX_SERVER_WEB_TEXT_H

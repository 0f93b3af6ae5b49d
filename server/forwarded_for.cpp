// The client address behind a trusted front (see forwarded_for.h).
#include "server/forwarded_for.h"

#include <algorithm>

#include "server/public_address.h"

namespace tvxserver {

namespace {

std::string_view Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

uint32_t RequestingAddress(const std::vector<uint32_t>& trusted_fronts, uint32_t peer,
                           const ForwardedFields& fields) {
  if (fields.empty() || std::find(trusted_fronts.begin(), trusted_fronts.end(), peer) == trusted_fronts.end()) {
    return peer;
  }
  // Several fields are one list; the front's entry is the last of the last.
  const std::string_view list = fields.back();
  const size_t comma = list.rfind(',');
  const std::string_view last = Trimmed(comma == std::string_view::npos ? list : list.substr(comma + 1));
  uint32_t client = 0;
  if (!ParseDottedQuad(last, &client) || client == 0) return peer;
  return client;
}

bool ParseTrustedFront(std::string_view text, uint32_t* ip) {
  uint32_t parsed = 0;
  // No connection comes from 0.0.0.0 or 255.255.255.255: naming one is a
  // mistake worth hearing about at start.
  if (!ParseDottedQuad(text, &parsed) || parsed == 0 || parsed == 0xFFFFFFFFu) return false;
  *ip = parsed;
  return true;
}

}  // namespace tvxserver

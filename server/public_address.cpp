// The address the server advertises (see public_address.h).
#include "server/public_address.h"

#include <array>
#include <charconv>

#include "server/core_host.h"
#include "server/server_context.h"

namespace tvxserver {
namespace {

// Addresses a client cannot be sent to. A work server address of 0 even
// means "none" to the client, which then drops the assignment.
struct RefusedRange {
  uint32_t prefix;
  uint32_t mask;
  const char* why;
};
constexpr std::array<RefusedRange, 3> kRefused{{
    {0x00000000, 0xFF000000, "a wildcard address names no machine"},
    {0xE0000000, 0xF0000000, "a multicast address names no one server"},
    {0xF0000000, 0xF0000000, "a reserved or broadcast address names no one server"},
}};

const RefusedRange* RefusedRangeOf(uint32_t ip) {
  for (const RefusedRange& range : kRefused) {
    if ((ip & range.mask) == range.prefix) return &range;
  }
  return nullptr;
}

bool ParseDecimal(std::string_view text, uint32_t limit, uint32_t* value) {
  // No sign, no leading zero, no more digits than the limit has.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && ptr == text.data() + text.size() && *value <= limit;
}

bool ParsePort(std::string_view text, uint16_t* port) {
  uint32_t value = 0;
  if (!ParseDecimal(text, 65535, &value) || value == 0) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

bool HostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-';
}

// What a path may hold: the characters of a URL path. A "?" or "#" would
// turn the rest, and the bundle name the client appends, into a query.
bool PathChar(char c) {
  if (HostNameChar(c)) return true;
  for (char allowed : std::string_view("/_~!$&'()*+,;=:@%")) {
    if (c == allowed) return true;
  }
  return false;
}

// Why --core-url is not a location the client can fetch from, or nullptr.
const char* CoreUrlProblem(std::string_view url) {
  if (url.size() > kCoreUrlLimit) return "is longer than the 126 characters the reply holds";
  for (char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= ' ' || b >= 0x7F) return "holds a blank, control or non-ASCII character";
  }
  if (url.find("://") != std::string_view::npos) {
    return "names a scheme: give HOST[:PORT]/PATH, the client adds http:// itself";
  }
  const size_t slash = url.find('/');
  std::string_view host = url.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  if (host.size() > kCoreUrlHostLimit) return "has a host part longer than the 100 characters the client uses";
  const size_t colon = host.find(':');
  std::string_view name = host.substr(0, colon);
  if (name.empty()) return "has no host";
  for (char c : name) {
    if (!HostNameChar(c)) return "has a host that is not a name or a dotted quad";
  }
  uint16_t port = 0;
  if (colon != std::string_view::npos && !ParsePort(host.substr(colon + 1), &port)) {
    return "has a port that is not 1 to 65535";
  }
  for (char c : path) {
    if (!PathChar(c)) return "has a path with a character a URL path cannot hold";
  }
  if (!path.empty() && path.back() == '/') {
    return "ends in \"/\": the client adds \"/Core_%x.tvx\" itself";
  }
  return nullptr;
}

}  // namespace

const char* UnadvertisableReason(uint32_t ip) {
  const RefusedRange* range = RefusedRangeOf(ip);
  return range != nullptr ? range->why : nullptr;
}

bool ParseDottedQuad(std::string_view text, uint32_t* ip) {
  uint32_t value = 0;
  for (int part = 0; part < 4; ++part) {
    const size_t dot = text.find('.');
    if ((part < 3) == (dot == std::string_view::npos)) return false;
    uint32_t byte = 0;
    if (!ParseDecimal(text.substr(0, dot), 255, &byte)) return false;
    value = value << 8 | byte;
    text = part < 3 ? text.substr(dot + 1) : std::string_view();
  }
  *ip = value;
  return true;
}

bool ParsePublicAddress(std::string_view text, PublicAddress* address) {
  const size_t colon = text.find(':');
  PublicAddress parsed;
  parsed.given = true;
  if (!ParseDottedQuad(text.substr(0, colon), &parsed.ip)) return false;
  if (colon != std::string_view::npos && !ParsePort(text.substr(colon + 1), &parsed.port)) {
    return false;
  }
  *address = parsed;
  return true;
}

bool CheckAdvertising(const ServerConfig& config, std::string* error) {
  if (config.public_address.given) {
    if (const RefusedRange* range = RefusedRangeOf(config.public_address.ip)) {
      *error = "cannot advertise --public-address " + DottedAddress(config.public_address.ip) +
               ": " + range->why + "; give the address clients reach this server at";
      return false;
    }
  } else {
    // Listening on every address, the server could name any of them,
    // and none need be the one clients can reach.
    uint32_t listen_ip = 0;
    if (ParseDottedQuad(config.listen_address, &listen_ip) && listen_ip == 0) {
      *error = "listening on " + config.listen_address +
               " needs --public-address: the address clients are sent to";
      return false;
    }
  }
  if (!config.core_url.empty()) {
    if (const char* problem = CoreUrlProblem(config.core_url)) {
      *error = "bad --core-url " + config.core_url + ": it " + problem;
      return false;
    }
  }
  return true;
}

uint32_t AdvertisedIp(const ServerConfig& config, const RequestInfo& info) {
  return config.public_address.given ? config.public_address.ip : info.local_ip;
}

uint16_t AdvertisedPort(const ServerConfig& config, const RequestInfo& info) {
  return config.public_address.port != 0 ? config.public_address.port : info.local_port;
}

std::string AdvertisedCoreUrl(const ServerConfig& config, const RequestInfo& info) {
  if (!config.core_url.empty()) return config.core_url;
  return DottedAddress(AdvertisedIp(config, info)) + ":" +
         std::to_string(AdvertisedPort(config, info)) + kCorePath;
}

}  // namespace tvxserver

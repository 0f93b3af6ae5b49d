// What the server names itself as in its replies: the work and collection
// server of assignments and units, the work-server word of the tickets, and
// the core download location. Behind NAT, on a cloud machine's private
// address or behind a front such as a reverse proxy, the address a client
// must be sent to is not the one our socket is bound to, so it is
// configured apart from the listening address (--public-address, and
// --core-url for a download host of its own).
//
// The packets carry the work and collection servers as IPv4 words, so the
// public address is a dotted quad; core_url is text the client resolves,
// so it may name a host.
#ifndef TVX_SERVER_PUBLIC_ADDRESS_H
#define TVX_SERVER_PUBLIC_ADDRESS_H

#include <cstdint>
#include <string>
#include <string_view>

namespace tvxserver {

struct ServerConfig;
struct RequestInfo;

// --public-address ADDR[:PORT]. Not given: the server names the address
// each client reached it at. port 0: the port the client reached us on (a
// front that keeps the ports, or 1:1 NAT).
struct PublicAddress {
  bool given = false;
  uint32_t ip = 0;  // host order
  uint16_t port = 0;
};

// The longest core_url the reply's 127-byte field holds with its NUL.
constexpr size_t kCoreUrlLimit = 126;
// The client puts at most this many characters of core_url's host part
// into the download URL.
constexpr size_t kCoreUrlHostLimit = 100;

// Strict IPv4 dotted quad: four decimal numbers 0..255 without leading
// zeros (which some readers take for octal).
bool ParseDottedQuad(std::string_view text, uint32_t* ip);

// Why a client cannot be sent to this address (wildcard, multicast,
// broadcast), or nullptr when it can.
const char* UnadvertisableReason(uint32_t ip);

// Parses the form ADDR[:PORT] of --public-address; false when it is not
// one. Whether the address can be advertised is CheckAdvertising's call.
bool ParsePublicAddress(std::string_view text, PublicAddress* address);

// The start-time check that the server can name itself: the public
// address is one a client can be sent to, a wildcard listening address
// comes with a public address, and --core-url is a location the client
// can fetch from. False with the reason.
bool CheckAdvertising(const ServerConfig& config, std::string* error);

// What this request's reply names.
uint32_t AdvertisedIp(const ServerConfig& config, const RequestInfo& info);
uint16_t AdvertisedPort(const ServerConfig& config, const RequestInfo& info);
std::string AdvertisedCoreUrl(const ServerConfig& config, const RequestInfo& info);

}  // namespace tvxserver

#endif  // TVX_SERVER_PUBLIC_ADDRESS_H

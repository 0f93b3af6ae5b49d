// Reading the [deployment] section of client.cfg into the assignment
// server addresses.
#include "client/deployment.h"

#include <cstring>

#include "lib/v3.h"
#include "local/log.h"
#include "local/settings.h"

namespace {

struct ServerAddress {
  const char* key;
  const char* built_in_host;
  uint16_t built_in_port;
  char* host;      // kHostBytes
  uint16_t* port;
};

constexpr size_t kHostBytes = sizeof(SettingsValues::primary_host);
static_assert(sizeof(SettingsValues::secondary_host) == kHostBytes);

// "HOST" or "HOST:PORT" with a non-empty host that fits and a port of
// 1..65535 written in decimal digits only; the default port when there is
// none. False leaves host and port untouched.
bool ParseAddress(const char* text, uint16_t default_port, char* host, uint16_t* port) {
  const char* colon = std::strrchr(text, ':');
  const size_t host_length = colon != nullptr ? static_cast<size_t>(colon - text) : std::strlen(text);
  if (host_length == 0 || host_length >= kHostBytes) return false;
  uint16_t value = default_port;
  if (colon != nullptr) {
    const char* digits = colon + 1;
    const size_t count = std::strlen(digits);
    // Five digits at most, so that the value is read without overflow.
    if (count == 0 || count > 5 || std::strspn(digits, "0123456789") != count) return false;
    uint32_t number = 0;
    if (v3TextToInt(&number, sizeof number, nullptr, digits, 10) != 0 || number == 0 || number > 65535) {
      return false;
    }
    value = static_cast<uint16_t>(number);
  }
  std::memcpy(host, text, host_length);
  host[host_length] = '\0';
  *port = value;
  return true;
}

}  // namespace

void LoadDeployment() {
  const ServerAddress servers[] = {
      {"primary", kBuiltInPrimaryHost, kBuiltInPrimaryPort, g_settings.primary_host, &g_settings.primary_port},
      {"secondary", kBuiltInSecondaryHost, kBuiltInSecondaryPort, g_settings.secondary_host,
       &g_settings.secondary_port},
  };
  for (const ServerAddress& server : servers) {
    v3StrCopy(server.host, server.built_in_host, kHostBytes);
    *server.port = server.built_in_port;
    const char* text = v3ConfigGet(&g_config, "deployment", server.key);
    if (text == nullptr) continue;
    if (!ParseAddress(text, server.built_in_port, server.host, server.port) && LogLevel(3)) {
      LogPrintf("- Bad %s assignment server address in client.cfg, using %s:%u\n", server.key,
                server.built_in_host, static_cast<unsigned>(server.built_in_port));
    }
  }
}

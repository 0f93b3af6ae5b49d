// Where this client finds its assignment servers: the built-in deployment
// values, unless client.cfg's [deployment] section names others (a local
// deployment or a test points the client at its own server this way).
#ifndef TVX_CLIENT_DEPLOYMENT_H
#define TVX_CLIENT_DEPLOYMENT_H

#include <cstdint>

inline constexpr char kBuiltInPrimaryHost[] = "localhost";
inline constexpr uint16_t kBuiltInPrimaryPort = 8080;
inline constexpr char kBuiltInSecondaryHost[] = "localhost";
inline constexpr uint16_t kBuiltInSecondaryPort = 80;

// Sets g_settings' primary and secondary host and port from the keys
// `primary` and `secondary` of [deployment] in g_config, each "HOST" or
// "HOST:PORT". An absent key means the built-in value; so does a key that
// is no usable address, which is logged.
void LoadDeployment();

#endif  // TVX_CLIENT_DEPLOYMENT_H

// Where this client finds its assignment servers: the built-in deployment
// values, unless client.cfg's [deployment] section names others (a local
// deployment or a test points the client at its own server this way).
#ifndef TVX_CLIENT_DEPLOYMENT_H
#define TVX_CLIENT_DEPLOYMENT_H

#include <cstdint>

#include "deployment_values.h"

// Set when the build is configured (TVX_PRIMARY_SERVER, TVX_SECONDARY_SERVER).
inline constexpr char kBuiltInPrimaryHost[] = TVX_BUILT_IN_PRIMARY_HOST;
inline constexpr uint16_t kBuiltInPrimaryPort = TVX_BUILT_IN_PRIMARY_PORT;
inline constexpr char kBuiltInSecondaryHost[] = TVX_BUILT_IN_SECONDARY_HOST;
inline constexpr uint16_t kBuiltInSecondaryPort = TVX_BUILT_IN_SECONDARY_PORT;

// Sets g_settings' primary and secondary host and port from the keys
// `primary` and `secondary` of [deployment] in g_config, each "HOST" or
// "HOST:PORT". An absent key means the built-in value; so does a key that
// is no usable address, which is logged.
void LoadDeployment();

#endif  // TVX_CLIENT_DEPLOYMENT_H

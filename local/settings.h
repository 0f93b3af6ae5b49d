// The volunteer's settings: client.cfg held in one process-wide v3Config,
// the run-time values derived from it at start-up, the user ID file
// machinedependent.dat, the default settings and the completed-units
// counter. client.cfg holds the proxy password in recoverable form, so it is
// kept readable and writable by its owner only (0600) after every save.
#ifndef TVX_LOCAL_SETTINGS_H
#define TVX_LOCAL_SETTINGS_H

#include <cstdint>

#include "deployment_values.h"
#include "lib/v3.h"
#include "wire/packet_limits.h"

// Values derived from client.cfg by the settings loader. Written on the main
// thread before any other thread starts, only read afterwards (the
// completed-units count excepted: only the uploading thread touches it).
struct SettingsValues {
  bool ask_before_connect = false;
  bool connect_without_asking = true;
  int32_t core_priority = 0;
  int32_t cpu_usage = 100;
  bool assembly_allowed = true;
  uint32_t checkpoint_minutes = 15;
  bool honour_deadlines = true;
  uint32_t physical_memory_mib = 0;
  uint32_t indicated_memory_mib = 0;
  uint16_t client_type = 0;
  bool batch_networking = false;
  int32_t smp = 0;
  uint32_t proxy_ip = 0;  // 0 = no proxy
  uint16_t proxy_port = 0;
  char proxy_name[64] = {};
  char proxy_password[64] = {};
  uint32_t packet_limit = kPacketLimitSmall;
  uint64_t user_id = 0;
  uint32_t machine_id = 0;  // 1..8
  uint32_t completed_units = 0;
  // Assignment servers: the built-in deployment values unless client.cfg's
  // [deployment] section names others.
  char primary_host[256] = TVX_BUILT_IN_PRIMARY_HOST;
  uint16_t primary_port = TVX_BUILT_IN_PRIMARY_PORT;
  char secondary_host[256] = TVX_BUILT_IN_SECONDARY_HOST;
  uint16_t secondary_port = TVX_BUILT_IN_SECONDARY_PORT;
};
extern SettingsValues g_settings;

// client.cfg, as loaded; its own lock serialises lookups and changes.
extern v3Config g_config;

int WriteDefaultSettings();
int CountUnitDone();
int AccessUserIdFile(uint64_t* value, bool write);
bool IsNumberText(const char* text);
void ScramblePassword(char* text);
void UnscramblePassword(char* text);

// Saves g_config to client.cfg and sets the file's bits to 0600.
int SaveSettings();

#endif  // TVX_LOCAL_SETTINGS_H

// LoadSettings: client.cfg into the run-time values, in a fixed order whose
// log lines the volunteer sees at every start.
#include "client/load_settings.h"

#include <cstdlib>
#include <cstring>

#include "client/deployment.h"
#include "lib/v3.h"
#include "local/log.h"
#include "local/options.h"
#include "local/settings.h"
#include "net/assignment.h"
#include "net/backoff.h"

namespace {

constexpr char kSettingsFile[] = "client.cfg";
constexpr uint64_t kBytesPerMib = 1048576;

constexpr uint32_t kCheckpointMin = 3;
constexpr uint32_t kCheckpointMax = 30;
constexpr uint32_t kCheckpointDefault = 15;
constexpr uint32_t kMachineIdMax = 8;
constexpr uint32_t kDefaultMachineId = 1;

// GetUserID writes the new ID as text into this many bytes.
constexpr size_t kUserIdTextBytes = 100;

const char* Get(const char* section, const char* key) { return v3ConfigGet(&g_config, section, key); }

// "yes" in its first three characters.
bool IsYes(const char* text) { return text != nullptr && std::strncmp(text, "yes", 3) == 0; }

// A first character of Y or y; a missing key is no.
bool StartsWithY(const char* text) { return text != nullptr && (text[0] == 'Y' || text[0] == 'y'); }

// The value of a decimal key, or fallback when it is missing. Text that is no
// number reads as 0, as the number reader leaves it.
uint32_t Decimal(const char* text, uint32_t fallback) {
  if (text == nullptr) return fallback;
  uint32_t value = 0;
  (void)v3TextToInt(&value, sizeof value, nullptr, text, 10);
  return value;
}

// Copies a proxy credential into a 64-byte field; one of 64 characters or
// more does not fit and is not copied.
void CopyCredential(char (&field)[64], const char* text) {
  if (std::strlen(text) < sizeof field) std::memcpy(field, text, std::strlen(text) + 1);
}

void Wipe(char (&field)[64]) {
  volatile char* p = field;
  for (size_t i = 0; i < sizeof field; ++i) p[i] = '\0';
}

void ReadMemory() {
  uint64_t total = 0;
  if (v3MemInfo(&total) == 0) {
    g_settings.physical_memory_mib = static_cast<uint32_t>(total / kBytesPerMib);
    g_settings.indicated_memory_mib = g_settings.physical_memory_mib;
  } else {
    g_settings.indicated_memory_mib = 0;
  }
}

void ReadCoreAndClientType() {
  if (IsYes(Get("settings", "asknet"))) {
    g_settings.ask_before_connect = true;
    g_settings.connect_without_asking = false;
    if (LogLevel(3)) LogPrintf("- Ask before connecting: Yes\n");
  } else {
    g_settings.ask_before_connect = false;
    g_settings.connect_without_asking = true;
    if (LogLevel(3)) LogPrintf("- Ask before connecting: No\n");
  }

  g_settings.core_priority = static_cast<int32_t>(Decimal(Get("core", "priority"), 0));
  g_settings.cpu_usage = static_cast<int32_t>(Decimal(Get("core", "cpuusage"), 100));
  g_settings.assembly_allowed = !StartsWithY(Get("core", "disableassembly"));
  if (const char* checkpoint = Get("core", "checkpoint")) g_settings.checkpoint_minutes = Decimal(checkpoint, 0);
  if (g_settings.checkpoint_minutes < kCheckpointMin || g_settings.checkpoint_minutes > kCheckpointMax) {
    g_settings.checkpoint_minutes = kCheckpointDefault;
  }
  g_settings.honour_deadlines = !StartsWithY(Get("core", "ignoredeadlines"));

  // The dialogue stores up to 12 digits: read as 64 bits, so that a value
  // past 32 bits is compared as the large number it is, not taken as 0.
  const char* memory = Get("clienttype", "memory");
  if (memory != nullptr && IsNumberText(memory) && g_settings.physical_memory_mib != 0) {
    uint64_t wanted = 0;
    (void)v3TextToInt(&wanted, sizeof wanted, nullptr, memory, 10);
    if (wanted < g_settings.physical_memory_mib) {
      g_settings.indicated_memory_mib = static_cast<uint32_t>(wanted);
    }
  }

  if (g_options.type_from_command_line != 0) {
    g_settings.client_type = g_options.client_type_override;
  } else if (const char* type = Get("clienttype", "type")) {
    g_settings.client_type = static_cast<uint16_t>(Decimal(type, 0));
  }
  g_settings.batch_networking =
      g_settings.client_type == kClientTypeNoDeadlines && StartsWithY(Get("clienttype", "nonet"));

  const char* smp = Get("clienttype", "smp");
  if (smp != nullptr && IsNumberText(smp)) g_settings.smp = static_cast<int32_t>(Decimal(smp, 0));
}

// The proxy: its address, port and credentials. False for settings that
// name an active proxy without a host or a port.
bool ReadProxy() {
  g_settings.proxy_ip = 0;
  g_settings.proxy_port = 0;
  const char* active = Get("http", "active");
  if (active == nullptr) {
    v3ConfigSet(&g_config, "http", "active", "no");
    (void)SaveSettings();
  }
  if (!IsYes(Get("http", "active"))) {
    // Credentials of a proxy switched off since an earlier load have no
    // server left to go to.
    Wipe(g_settings.proxy_name);
    Wipe(g_settings.proxy_password);
    return true;
  }

  const char* host = Get("http", "host");
  if (host == nullptr) {
    if (LogLevel(3)) LogPrintf("Bad proxy settings. Use %.30s -config to reconfigure\n", g_options.program_name);
    return false;
  }
  uint32_t address = 0;
  if (v3HostResolve(&address, 1, host) == 1) {
    g_settings.proxy_ip = address;
  } else if (LogLevel(3)) {
    LogPrintf("Failed to resolve hostname for proxy. Will connect directly.\n");
  }
  if (LogLevel(3)) LogPrintf("- Proxy: %s", host);
  const char* port = Get("http", "port");
  if (port == nullptr) {
    if (LogLevel(3)) LogPrintf("+ Bad proxy settings. Please reconfigure\n");
    g_settings.proxy_port = 0;
    return false;
  }
  g_settings.proxy_port = static_cast<uint16_t>(Decimal(port, 0) & 0xFFFFu);
  if (LogLevel(3)) LogPrintf(":%u\n", static_cast<unsigned>(g_settings.proxy_port));

  const char* use_password = Get("http", "usepasswd");
  if (use_password == nullptr) {
    v3ConfigSet(&g_config, "http", "usepasswd", "no");
    (void)SaveSettings();
  }
  if (!IsYes(Get("http", "usepasswd"))) {
    Wipe(g_settings.proxy_name);
    Wipe(g_settings.proxy_password);
    return true;
  }
  const char* name = Get("http", "proxy_name");
  if (name != nullptr && name[0] != '\0') CopyCredential(g_settings.proxy_name, name);
  const char* password = Get("http", "proxy_passwd");
  if (password == nullptr || password[0] == '\0') {
    Wipe(g_settings.proxy_name);
    Wipe(g_settings.proxy_password);
  } else {
    CopyCredential(g_settings.proxy_password, password);
    UnscramblePassword(g_settings.proxy_password);
    if (LogLevel(3)) LogPrintf("- Proxy password enabled\n");
  }
  return true;
}

// The user ID from machinedependent.dat, or a new one from the assignment
// server, which is then stored in the file. False when there is none.
bool ReadUserId() {
  uint64_t stored = 0;
  if (AccessUserIdFile(&stored, false) == 0) {
    g_settings.user_id = stored;
    char text[32];
    v3Snprintf(text, sizeof text, "%Y", g_settings.user_id);
    if (LogLevel(3)) LogPrintf("- User ID: %s\n", text);
    return true;
  }
  if (LogLevel(3)) LogPrintf("- User ID not found locally\n");
  if (LogLevel(3)) LogPrintf("+ Requesting User ID from server\n");
  char text[kUserIdTextBytes] = {};
  if (GetUserID(text) != 0) {
    if (LogLevel(4)) LogPrintf("- Fatal: Could not get new user ID\n");
    return false;
  }
  if (LogLevel(4)) LogPrintf("- Received User ID = %s\n", text);
  uint64_t id = 0;
  (void)v3TextToInt(&id, sizeof id, nullptr, text, 16);
  g_settings.user_id = id;
  // An ID that is not stored is lost at the next start, which then asks for
  // yet another one: the save is retried, with the back-off, until it holds.
  if (AccessUserIdFile(&g_settings.user_id, true) != 0) {
    BackoffWait(kBackoffFirstMs, kBackoffMaximumMs, kBackoffJitterMs);
    do {
      if (LogLevel(3)) LogPrintf("- Warning: Could not save user ID\n");
      BackoffWait(0, 0, 0);
    } while (AccessUserIdFile(&g_settings.user_id, true) != 0);
  }
  return true;
}

void ReadMachineId() {
  const char* text = Get("settings", "machineid");
  uint32_t id = 0;
  if (text == nullptr || v3TextToInt(&id, sizeof id, nullptr, text, 16) != 0 || id == 0 || id > kMachineIdMax) {
    id = kDefaultMachineId;
    v3ConfigSet(&g_config, "settings", "machineid", "1");
    (void)SaveSettings();
  }
  g_settings.machine_id = id;
  if (LogLevel(3)) LogPrintf("- Machine ID: %u\n", g_settings.machine_id);
  if (LogLevel(3)) LogPrintf("\n");
}

}  // namespace

int LoadSettings() {
  ReadMemory();

  v3ConfigFree(&g_config);
  if (v3ConfigLoad(&g_config, kSettingsFile) != 0) return kSettingsUnusable;
  // The volunteer may have written something the file's syntax does not
  // know; it is kept, and every save writes it back, but it is not read.
  if (g_config.stop_line != 0 && LogLevel(3)) {
    LogPrintf("- Warning: client.cfg is not read from line %u on; those lines are kept as they are\n",
              g_config.stop_line);
  }

  ReadCoreAndClientType();
  if (!ReadProxy()) return kSettingsUnusable;

  g_settings.packet_limit = StartsWithY(Get("settings", "bigpackets")) ? kPacketLimitBig : kPacketLimitSmall;

  if (const char* user = Get("settings", "username")) {
    if (LogLevel(3)) LogPrintf("- User name: %s", user);
    if (const char* team = Get("settings", "team")) {
      if (LogLevel(3)) LogPrintf(" (Team %s)\n", team);
    } else if (LogLevel(3)) {
      LogPrintf("\n");
    }
  }

  // The assignment servers must be known before a user ID can be asked for.
  LoadDeployment();
  if (!ReadUserId()) return kSettingsUnusable;
  ReadMachineId();

  std::srand(static_cast<unsigned>(g_settings.user_id & 0xFFFFFFFFu));
  return kSettingsLoaded;
}

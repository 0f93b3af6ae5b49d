// The volunteer's settings: the process-wide client.cfg object and its
// saving at owner-only permissions, the defaults written when there is no
// usable file, the completed-units counter, the user ID file, and the
// scrambling of the stored proxy password.
#include "local/settings.h"

#include <cstdio>
#include <cstring>

#include "local/log.h"

SettingsValues g_settings;
v3Config g_config{};

namespace {

constexpr const char kSettingsFile[] = "client.cfg";
constexpr const char kUserIdFile[] = "machinedependent.dat";

// client.cfg holds the proxy password in recoverable form, and
// machinedependent.dat is what identifies the volunteer to the servers:
// neither is anybody else's business.
constexpr uint32_t kOwnerOnlyBits = 0600;

constexpr size_t kNumberTextMax = 12;

// The stored proxy password: every byte moved by half the byte range, then
// a marker that no moved printable character can be.
constexpr unsigned char kScrambleAddend = 0x80;
constexpr unsigned char kScrambleMarker = 0xFF;

}  // namespace

int SaveSettings() {
  // Narrowed first, so that the new text never lies in a file others may
  // read (the save keeps the bits of the file it replaces), and checked
  // again afterwards.
  (void)v3FileSetMode(kSettingsFile, kOwnerOnlyBits);
  const int result = v3ConfigSave(&g_config, kSettingsFile, kOwnerOnlyBits);
  (void)v3FileSetMode(kSettingsFile, kOwnerOnlyBits);
  return result;
}

int WriteDefaultSettings() {
  v3ConfigFree(&g_config);
  if (v3ConfigLoad(&g_config, kSettingsFile) != 0) v3ConfigFree(&g_config);
  if (v3ConfigGet(&g_config, "settings", "username") == nullptr) {
    v3ConfigSet(&g_config, "settings", "username", "Anonymous");
    v3ConfigSet(&g_config, "settings", "team", "0");
  }
  v3ConfigSet(&g_config, "settings", "asknet", "no");
  v3ConfigSet(&g_config, "http", "active", "no");
  v3ConfigSet(&g_config, "http", "host", "localhost");
  v3ConfigSet(&g_config, "http", "port", "8080");
  return SaveSettings();
}

int CountUnitDone() {
  char count_text[16] = "1";
  const char* stored = g_settings.completed_units == 0 ? v3ConfigGet(&g_config, "settings", "local") : nullptr;
  if (g_settings.completed_units == 0 && stored == nullptr) {
    // The in-memory count stays 0, so the next call reads the key again.
    LogPrintf("+ Starting local stats count at 1\n");
  } else {
    if (g_settings.completed_units == 0) {
      uint32_t value = 0;  // text that is no number counts as 0
      (void)v3TextToInt(&value, sizeof value, nullptr, stored, 10);
      g_settings.completed_units = value;
    }
    ++g_settings.completed_units;
    LogPrintf("+ Number of Units Completed: %u\n\n", g_settings.completed_units);
    std::snprintf(count_text, sizeof count_text, "%u", g_settings.completed_units);
  }
  v3ConfigSet(&g_config, "settings", "local", count_text);
  return SaveSettings();
}

int AccessUserIdFile(uint64_t* value, bool write) {
  if (value == nullptr) return -1;
  if (write) {
    // Replaced whole: an interrupted write must not leave a short file,
    // which would count as missing and cost the volunteer their user ID.
    return v3FileReplace(kUserIdFile, value, sizeof *value, kOwnerOnlyBits) == 0 ? 0 : -1;
  }
  std::FILE* file = std::fopen(kUserIdFile, "rb");
  if (file == nullptr) return -1;
  uint64_t stored = 0;
  const bool whole = std::fread(&stored, sizeof stored, 1, file) == 1;
  std::fclose(file);
  if (!whole) return -1;
  *value = stored;
  return 0;
}

bool IsNumberText(const char* text) {
  if (text == nullptr) return false;
  const size_t length = strnlen(text, kNumberTextMax + 1);
  if (length > kNumberTextMax) return false;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

void ScramblePassword(char* text) {
  if (text == nullptr) return;
  const size_t length = std::strlen(text);
  for (size_t i = 0; i < length; ++i) {
    text[i] = static_cast<char>(static_cast<unsigned char>(text[i]) + kScrambleAddend);
  }
  text[length] = static_cast<char>(kScrambleMarker);
  text[length + 1] = '\0';
}

void UnscramblePassword(char* text) {
  if (text == nullptr) return;
  const size_t length = std::strlen(text);
  // Text without the marker was never scrambled and is used as it stands.
  if (length == 0 || static_cast<unsigned char>(text[length - 1]) != kScrambleMarker) return;
  text[length - 1] = '\0';
  for (size_t i = 0; i + 1 < length; ++i) {
    text[i] = static_cast<char>(static_cast<unsigned char>(text[i]) - kScrambleAddend);
  }
}

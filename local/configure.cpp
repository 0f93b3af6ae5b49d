// The configuration dialogue. Prompts go to the console only; answers are
// read a line at a time, at most 63 characters each, and every accepted
// answer goes straight into the settings object.
#include "local/configure.h"

#include <cstdlib>
#include <cstring>

#include "lib/v3.h"
#include "local/answers.h"
#include "local/options.h"
#include "local/settings.h"
#include "local/status_page.h"

namespace {

constexpr char kSettingsFile[] = "client.cfg";

constexpr uint32_t kCheckpointMin = 3;
constexpr uint32_t kCheckpointMax = 30;
constexpr uint32_t kMachineIdMax = 8;
// The least memory worth indicating on a machine that has more: a smaller
// figure would only keep the servers from sending ordinary units.
constexpr uint32_t kLowMemoryMib = 64;
constexpr char kLowMemoryText[] = "64";
// Stored in core/priority for the two answers.
constexpr char kPriorityIdle[] = "0";
constexpr char kPriorityLow[] = "96";

// The stored password carries one marker byte more than it has characters.
constexpr uint64_t kPasswordSize = kAnswerSize - 1;

// Zeroes a buffer that held a secret; the stores cannot be optimised away.
void Wipe(char* buffer, uint64_t size) {
  volatile char* p = buffer;
  for (uint64_t i = 0; i < size; ++i) p[i] = '\0';
}

// One line from the console into a kAnswerSize buffer. An ended input and a
// console that cannot be read both leave the empty answer.
void ReadAnswer(char* answer) {
  if (v3LineRead(answer, kAnswerSize, kV3EchoOn) == kV3InputEnded) answer[0] = '\0';
}

const char* Get(const char* section, const char* key) { return v3ConfigGet(&g_config, section, key); }

void Set(const char* section, const char* key, const char* value) {
  v3ConfigSet(&g_config, section, key, value);
}

bool StartsWith(const char* text, const char* prefix) {
  return text != nullptr && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// A whole answer of decimal digits (at most twelve) and its value.
bool DecimalValue(const char* text, uint64_t* value) {
  if (text[0] == '\0' || !IsNumberText(text)) return false;
  return v3TextToInt(value, sizeof *value, nullptr, text, 10) == 0;
}

// A stored number read as a decimal value; 0 when missing or unreadable.
uint64_t StoredNumber(const char* section, const char* key) {
  const char* text = Get(section, key);
  uint64_t value = 0;
  if (text == nullptr || v3TextToInt(&value, sizeof value, nullptr, text, 10) != 0) return 0;
  return value;
}

void StoreNumber(const char* section, const char* key, uint64_t value) {
  char text[24];
  v3Snprintf(text, sizeof text, "%v", value);
  Set(section, key, text);
}

// A question with the options "yes" and "no": the prompt shows the key's
// value, or "no" when it is missing; a non-empty answer is stored in its
// canonical form.
void AskYesNo(const char* prompt, const char* section, const char* key) {
  char answer[kAnswerSize];
  do {
    const char* current = Get(section, key);
    v3Printf(prompt, current != nullptr ? current : "no");
    ReadAnswer(answer);
  } while (!CheckAnswer(answer, {"yes", "no"}));
  if (answer[0] != '\0') Set(section, key, answer);
}

// The prompt with the key's current value as its default, or the bare
// prompt when the key is missing.
void Prompt(const char* prompt, const char* bare_prompt, const char* section, const char* key) {
  const char* current = Get(section, key);
  if (current != nullptr) {
    v3Printf(prompt, current);
  } else {
    v3Printf(bare_prompt);
  }
}

// A free-text question whose non-empty answer is stored unchecked.
void AskText(const char* prompt, const char* bare_prompt, const char* section, const char* key) {
  char answer[kAnswerSize];
  Prompt(prompt, bare_prompt, section, key);
  ReadAnswer(answer);
  if (answer[0] != '\0') Set(section, key, answer);
}

// Only printable passwords are taken: the scrambled form of one never holds
// a zero byte, a CR or a LF, which would cut or break the line it is stored
// on. An empty answer keeps a stored password like every other question
// keeps its value, so a dialogue on a closed console cannot wipe it.
void AskProxyPassword() {
  char password[kAnswerSize];
  for (;;) {
    v3Printf("Proxy Password? ");
    if (v3LineRead(password, kPasswordSize, kV3EchoOff) == kV3InputEnded) password[0] = '\0';
    if (IsPrintableText(password)) break;
    v3Printf("\nInvalid password entered. Please enter one containing only letters,\nnumbers, and standard punctuation.\n");
  }
  const char* stored = Get("http", "proxy_passwd");
  if (password[0] != '\0' || stored == nullptr || stored[0] == '\0') {
    ScramblePassword(password);
    Set("http", "proxy_passwd", password);
  }
  Wipe(password, sizeof password);
}

void AskProxy() {
  AskText("Proxy Name [%.63s]? ", "Proxy Name? ", "http", "host");
  AskText("Proxy Port [%.63s]? ", "Proxy Port? ", "http", "port");

  char answer[kAnswerSize];
  do {
    Prompt("Use username & password with proxy [%.63s]? ", "Use username & password with proxy (yes/no)? ", "http",
           "usepasswd");
    ReadAnswer(answer);
  } while (!CheckAnswer(answer, {"yes", "no"}));
  if (answer[0] != '\0') Set("http", "usepasswd", answer);
  if (!StartsWith(Get("http", "usepasswd"), "y")) return;

  const bool had_name = Get("http", "proxy_name") != nullptr;
  AskText("Proxy Username [%.63s]? ", "Proxy Username? ", "http", "proxy_name");
  // A name typed now or kept from before needs its password; with neither
  // there is nobody to authenticate.
  if (had_name || Get("http", "proxy_name") != nullptr) {
    AskProxyPassword();
  } else {
    Set("http", "proxy_passwd", "");
  }
}

void AskCorePriority() {
  char answer[kAnswerSize];
  do {
    v3Printf("Core Priority (idle/low) [%.63s]? ", StoredNumber("core", "priority") != 0 ? "low" : "idle");
    ReadAnswer(answer);
  } while (!CheckAnswer(answer, {"idle", "low"}));
  if (answer[0] != '\0') Set("core", "priority", std::strcmp(answer, "low") == 0 ? kPriorityLow : kPriorityIdle);
}

void AskCheckpoint() {
  char answer[kAnswerSize];
  for (;;) {
    const char* current = Get("core", "checkpoint");
    v3Printf("Interval, in minutes, between checkpoints (%u-%u) [%.63s]? ", kCheckpointMin, kCheckpointMax,
             current != nullptr ? current : "15");
    ReadAnswer(answer);
    if (answer[0] == '\0') return;
    uint64_t minutes = 0;
    if (DecimalValue(answer, &minutes) && minutes >= kCheckpointMin && minutes <= kCheckpointMax) break;
    v3Printf("Invalid value entered. Please enter an integer between 3 and 30 or just press enter.\n");
  }
  Set("core", "checkpoint", answer);
}

void AskMemory() {
  char answer[kAnswerSize];
  uint64_t mib = 0;
  for (;;) {
    if (g_settings.physical_memory_mib != 0) {
      v3Printf("Memory, in MB, to indicate (%u available) [%u]? ", g_settings.physical_memory_mib,
               g_settings.indicated_memory_mib);
    } else {
      v3Printf("Memory, in MB, to indicate? ");
    }
    ReadAnswer(answer);
    if (answer[0] == '\0') return;
    if (DecimalValue(answer, &mib)) break;
    v3Printf("Invalid value entered. Please enter an integer.\n");
  }
  if (mib < kLowMemoryMib && g_settings.physical_memory_mib > kLowMemoryMib) {
    v3StrCopy(answer, kLowMemoryText, sizeof answer);
    v3Printf("Is low... units commonly take %.63s.\n", answer);
  }
  Set("clienttype", "memory", answer);
}

// The deadline question and the one that follows it, which depends on the
// client type the first one leaves.
void AskClientType() {
  // Kept as 16 bits, as the settings loader reads it.
  uint64_t type = static_cast<uint16_t>(StoredNumber("clienttype", "type"));
  char answer[kAnswerSize];
  do {
    v3Printf("Request work units without deadlines (no/yes) [%.63s]? ",
             type == kClientTypeNoDeadlines ? "yes" : "no");
    ReadAnswer(answer);
  } while (!CheckAnswer(answer, {"no", "yes"}));
  if (answer[0] != '\0') {
    if (std::strcmp(answer, "yes") == 0) {
      type = kClientTypeNoDeadlines;
    } else if (type == kClientTypeNoDeadlines) {
      type = kClientTypeOrdinary;
    }
    StoreNumber("clienttype", "type", type);
  }

  if (type == kClientTypeNoDeadlines) {
    AskYesNo("Minimize networking -- get and submit work in batches (no/yes) [%.5s]? ", "clienttype", "nonet");
    return;
  }
  do {
    v3Printf("Set -advmethods flag always, requesting new advanced\n  scientific cores and/or work units if available (no/yes) [%.63s]? ",
             type == kClientTypeAdvMethods ? "yes" : "no");
    ReadAnswer(answer);
  } while (!CheckAnswer(answer, {"no", "yes"}));
  if (std::strcmp(answer, "yes") == 0) {
    StoreNumber("clienttype", "type", kClientTypeAdvMethods);
  } else if (std::strcmp(answer, "no") == 0 && type == kClientTypeAdvMethods) {
    StoreNumber("clienttype", "type", kClientTypeOrdinary);
  }
}

void AskMachineId() {
  char answer[kAnswerSize];
  for (;;) {
    const char* current = Get("settings", "machineid");
    if (current != nullptr) {
      v3Printf("Machine ID (1-%u) [%.63s]? ", kMachineIdMax, current);
    } else {
      v3Printf("Machine ID (1-%u) [1]? ", kMachineIdMax);
    }
    ReadAnswer(answer);
    if (answer[0] == '\0') return;
    uint64_t id = 0;
    if (DecimalValue(answer, &id) && id >= 1 && id <= kMachineIdMax) break;
  }
  Set("settings", "machineid", answer);
}

}  // namespace

int AskUserAndTeam() {
  char answer[kAnswerSize];
  for (;;) {
    Prompt("User name [%.63s]? ", "User Name? ", "settings", "username");
    ReadAnswer(answer);
    if (answer[0] == '\0') break;
    if (!IsPrintableText(answer)) {
      v3Printf("\nInvalid user name entered. Please enter one containing only letters,\nnumbers, and standard punctuation.\n");
      continue;
    }
    if (SpacesToUnderscores(answer)) v3Printf("Spaces have been converted to underscores (%.63s).\n", answer);
    Set("settings", "username", answer);
    break;
  }

  for (;;) {
    Prompt("Team Number [%.63s]? ", "Team Number? ", "settings", "team");
    ReadAnswer(answer);
    if (answer[0] == '\0') break;
    if (IsNumberText(answer)) {
      Set("settings", "team", answer);
      break;
    }
    v3Printf("Invalid team number entered. Please enter only a number or just press enter.\n");
  }
  return SaveSettings();
}

int AskNetworking() {
  AskYesNo("Ask before fetching/sending work (no/yes) [%.5s]? ", "settings", "asknet");
  AskYesNo("Use proxy (yes/no) [%.63s]? ", "http", "active");
  if (StartsWith(Get("http", "active"), "yes")) AskProxy();
  AskYesNo("Allow receipt of work assignments and return of work results greater than\n 5MB in size (such work units may have large memory demands) (no/yes) [%.5s]? ",
           "settings", "bigpackets");
  return SaveSettings();
}

int AskAdvanced() {
  char answer[kAnswerSize];
  do {
    v3Printf("Change advanced options (yes/no) [no]? ");
    ReadAnswer(answer);
  } while (!CheckAnswer(answer, {"yes", "no"}));
  if (std::strcmp(answer, "yes") != 0) return 0;

  AskCorePriority();
  AskYesNo("Disable highly optimized assembly code (no/yes) [%.5s]? ", "core", "disableassembly");
  AskCheckpoint();
  AskMemory();
  AskClientType();
  AskYesNo("Ignore any deadline information (mainly useful if\n system clock frequently has errors) (no/yes) [%.5s]? ",
           "core", "ignoredeadlines");
  AskMachineId();
  return SaveSettings();
}

int RunConfiguration() {
  // A file that cannot be read leaves what the object holds, such as the
  // defaults written just before.
  (void)v3ConfigLoad(&g_config, kSettingsFile);
  AskUserAndTeam();
  AskNetworking();
  AskAdvanced();
  std::srand(static_cast<unsigned>(g_settings.user_id & 0xFFFFFFFFu));
  (void)v3ConfigLoad(&g_config, kSettingsFile);
  WriteStatusPage();
  return 0;
}

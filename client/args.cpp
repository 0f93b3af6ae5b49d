// The command line: one table of options walked by ParseArgs, the usage
// screen, and the program name taken from argv[0].
#include "client/args.h"

#include <cstdint>
#include <cstdio>
#include <iterator>

#include "client/license.h"
#include "lib/v3.h"
#include "local/options.h"
#include "local/queue.h"

namespace {

// Option names are compared over this many characters; every name is
// shorter, so in effect a word must equal the name.
constexpr uint64_t kOptionCompareLength = 16;

// A -send index that is not a number becomes one that no slot has, so that
// the send refuses it instead of sending slot 0.
constexpr uint32_t kUnreadableIndex = 0xFFFFFFFFu;

// Reads a decimal option argument. False when the word does not begin with
// an unsigned number that fits in 32 bits.
bool ReadNumber(const char* word, uint32_t* value) {
  *value = 0;
  return v3TextToInt(value, sizeof *value, nullptr, word, 10) == 0;
}

// Each effect returns kArgsAccepted, or kArgsRefused after printing why.
using Effect = int (*)(ClientState& state, const char* argument);

int Help(ClientState&, const char*) { return kArgsRefused; }

int Configure(ClientState& state, const char*) {
  v3Printf("Tarvex User Configuration\n\n");
  state.RunMode = ClientMode::kConfigure;
  return kArgsAccepted;
}

int ConfigureOnly(ClientState& state, const char* argument) {
  g_options.configure_only = 1;
  return Configure(state, argument);
}

int Local(ClientState&, const char*) {
  // The work files always live under "work/" in the working directory; the
  // option survives for the scripts that still pass it.
  v3Printf("Using local directory for work files\n");
  return kArgsAccepted;
}

int Delete(ClientState& state, const char* argument) {
  uint32_t slot = 0;
  // A word that is not a number must not fall back to slot 0: that would
  // delete a unit nobody named.
  if (!ReadNumber(argument, &slot) || slot >= kQueueSlots) {
    v3Printf("Error: Argument to -delete out of range. Must be <%u", kQueueSlots);
    return kArgsRefused;
  }
  state.RunMode = ClientMode::kDelete;
  state.argument = slot;
  return kArgsAccepted;
}

int Verbosity(ClientState&, const char* argument) {
  uint32_t level = 0;
  if (!ReadNumber(argument, &level) || level < kVerbosityMin || level > kVerbosityMax) {
    v3Printf("Error: Verbosity must be between 1 (min) and 9 (max)");
    return kArgsRefused;
  }
  g_options.verbosity = level;
  return kArgsAccepted;
}

int QueueInfo(ClientState& state, const char*) {
  state.RunMode = ClientMode::kQueueInfo;
  return kArgsAccepted;
}

int Send(ClientState& state, const char* argument) {
  state.RunMode = ClientMode::kSend;
  if (v3StrCompare(argument, "all", kOptionCompareLength) == 0) {
    state.argument = kSendAll;
    return kArgsAccepted;
  }
  state.argument = kSendOne;
  uint32_t slot = 0;
  // The range is checked when the result is sent.
  state.send_index = ReadNumber(argument, &slot) ? slot : kUnreadableIndex;
  return kArgsAccepted;
}

int License(ClientState&, const char*) {
  PrintLicenseAgreement();
  v3ProcessExit(0);
}

// Options that only raise a flag of g_options.
template <auto Member>
int SetFlag(ClientState&, const char*) {
  g_options.*Member = 1;
  return kArgsAccepted;
}

// -advmethods, -betateam and -internal: a client type that the settings
// then keep instead of the one in client.cfg.
template <uint16_t Type>
int SetClientType(ClientState&, const char*) {
  g_options.client_type_override = Type;
  g_options.type_from_command_line = 1;
  return kArgsAccepted;
}

struct Option {
  const char* name;
  bool takes_argument;
  Effect effect;
  // Printed when an option that takes an argument is the last word.
  const char* missing_argument;
};

constexpr Option kOptions[] = {
    {"-help", false, Help, nullptr},
    {"-config", false, Configure, nullptr},
    {"-configonly", false, ConfigureOnly, nullptr},
    {"-local", false, Local, nullptr},
    {"-delete", true, Delete, "Error: -delete must be followed by an argument\n"},
    {"-verbosity", true, Verbosity, "Error: -verbosity must be followed by an argument\n"},
    {"-queueinfo", false, QueueInfo, nullptr},
    {"-oneunit", false, SetFlag<&ClientOptions::one_unit>, nullptr},
    {"-send", true, Send, "Error: -send must be followed by an argument\n"},
    {"-pause", false, SetFlag<&ClientOptions::pause>, nullptr},
    {"-art", false, SetFlag<&ClientOptions::art>, nullptr},
    {"-forceasm", false, SetFlag<&ClientOptions::force_asm>, nullptr},
    {"-advmethods", false, SetClientType<kClientTypeAdvMethods>, nullptr},
    {"-betateam", false, SetClientType<kClientTypeBetaTeam>, nullptr},
    {"-internal", false, SetClientType<kClientTypeInternal>, nullptr},
    {"-license", false, License, nullptr},
    {"-freeBSD", false, SetFlag<&ClientOptions::brandelf>, nullptr},
    {"-openBSD", false, SetFlag<&ClientOptions::elf2olf>, nullptr},
};

const Option* FindOption(const char* word) {
  for (const Option& option : kOptions) {
    if (v3StrCompare(word, option.name, kOptionCompareLength) == 0) return &option;
  }
  return nullptr;
}

}  // namespace

const char* ProgramNameOf(const char* argv0) {
  if (argv0 == nullptr) return kDefaultProgramName;
  const char* name = argv0;
  for (const char* p = argv0; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return name;
}

const char* OptionNameAt(size_t index) {
  return index < std::size(kOptions) ? kOptions[index].name : nullptr;
}

int ParseArgs(int argc, char** argv, ClientState* state) {
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    const Option* option = FindOption(argv[i]);
    if (option == nullptr) {
      std::printf("Bad argument: %s\n", argv[i]);
      std::fflush(stdout);
      return kArgsRefused;
    }
    const char* argument = nullptr;
    if (option->takes_argument) {
      if (i + 1 >= argc || argv[i + 1] == nullptr) {
        v3Printf(option->missing_argument);
        return kArgsRefused;
      }
      argument = argv[++i];
    }
    if (option->effect(*state, argument) != kArgsAccepted) return kArgsRefused;
  }
  return kArgsAccepted;
}

void PrintUsage() {
  v3Printf("Tarvex Version ");
  v3Printf("%.15s", kClientVersion);
  v3Printf("\nUsage:   %.30s [-option1] [-option2] ...\n\n", g_options.program_name);
  v3Printf(
      "Options:\n"
      "  -config      Configure user information\n"
      "  -configonly  Configure user information, then exit\n"
      "  -help        Dispaly this usage screen\n"
      "  -queueinfo   Get information on queued work units\n"
      "  -delete x    Delete item #x from work queue\n"
      "  -send x      Send result #x to server then exit. Use x=all to send all results\n"
      "  -verbosity x Sets the output level, from 1 to 9 (max). The default is 3\n"
      "  -pause       Pause after finishing & trying to send current unit\n"
      "  -oneunit     Exit after completing one unit\n"
      "  -forceasm    Force core assembly optimizations to be used if available\n"
      "  -advmethods  Use new advanced scientific cores and/or work units if available\n");
  v3Printf("  -freeBSD     Make brandelf system call on downloaded cores.\n");
  v3Printf("  -openBSD     Make elf2olf system call on downloaded cores.\n");
  v3Printf("\n");
}

// The process-wide option values: what the command line set, the build's
// edition, the message level and the benchmark result. Every client-side
// layer reads them (the log callers test `verbosity`, the server packets
// carry `edition`, the client type override and the benchmark result, the
// core download honours the fix-up flags), so the record lives here in the
// lowest of those layers.
//
// Threads: the main thread writes every field while it parses the command
// line and runs the start-up sequence, before any other thread exists;
// afterwards the fields are only read, from any thread. The one exception is
// `pause`, which the work cycle thread later clears while other threads may
// read it, hence the atomic.
#ifndef TVX_LOCAL_OPTIONS_H
#define TVX_LOCAL_OPTIONS_H

#include <atomic>
#include <cstdint>

// The client's version text, as shown in the usage screen and the banner:
// the project's one version, which the build defines.
#ifndef TVX_VERSION
#error "TVX_VERSION is defined by the build"
#endif
inline constexpr char kClientVersion[] = TVX_VERSION;
// The usage screen prints at most 15 characters of it.
static_assert(sizeof kClientVersion <= 16);

// The edition of this build: the Linux console edition.
inline constexpr uint32_t kEditionLinuxConsole = 6;

inline constexpr char kDefaultProgramName[] = "tvx5";
inline constexpr uint32_t kDefaultVerbosity = 3;
inline constexpr uint32_t kVerbosityMin = 1;
inline constexpr uint32_t kVerbosityMax = 9;

// Client types, as stored in client.cfg and sent to the servers.
enum : uint16_t {
  kClientTypeOrdinary = 0,
  kClientTypeNoDeadlines = 2,
  kClientTypeAdvMethods = 3,
  kClientTypeBetaTeam = 4,
  kClientTypeInternal = 5,
};

struct ClientOptions {
  // The last path component of argv[0]; points into argv or at the default.
  const char* program_name = kDefaultProgramName;
  // argc and argv as main received them, for the start-up log lines.
  int argc = 0;
  char** argv = nullptr;

  uint32_t edition = kEditionLinuxConsole;
  uint32_t verbosity = kDefaultVerbosity;

  uint16_t configure_only = 0;  // -configonly
  uint16_t one_unit = 0;        // -oneunit
  // -pause; the work cycle clears it once it has paused.
  std::atomic<uint32_t> pause{0};
  uint32_t art = 0;        // -art, passed on to the core
  uint32_t force_asm = 0;  // -forceasm, passed on to the core

  // -advmethods, -betateam, -internal. When type_from_command_line is set
  // the settings keep this type instead of the one in client.cfg.
  uint16_t client_type_override = 0;
  uint16_t type_from_command_line = 0;

  uint32_t brandelf = 0;  // -freeBSD: brandelf fix-up of downloaded cores
  uint32_t elf2olf = 0;   // -openBSD: elf2olf fix-up of downloaded cores

  // Measured once at start-up, then sent to the servers.
  uint64_t benchmark_result = 0;

  // Back to the values the program starts with (for tests).
  void Reset();
};

// The one instance.
extern constinit ClientOptions g_options;

#endif  // TVX_LOCAL_OPTIONS_H

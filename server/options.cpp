// Parsing of the server's command line (see options.h): one table row per
// option, each with the routine that stores its value.
#include "server/options.h"

#include <array>
#include <charconv>
#include <limits>
#include <string_view>

namespace tvxserver {

const char kUsage[] =
    "usage: tvx-server --state DIR [options]\n"
    "  --state DIR          state directory (user IDs, units, results); created when missing\n"
    "  --core PATH          reference core executable to serve as a signed bundle\n"
    "  --key PEM            private key the bundle is signed with\n"
    "  --key-record PUB     the project's public key record: the key --key signs with\n"
    "                       (default: PEM with .pem replaced by .pub), and the key every\n"
    "                       bundle is checked against at start (required with bundles)\n"
    "  --bundle FILE        serve a bundle made with tvx-bundle, named Core_%x.tvx, or\n"
    "                       HEX=FILE to give its core number (repeatable)\n"
    "  --bundles DIR        serve every Core_*.tvx bundle in DIR (repeatable)\n"
    "  --core-number HEX    core number of the units and the bundle (default 78)\n"
    "  --listen ADDR        address to listen on (default 127.0.0.1)\n"
    "  --primary PORT       primary assignment-server port (default 8080; 0: any free port)\n"
    "  --secondary PORT     secondary assignment-server port (default 80; 0: any free port)\n"
    "  --ports-file FILE    write the two ports taken into FILE\n"
    "  --log FILE           append the request log to FILE instead of standard output\n"
    "  --fault RULE         a fault rule \"KIND[@PORT] OCCURRENCE FAULT [ARG]\" (repeatable)\n"
    "  --faults FILE        fault rules, one per line (repeatable)\n"
    "  --deadline SECONDS   deadline of each unit (default 259200; below 1: none)\n"
    "  --clock-offset SECONDS  added to the server's clock\n"
    "  --unit-steps N       steps of each generated unit (default 1000)\n"
    "  --news TEXT          news line sent with assignments (at most 127 characters)\n"
    "  --max-body BYTES     largest request body taken (default 8388608)\n"
    "  --threads N          I/O threads (default 8)\n"
    "  --help, -h           show this text and exit\n"
    "  --version            show the program's version and exit\n";

namespace {

template <typename T>
bool ParseInt(std::string_view text, T* value, int base = 10) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, base);
  return ec == std::errc() && ptr == text.data() + text.size();
}

using Setter = bool (*)(ServerConfig*, std::string_view);

struct OptionRow {
  std::string_view name;
  Setter set;
};

bool SetPort(uint16_t* port, std::string_view v) { return ParseInt(v, port); }

const std::array<OptionRow, 20> kOptions{{
    {"--state", [](ServerConfig* c, std::string_view v) { c->state_dir = v; return !v.empty(); }},
    {"--core", [](ServerConfig* c, std::string_view v) { c->core_path = v; return !v.empty(); }},
    {"--key", [](ServerConfig* c, std::string_view v) { c->key_path = v; return !v.empty(); }},
    {"--key-record",
     [](ServerConfig* c, std::string_view v) { c->key_record_path = v; return !v.empty(); }},
    {"--bundle",
     [](ServerConfig* c, std::string_view v) { c->bundles.emplace_back(v); return !v.empty(); }},
    {"--bundles",
     [](ServerConfig* c, std::string_view v) { c->bundle_dirs.emplace_back(v); return !v.empty(); }},
    {"--core-number",
     [](ServerConfig* c, std::string_view v) { return ParseInt(v, &c->core_number, 16); }},
    {"--listen", [](ServerConfig* c, std::string_view v) { c->listen_address = v; return true; }},
    {"--primary", [](ServerConfig* c, std::string_view v) { return SetPort(&c->primary_port, v); }},
    {"--secondary",
     [](ServerConfig* c, std::string_view v) { return SetPort(&c->secondary_port, v); }},
    {"--ports-file", [](ServerConfig* c, std::string_view v) { c->ports_file = v; return true; }},
    {"--log", [](ServerConfig* c, std::string_view v) { c->log_path = v; return true; }},
    {"--fault",
     [](ServerConfig* c, std::string_view v) { c->fault_rules.emplace_back(v); return true; }},
    {"--faults",
     [](ServerConfig* c, std::string_view v) { c->fault_files.emplace_back(v); return true; }},
    {"--deadline",
     [](ServerConfig* c, std::string_view v) { return ParseInt(v, &c->deadline_seconds); }},
    {"--clock-offset",
     [](ServerConfig* c, std::string_view v) { return ParseInt(v, &c->clock_offset); }},
    {"--unit-steps",
     [](ServerConfig* c, std::string_view v) {
       return ParseInt(v, &c->unit_steps) && c->unit_steps >= 1 && c->unit_steps <= 100000000;
     }},
    {"--news",
     [](ServerConfig* c, std::string_view v) {
       c->news = v;
       return v.size() < 128;  // the news field holds 127 characters and its NUL
     }},
    {"--max-body",
     [](ServerConfig* c, std::string_view v) {
       return ParseInt(v, &c->max_body) && c->max_body >= 1024;
     }},
    {"--threads",
     [](ServerConfig* c, std::string_view v) {
       return ParseInt(v, &c->threads) && c->threads >= 1 && c->threads <= 256;
     }},
}};

}  // namespace

ParseOutcome ParseOptions(int argc, char** argv, ServerConfig* config, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (name == "--help" || name == "-h") return ParseOutcome::kHelp;
    if (name == "--version") return ParseOutcome::kVersion;
    const OptionRow* row = nullptr;
    for (const OptionRow& candidate : kOptions) {
      if (candidate.name == name) row = &candidate;
    }
    if (row == nullptr) {
      *error = "unknown option " + std::string(name);
      return ParseOutcome::kError;
    }
    if (i + 1 >= argc) {
      *error = "option " + std::string(name) + " needs a value";
      return ParseOutcome::kError;
    }
    std::string_view value = argv[++i];
    if (!row->set(config, value)) {
      *error = "bad value for " + std::string(name) + ": " + std::string(value);
      return ParseOutcome::kError;
    }
  }
  if (config->state_dir.empty()) {
    *error = "--state is required";
    return ParseOutcome::kError;
  }
  if (config->core_path.empty() != config->key_path.empty()) {
    *error = "--core and --key go together";
    return ParseOutcome::kError;
  }
  // Bundles are checked against the record the operator names, never one
  // guessed from a key's file name.
  const bool offline = !config->bundles.empty() || !config->bundle_dirs.empty();
  if (!config->key_path.empty() && config->key_record_path.empty() && !offline) {
    const std::string& key = config->key_path;
    const bool pem = key.size() > 4 && key.compare(key.size() - 4, 4, ".pem") == 0;
    config->key_record_path = (pem ? key.substr(0, key.size() - 4) : key) + ".pub";
  }
  return ParseOutcome::kRun;
}

}  // namespace tvxserver

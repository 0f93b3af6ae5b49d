// Parsing of the server's command line and configuration file (see
// options.h): one table row per option, each with the routine that stores
// its value. The file's keys are the same rows' names without "--".
#include "server/options.h"

#include <boost/asio/ip/address_v4.hpp>
#include <charconv>
#include <limits>
#include <map>
#include <string_view>
#include <vector>

#include "server/config_file.h"
#include "server/db_url.h"
#include "server/forwarded_for.h"
#include "server/roles.h"
#include "server/work_servers.h"

namespace tvxserver {

const char kUsage[] =
    "usage: tvx-server --state DIR [options]\n"
    "       tvx-server --db URL [options]\n"
    "  --state DIR          state directory (user IDs, units, results); created when missing\n"
    "  --db URL             keep the state in a PostgreSQL database shared by several server\n"
    "                       processes, postgresql://USER[:PASSWORD]@HOST[:PORT]/NAME; with it\n"
    "                       --state only names an older server's files to import once\n"
    "  --config FILE        read options from FILE, \"key = value\" lines whose keys are the\n"
    "                       option names without --; the command line overrides it\n"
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
    "  --public-address ADDR[:PORT]  the IPv4 address (and port for results and cores)\n"
    "                       replies send clients to (default: where the client reached us)\n"
    "  --core-url HOST[:PORT]/PATH  where replies send clients for cores\n"
    "                       (default: ADDR:PORT/cores of this server)\n"
    "  --role LIST          roles this process serves, comma-separated: assignment, work,\n"
    "                       collection, core, web, all (default all)\n"
    "  --project-description FILE  the project's description on stats.html (plain text,\n"
    "                       paragraphs split by empty lines; default: a short paragraph)\n"
    "  --download-dir DIR   client packages download.html lists and /download/ serves:\n"
    "                       the files in DIR named like Debian packages (NAME_VERSION_ARCH.deb)\n"
    "  --work-server IP[,weight=N][,health=ADDR:PORT]  a work server assignments send\n"
    "                       clients to, weight 1..1000 (default 1), its /health asked at\n"
    "                       ADDR:PORT (default IP on our primary port) (repeatable;\n"
    "                       default: this process)\n"
    "  --collection-server IP  the collection server units name (default: this server)\n"
    "  --health-interval SECONDS  time between health checks of the work servers\n"
    "                       (1..3600, default 5)\n"
    "  --primary PORT       primary assignment-server port (default 8080; 0: any free port)\n"
    "  --secondary PORT     secondary assignment-server port (default 80; 0: any free port)\n"
    "  --ports-file FILE    write the ports taken (primary, secondary, admin) into FILE\n"
    "  --admin-address ADDR address of the admin listener (default 127.0.0.1; loopback\n"
    "                       only, unless --admin-public is given)\n"
    "  --admin-port PORT    admin listener port for /status, /metrics and /health\n"
    "                       (default 8081; 0: any free port; off: no admin listener)\n"
    "  --admin-public       allow an admin address that is not a loopback address\n"
    "  --log FILE           append the request log to FILE instead of standard output\n"
    "  --fault RULE         a fault rule \"KIND[@PORT] OCCURRENCE FAULT [ARG]\" (repeatable)\n"
    "  --faults FILE        fault rules, one per line (repeatable)\n"
    "  --deadline SECONDS   deadline of each unit (default 259200; below 1: none)\n"
    "  --clock-offset SECONDS  added to the server's clock\n"
    "  --unit-steps N       steps of each generated unit (default 1000)\n"
    "  --quorum N           agreeing results from different users that make a workunit\n"
    "                       valid, 1 to 10 (default 2)\n"
    "  --max-instances N    instances one workunit may get in all before it is given up\n"
    "                       (default quorum + 3; at least the quorum)\n"
    "  --news TEXT          news line sent with assignments (at most 127 characters)\n"
    "  --max-body BYTES     largest request body taken, 413 beyond (default 728, the\n"
    "                       largest result upload; no less is taken)\n"
    "  --connection-deadline SECONDS  time from accept to close of a connection (default 60)\n"
    "  --max-connections N  open connections in all, 0: no cap (default 1000)\n"
    "  --max-per-address N  open connections from one address, 0: no cap (default 64)\n"
    "  --memory-budget BYTES  request bodies and replies held at once (default 268435456)\n"
    "  --user-id-rate N     user-ID requests a minute from one address, 0: no limit (default 30)\n"
    "  --user-id-burst N    user-ID requests one address may send at once (default 60)\n"
    "  --work-rate N        work requests a minute from one address, 0: no limit (default 600)\n"
    "  --work-burst N       work requests one address may send at once (default 300)\n"
    "  --trusted-front ADDR a reverse proxy in front of this server: requests from ADDR\n"
    "                       count, for the rate limits and the log, as from the client\n"
    "                       its X-Forwarded-For names last (repeatable)\n"
    "  --threads N          I/O threads (default 8)\n"
    "  --help, -h           show this text and exit\n"
    "  --version            show the program's version and exit\n";

// The usage text states the default body limit in figures.
static_assert(kLargestRequestBody == 728, "the --max-body line of the usage text names the default");

namespace {

// Accepts the text only when from_chars consumes all of it: "12x" stops at the x and is refused,
// although *value is already 12 by then. A leading space, a plus sign or a 0x prefix is refused
// too. A number too large for T fails and leaves *value as it was.
template <typename T>
bool ParseInt(std::string_view text, T* value, int base = 10) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, base);
  return ec == std::errc() && ptr == text.data() + text.size();
}

using Setter = bool (*)(ServerConfig*, std::string_view);

struct OptionRow {
  std::string_view name;    // "--name"; its configuration key is "name"
  Setter set;
  bool repeatable = false;  // each occurrence adds a value
  bool flag = false;        // takes no value on the command line; "yes" or "no" in the file
  const char* form = nullptr;  // what a good value looks like, told with a bad one
};

// name: the option as it was given, "--name" or the file's "name".
std::string BadValue(const OptionRow& row, std::string_view name, std::string_view value) {
  std::string text = "bad value for " + std::string(name) + ": " + std::string(value);
  if (row.form != nullptr) text += std::string(" (expected ") + row.form + ")";
  return text;
}

// The range check comes from the type: with T deduced as uint16_t, 65535 and 0 pass while 65536
// and -1 are refused.
bool SetPort(uint16_t* port, std::string_view v) { return ParseInt(v, port); }

bool SetYesNo(bool* value, std::string_view v) {
  if (v == "yes" || v == "true" || v == "1") {
    *value = true;
  } else if (v == "no" || v == "false" || v == "0") {
    *value = false;
  } else {
    return false;
  }
  return true;
}

// The value a flag stands for on the command line.
constexpr std::string_view kFlagGiven = "yes";

const OptionRow kOptions[] = {
    {"--state", [](ServerConfig* c, std::string_view v) { c->state_dir = v; return !v.empty(); }},
    // Its scheme is checked once all options are in: a refusal here would
    // echo the value, password and all.
    {"--db", [](ServerConfig* c, std::string_view v) { c->db_url = v; return !v.empty(); }},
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
    {"--public-address",
     [](ServerConfig* c, std::string_view v) { return ParsePublicAddress(v, &c->public_address); }},
    {"--core-url", [](ServerConfig* c, std::string_view v) { c->core_url = v; return !v.empty(); }},
    {"--primary", [](ServerConfig* c, std::string_view v) { return SetPort(&c->primary_port, v); }},
    {"--secondary",
     [](ServerConfig* c, std::string_view v) { return SetPort(&c->secondary_port, v); }},
    {"--ports-file", [](ServerConfig* c, std::string_view v) { c->ports_file = v; return true; }},
    {"--log", [](ServerConfig* c, std::string_view v) { c->log_path = v; return true; }},
    {"--fault",
     [](ServerConfig* c, std::string_view v) { c->fault_rules.emplace_back(v); return true; },
     true},
    {"--faults",
     [](ServerConfig* c, std::string_view v) { c->fault_files.emplace_back(v); return true; },
     true},
    {"--deadline",
     [](ServerConfig* c, std::string_view v) { return ParseInt(v, &c->deadline_seconds); }},
    {"--clock-offset",
     [](ServerConfig* c, std::string_view v) { return ParseInt(v, &c->clock_offset); }},
    {"--unit-steps",
     [](ServerConfig* c, std::string_view v) {
       return ParseInt(v, &c->unit_steps) && c->unit_steps >= 1 && c->unit_steps <= 100000000;
     }},
    {"--quorum",
     [](ServerConfig* c, std::string_view v) {
       return ParseInt(v, &c->quorum) && c->quorum >= 1 && c->quorum <= 10;
     }},
    {"--max-instances",
     [](ServerConfig* c, std::string_view v) {
       return ParseInt(v, &c->max_instances) && c->max_instances >= 1 && c->max_instances <= 1000;
     }},
    {"--news",
     [](ServerConfig* c, std::string_view v) {
       c->news = v;
       return v.size() < 128;  // the news field holds 127 characters and its NUL
     }},
    {"--max-body",
     [](ServerConfig* c, std::string_view v) {
       // A smaller limit would refuse the uploads clients really send.
       return ParseInt(v, &c->max_body) && c->max_body >= kLargestRequestBody;
     }},
    {"--connection-deadline",
     [](ServerConfig* c, std::string_view v) {
       return ParseInt(v, &c->connection_deadline) && c->connection_deadline >= 1 &&
              c->connection_deadline <= 86400;
     }},
    {"--max-connections",
     [](ServerConfig* c, std::string_view v) { return ParseInt(v, &c->max_connections); }},
    {"--max-per-address",
     [](ServerConfig* c, std::string_view v) { return ParseInt(v, &c->max_per_address); }},
    {"--memory-budget",
     [](ServerConfig* c, std::string_view v) { return ParseInt(v, &c->memory_budget); }},
    {"--user-id-rate",
     [](ServerConfig* c, std::string_view v) { return ParseInt(v, &c->user_id_rate); }},
    {"--user-id-burst",
     [](ServerConfig* c, std::string_view v) {
       return ParseInt(v, &c->user_id_burst) && c->user_id_burst >= 1;
     }},
    {"--work-rate", [](ServerConfig* c, std::string_view v) { return ParseInt(v, &c->work_rate); }},
    {"--work-burst",
     [](ServerConfig* c, std::string_view v) {
       return ParseInt(v, &c->work_burst) && c->work_burst >= 1;
     }},
    {"--trusted-front",
     [](ServerConfig* c, std::string_view v) {
       uint32_t ip = 0;
       if (!ParseTrustedFront(v, &ip)) return false;
       c->trusted_fronts.push_back(ip);
       return true;
     },
     true},
    {"--threads",
     [](ServerConfig* c, std::string_view v) {
       return ParseInt(v, &c->threads) && c->threads >= 1 && c->threads <= 256;
     }},
    {"--admin-address",
     [](ServerConfig* c, std::string_view v) { c->admin_address = v; return !v.empty(); }},
    {"--admin-port",
     [](ServerConfig* c, std::string_view v) {
       if (v == "off") {
         c->admin_port = -1;
         return true;
       }
       uint16_t port = 0;
       if (!SetPort(&port, v)) return false;
       c->admin_port = port;
       return true;
     }},
    {"--admin-public", [](ServerConfig* c, std::string_view v) { return SetYesNo(&c->admin_public, v); },
     false, true},
    {"--role", [](ServerConfig* c, std::string_view v) { return ParseRoles(v, &c->roles); }, false,
     false, "roles from assignment, work, collection, core, web, all, comma-separated"},
    {"--project-description",
     [](ServerConfig* c, std::string_view v) {
       c->project_description_path = v;
       return !v.empty();
     }},
    {"--download-dir",
     [](ServerConfig* c, std::string_view v) { c->download_dir = v; return !v.empty(); }},
    {"--work-server",
     [](ServerConfig* c, std::string_view v) {
       WorkServerSpec spec;
       if (!ParseWorkServer(v, &spec)) return false;
       c->work_servers.push_back(spec);
       return true;
     },
     true, false, "IP[,weight=1..1000][,health=ADDR:PORT], IP one clients can be sent to"},
    {"--collection-server",
     [](ServerConfig* c, std::string_view v) {
       if (!ParseDottedQuad(v, &c->collection_server) ||
           UnadvertisableReason(c->collection_server) != nullptr) {
         return false;
       }
       c->collection_server_given = true;
       return true;
     },
     false, false, "an IPv4 address clients can be sent to"},
    {"--health-interval",
     [](ServerConfig* c, std::string_view v) {
       return ParseInt(v, &c->health_interval) && c->health_interval >= 1 &&
              c->health_interval <= 3600;
     },
     false, false, "seconds, 1..3600"},
};

// What a process of some roles needs besides: a role whose partner role
// runs elsewhere must be told where that is.
struct RoleNeed {
  ServerRole has;
  ServerRole lacks;
  bool (*given)(const ServerConfig&);
  const char* message;
};
const RoleNeed kRoleNeeds[] = {
    {ServerRole::kAssignment, ServerRole::kCore,
     [](const ServerConfig& c) { return !c.core_url.empty(); },
     "the assignment role without the core role needs --core-url: where replies send clients "
     "for cores"},
    {ServerRole::kAssignment, ServerRole::kWork,
     [](const ServerConfig& c) { return !c.work_servers.empty(); },
     "the assignment role without the work role needs at least one --work-server: where "
     "assignments send clients"},
    {ServerRole::kWork, ServerRole::kCollection,
     [](const ServerConfig& c) { return c.collection_server_given; },
     "the work role without the collection role needs --collection-server: where units send "
     "results the work server did not take"},
};

bool CheckRoles(const ServerConfig& config, std::string* error) {
  for (const RoleNeed& need : kRoleNeeds) {
    if (HasRole(config.roles, need.has) && !HasRole(config.roles, need.lacks) &&
        !need.given(config)) {
      *error = need.message;
      return false;
    }
  }
  if (config.work_servers.size() > kMaxWorkServers) {
    *error = "more than " + std::to_string(kMaxWorkServers) + " --work-server";
    return false;
  }
  // Metrics and the rotation tell work servers apart by their address.
  for (size_t i = 0; i < config.work_servers.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (config.work_servers[i].ip == config.work_servers[j].ip) {
        *error = "--work-server " + DottedAddress(config.work_servers[i].ip) + " given twice";
        return false;
      }
    }
  }
  return true;
}

const OptionRow* FindOption(std::string_view name) {
  for (const OptionRow& row : kOptions) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

struct GivenOption {
  const OptionRow* row;
  std::string_view value;
};

// Applies the file's entries, except those of options the command line
// gives: a command-line option replaces the file's value, and for a
// repeatable option all of the file's values.
bool ApplyConfigFile(const std::string& path, const std::vector<GivenOption>& command_line,
                     ServerConfig* config, std::string* error) {
  std::vector<ConfigEntry> entries;
  if (!ReadConfigFile(path, &entries, error)) return false;
  std::map<const OptionRow*, unsigned> first_line;
  for (const ConfigEntry& entry : entries) {
    const std::string where = path + ":" + std::to_string(entry.line) + ": ";
    const OptionRow* row = FindOption("--" + entry.key);
    if (row == nullptr) {
      *error = where + "unknown key " + entry.key;
      return false;
    }
    auto [seen, fresh] = first_line.emplace(row, entry.line);
    if (!fresh && !row->repeatable) {
      *error = where + entry.key + " given again (first on line " + std::to_string(seen->second) +
               ")";
      return false;
    }
    bool overridden = false;
    for (const GivenOption& given : command_line) overridden = overridden || given.row == row;
    if (overridden) continue;
    if (!row->set(config, entry.value)) {
      *error = where + BadValue(*row, entry.key, entry.value);
      return false;
    }
  }
  return true;
}

bool IsLoopback(const std::string& address) {
  boost::system::error_code ec;
  boost::asio::ip::address_v4 ip = boost::asio::ip::make_address_v4(address, ec);
  return !ec && ip.is_loopback();
}

}  // namespace

ParseOutcome ParseOptions(int argc, char** argv, ServerConfig* config, std::string* error) {
  std::vector<GivenOption> command_line;
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (name == "--help" || name == "-h") return ParseOutcome::kHelp;
    if (name == "--version") return ParseOutcome::kVersion;
    const OptionRow* row = FindOption(name);
    if (row == nullptr && name != "--config") {
      *error = "unknown option " + std::string(name);
      return ParseOutcome::kError;
    }
    if (row != nullptr && row->flag) {
      command_line.push_back(GivenOption{row, kFlagGiven});
      continue;
    }
    if (i + 1 >= argc) {
      *error = "option " + std::string(name) + " needs a value";
      return ParseOutcome::kError;
    }
    std::string_view value = argv[++i];
    if (row == nullptr) {
      config->config_path = value;
    } else {
      command_line.push_back(GivenOption{row, value});
    }
  }
  // No file is read unless one is named: a server started by hand or by a
  // test must not pick up the machine's configuration by surprise.
  if (!config->config_path.empty() &&
      !ApplyConfigFile(config->config_path, command_line, config, error)) {
    return ParseOutcome::kError;
  }
  for (const GivenOption& given : command_line) {
    if (!given.row->set(config, given.value)) {
      *error = BadValue(*given.row, given.row->name, given.value);
      return ParseOutcome::kError;
    }
  }
  if (config->state_dir.empty() && config->db_url.empty()) {
    *error = "--state is required (or --db)";
    return ParseOutcome::kError;
  }
  if (!config->db_url.empty() && !IsPostgresUrl(config->db_url)) {
    *error = "--db " + MaskedDbUrl(config->db_url) +
             ": unknown database URL (it starts postgresql:// or postgres://)";
    return ParseOutcome::kError;
  }
  if (config->memory_budget < config->max_body) {
    *error = "--memory-budget must hold at least one body of --max-body";
    return ParseOutcome::kError;
  }
  if (config->max_instances == 0) config->max_instances = config->quorum + 3;
  if (config->max_instances < config->quorum) {
    *error = "--max-instances must be at least --quorum";
    return ParseOutcome::kError;
  }
  if (!CheckRoles(*config, error)) return ParseOutcome::kError;
  // Without the core role no bundle is served, so none is made or checked.
  const bool core_role = HasRole(config->roles, ServerRole::kCore);
  if (!core_role) {
    config->core_path.clear();
    config->key_path.clear();
    config->key_record_path.clear();
    config->bundles.clear();
    config->bundle_dirs.clear();
  }
  if (config->core_path.empty() != config->key_path.empty()) {
    *error = "--core and --key go together";
    return ParseOutcome::kError;
  }
  if (!CheckAdvertising(*config, error)) return ParseOutcome::kError;
  // Bundles are checked against the record the operator names, never one
  // guessed from a key's file name.
  const bool offline = !config->bundles.empty() || !config->bundle_dirs.empty();
  if (!config->key_path.empty() && config->key_record_path.empty() && !offline) {
    const std::string& key = config->key_path;
    const bool pem = key.size() > 4 && key.compare(key.size() - 4, 4, ".pem") == 0;
    config->key_record_path = (pem ? key.substr(0, key.size() - 4) : key) + ".pub";
  }
  // The admin views list user IDs and unit digests: they stay on this
  // machine unless the operator says otherwise in so many words.
  if (config->admin_port >= 0 && !config->admin_public && !IsLoopback(config->admin_address)) {
    *error = "admin address " + config->admin_address +
             " is not a loopback address (--admin-public allows it)";
    return ParseOutcome::kError;
  }
  return ParseOutcome::kRun;
}

}  // namespace tvxserver

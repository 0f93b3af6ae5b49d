// Running Squid for a test: a password file in the helper's own format, a
// configuration that keeps everything the proxy writes in the test's
// directory, a service name of its own (Squid names its shared memory after
// it), a free port with retries when another process takes it first, and a
// wait until it accepts.
#include "squid.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "proxy.h"

namespace tvxtest {

namespace {

constexpr const char* kPasswordHelper = "/usr/lib/squid/basic_ncsa_auth";

std::string Contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool OnPath(const std::string& program) {
  const char* path = getenv("PATH");
  std::stringstream dirs(path == nullptr ? "" : path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Squid refuses to keep running as root: started by root it becomes the
// account Debian made for it, which must then own the directory it writes
// in; started by anyone else it stays that user.
bool ChooseUser(const std::string& directory, std::string* user) {
  if (geteuid() != 0) {
    const passwd* self = getpwuid(geteuid());
    if (self == nullptr) return false;
    *user = self->pw_name;
    return true;
  }
  const passwd* proxy = getpwnam("proxy");
  if (proxy == nullptr) return false;
  *user = "proxy";
  return chown(directory.c_str(), proxy->pw_uid, proxy->pw_gid) == 0;
}

}  // namespace

Squid::Squid(const std::string& directory, const std::string& user, const std::string& password,
             const std::vector<uint16_t>& server_ports)
    : directory_(directory) {
  static std::atomic<unsigned> instances{0};
  service_ = "tvxtest" + std::to_string(getpid()) + "n" + std::to_string(instances++);
  if (!OnPath("squid") || access(kPasswordHelper, X_OK) != 0) {
    unavailable_ = true;
    failure_ = std::string("squid or ") + kPasswordHelper + " is not installed";
    return;
  }
  if (!WritePasswordFile(user, password)) return;
  for (int attempt = 0; attempt < 5 && port_ == 0 && !unavailable_; ++attempt) {
    const uint16_t port = FreeLoopbackPort();
    if (port != 0 && TryPort(port, server_ports)) port_ = port;
  }
  if (port_ == 0 && failure_.empty()) failure_ = "squid did not start:\n" + CacheLog();
}

// One "user:hash" line, the hash made by OpenSSL in the Apache MD5 form the
// helper reads.
bool Squid::WritePasswordFile(const std::string& user, const std::string& password) {
  SpawnedProgram openssl;
  std::string hash;
  if (!openssl.Start({"openssl", "passwd", "-apr1", password}) || !openssl.ReadLine(&hash, 10000) ||
      hash.rfind("$apr1$", 0) != 0) {
    failure_ = "openssl passwd -apr1 gave no hash";
    return false;
  }
  std::ofstream(directory_ + "/passwd") << user << ":" << hash << "\n";
  return true;
}

bool Squid::TryPort(uint16_t port, const std::vector<uint16_t>& server_ports) {
  std::string effective_user;
  if (!ChooseUser(directory_, &effective_user)) {
    unavailable_ = true;
    failure_ = "no account for squid to run as (root needs the proxy account)";
    return false;
  }
  std::string ports;
  for (uint16_t p : server_ports) ports += " " + std::to_string(p);
  const std::string& d = directory_;
  const std::string config = d + "/squid.conf";
  {
    std::ofstream out(config);
    out << "http_port 127.0.0.1:" << port << "\n"
        << "cache_effective_user " << effective_user << "\n"
        << "pid_filename " << d << "/squid.pid\n"
        << "cache_log " << d << "/cache.log\n"
        << "logformat tvxtest %Ss/%>Hs %rm %ru %un\n"
        << "access_log stdio:" << d << "/access.log tvxtest\n"
        << "cache_store_log none\n"
        << "coredump_dir " << d << "\n"
        << "netdb_filename none\n"
        << "pinger_enable off\n"
        << "cache deny all\n"
        << "shutdown_lifetime 0 seconds\n"
        << "auth_param basic program " << kPasswordHelper << " " << d << "/passwd\n"
        << "auth_param basic realm tvxtest\n"
        << "acl authenticated proxy_auth REQUIRED\n"
        << "acl test_server dst 127.0.0.1\n"
        << "acl test_ports port" << ports << "\n"
        << "http_access deny !authenticated\n"
        << "http_access allow test_server test_ports\n"
        << "http_access deny all\n";
  }
  process_.Stop();
  std::error_code ignored;
  std::filesystem::remove(d + "/cache.log", ignored);
  if (!process_.Start({"squid", "-N", "-n", service_, "-f", config}, d + "/squid.out")) return false;
  // Ready once it accepts a connection; a proxy that ended lost the port
  // or disliked its configuration (its log says which).
  for (int i = 0; i < 3000; ++i) {
    if (!process_.Running()) return false;
    if (AcceptsConnections(port)) return true;
    usleep(10000);
  }
  process_.Stop();
  return false;
}

std::vector<std::string> Squid::Requests() const {
  std::vector<std::string> lines;
  std::stringstream log(Contents(directory_ + "/access.log"));
  for (std::string line; std::getline(log, line);) {
    // The readiness check connects and closes without a request.
    if (line.find(" error:") != std::string::npos) continue;
    lines.push_back(line);
  }
  return lines;
}

std::string Squid::CacheLog() const { return Contents(directory_ + "/cache.log"); }

}  // namespace tvxtest

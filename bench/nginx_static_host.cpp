// Running nginx for the load benchmark (see nginx_static_host.h). The
// configuration keeps every file nginx writes in the benchmark's directory;
// the port is one the system had free, retried when another process takes
// it first; nginx is ready once it accepts a connection.
#include "nginx_static_host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/file_bytes.h"
#include "support/proxy.h"

namespace tvxbench {
namespace {

}  // namespace

NginxStaticHost::NginxStaticHost(const std::string& directory, const std::string& content)
    : directory_(directory + "/nginx") {
  const std::string& d = directory_;
  if (mkdir(d.c_str(), 0755) != 0 || mkdir((d + "/html").c_str(), 0755) != 0 ||
      mkdir((d + "/logs").c_str(), 0755) != 0 || mkdir((d + "/tmp").c_str(), 0755) != 0) {
    failure_ = "cannot make nginx's directories in " + directory;
    return;
  }
  std::ofstream(d + "/html/file", std::ios::binary) << content;
  // Started by root, nginx runs its workers as an unprivileged account,
  // which must be able to reach the document root through the benchmark's
  // own (private) directory.
  if (geteuid() == 0) chmod(directory.c_str(), 0711);
  for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
    const uint16_t port = tvxtest::FreeLoopbackPort();
    if (port != 0 && TryPort(port)) port_ = port;
  }
  if (port_ == 0) failure_ = "nginx did not start:\n" + tvxtest::ReadBytes(d + "/logs/error.log");
}

bool NginxStaticHost::TryPort(uint16_t port) {
  const std::string& d = directory_;
  const std::string config = d + "/nginx.conf";
  {
    std::ofstream out(config);
    out << "daemon off;\n"
        << "worker_processes auto;\n"
        << (geteuid() == 0 ? "user nobody nogroup;\n" : "")
        << "pid " << d << "/nginx.pid;\n"
        << "error_log " << d << "/logs/error.log;\n"
        << "events { worker_connections 4096; }\n"
        << "http {\n"
        << "  access_log off;\n"
        << "  client_body_temp_path " << d << "/tmp/body;\n"
        << "  proxy_temp_path " << d << "/tmp/proxy;\n"
        << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n"
        << "  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
        << "  scgi_temp_path " << d << "/tmp/scgi;\n"
        // The same listen queue as tvx-server's (the system's largest).
        << "  server { listen 127.0.0.1:" << port << " backlog=4096; root " << d << "/html; }\n"
        << "}\n";
  }
  process_.Stop();
  // -e: the log of start-up, before the configuration is read, goes here
  // too, not to the system's nginx log.
  if (!process_.Start({"nginx", "-p", d, "-c", config, "-e", d + "/logs/error.log"},
                      d + "/logs/nginx.out")) {
    return false;
  }
  for (int i = 0; i < 3000; ++i) {
    if (!process_.Running()) return false;
    if (tvxtest::AcceptsConnections(port)) return true;
    usleep(10000);
  }
  process_.Stop();
  return false;
}

}  // namespace tvxbench

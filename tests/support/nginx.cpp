// Running nginx for a test (see nginx.h): the configuration written into
// the prefix directory, every path nginx would otherwise take from its
// build (temporary files, logs, pid file) pointed into that directory, and
// a wait for the pid file, which nginx writes once its listening sockets
// are open, or for its exit, whichever comes first.
#include "nginx.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <utility>

#include "support/file_bytes.h"

namespace tvxtest {

namespace {

// Debian installs nginx in /usr/sbin, which a user's PATH may lack.
std::string FindNginx() {
  const char* path = getenv("PATH");
  std::stringstream dirs(std::string(path == nullptr ? "" : path) + ":/usr/sbin:/sbin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && access((dir + "/nginx").c_str(), X_OK) == 0) return dir + "/nginx";
  }
  return "";
}

// Started by root, nginx's workers become an unprivileged account, which
// must then be able to read what they serve; started by anyone else they
// stay that user and the directive is not wanted.
std::string UserDirective(const std::string& prefix, const std::string& bundles) {
  if (geteuid() != 0) return "";
  const passwd* nobody = getpwnam("nobody");
  const group* group = nobody != nullptr ? getgrgid(nobody->pw_gid) : nullptr;
  if (nobody == nullptr || group == nullptr) return "";
  chmod(prefix.c_str(), 0755);
  chmod(bundles.c_str(), 0755);
  for (const auto& entry : std::filesystem::directory_iterator(bundles)) {
    chmod(entry.path().c_str(), 0644);
  }
  return std::string("user ") + nobody->pw_name + " " + group->gr_name + ";\n";
}

// A socket bound to address:port (0: a port the system picks); its port,
// or 0 when the bind failed. The socket is kept open in *fd.
uint16_t Bind(const std::string& address, uint16_t port, int* fd) {
  *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  socklen_t size = sizeof at;
  if (*fd < 0 || inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1 ||
      bind(*fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      getsockname(*fd, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    return 0;
  }
  return ntohs(at.sin_port);
}

}  // namespace

bool PickSitePorts(NginxSite* site) {
  // Every socket stays bound until both ports are chosen, so that the two
  // differ.
  int fds[4] = {-1, -1, -1, -1};
  bool picked = false;
  for (int attempt = 0; attempt < 20 && !picked; ++attempt) {
    const uint16_t primary = Bind("127.0.0.1", 0, &fds[0]);
    const uint16_t secondary = Bind("127.0.0.1", 0, &fds[1]);
    picked = primary != 0 && secondary != 0 && Bind(site->address, primary, &fds[2]) == primary &&
             Bind(site->address, secondary, &fds[3]) == secondary;
    if (picked) {
      site->primary_port = primary;
      site->secondary_port = secondary;
    }
    for (int& fd : fds) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }
  return picked;
}

std::string SiteConfiguration(const NginxSite& site, std::string* failure) {
  const std::string path = TVX_SOURCE_DIR "/deploy/nginx/tvx-server.conf";
  std::string text = ReadBytes(path);
  if (text.empty()) {
    *failure = "cannot read " + path;
    return "";
  }
  const std::pair<std::string, std::string> values[] = {
      {"@LISTEN_ADDRESS@", site.address},
      {"@PRIMARY_PORT@", std::to_string(site.primary_port)},
      {"@SECONDARY_PORT@", std::to_string(site.secondary_port)},
      {"@BUNDLES_DIR@", site.bundles},
  };
  for (const auto& [placeholder, value] : values) {
    for (size_t at; (at = text.find(placeholder)) != std::string::npos;) text.replace(at, placeholder.size(), value);
  }
  // A placeholder the file gained and the test does not fill would reach
  // nginx as text; better to say so than to test another site.
  static const std::regex kPlaceholder("@[A-Z_]+@");
  std::smatch left;
  if (std::regex_search(text, left, kPlaceholder)) {
    *failure = path + " has a placeholder the test gives no value: " + left.str();
    return "";
  }
  return text;
}

bool Nginx::Start(const NginxSite& site) {
  Stop();
  failure_.clear();
  const std::string nginx = FindNginx();
  if (nginx.empty()) {
    unavailable_ = true;
    failure_ = "nginx is not installed (scripts/deps.sh test)";
    return false;
  }
  const std::string& p = prefix_;
  const std::string site_file = SiteConfiguration(site, &failure_);
  if (site_file.empty()) return false;
  {
    std::ofstream out(p + "/nginx.conf");
    out << UserDirective(p, site.bundles)
        << "worker_processes 1;\n"
           "events { worker_connections 256; }\n"
           "http {\n"
           "    log_format tvxtest '$request_method $request_uri $status $upstream_addr';\n"
           "    access_log " << p << "/access.log tvxtest;\n"
           "    client_body_temp_path " << p << "/body;\n"
           "    proxy_temp_path " << p << "/proxy;\n"
           "    fastcgi_temp_path " << p << "/fastcgi;\n"
           "    uwsgi_temp_path " << p << "/uwsgi;\n"
           "    scgi_temp_path " << p << "/scgi;\n"
        << site_file << "}\n";
    if (!out) {
      failure_ = "cannot write " + p + "/nginx.conf";
      return false;
    }
  }
  // Watched before the start, so that the pid file cannot appear unseen.
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0 || inotify_add_watch(watch, p.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    failure_ = std::string("inotify: ") + std::strerror(errno);
    if (watch >= 0) close(watch);
    return false;
  }
  unlink((p + "/nginx.pid").c_str());
  const bool started = process_.Start({nginx, "-e", "stderr", "-p", p + "/", "-c", p + "/nginx.conf", "-g",
                                       "daemon off; pid " + p + "/nginx.pid; error_log stderr;"},
                                      p + "/nginx.err");
  const bool ready = started && WaitUntilListening(watch);
  close(watch);
  if (!ready) {
    if (failure_.empty()) failure_ = "nginx did not start:\n" + ErrorLog();
    Stop();
  }
  return ready;
}

bool Nginx::WaitUntilListening(int watch) {
  // Readable once the process has ended (it is not reaped before Stop).
  const int ended = static_cast<int>(syscall(SYS_pidfd_open, process_.pid(), 0));
  if (ended < 0) {
    failure_ = std::string("pidfd_open: ") + std::strerror(errno);
    return false;
  }
  using Clock = std::chrono::steady_clock;
  // Only a bound on a start that hangs; nginx starts in milliseconds.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  bool ready = false;
  while (!ready) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd fds[2] = {{watch, POLLIN, 0}, {ended, POLLIN, 0}};
    if (left <= 0 || poll(fds, 2, static_cast<int>(left)) <= 0) {
      failure_ = "nginx neither listened nor ended within 30 s:\n" + ErrorLog();
      break;
    }
    if (fds[1].revents != 0) break;  // ended: the error log says why
    alignas(inotify_event) char events[4096];
    const ssize_t n = read(watch, events, sizeof events);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->len > 0 && std::strcmp(event->name, "nginx.pid") == 0) ready = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  close(ended);
  return ready;
}

bool Nginx::AddressInUse() const {
  return ErrorLog().find("Address already in use") != std::string::npos;
}

std::vector<std::string> Nginx::Requests() const {
  std::vector<std::string> lines;
  std::stringstream log(ReadBytes(prefix_ + "/access.log"));
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  return lines;
}

std::string Nginx::ErrorLog() const { return ReadBytes(prefix_ + "/nginx.err"); }

}  // namespace tvxtest

// The throwaway PostgreSQL of the tests (see pg_cluster.h): every step is
// one of PostgreSQL's own programs, run to its end, so that each wait is on
// a program finishing (pg_ctl -w waits until the server answers).
#include "pg_cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include "run_program.h"

namespace tvxtest {
namespace {

namespace fs = std::filesystem;

bool Executable(const fs::path& p) {
  return access(p.c_str(), X_OK) == 0 && fs::is_regular_file(p);
}

// The directory holding initdb and pg_ctl: the one initdb on PATH really
// lives in (Debian keeps them out of PATH, under /usr/lib/postgresql/N/bin,
// where the newest version wins); empty when there is none.
std::string FindBinDir() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  std::error_code ec;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const fs::path initdb = fs::path(dir) / "initdb";
    if (!Executable(initdb)) continue;
    const fs::path real = fs::canonical(initdb, ec);
    if (ec) continue;
    if (Executable(real.parent_path() / "pg_ctl")) return real.parent_path().string();
  }
  std::vector<std::pair<int, std::string>> versions;
  for (const fs::directory_entry& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const fs::path bin = e.path() / "bin";
    if (!Executable(bin / "initdb") || !Executable(bin / "pg_ctl")) continue;
    versions.emplace_back(std::atoi(e.path().filename().c_str()), bin.string());
  }
  if (versions.empty()) return "";
  return std::max_element(versions.begin(), versions.end())->second;
}

const std::string& BinDir() {
  static const std::string dir = FindBinDir();
  return dir;
}

// A port nobody listens on at this moment, from the system. Another process
// may take it before the cluster binds it; the start then says so and is
// tried again on another.
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  close(fd);
  return port;
}

std::string ReadFrom(const std::string& path, std::streamoff offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::streamoff SizeOf(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::streamoff>(size);
}

// What the tests rely on, whatever the installation's defaults: loopback
// only, the socket kept in the test's directory, every commit flushed to
// disk before it is acknowledged, and room for several servers' pools.
std::string Settings(const std::string& base) {
  return "\n# tests\n"
         "listen_addresses = '127.0.0.1'\n"
         "unix_socket_directories = '" + base + "'\n"
         "fsync = on\n"
         "synchronous_commit = on\n"
         "full_page_writes = on\n"
         "max_connections = 200\n"
         // Two transactions waiting for each other are found out soon, so
         // that tests of the retry after a deadlock stay quick.
         "deadlock_timeout = 100ms\n"
         "shared_buffers = 32MB\n"
         // Tables analysed within a second of growing, not a minute: a
         // run of a few seconds from an empty database then plans its
         // queries with the statistics a running deployment has.
         "autovacuum_naptime = 1s\n"
         "logging_collector = off\n";
}

}  // namespace

bool PgCluster::PostgreSQLMissing() { return BinDir().empty(); }

bool PgCluster::Required() {
  const char* v = std::getenv("TVX_REQUIRE_POSTGRES");
  return v != nullptr && std::string(v) == "1";
}

PgCluster* PgCluster::Shared(std::string* why) {
  // Destroyed with the program's other statics: the cluster stops at exit.
  static std::mutex mutex;
  static std::unique_ptr<PgCluster> cluster;
  static bool tried = false;
  static std::string failure;
  std::lock_guard<std::mutex> lock(mutex);
  if (!tried) {
    tried = true;
    cluster = StartNew(&failure);
  }
  if (!cluster && why != nullptr) *why = failure;
  return cluster.get();
}

std::unique_ptr<PgCluster> PgCluster::StartNew(std::string* why) {
  std::unique_ptr<PgCluster> c(new PgCluster);
  if (!c->Init(why)) return nullptr;
  return c;
}

PgCluster::~PgCluster() {
  // A forked child of the test that ends through exit() runs these
  // destructors too; the cluster is its parent's to stop.
  if (owner_process_ != getpid()) return;
  Resume();
  if (postmaster_ != 0) Stop("fast");
  std::error_code ec;
  if (!base_.empty()) fs::remove_all(base_, ec);
  // The guard finds everything done and ends.
  if (guard_fd_ >= 0) close(guard_fd_);
  if (guard_ > 0) {
    int status = 0;
    while (waitpid(guard_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

bool PgCluster::StartGuard(std::string* why) {
  // A test program that dies (an abort, a sanitizer report, a time limit's
  // SIGKILL) runs no destructor, and a postmaster is no child of ours that
  // would go with it. The guard is: a shell that waits for the end of a
  // pipe only this process holds open (close-on-exec keeps it out of the
  // programs tests start), then stops the cluster and removes its
  // directory, which after a clean stop it finds done already.
  std::string owner;
  if (as_nobody_) {
    owner = "setpriv --reuid=" + std::to_string(uid_) + " --regid=" + std::to_string(gid_) +
            " --clear-groups ";
  }
  // A cluster paused when the program died is let go on first, by its
  // postmaster's ID, so that it can stop.
  const std::string data = ShellQuoted(base_ + "/data");
  const std::string script =
      "cd /; read -r line; pid=$(head -n 1 " + data + "/postmaster.pid 2>/dev/null); "
      "if [ -n \"$pid\" ]; then kill -CONT \"$pid\"; pkill -CONT -P \"$pid\"; fi; " +
      owner + ShellQuoted(bin_dir_ + "/pg_ctl") + " stop -m immediate -D " + data +
      " >/dev/null 2>&1; rm -rf " + ShellQuoted(base_);
  std::vector<char*> argv = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                             const_cast<char*>(script.c_str()), nullptr};
  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *why = "cannot make the guard's pipe";
    return false;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // A session of its own: a time limit or a runner that kills the test's
    // whole process group must not take the guard with it.
    setsid();
    dup2(fds[0], STDIN_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[0]);
  if (pid < 0) {
    close(fds[1]);
    *why = "cannot start the guard";
    return false;
  }
  guard_ = pid;
  guard_fd_ = fds[1];
  return true;
}

int PgCluster::RunAsOwner(const std::vector<std::string>& argv, std::string* out) {
  // env -C: the owner may not be allowed into the test's working directory.
  std::vector<std::string> full;
  if (as_nobody_) {
    full = {"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
            "--clear-groups"};
  }
  full.insert(full.end(), {"env", "-C", base_});
  full.insert(full.end(), argv.begin(), argv.end());
  ProgramOptions options;
  options.capture_err = true;
  options.null_input = true;
  const ProgramResult r = RunProgram(full, options);
  if (out != nullptr) *out = r.out + r.err;
  return r.status;
}

bool PgCluster::Init(std::string* why) {
  owner_process_ = getpid();
  bin_dir_ = BinDir();
  if (bin_dir_.empty()) {
    *why = "no initdb and pg_ctl on PATH or in /usr/lib/postgresql/*/bin";
    return false;
  }
  std::string pattern = (fs::temp_directory_path() / "tvx-pg-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    *why = "cannot make a temporary directory";
    return false;
  }
  base_ = pattern;
  // PostgreSQL will not run as root: as root, the cluster belongs to nobody.
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) {
      *why = "running as root and there is no user nobody to run PostgreSQL as";
      return false;
    }
    uid_ = nobody->pw_uid;
    gid_ = nobody->pw_gid;
    as_nobody_ = true;
    if (chown(base_.c_str(), uid_, gid_) != 0) {
      *why = "cannot give " + base_ + " to nobody";
      return false;
    }
  }
  if (!StartGuard(why)) return false;
  const std::string data = base_ + "/data";
  std::string out;
  // --no-sync: a cluster that lives as long as a test program need not
  // survive a power cut of its own creation; the commits the tests make
  // are synced as always.
  if (RunAsOwner({bin_dir_ + "/initdb", "-D", data, "-U", user_, "--auth=trust", "--encoding=UTF8",
                  "--locale=C", "--no-sync"},
                 &out) != 0) {
    *why = "initdb failed: " + out;
    return false;
  }
  {
    std::ofstream conf(data + "/postgresql.conf", std::ios::app);
    conf << Settings(base_);
    if (!conf.flush()) {
      *why = "cannot write " + data + "/postgresql.conf";
      return false;
    }
  }
  constexpr int kPortAttempts = 8;
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    const uint16_t port = FreePort();
    if (port == 0) {
      *why = "no free loopback port";
      return false;
    }
    bool taken = false;
    if (StartOn(port, why, &taken)) return true;
    if (!taken) return false;
  }
  *why = "every port tried was taken: " + *why;
  return false;
}

bool PgCluster::StartOn(uint16_t port, std::string* why, bool* port_taken) {
  *port_taken = false;
  const std::string data = base_ + "/data";
  const std::string log = base_ + "/log";
  const std::streamoff logged = SizeOf(log);
  std::string out;
  const int status = RunAsOwner({bin_dir_ + "/pg_ctl", "start", "-w", "-t", "120", "-D", data,
                                 "-l", log, "-o", "-p " + std::to_string(port)},
                                &out);
  const std::string log_text = ReadFrom(log, logged);
  if (status != 0) {
    *port_taken = log_text.find("Address already in use") != std::string::npos;
    *why = "pg_ctl start failed: " + out + log_text;
    // A postmaster that came up half way is not left behind.
    Stop("immediate");
    return false;
  }
  std::ifstream pid_file(data + "/postmaster.pid");
  long pid = 0;
  if (!(pid_file >> pid) || pid <= 0) {
    *why = "pg_ctl started PostgreSQL but " + data + "/postmaster.pid names no process";
    return false;
  }
  postmaster_ = static_cast<pid_t>(pid);
  port_ = port;
  return true;
}

bool PgCluster::Stop(const char* mode) {
  std::string out;
  const bool stopped =
      RunAsOwner(
          {bin_dir_ + "/pg_ctl", "stop", "-w", "-t", "120", "-m", mode, "-D", base_ + "/data"},
          &out) == 0;
  // Whatever pg_ctl said, the postmaster we started does not outlive us.
  if (postmaster_ != 0 && kill(postmaster_, 0) == 0 && !stopped) kill(postmaster_, SIGKILL);
  postmaster_ = 0;
  return stopped;
}

std::string PgCluster::Psql(const std::string& url, const std::string& sql, int* status) const {
  ProgramOptions options;
  options.null_input = true;
  options.capture_err = true;
  const ProgramResult r = RunProgram(
      {Program("psql"), "-X", "-A", "-t", "-q", "-v", "ON_ERROR_STOP=1", "-d", url, "-c", sql},
      options);
  if (status != nullptr) *status = r.status;
  return r.out;
}

std::string PgCluster::Program(const std::string& name) const { return bin_dir_ + "/" + name; }

bool PgCluster::Crash() { return Stop("immediate"); }

bool PgCluster::Pause() {
  if (postmaster_ == 0 || !paused_.empty()) return false;
  // The postmaster first, so that it starts nobody new meanwhile.
  if (kill(postmaster_, SIGSTOP) != 0) return false;
  paused_.push_back(postmaster_);
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // /proc/PID/stat: "PID (COMMAND) STATE PPID ..."; the command may hold
    // spaces and parentheses, so the fields are counted from the last ')'.
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    long parent = 0;
    if (!(fields >> state >> parent) || parent != postmaster_) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (kill(pid, SIGSTOP) == 0) paused_.push_back(pid);
  }
  return true;
}

bool PgCluster::Resume() {
  bool all = !paused_.empty();
  for (const pid_t pid : paused_) all = kill(pid, SIGCONT) == 0 && all;
  paused_.clear();
  return all;
}

bool PgCluster::Restart(std::string* why) {
  bool taken = false;
  return StartOn(port_, why, &taken);
}

std::string PgCluster::NewDatabase() {
  static std::atomic<unsigned> next{0};
  const std::string name = "db" + std::to_string(++next);
  ProgramOptions options;
  options.capture_err = true;
  options.null_input = true;
  const ProgramResult r = RunProgram({bin_dir_ + "/createdb", "-h", "127.0.0.1", "-p",
                                      std::to_string(port_), "-U", user_, name},
                                     options);
  if (r.status != 0) {
    ADD_FAILURE() << "createdb " << name << " failed: " << r.out << r.err;
    return "";
  }
  return "postgresql://" + user_ + "@127.0.0.1:" + std::to_string(port_) + "/" + name;
}

}  // namespace tvxtest

// tvx-private-tmp GUARD_DIR PROGRAM [ARGUMENT...]
// tvx-private-tmp --check
//
// Runs PROGRAM in a mount namespace of its own in which /tmp is an empty
// private tmpfs and /tmp/tvx is GUARD_DIR: a client started this way keeps
// its machine-ID guard files where its test put them, never meets the guard
// files of a volunteer's client on the same machine, nor those of a test
// running beside it. The top-level entries of the machine's /tmp that the
// program needs (its working directory, GUARD_DIR, the program itself) are
// bound back into the private /tmp at the same paths. Nothing is ever
// created in the machine's /tmp.
//
// As root only the mount namespace is made; otherwise a user namespace in
// which the caller is root comes with it. PROGRAM is exec'd in this process,
// so that the caller's process ID, signals and exit status are PROGRAM's.
// --check makes the namespace and the mounts and ends with status 0: how a
// test finds out whether it can run here at all.
//
// Failures end with status 125 and say why on standard error.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kLauncherFailed = 125;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "tvx-private-tmp: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(kLauncherFailed);
}

[[noreturn]] void Refuse(const std::string& what) {
  std::fprintf(stderr, "tvx-private-tmp: %s\n", what.c_str());
  std::exit(kLauncherFailed);
}

bool WriteFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Root needs only the mount namespace; anyone else becomes root of a user
// namespace of their own first, mapped to their own user and group so that
// the files PROGRAM writes belong to them.
void EnterNamespaces() {
  if (geteuid() == 0) {
    if (unshare(CLONE_NEWNS) != 0) Fail("cannot make a mount namespace");
    return;
  }
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) Fail("cannot make a user and mount namespace");
  if (!WriteFile("/proc/self/setgroups", "deny") ||
      !WriteFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !WriteFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
    Fail("cannot map the user into its namespace");
  }
}

// The first component below /tmp of an absolute, resolved path ("" when the
// path is not under /tmp).
std::string TopUnderTmp(const std::string& path) {
  if (path.compare(0, 5, "/tmp/") != 0) return "";
  const std::string rest = path.substr(5);
  return rest.substr(0, rest.find('/'));
}

std::string Resolved(const char* path) {
  char buffer[PATH_MAX];
  if (realpath(path, buffer) == nullptr) Fail(std::string("cannot resolve ") + path);
  return buffer;
}

// Makes an empty mount point in the private /tmp shaped like the entry
// (directory or file) it is to hold.
void MakeMountPoint(const std::string& at, bool directory) {
  if (directory) {
    if (mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) Fail("cannot make " + at);
    return;
  }
  const int fd = open(at.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) Fail("cannot make " + at);
  close(fd);
}

void Bind(const std::string& from, const std::string& to) {
  if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    Fail("cannot bind " + from + " to " + to);
  }
}

// Puts the private /tmp in place. `keep` are resolved paths that must stay
// reachable; `guard` is the directory to show as /tmp/tvx.
void PrivateTmp(const std::vector<std::string>& keep, const std::string& guard) {
  // Mounts made here must not reach the machine's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Fail("cannot make / private");
  // The machine's /tmp stays reachable through this descriptor once the
  // private one covers it.
  const int host_tmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (host_tmp < 0) Fail("cannot open /tmp");
  struct stat host_tvx {};
  const bool host_had_tvx = fstatat(host_tmp, "tvx", &host_tvx, AT_SYMLINK_NOFOLLOW) == 0;
  const int guard_fd = open(guard.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (guard_fd < 0) Fail("cannot open " + guard);
  const std::string host = "/proc/self/fd/" + std::to_string(host_tmp) + "/";
  const std::string guard_path = "/proc/self/fd/" + std::to_string(guard_fd);

  if (mount("tvx-private-tmp", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    Fail("cannot mount a private /tmp");
  }
  for (const std::string& path : keep) {
    const std::string top = TopUnderTmp(path);
    if (top.empty() || top == "tvx") continue;
    struct stat entry {};
    if (fstatat(host_tmp, top.c_str(), &entry, 0) != 0) Fail("cannot find /tmp/" + top);
    MakeMountPoint("/tmp/" + top, S_ISDIR(entry.st_mode));
    Bind(host + top, "/tmp/" + top);
  }
  MakeMountPoint("/tmp/tvx", true);
  Bind(guard_path, "/tmp/tvx");

  // What the program sees as /tmp/tvx must be the guard directory, and the
  // machine's /tmp must look as it did.
  struct stat seen {}, wanted {}, host_now {};
  if (stat("/tmp/tvx", &seen) != 0 || fstat(guard_fd, &wanted) != 0 || seen.st_dev != wanted.st_dev ||
      seen.st_ino != wanted.st_ino) {
    Refuse("/tmp/tvx is not the guard directory after mounting it");
  }
  const bool host_has_tvx = fstatat(host_tmp, "tvx", &host_now, AT_SYMLINK_NOFOLLOW) == 0;
  if (host_has_tvx != host_had_tvx ||
      (host_had_tvx && (host_now.st_dev != host_tvx.st_dev || host_now.st_ino != host_tvx.st_ino))) {
    Refuse("the machine's /tmp/tvx changed while the private one was made");
  }
  close(guard_fd);
  close(host_tmp);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--check") == 0) {
    char pattern[] = "/tmp/tvx-private-check-XXXXXX";
    if (mkdtemp(pattern) == nullptr) Fail("cannot make a directory to try with");
    const std::string guard = pattern;
    // The directory is removed from outside the namespace: this child only
    // tries the mounts and ends.
    const pid_t child = fork();
    if (child < 0) Fail("cannot fork");
    if (child == 0) {
      EnterNamespaces();
      PrivateTmp({guard}, guard);
      _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    rmdir(guard.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : kLauncherFailed;
  }
  if (argc < 3) Refuse("usage: tvx-private-tmp GUARD_DIR PROGRAM [ARGUMENT...]");

  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) Fail("cannot find the working directory");
  const std::string guard = Resolved(argv[1]);
  const std::vector<std::string> keep = {Resolved(cwd), guard, Resolved(argv[2])};
  EnterNamespaces();
  PrivateTmp(keep, guard);
  // The working directory was reached through the machine's /tmp; enter it
  // again through the private one so that the program sees it at its path.
  if (chdir(cwd) != 0) Fail(std::string("cannot enter ") + cwd);
  execv(argv[2], argv + 2);
  Fail(std::string("cannot run ") + argv[2]);
}

// The real tvx5 against a second local user. Each run has a mount namespace
// of its own with a fresh /tmp, so the machine's /tmp/tvx is never touched.
// When the other user (65534) got to /tmp/tvx first, the client of the first
// user (root, or a plain user 65533) running -queueinfo must neither end
// with status 1 nor write where the other user chose, and must log that it
// keeps its guard in /tmp/tvx-<uid> instead. In a working directory that
// others can change, it refuses to start and writes nothing. Needs root and
// mount namespaces; skipped without.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "support/child_process.h"
#include "support/file_bytes.h"

namespace {

using tvxtest::ReadBytes;
using tvxtest::WriteBytes;

constexpr uid_t kOtherUser = 65534;
constexpr uid_t kPlainUser = 65533;
constexpr int kNoNamespace = 77;
const std::string kClient = TVX_BIN_DIR "/tvx5";

// Pid 1 always lives; a plain user's probe of it is refused, which the guard
// counts as a live process too.
const std::string kLiveRecord = "1\n/home/other/client\n";

// Settings that load without a server: the user ID is already stored.
const std::string kSettings =
    "[settings]\nusername=Anonymous\nteam=0\nasknet=no\nmachineid=3\nbigpackets=no\n\n"
    "[http]\nactive=no\nhost=localhost\nport=8080\nusepasswd=no\n\n"
    "[deployment]\nprimary=127.0.0.1:1\nsecondary=127.0.0.1:1\n\n";
const std::string kUserId("\x11\x22\x33\x44\x00\x00\x00\x00", 8);

// A directory outside /tmp (which each run replaces), removed at the end.
class BuildTempDir {
 public:
  BuildTempDir() {
    std::string pattern = TVX_BUILD_DIR "/guard-users-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    // Plain users must reach the homes inside.
    if (!path_.empty()) chmod(path_.c_str(), 0755);
  }
  ~BuildTempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool BecomeUser(uid_t uid) {
  const gid_t gid = static_cast<gid_t>(uid);
  return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
}

// "missing", "link", or "dir|file <bits> <owner>".
std::string Describe(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return "missing";
  if (S_ISLNK(st.st_mode)) return "link";
  char bits[8];
  std::snprintf(bits, sizeof bits, "%o", st.st_mode & 07777);
  return std::string(S_ISDIR(st.st_mode) ? "dir " : "file ") + bits + " " + std::to_string(st.st_uid);
}

size_t Entries(const std::string& path) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(path, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

enum class Plant { kNothing, kOwnDirectoryWithLiveRecord, kLinkToTheirDirectory, kOldStyleDirectory };

// Runs as the other user inside the namespace.
bool PlantAsOtherUser(Plant plant) {
  umask(0);
  switch (plant) {
    case Plant::kNothing:
      return true;
    case Plant::kOwnDirectoryWithLiveRecord:
      if (mkdir("/tmp/tvx", 0755) != 0) return false;
      WriteBytes("/tmp/tvx/f3", kLiveRecord);
      return chmod("/tmp/tvx/f3", 0644) == 0;
    case Plant::kLinkToTheirDirectory:
      if (mkdir("/tmp/theirs", 0777) != 0) return false;
      WriteBytes("/tmp/theirs/f3", kLiveRecord);
      return chmod("/tmp/theirs/f3", 0666) == 0 && symlink("/tmp/theirs", "/tmp/tvx") == 0;
    case Plant::kOldStyleDirectory:
      return mkdir("/tmp/tvx", 0750) == 0;
  }
  return false;
}

// The top directory under /tmp that holds the build tree, or "" when the
// build is elsewhere.
std::string TreeUnderTmp() {
  const std::string build = TVX_BUILD_DIR;
  if (build.rfind("/tmp/", 0) != 0) return "";
  const size_t end = build.find('/', 5);
  return end == std::string::npos ? build : build.substr(0, end);
}

// In a fresh mount namespace: plant, run the client, and write what became
// of /tmp into `report`. The child's status is kNoNamespace when the
// namespace could not be had.
int RunInNamespace(Plant plant, uid_t client, const std::string& home, const std::string& report) {
  tvxtest::ChildProcess outer([&](tvxtest::ChildProcess&) {
    if (unshare(CLONE_NEWNS) != 0) return kNoNamespace;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kNoNamespace;
    // A build tree under /tmp (a checkout there) would vanish beneath the
    // fresh /tmp with the client and the homes: it is bound back in.
    const std::string kept = TreeUnderTmp();
    const int kept_fd = kept.empty() ? -1 : open(kept.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!kept.empty() && kept_fd < 0) return 7;
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) return kNoNamespace;
    if (kept_fd >= 0) {
      const std::string from = "/proc/self/fd/" + std::to_string(kept_fd);
      if (mkdir(kept.c_str(), 0755) != 0 || mount(from.c_str(), kept.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        return 7;
      }
      close(kept_fd);
    }

    tvxtest::ChildProcess planter([&](tvxtest::ChildProcess&) {
      return BecomeUser(kOtherUser) && PlantAsOtherUser(plant) ? 0 : 1;
    });
    const int planted = planter.Wait();
    if (!WIFEXITED(planted) || WEXITSTATUS(planted) != 0) return 2;

    const int screen = open((home + "/../screen").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    tvxtest::ChildProcess run([&](tvxtest::ChildProcess&) {
      const int in = open("/dev/null", O_RDONLY);
      if (in < 0 || screen < 0 || dup2(in, 0) < 0 || dup2(screen, 1) < 0 || dup2(screen, 2) < 0) return 3;
      if (!BecomeUser(client) || chdir(home.c_str()) != 0) return 4;
      execl(kClient.c_str(), kClient.c_str(), "-queueinfo", static_cast<char*>(nullptr));
      return 5;
    });
    const int status = run.Wait();
    if (screen >= 0) close(screen);

    const std::string own = "/tmp/tvx-" + std::to_string(client);
    const std::string their_file = plant == Plant::kLinkToTheirDirectory ? "/tmp/theirs/f3" : "/tmp/tvx/f3";
    std::ofstream out(report, std::ios::binary | std::ios::trunc);
    out << "exit " << (WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "by signal") << "\n"
        << "/tmp/tvx " << Describe("/tmp/tvx") << "\n"
        << own << " " << Describe(own) << ", " << Entries(own) << " entries\n"
        << their_file << " " << Describe(their_file) << ": " << ReadBytes(their_file);
    return out.good() ? 0 : 6;
  });
  const int status = outer.Wait();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A home for the client's user with settings that load offline.
::testing::AssertionResult MakeHome(const std::string& home, uid_t user, mode_t bits) {
  if (mkdir(home.c_str(), 0700) != 0) return ::testing::AssertionFailure() << "mkdir " << home;
  WriteBytes(home + "/client.cfg", kSettings);
  WriteBytes(home + "/machinedependent.dat", kUserId);
  for (const std::string& path : {home, home + "/client.cfg", home + "/machinedependent.dat"}) {
    if (chown(path.c_str(), user, user) != 0) return ::testing::AssertionFailure() << "chown " << path;
  }
  if (chmod(home.c_str(), bits) != 0) return ::testing::AssertionFailure() << "chmod " << home;
  return ::testing::AssertionSuccess();
}

TEST(LocalUsersTest, AnotherUsersGuardDirectoryNeitherEndsNorRedirectsTheClient) {
  if (geteuid() != 0) GTEST_SKIP() << "taking a second user's identity needs root";
  struct Row {
    const char* what;
    Plant plant;
    uid_t client;
    std::string planted;     // what /tmp/tvx is afterwards: as planted
    std::string their_file;  // the other user's guard file, untouched
  };
  const std::string other = std::to_string(kOtherUser);
  const Row rows[] = {
      {"their directory with a live record, root's client", Plant::kOwnDirectoryWithLiveRecord, 0,
       "dir 755 " + other, "/tmp/tvx/f3 file 644 " + other + ": " + kLiveRecord},
      {"their directory with a live record, a plain user's client", Plant::kOwnDirectoryWithLiveRecord,
       kPlainUser, "dir 755 " + other, "/tmp/tvx/f3 file 644 " + other + ": " + kLiveRecord},
      {"a link to their directory, root's client", Plant::kLinkToTheirDirectory, 0, "link",
       "/tmp/theirs/f3 file 666 " + other + ": " + kLiveRecord},
      {"a link to their directory, a plain user's client", Plant::kLinkToTheirDirectory, kPlainUser, "link",
       "/tmp/theirs/f3 file 666 " + other + ": " + kLiveRecord},
      // Made as clients used to make it: nobody else could write a guard
      // file in it, and went unguarded without a word.
      {"their directory as made before, a plain user's client", Plant::kOldStyleDirectory, kPlainUser,
       "dir 750 " + other, "/tmp/tvx/f3 missing: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    BuildTempDir base;
    ASSERT_FALSE(base.path().empty());
    const std::string home = base.path() + "/home";
    ASSERT_TRUE(MakeHome(home, row.client, 0755));
    const std::string report = base.path() + "/report";

    const int ran = RunInNamespace(row.plant, row.client, home, report);
    if (ran == kNoNamespace) GTEST_SKIP() << "no private mount namespace with its own /tmp here";
    ASSERT_EQ(ran, 0);

    const std::string own = "/tmp/tvx-" + std::to_string(row.client);
    EXPECT_EQ(ReadBytes(report), "exit 0\n"
                                 "/tmp/tvx " + row.planted + "\n" +
                                 own + " dir 700 " + std::to_string(row.client) + ", 0 entries\n" +
                                 row.their_file)
        << ReadBytes(base.path() + "/screen");
    const std::string log = ReadBytes(home + "/TVXlog.txt");
    EXPECT_NE(log.find("] + The machine-ID guard directory /tmp/tvx/ is not safe to use; using " + own +
                       "/ instead.\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("A potential conflict was detected"), std::string::npos) << log;
    EXPECT_NE(log.find("\nTarvex Client Shutdown.\n"), std::string::npos) << log;
  }
}

// Anybody could swap the client's files there for links: it refuses to
// start, before it writes a thing, and says why.
TEST(LocalUsersTest, TheClientRefusesAWorkingDirectoryOthersCanChange) {
  if (geteuid() != 0) GTEST_SKIP() << "taking a second user's identity needs root";
  for (const uid_t client : {uid_t{0}, kPlainUser}) {
    SCOPED_TRACE(client);
    BuildTempDir base;
    ASSERT_FALSE(base.path().empty());
    const std::string home = base.path() + "/home";
    ASSERT_TRUE(MakeHome(home, client, 0777));
    const std::string report = base.path() + "/report";

    const int ran = RunInNamespace(Plant::kNothing, client, home, report);
    if (ran == kNoNamespace) GTEST_SKIP() << "no private mount namespace with its own /tmp here";
    ASSERT_EQ(ran, 0);

    const std::string own = "/tmp/tvx-" + std::to_string(client);
    EXPECT_EQ(ReadBytes(report), "exit 255\n/tmp/tvx missing\n" + own + " missing, 0 entries\n/tmp/tvx/f3 missing: ");
    const std::string screen = ReadBytes(base.path() + "/screen");
    EXPECT_NE(screen.find("\nThe directory " + home +
                          " can be changed by other users of this machine,\n"
                          "who could make Tarvex overwrite files of yours through it.\n"
                          "Please run Tarvex from a directory that only you can write to.\n\n"),
              std::string::npos)
        << screen;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(home)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"client.cfg", "machinedependent.dat"}));
  }
}

}  // namespace

// tvx5-status without arguments shows every instance directory under
// /var/lib/tvx5, numbers in numeric order first. The run has a mount
// namespace of its own with an empty /var/lib, so the machine's is neither
// read nor touched. Needs root and mount namespaces; skipped without.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/child_process.h"
#include "support/file_bytes.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

const std::string kProgram = TVX_BIN_DIR "/tvx5-status";
constexpr int kNoNamespace = 77;

// Runs tvx5-status with `args` in a private namespace whose /var/lib holds
// what `build` makes; its output and status go to `report`.
template <typename Build>
int RunWithPrivateVarLib(Build build, const std::vector<std::string>& args, const std::string& report) {
  tvxtest::ChildProcess outer([&](tvxtest::ChildProcess&) {
    if (unshare(CLONE_NEWNS) != 0) return kNoNamespace;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kNoNamespace;
    if (mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=755") != 0) return kNoNamespace;
    build();
    std::vector<std::string> argv = {kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    const tvxtest::ProgramResult result = tvxtest::RunProgram(argv);
    tvxtest::WriteBytes(report, result.out + "status " + std::to_string(result.status) + "\n");
    return 0;
  });
  const int status = outer.Wait();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Fresh(const std::string& dir) {
  return "{\"dir\":\"" + dir +
         "\",\"machine_id\":1,\"running\":false,\"pid\":null,\"slot\":null,\"unit\":null,\"core\":null,"
         "\"state\":null,\"progress\":null,\"run_seconds\":null,\"deadline\":null,\"results_waiting\":0,"
         "\"last_log_line\":null}";
}

TEST(StatusDefaultRoot, ShowsEveryInstanceDirectoryInMachineIdOrder) {
  tvxtest::TempDir base;
  const std::string report = base / "report";
  const int ran = RunWithPrivateVarLib(
      [] {
        for (const char* name : {"10", "2", "1a", "b"}) {
          std::filesystem::create_directories(std::string("/var/lib/tvx5/") + name);
          tvxtest::WriteBytes(std::string("/var/lib/tvx5/") + name + "/client.cfg", "[settings]\n");
        }
        // A file beside the instances is not one.
        tvxtest::WriteBytes("/var/lib/tvx5/README", "x");
      },
      {"--json", "--guard-dir", base / "guard"}, report);
  if (ran == kNoNamespace) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(ran, 0);
  EXPECT_EQ(tvxtest::ReadBytes(report), "[" + Fresh("/var/lib/tvx5/2") + ",\n " + Fresh("/var/lib/tvx5/10") +
                                            ",\n " + Fresh("/var/lib/tvx5/1a") + ",\n " +
                                            Fresh("/var/lib/tvx5/b") + "]\nstatus 0\n");
}

TEST(StatusDefaultRoot, NothingToShowIsAFailure) {
  struct Case {
    const char* what;
    bool make_root;
  };
  for (const Case c : {Case{"no /var/lib/tvx5", false}, Case{"an empty /var/lib/tvx5", true}}) {
    SCOPED_TRACE(c.what);
    tvxtest::TempDir base;
    const std::string report = base / "report";
    const bool make_root = c.make_root;
    const int ran = RunWithPrivateVarLib(
        [make_root] {
          if (make_root) std::filesystem::create_directories("/var/lib/tvx5");
        },
        {}, report);
    if (ran == kNoNamespace) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(ran, 0);
    EXPECT_EQ(tvxtest::ReadBytes(report), "status 1\n");
  }
}

}  // namespace

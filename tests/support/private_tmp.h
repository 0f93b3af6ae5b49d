// Every real tvx5 a test runs has a /tmp/tvx of its own: it is started
// through tests/launcher's tvx-private-tmp, which gives it a private mount
// namespace where /tmp/tvx is the running test's guard directory. The
// machine's /tmp/tvx, which every client on the machine shares (a
// volunteer's own clients among them), is never read, written or created,
// and tests running side by side never see each other's guard files.
//
//   Pty pty;
//   ASSERT_TRUE(pty.StartProgram({tvxtest::kClientProgram, "-oneunit"}, dir));
//   EXPECT_TRUE(std::filesystem::exists(tvxtest::GuardFile(5)));
//
// Pty::StartProgram goes through the launcher by itself when the program is
// the real client; code that execs the client itself uses InPrivateTmp.
#ifndef TVX_TESTS_SUPPORT_PRIVATE_TMP_H
#define TVX_TESTS_SUPPORT_PRIVATE_TMP_H

#include <cstdint>
#include <string>
#include <vector>

namespace tvxtest {

// The shipped client, as the tests run it.
inline const std::string kClientProgram = TVX_BIN_DIR "/tvx5";

// The directory the running test's clients see as /tmp/tvx: a fresh one
// for each test, removed when the test program ends.
const std::string& GuardDirectory();
// The guard file of this machine ID as those clients see it, from outside.
std::string GuardFile(uint32_t machine_id);

// argv (a program and its arguments) as the command line that runs it
// with the running test's private /tmp/tvx.
std::vector<std::string> InPrivateTmp(const std::vector<std::string>& argv);

// Execs argv with the running test's private /tmp/tvx, for a forked child
// that starts the client itself; returns only when that failed. The
// command line is built before the fork (InPrivateTmp), so the child only
// calls what is safe after one.
void ExecInPrivateTmp(const std::vector<std::string>& command);

// Whether this machine lets a test make a private mount namespace (as root,
// or through an unprivileged user namespace); when not, *why says what the
// launcher reported. Tried once per test program.
bool PrivateTmpAvailable(std::string* why);

}  // namespace tvxtest

#endif  // TVX_TESTS_SUPPORT_PRIVATE_TMP_H

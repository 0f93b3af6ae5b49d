// tvx5-setup, the package's first configuration of a service instance, run
// for real: as root on a terminal, it runs the client's dialogue as the
// service user in the instance's directory, keeps what was typed, puts the
// machine ID back to the instance's number and says how to start it.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "e2e/e2e_harness.h"
#include "support/permission_bits.h"

namespace {

using tvxtest::Deployment;
using tvxtest::Pty;

const char kScript[] = TVX_SOURCE_DIR "/packaging/tvx5-setup";

struct Answer {
  std::string prompt;
  std::string keys;
};

class SetupScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "tvx5-setup works as root";
    std::string why;
    if (!tvxtest::PrivateTmpAvailable(&why)) GTEST_SKIP() << why;
    // The service user of the test: nobody, whose group is nogroup on Debian.
    const passwd* pw = getpwnam("nobody");
    const group* gr = getgrnam("nogroup");
    if (pw == nullptr || gr == nullptr) GTEST_SKIP() << "no user nobody or group nogroup";
    uid_ = pw->pw_uid;
    gid_ = gr->gr_gid;
    // nobody walks down to the instance directory the script makes.
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
  }

  std::string State() const { return root_ / "state"; }
  std::string Instance(int id) const { return State() + "/" + std::to_string(id); }

  // Runs tvx5-setup ID on a terminal with the package's paths pointed at
  // this test's client, state directory and user.
  bool Start(Pty* pty, const std::string& id) {
    return pty->StartProgram(
        tvxtest::InPrivateTmp({"/usr/bin/env", "TVX5_SETUP_USER=nobody", "TVX5_SETUP_GROUP=nogroup",
                               "TVX5_SETUP_STATE=" + State(),
                               "TVX5_SETUP_CLIENT=" + tvxtest::kClientProgram, "/bin/sh", kScript,
                               id}),
        root_.path());
  }

  static void Play(Pty* pty, const std::vector<Answer>& answers) {
    for (const Answer& a : answers) {
      ASSERT_TRUE(pty->WaitFor(tvxtest::OnScreen(a.prompt))) << a.prompt << "\n" << pty->output();
      ASSERT_TRUE(pty->Write(a.keys));
    }
  }

  tvxtest::TempDir root_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// The dialogue asks for a machine ID only among its advanced options: the
// instance gets its own number either way.
struct SetupCase {
  int instance;
  std::vector<Answer> advanced;  // from the advanced-options question on
  std::string left_by_dialogue;  // the machine ID the dialogue wrote
};

TEST_F(SetupScriptTest, DialogueAsServiceUserKeepsTheAnswersAndSetsTheInstancesMachineId) {
  Deployment deployment;
  ASSERT_TRUE(deployment.Start());
  ASSERT_EQ(mkdir(State().c_str(), 0755), 0);
  const SetupCase cases[] = {
      {3, {{"Change advanced options (yes/no) [no]? ", "\n"}}, "1"},
      {4,
       {{"Change advanced options (yes/no) [no]? ", "yes\n"},
        {"Core Priority (idle/low) [idle]? ", "\n"},
        {"Disable highly optimized assembly code (no/yes) [no]? ", "\n"},
        {"Interval, in minutes, between checkpoints (3-30) [15]? ", "\n"},
        {"[", "\n"},  // memory
        {"Request work units without deadlines (no/yes) [no]? ", "\n"},
        {"(no/yes) [no]? ", "\n"},  // advanced methods
        {"(no/yes) [no]? ", "\n"},  // ignore deadlines
        {"Machine ID (1-8) [1]? ", "5\n"}},
       "5"},
  };
  for (const SetupCase& c : cases) {
    SCOPED_TRACE(c.instance);
    const std::string id = std::to_string(c.instance);
    // A project's package points at its servers at build time; this test's
    // client has the default servers, so the instance is pointed here
    // first, as an operator's [deployment] section would.
    ASSERT_EQ(mkdir(Instance(c.instance).c_str(), 0750), 0);
    ASSERT_EQ(chown(Instance(c.instance).c_str(), uid_, gid_), 0);
    const std::string cfg = Instance(c.instance) + "/client.cfg";
    tvxtest::WriteBytes(cfg, deployment.Section());
    ASSERT_EQ(chown(cfg.c_str(), uid_, gid_), 0);
    ASSERT_EQ(chmod(cfg.c_str(), 0600), 0);

    Pty pty;
    ASSERT_TRUE(Start(&pty, id));
    ASSERT_TRUE(pty.WaitFor("Its machine ID will be " + id + ", whatever the"));
    std::vector<Answer> answers = {
        {"User Name? ", "Ann Lee\n"},
        {"Team Number? ", "77\n"},
        {"Ask before fetching/sending work (no/yes) [no]? ", "\n"},
        {"Use proxy (yes/no) [no]? ", "\n"},
        {"(no/yes) [no]? ", "\n"},  // large packets
    };
    answers.insert(answers.end(), c.advanced.begin(), c.advanced.end());
    Play(&pty, answers);
    EXPECT_EQ(pty.Wait(), 0) << pty.output();
    ASSERT_TRUE(pty.ReadToEnd());
    const std::string screen = tvxtest::OffScreen(pty.output());
    EXPECT_NE(screen.find("tvx5-setup: machine ID set to " + id + " for tvx5@" + id +
                          " (the dialogue left " + c.left_by_dialogue + ")."),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("tvx5@" + id + " is configured. Start it now and at every boot with:\n\n"
                          "    systemctl enable --now tvx5@" + id + "\n"),
              std::string::npos)
        << screen;

    // What was typed reached client.cfg, beside the deployment and the ID.
    const std::string settings = tvxtest::ReadBytes(cfg);
    EXPECT_NE(settings.find("username=Ann_Lee\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("team=77\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("machineid=" + id + "\n"), std::string::npos) << settings;
    EXPECT_EQ(settings.find("machineid=" + c.left_by_dialogue + "\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("[deployment]"), std::string::npos) << settings;
    // The user ID came from the server; everything the client made belongs
    // to the service user, not to root.
    for (const char* name : {"client.cfg", "TVXlog.txt", "machinedependent.dat"}) {
      struct stat st {};
      ASSERT_EQ(stat((Instance(c.instance) + "/" + name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_uid, uid_) << name;
    }
    EXPECT_EQ(tvxtest::PermissionBits(cfg), 0600u);
  }
}

TEST_F(SetupScriptTest, RefusesAnInstanceOutsideOneToEight) {
  for (const char* id : {"0", "9", "12", "x", ""}) {
    Pty pty;
    ASSERT_TRUE(Start(&pty, id));
    EXPECT_EQ(pty.Wait(), 2) << id;
    ASSERT_TRUE(pty.ReadToEnd());
    EXPECT_NE(pty.output().find("usage: tvx5-setup ID   (ID is the machine ID, 1 to 8)"), std::string::npos)
        << id << ": " << pty.output();
    EXPECT_FALSE(std::filesystem::exists(State())) << id;
  }
}

}  // namespace
